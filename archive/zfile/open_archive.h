// Opening and closing archives: the opener reads and checks the header before it trusts any
// field, makes the archive object and gives it an id; tables load on first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zendra {

struct OpenArchiveOptions {
  uint32_t flags = 0;  // archive flags (ArchiveFlags); ARCHIVE_WRITABLE opens the file for writing
  uint16_t locale = 0;
  uint8_t platform = 0;
  bool searchable = true;  // searchEnable 1 (else 0): found by searches without an archive id
  // The region inside the file: the archive starts at `start`; `end` 0 means the file's end.
  uint64_t start = 0;
  uint64_t end = 0;
  // The compression list members written into the archive get (type | level << 8); empty:
  // zlib at its default level.
  std::vector<uint16_t> compressionList;
};

// The new archive's id, or 0 with the reason in *why (and error 1006 "OpenArchive - %s").
uint64_t OpenArchive(const char* path, const OpenArchiveOptions& options, std::string* why = nullptr);
// A prefixed view of an open archive: names are looked up as prefix + name in the parent's
// tables. The prefix is stored ending in a backslash. 0 when the parent is unknown.
uint64_t OpenPrefixedArchive(uint64_t parentId, const char* prefix, const OpenArchiveOptions& options);
// Drops the opener's reference; the result is the close result.
bool CloseArchive(uint64_t id);

}  // namespace Zendra
