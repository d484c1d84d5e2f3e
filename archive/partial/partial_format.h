// The stored forms of a partial file's identity: the 24-byte "ptv3" trailer behind the data and
// bitfield of a PartialFile, and the 24-byte "PARTIAL1" header of a SplitPartialFile's ".meta"
// companion. All integers little-endian.
//
// Both are read from files other processes (or other programs) wrote, so a header is accepted
// only when every field is consistent: the chunk size is a power of two no larger than a staging
// slot (16,384 bytes: a chunk is fetched into one slot), the chunk count fits the bitfield's
// 32-bit count, and the file's length is exactly what the header describes.
#pragma once

#include <cstdint>

namespace Halvorn::Storage {

inline constexpr uint32_t kTrailerMagic = 0x33767470;  // "ptv3"
inline constexpr uint32_t kTrailerVersion = 3;
inline constexpr uint32_t kTrailerSize = 24;
inline constexpr uint32_t kMetaMagicLow = 0x54524150;   // "PART"
inline constexpr uint32_t kMetaMagicHigh = 0x314C4149;  // "IAL1"
inline constexpr uint32_t kMetaHeaderSize = 24;
inline constexpr int32_t kDefaultChunkSize = 16384;
inline constexpr uint32_t kMaxChunkSize = 16384;

struct TrailerFields {
  uint32_t version = kTrailerVersion;
  int32_t tag = 0;
  uint64_t size = 0;
  uint32_t chunkSize = kDefaultChunkSize;
};

struct MetaFields {
  uint64_t size = 0;
  int32_t tag = 0;
  uint32_t chunkSize = kDefaultChunkSize;
};

// A power of two from 1 to 16,384.
bool IsValidChunkSize(uint64_t chunkSize);
// ceil(size / chunkSize); chunkSize must be valid.
uint64_t ChunkCount(uint64_t size, uint64_t chunkSize);
// (chunk count + 7) / 8.
uint64_t BitfieldBytes(uint64_t size, uint64_t chunkSize);
// The chunk count of size at chunkSize fits a bitfield (at most INT32_MAX chunks).
bool FitsBitfield(uint64_t size, uint64_t chunkSize);
// Tags match when their absolute values do (a stored tag may carry either sign).
bool TagsMatch(int32_t stored, int32_t expected);

void EncodeTrailer(const TrailerFields& fields, uint8_t out[kTrailerSize]);
// True when the trailer read at the end of a file of fileLength bytes is valid: magic, version 3,
// a valid chunk size, a chunk count that fits, and size + bitfield bytes + 24 == fileLength.
bool DecodeTrailer(const uint8_t in[kTrailerSize], uint64_t fileLength, TrailerFields* out);

void EncodeMetaHeader(const MetaFields& fields, uint8_t out[kMetaHeaderSize]);
// True when the header of a ".meta" file of metaLength bytes is valid: magic, a valid chunk
// size, a chunk count that fits, and metaLength == 24 + bitfield bytes.
bool DecodeMetaHeader(const uint8_t in[kMetaHeaderSize], uint64_t metaLength, MetaFields* out);

}  // namespace Halvorn::Storage
