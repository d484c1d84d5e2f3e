// Compares the LZ4 block decoder with liblz4 on arbitrary blocks. The first three bytes give
// the block's decoded size (1 to 65536) and the dictionary's size (taken from a fixed
// pattern); the rest is the block. Where our decoder accepts, liblz4 decodes the bytes it
// used to the same output; where liblz4 accepts the whole input as one block, so do we, unless
// the block has a match offset of 0, which the format forbids and this liblz4 lets through.
#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "content/frames/lz4_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t target = (data[0] | static_cast<size_t>(data[1]) << 8) + 1;
  static std::vector<uint8_t> dictionary = [] {
    std::vector<uint8_t> d(65536);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>("pattern "[i % 8] + i / 4096);
    return d;
  }();
  const size_t dictSize = data[2] == 0 ? 0 : data[2] == 255 ? dictionary.size() : data[2] * 16u;
  const uint8_t* dict = dictionary.data() + dictionary.size() - dictSize;
  const uint8_t* block = data + 3;
  const size_t blockSize = size - 3;

  std::vector<uint8_t> ours(target), theirs(target);
  const quarn::Lz4BlockResult r = quarn::Lz4DecodeBlock(block, blockSize, ours.data(), target, dict, dictSize);
  if (r.consumed > 0) {
    if (r.produced != static_cast<int>(target) || static_cast<size_t>(r.consumed) > blockSize) abort();
    const int n = LZ4_decompress_safe_usingDict(
        reinterpret_cast<const char*>(block), reinterpret_cast<char*>(theirs.data()), static_cast<int>(r.consumed),
        static_cast<int>(target), reinterpret_cast<const char*>(dict), static_cast<int>(dictSize));
    if (n != r.produced || ours != theirs) abort();
  } else if (r.produced != 0) {
    abort();
  }
  const int whole = LZ4_decompress_safe_usingDict(
      reinterpret_cast<const char*>(block), reinterpret_cast<char*>(theirs.data()), static_cast<int>(blockSize),
      static_cast<int>(target), reinterpret_cast<const char*>(dict), static_cast<int>(dictSize));
  if (whole == static_cast<int>(target) && r.consumed != quarn::LZ4_BLOCK_BAD_OFFSET &&
      (r.consumed != static_cast<long>(blockSize) || ours != theirs))
    abort();
  return 0;
}
