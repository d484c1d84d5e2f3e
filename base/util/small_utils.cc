/*
 * Implements small helpers that keep no state of their own between calls: encoding, hashing,
 * version reading, formatting and string comparison. Most stand alone; reading a version goes
 * through the file and resource modules, and allocation and bounded formatting hand over to the
 * memory and string modules. Bad input is mostly answered with a false or neutral result.
 */
#include "base/util/small_utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/file/file.h"
#include "base/memory/memory.h"
#include "base/strings/format.h"
#include "platform/resources/resource_file.h"

bool Base64Encode(char* out, size_t* length, const void* data, size_t data_length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!length) return false;
  // Rounds up to whole groups of three: 5 bytes need 4 * (7 / 3) = 8 characters. Empty data needs
  // 0, so a null out is accepted for it.
  const size_t need = 4 * ((data_length + 2) / 3);
  if (*length < need || (need && !out)) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t o = 0, i = 0;
  for (; i + 3 <= data_length; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "foo" is 0x666F6F,
    // giving 25, 38, 61, 47, or "Zm9v".
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = kAlphabet[v >> 6 & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (data_length - i == 1) {
    // The 8 bits left fill two characters, the second padded with four zero bits: "f" gives
    // "Zg==".
    uint32_t v = uint32_t(p[i]) << 16;
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (data_length - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = kAlphabet[v >> 6 & 63];
    out[o++] = '=';
  }
  *length = o;
  return true;
}

bool IsSpace(int c) { return (c >= 9 && c <= 13) || c == 32; }

bool ReadFileVersion(const std::string& path, DottedVersion* version) {
  if (path.empty() || !version) return false;
  if (Halvorn::File::Exists(path.c_str()) != 1) return false;
  platform::resources::FixedVersion fixed;
  if (!platform::resources::ReadVersion(path, &fixed)) return false;
  // Each 32-bit half packs two 16-bit numbers, the larger part on top: 0x00010012 is 1 and 18. The
  // text member is not touched.
  version->major = static_cast<int32_t>(fixed.file_ms >> 16);
  version->minor = static_cast<int32_t>(fixed.file_ms & 0xFFFF);
  version->build = static_cast<int32_t>(fixed.file_ls >> 16);
  version->revision = static_cast<int32_t>(fixed.file_ls & 0xFFFF);
  return true;
}

bool ReadFileVersion(const char* path, DottedVersion* version) {
  // Null is caught here because a std::string must not be built from it.
  if (!path || !version) return false;
  return ReadFileVersion(std::string(path), version);
}

void FormatVersion(int major, int minor, int build, int revision, std::string* out) {
  // Four ints of at most 11 characters, three dots and the terminator take 48 bytes, so nothing is
  // cut.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", major, minor, build, revision);
  *out = buf;
}

char* FormatToBuffer(char* buffer, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Halvorn::String::FormatV(buffer, kFormatBufferSize, format ? format : "", ap);
  va_end(ap);
  // Terminates the last byte whatever FormatV wrote, so buffer must really have kFormatBufferSize
  // bytes.
  buffer[kFormatBufferSize - 1] = '\0';
  return buffer;
}

namespace Halvorn::Memory {
void* AllocateUntagged(uint64_t size) {
  void* block = nullptr;
  return AllocateTagged(&block, size, "", 0) ? block : nullptr;
}
}  // namespace Halvorn::Memory

uint32_t Fnv1a32(const char* text) {
  uint32_t h = 0x811C9DC5u;
  for (const char* p = text; p && *p; ++p) {
    // The cast keeps bytes above 127 from being sign-extended into the upper bits of the hash.
    // Null text hashes like the empty string.
    h ^= static_cast<unsigned char>(*p);
    h *= 16777619u;
  }
  return h;
}

namespace {
template <bool kUpper>
uint64_t Fnv64(const void* data, size_t length) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = p[i];
    // Folds only a to z, without the locale, so other bytes enter the hash as they are.
    if (kUpper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}
}  // namespace

uint64_t Fnv1a64(const void* data, size_t length) { return Fnv64<false>(data, length); }
uint64_t Fnv1a64Upper(const void* data, size_t length) { return Fnv64<true>(data, length); }

std::string FormatConcat(const char* text, const std::string& more) { return std::string(text ? text : "") + more; }

bool EqualsIgnoreCase(const char* a, const char* b, const std::locale& locale) {
  // Two nulls are equal; a null never equals a string.
  if (!a || !b) return a == b;
  size_t n = std::strlen(a);
  if (n != std::strlen(b)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) return false;
  }
  return true;
}

std::filesystem::path MakePathFromUtf8(const std::string& text) {
  if (text.empty()) return std::filesystem::path();
  // Going through char8_t makes the path read the bytes as UTF-8, not in the native narrow
  // encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
