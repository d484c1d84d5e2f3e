// One block of the LZ4 block format, decoded to a known size with the previous block as
// dictionary. The block's compressed length is not stored anywhere: it is found by walking
// the block's sequences, which also lets the input hold bytes beyond the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

enum Lz4BlockError : int {
  LZ4_BLOCK_TRUNCATED = -1,    // the input ends before the block reaches its size
  LZ4_BLOCK_OVERRUN = -2,      // a sequence goes past the block's size
  LZ4_BLOCK_BAD_OFFSET = -3,   // a match offset of 0
};

// The number of input bytes of the block at src that decodes to exactly target bytes
// (target > 0), or one of Lz4BlockError. Reads nothing beyond src + srcSize.
long Lz4BlockLength(const uint8_t* src, size_t srcSize, size_t target);

struct Lz4BlockResult {
  long consumed;  // input bytes of the block, or a Lz4BlockError when the walk failed
  int produced;   // bytes written to dst, or the decoder's negative error
};

// Decodes the block at src (srcSize may extend beyond it) into dst, which has room for
// target bytes, using dict (dictSize bytes, may be 0) as the preceding output. produced equals
// target on success.
Lz4BlockResult Lz4DecodeBlock(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t target, const uint8_t* dict,
                              size_t dictSize);

}  // namespace quarn
