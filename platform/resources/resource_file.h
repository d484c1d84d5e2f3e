// Module resources and version records of ELF files.
//
// Every executable of the build carries an ELF section ".rsrc" (made by cmake/resources.cmake):
// a directory of (type, name, offset, size) entries and the resource data. This is where the
// program finds its settings, string table, layouts, images and fonts, and where any file's
// version record is read from (type "VERSION", name "1": a 52-byte fixed version block).
//
// Section layout (little endian, offsets from the start of the section):
//   header:  "CVRSRC" 0 1, u32 format (1), u32 entry count
//   entries: u32 type offset, u32 type length, u32 name offset, u32 name length,
//            u64 data offset, u64 data size
// Type and name lookups ignore ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::resources {

inline constexpr char kSectionName[] = ".rsrc";
inline constexpr char kVersionType[] = "VERSION";
inline constexpr char kVersionName[] = "1";
// The fixed version block: 13 little-endian 32-bit words, the first the signature.
inline constexpr uint32_t kFixedVersionSignature = 0xFEEF04BD;
inline constexpr size_t kFixedVersionSize = 52;

struct Entry {
  std::string type;
  std::string name;
  uint64_t offset = 0;  // of the data, from the start of the file (or image)
  uint64_t size = 0;
};

// The version words of a fixed version block: major << 16 | minor, build << 16 | revision.
struct FixedVersion {
  uint32_t file_ms = 0;
  uint32_t file_ls = 0;
  uint32_t product_ms = 0;
  uint32_t product_ls = 0;
};

// The resource directory of one ELF file or in-memory ELF image.
class Directory {
 public:
  // Reads the directory of the file at path; false when the file cannot be read, is not an
  // ELF file, has no ".rsrc" section or a malformed one.
  bool ParseFile(const std::string& path);
  // The same over a whole ELF image in memory (offsets then count from the image's start).
  bool ParseImage(std::string_view image);

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* Find(std::string_view type, std::string_view name) const;

 private:
  std::vector<Entry> entries_;
};

// The data of one resource of the file at path; false when it has none of that type and name.
bool ReadResource(const std::string& path, std::string_view type, std::string_view name, std::string* data);

// A resource of the running executable. The data stays valid for the life of the process
// (the section is read once from /proc/self/exe). False when there is none.
bool OwnResource(std::string_view type, std::string_view name, std::string_view* data);
// Every resource of the running executable (type, name, data).
std::vector<Entry> OwnResourceEntries();

// Reads a fixed version block: at least 52 bytes starting with the signature.
bool ParseFixedVersion(std::string_view block, FixedVersion* version);
// The version record of the file at path; false when it has none or it is malformed.
bool ReadVersion(const std::string& path, FixedVersion* version);

}  // namespace platform::resources
