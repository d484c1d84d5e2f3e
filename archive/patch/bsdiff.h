// The byte-difference transforms of patches: "BSDIFF40" data and its "BSD0" run packing.
//
// "BSDIFF40" data: the magic, three 8-byte header fields (control block length, difference
// block length, new size; only the first 4 bytes of each are read), the control block (tuples
// of three values), the difference block and the extra block up to the end. Every number is a
// 32-bit sign-and-magnitude value: bit 31 the sign, bits 0-30 the magnitude.
//
// Difference bytes are added to the old bytes at the same relative position; where that
// position lies outside the old data the old byte counts as 0 (the difference byte is taken as
// it is), and nothing outside the old data is read.
#pragma once

#include <cstdint>
#include <memory>

namespace Halvorn::Patch {

inline constexpr uint32_t kBsdiffHeaderSize = 32;
inline constexpr uint32_t kLegacyUnpackedSizeBias = 24;

// A 32-bit sign-and-magnitude value (0x80000005 is -5, 0x80000000 is 0).
int64_t ReadSignMagnitude(const uint8_t* p);

// Applies "BSDIFF40" data of length L to the old bytes into the new buffer of exactly N bytes.
// Fails unless the header's new size is N, every control value is sane (negative copy lengths
// are refused), no copy passes a block's or the new buffer's end, and the control, difference
// and extra blocks are consumed exactly.
bool ApplyBsdiff(const uint8_t* data, uint32_t L, const uint8_t* oldBytes, uint32_t O, uint8_t* newBytes, uint32_t N);

struct FreeWithMemoryChain {
  void operator()(uint8_t* block) const;
};
using UnpackedBuffer = std::unique_ptr<uint8_t, FreeWithMemoryChain>;

// Unpacks "BSD0" data: a 32-bit unpacked size (plus 24 in the legacy form), then control bytes:
// c announces (c & 0x7F) + 1 bytes, literal bytes that follow when bit 7 is set, zeros when it
// is clear. Fails for a size the input cannot hold (more than 128 bytes per input byte), a
// legacy size below 24, and runs that fill less than the unpacked size.
bool UnpackBsd0(const uint8_t* data, uint32_t length, bool legacy, UnpackedBuffer* out, uint32_t* outLength);

}  // namespace Halvorn::Patch
