#include "content/frames/lz4_block.h"

#include <lz4.h>

namespace quarn {

long Lz4BlockLength(const uint8_t* src, size_t srcSize, size_t target) {
  size_t ip = 0;
  size_t op = 0;
  for (;;) {
    // Short sequences far from both ends need no checks beyond these margins.
    if (srcSize - ip > 18 && target - op > 34) {
      const unsigned token = src[ip];
      const size_t literals = token >> 4;
      const size_t match = token & 15;
      if (literals != 15 && match != 15) {
        const size_t offsetAt = ip + 1 + literals;
        if ((src[offsetAt] | src[offsetAt + 1]) == 0) return LZ4_BLOCK_BAD_OFFSET;
        ip = offsetAt + 2;
        op += literals + match + 4;
        continue;
      }
    }
    if (ip >= srcSize) return LZ4_BLOCK_TRUNCATED;
    const unsigned token = src[ip++];
    size_t literals = token >> 4;
    if (literals == 15) {
      unsigned b;
      do {
        if (ip >= srcSize) return LZ4_BLOCK_TRUNCATED;
        b = src[ip++];
        literals += b;
        if (literals > target) return LZ4_BLOCK_OVERRUN;
      } while (b == 255);
    }
    if (literals > target - op) return LZ4_BLOCK_OVERRUN;
    if (literals > srcSize - ip) return LZ4_BLOCK_TRUNCATED;
    ip += literals;
    op += literals;
    // The last sequence of a block holds literals only.
    if (op == target) return static_cast<long>(ip);
    if (srcSize - ip < 2) return LZ4_BLOCK_TRUNCATED;
    const unsigned offset = src[ip] | static_cast<unsigned>(src[ip + 1]) << 8;
    ip += 2;
    if (offset == 0) return LZ4_BLOCK_BAD_OFFSET;
    size_t match = (token & 15) + 4;
    if ((token & 15) == 15) {
      unsigned b;
      do {
        if (ip >= srcSize) return LZ4_BLOCK_TRUNCATED;
        b = src[ip++];
        match += b;
        if (match > target) return LZ4_BLOCK_OVERRUN;
      } while (b == 255);
    }
    if (match > target - op) return LZ4_BLOCK_OVERRUN;
    op += match;
  }
}

Lz4BlockResult Lz4DecodeBlock(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t target, const uint8_t* dict,
                              size_t dictSize) {
  Lz4BlockResult r{Lz4BlockLength(src, srcSize, target), 0};
  if (r.consumed <= 0) return r;
  // With the exact length the library's bounds-checked decoder does the work; it also checks
  // every match against the dictionary and the output written so far.
  r.produced = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                             static_cast<int>(r.consumed), static_cast<int>(target),
                                             reinterpret_cast<const char*>(dict), static_cast<int>(dictSize));
  return r;
}

}  // namespace quarn
