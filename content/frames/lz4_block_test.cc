#include "content/frames/lz4_block.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <vector>

namespace quarn {
namespace {

using Bytes = std::vector<uint8_t>;

// Inputs of different character: zeros, text-like runs, random bytes, short repeats.
std::vector<Bytes> Corpus() {
  std::mt19937 rng(11);
  std::vector<Bytes> out;
  for (size_t size : {size_t{1}, size_t{13}, size_t{1024}, size_t{4000}, size_t{65536}}) {
    out.push_back(Bytes(size, 0));
    Bytes text;
    while (text.size() < size) {
      static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n"};
      const char* w = kWords[rng() % 4];
      text.insert(text.end(), w, w + std::strlen(w));
    }
    text.resize(size);
    out.push_back(text);
    Bytes noise(size);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    out.push_back(noise);
    Bytes repeats(size);
    for (size_t i = 0; i < size; ++i) repeats[i] = static_cast<uint8_t>(i % 3 == 0 ? rng() : repeats[i - 1]);
    out.push_back(repeats);
  }
  return out;
}

// Compresses block with the previous block as dictionary, as the frame writer does.
Bytes Compress(const Bytes& block, const Bytes& dict) {
  LZ4_stream_t* s = LZ4_createStream();
  if (!dict.empty()) LZ4_loadDict(s, reinterpret_cast<const char*>(dict.data()), static_cast<int>(dict.size()));
  Bytes out(LZ4_compressBound(static_cast<int>(block.size())));
  const int n = LZ4_compress_fast_continue(s, reinterpret_cast<const char*>(block.data()),
                                           reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                           static_cast<int>(out.size()), 1);
  LZ4_freeStream(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Over the corpus, with and without a dictionary and with bytes of a following block behind,
// the block decodes as the library decodes it and its length is found exactly.
TEST(Lz4Block, AgreesWithLibraryOnCorpus) {
  const std::vector<Bytes> corpus = Corpus();
  for (size_t i = 0; i < corpus.size(); ++i) {
    const Bytes& block = corpus[i];
    const Bytes& dict = corpus[(i + 5) % corpus.size()];
    for (bool withDict : {false, true}) {
      const Bytes d = withDict ? dict : Bytes();
      Bytes compressed = Compress(block, d);
      Bytes expected(block.size());
      ASSERT_EQ(LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(compressed.data()),
                                              reinterpret_cast<char*>(expected.data()),
                                              static_cast<int>(compressed.size()), static_cast<int>(expected.size()),
                                              reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size())),
                static_cast<int>(block.size()));
      const size_t length = compressed.size();
      compressed.insert(compressed.end(), {0x10, 'x', 0x40, 0xff, 0xff});
      Bytes out(block.size());
      const Lz4BlockResult r = Lz4DecodeBlock(compressed.data(), compressed.size(), out.data(), out.size(), d.data(), d.size());
      ASSERT_EQ(r.consumed, static_cast<long>(length)) << i;
      ASSERT_EQ(r.produced, static_cast<int>(block.size())) << i;
      ASSERT_EQ(out, expected) << i;
      ASSERT_EQ(out, block) << i;
    }
  }
}

// Broken blocks never read or write out of bounds (checked under the sanitizers) and never
// claim more than the target; where the library accepts the same bytes at the length found,
// both decode the same.
TEST(Lz4Block, BrokenBlocksStayInBounds) {
  std::mt19937 rng(5);
  const std::vector<Bytes> corpus = Corpus();
  for (int round = 0; round < 3000; ++round) {
    const Bytes& block = corpus[rng() % corpus.size()];
    Bytes compressed = Compress(block, {});
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) compressed[rng() % compressed.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) compressed.resize(rng() % compressed.size() + 1);
    Bytes out(block.size());
    const Lz4BlockResult r = Lz4DecodeBlock(compressed.data(), compressed.size(), out.data(), out.size(), nullptr, 0);
    if (r.consumed <= 0 || r.produced < 0) continue;
    ASSERT_LE(r.consumed, static_cast<long>(compressed.size()));
    ASSERT_LE(r.produced, static_cast<int>(out.size()));
    Bytes library(block.size());
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                      reinterpret_cast<char*>(library.data()), static_cast<int>(r.consumed),
                                      static_cast<int>(library.size()));
    ASSERT_EQ(n, r.produced);
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, library.begin()));
  }
}

TEST(Lz4Block, LengthErrors) {
  const size_t target = 20;
  // A literal run longer than the target, a match of offset 0, input ending inside a length run.
  const Bytes longLiterals = {0xf0, 0x20};
  EXPECT_EQ(Lz4BlockLength(longLiterals.data(), longLiterals.size(), target), LZ4_BLOCK_OVERRUN);
  const Bytes zeroOffset = {0x14, 'a', 0, 0};
  EXPECT_EQ(Lz4BlockLength(zeroOffset.data(), zeroOffset.size(), target), LZ4_BLOCK_BAD_OFFSET);
  const Bytes cut = {0xf0, 0xff};
  EXPECT_EQ(Lz4BlockLength(cut.data(), cut.size(), 1000), LZ4_BLOCK_TRUNCATED);
  const Bytes huge = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Lz4BlockLength(huge.data(), huge.size(), 100), LZ4_BLOCK_OVERRUN);
}

}  // namespace
}  // namespace quarn
