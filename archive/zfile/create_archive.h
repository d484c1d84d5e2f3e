// Making a new, empty archive file and opening it for writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zendra {

struct CreateArchiveOptions {
  int version = 1;      // 0 to 3
  int sectorShift = 3;  // sector size 512 << shift (4,096 bytes)
  // Version 3 only: the chunk length of the digest trailers behind members and packed tables
  // (0: none).
  int32_t rawChunkSize = 0;
  bool compressTables = false;
  // "(attributes)" kinds the members get: 1 CRC-32, 4 MD5 (2 file time is kept when set).
  uint32_t attributes = 1 | 4;
  // The writers' compression list (type | level << 8); empty: zlib at its default level.
  std::vector<uint16_t> compressionList;
  // Archive flags for the open that follows (ARCHIVE_WRITABLE is always added).
  uint32_t flags = 0;
  bool overwrite = false;  // replace an existing file (else an existing file is refused)
};

// Writes an empty archive (its header, an empty "(listfile)" and the tables) and opens it for
// writing: the new archive's id, or 0 with the reason in *why.
uint64_t CreateArchive(const char* path, const CreateArchiveOptions& options, std::string* why = nullptr);

}  // namespace Zendra
