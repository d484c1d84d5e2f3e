// Small functions several subsystems share: Base64, a white-space test, a file's four-part
// version, bounded formatting, FNV-1a hashes, a re-entry guard and a few string helpers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <locale>
#include <optional>
#include <string>

// Standard Base64 (RFC 4648, with '=' fill) of data into out. *length is the room in out on
// entry and the characters written (exactly 4 * ceil(n / 3)) on return. False, with nothing
// written, when the room is short. No terminating zero is written.
bool Base64Encode(char* out, size_t* length, const void* data, size_t data_length);

// True for 9 to 13 and 32; false for everything else, bytes of 128 and above included.
bool IsSpace(int c);

// A file's four-part version; callers that need to know whether one was read start at -1.
struct DottedVersion {
  int32_t major = -1;
  int32_t minor = -1;
  int32_t build = -1;
  int32_t revision = -1;
  std::optional<std::string> text;
};

// The version record of an existing file (any ELF file with a resource section). On failure the
// output is left as it was.
bool ReadFileVersion(const std::string& path, DottedVersion* version);
bool ReadFileVersion(const char* path, DottedVersion* version);

// "major.minor.build.revision" with each number as %d.
void FormatVersion(int major, int minor, int build, int revision, std::string* out);

// Formats into a 1,024-byte buffer: at most 1,023 characters, always terminated.
inline constexpr size_t kFormatBufferSize = 1024;
char* FormatToBuffer(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace Halvorn::Memory {
// size bytes from the process-wide allocator chain (request code 8, empty tag); null when no
// allocator is installed.
void* AllocateUntagged(uint64_t size);
}  // namespace Halvorn::Memory

// FNV-1a hashes.
uint32_t Fnv1a32(const char* text);
uint64_t Fnv1a64(const void* data, size_t length);
// As Fnv1a64 over the bytes with ASCII letters upper-cased, so the hash ignores ASCII case and
// does not change with the process's locale.
uint64_t Fnv1a64Upper(const void* data, size_t length);

// A scoped entry count over a process-wide counter: the guarded work runs only when the count
// seen on entry is 1.
class ReentryGuard {
 public:
  explicit ReentryGuard(std::atomic<int>& counter) : counter_(counter), count_(++counter) {}
  ~ReentryGuard() { --counter_; }
  ReentryGuard(const ReentryGuard&) = delete;
  ReentryGuard& operator=(const ReentryGuard&) = delete;
  int count() const { return count_; }
  bool first() const { return count_ == 1; }

 private:
  std::atomic<int>& counter_;
  int count_;
};

// The C string followed by the string.
std::string FormatConcat(const char* text, const std::string& more);
// Equal length and equal characters after upper-casing in the given locale.
bool EqualsIgnoreCase(const char* a, const char* b, const std::locale& locale);
// The path named by the text; empty text gives an empty path.
std::filesystem::path MakePathFromUtf8(const std::string& text);
