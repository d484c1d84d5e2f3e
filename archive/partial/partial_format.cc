/*
 * Packs and unpacks fixed-size headers with fields at set byte offsets, and does the chunk
 * arithmetic that decides whether a header can be accepted. Each decoder reads its fields into a
 * local struct, derives the bitfield length from size and chunk size, and compares it with the
 * real file length. The caller's struct is filled only on success.
 */
#include "archive/partial/partial_format.h"

#include <bit>
#include <climits>
#include <cstdlib>

#include "archive/common/little_endian.h"

namespace Halvorn::Storage {
using Zendra::ReadLe32;
using Zendra::ReadLe64;
using Zendra::WriteLe32;
using Zendra::WriteLe64;

bool IsValidChunkSize(uint64_t chunkSize) {
  return chunkSize >= 1 && chunkSize <= kMaxChunkSize && std::has_single_bit(chunkSize);
}

// Testing the remainder after the division avoids the wrap that size + chunkSize - 1 could have
// near the top of 64 bits. For 100000 bytes at 16384 this gives 6 + 1 = 7 chunks, so one bitfield
// byte.
uint64_t ChunkCount(uint64_t size, uint64_t chunkSize) { return size / chunkSize + (size % chunkSize ? 1 : 0); }

uint64_t BitfieldBytes(uint64_t size, uint64_t chunkSize) { return (ChunkCount(size, chunkSize) + 7) / 8; }

bool FitsBitfield(uint64_t size, uint64_t chunkSize) {
  return ChunkCount(size, chunkSize) <= static_cast<uint64_t>(INT32_MAX);
}

bool TagsMatch(int32_t stored, int32_t expected) {
  // Widened first because the absolute value of INT32_MIN does not fit in 32 bits.
  return std::llabs(static_cast<long long>(stored)) == std::llabs(static_cast<long long>(expected));
}

void EncodeTrailer(const TrailerFields& f, uint8_t out[kTrailerSize]) {
  WriteLe32(out, kTrailerMagic);
  WriteLe32(out + 4, f.version);
  WriteLe32(out + 8, static_cast<uint32_t>(f.tag));
  WriteLe64(out + 12, f.size);
  WriteLe32(out + 20, f.chunkSize);
}

bool DecodeTrailer(const uint8_t in[kTrailerSize], uint64_t fileLength, TrailerFields* out) {
  TrailerFields f;
  if (ReadLe32(in) != kTrailerMagic) return false;
  f.version = ReadLe32(in + 4);
  f.tag = static_cast<int32_t>(ReadLe32(in + 8));
  f.size = ReadLe64(in + 12);
  f.chunkSize = ReadLe32(in + 20);
  // The chunk size is checked before it serves as a divisor, which rules out zero, and the file
  // length before the subtraction below, which could otherwise wrap.
  if (f.version != kTrailerVersion || !IsValidChunkSize(f.chunkSize) || fileLength < kTrailerSize) return false;
  const uint64_t room = fileLength - kTrailerSize;
  // Compared without a sum that could wrap.
  if (f.size > room || !FitsBitfield(f.size, f.chunkSize) || BitfieldBytes(f.size, f.chunkSize) != room - f.size) {
    return false;
  }
  *out = f;
  return true;
}

void EncodeMetaHeader(const MetaFields& f, uint8_t out[kMetaHeaderSize]) {
  WriteLe32(out, kMetaMagicLow);
  WriteLe32(out + 4, kMetaMagicHigh);
  WriteLe64(out + 8, f.size);
  WriteLe32(out + 16, static_cast<uint32_t>(f.tag));
  WriteLe32(out + 20, f.chunkSize);
}

bool DecodeMetaHeader(const uint8_t in[kMetaHeaderSize], uint64_t metaLength, MetaFields* out) {
  if (ReadLe32(in) != kMetaMagicLow || ReadLe32(in + 4) != kMetaMagicHigh) return false;
  MetaFields f;
  f.size = ReadLe64(in + 8);
  f.tag = static_cast<int32_t>(ReadLe32(in + 16));
  f.chunkSize = ReadLe32(in + 20);
  if (!IsValidChunkSize(f.chunkSize) || !FitsBitfield(f.size, f.chunkSize)) return false;
  if (metaLength < kMetaHeaderSize || metaLength - kMetaHeaderSize != BitfieldBytes(f.size, f.chunkSize)) return false;
  *out = f;
  return true;
}

}  // namespace Halvorn::Storage
