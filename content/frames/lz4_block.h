// One block of the LZ4 block format, decoded to a known size with the previous block as
// dictionary. The block's compressed length is not stored anywhere: the decoder reports how
// many input bytes the block used, so the input may hold bytes beyond the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

enum Lz4BlockError : int {
  LZ4_BLOCK_TRUNCATED = -1,   // the input ends before the block reaches its size
  LZ4_BLOCK_OVERRUN = -2,     // a sequence goes past the block's size
  LZ4_BLOCK_BAD_OFFSET = -3,  // a match offset of 0
  LZ4_BLOCK_BAD_END = -4,     // a match within the last 5 bytes, or literals that end within
                              // the last 12 bytes without ending the block
  LZ4_BLOCK_FAR_OFFSET = -5,  // a match reaching back before the dictionary
};

struct Lz4BlockResult {
  long consumed;  // input bytes of the block, or a Lz4BlockError
  int produced;   // bytes written to dst: target on success, 0 on an error
};

// Decodes the block at src (srcSize may extend beyond it) into dst, which has room for
// target bytes, using dict (dictSize bytes, may be 0) as the preceding output. Reads nothing
// outside src[0, srcSize) and dict, writes nothing outside dst[0, target).
Lz4BlockResult Lz4DecodeBlock(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t target, const uint8_t* dict,
                              size_t dictSize);

}  // namespace quarn
