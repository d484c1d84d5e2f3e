// Test-only writers and readers of the partial-file forms, from the formats alone (no library
// code): the one-file form (data, bitfield, 24-byte "ptv3" trailer) and the split form's ".meta"
// companion ("PARTIAL1" header and bitfield). Tests build hostile files with them and check
// what the library wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archivefixtures {

using Bytes = std::vector<uint8_t>;

// The chunk bitfield: bit i of byte i / 8 (least significant bit first) for chunk i.
struct PartialImage {
  uint64_t size = 0;  // S
  uint32_t chunkSize = 16384;
  int32_t tag = 0;
  uint32_t version = 3;         // trailer only
  uint32_t magic = 0x33767470;  // "ptv3"; any value for hostile files
  std::vector<bool> present;    // one per chunk; missing entries count as absent
};

uint64_t ChunkCountOf(uint64_t size, uint32_t chunkSize);
Bytes BitfieldBytes(const PartialImage& image);
// data (size bytes, or fewer/more for hostile files) + bitfield + trailer.
Bytes OnePartFile(const PartialImage& image, const Bytes& data);
// The 24-byte trailer alone.
Bytes Trailer(const PartialImage& image);
// "PARTIAL1", size, tag, chunk size, then the bitfield.
Bytes MetaFile(const PartialImage& image);

// Reads back what a one-part file's trailer says (false when it has none); the bitfield is
// taken from before the trailer.
bool ReadOnePartFile(const Bytes& file, PartialImage* out);
bool ReadMetaFile(const Bytes& file, PartialImage* out);

// Whole-file helpers.
bool ReadWholeFile(const std::string& path, Bytes* out);
bool WriteWholeFile(const std::string& path, const Bytes& data);

}  // namespace archivefixtures
