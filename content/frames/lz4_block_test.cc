#include "content/frames/lz4_block.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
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
  const int n =
      LZ4_compress_fast_continue(s, reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(block.size()), static_cast<int>(out.size()), 1);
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
      const Lz4BlockResult r =
          Lz4DecodeBlock(compressed.data(), compressed.size(), out.data(), out.size(), d.data(), d.size());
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
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
      compressed[rng() % compressed.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) compressed.resize(rng() % compressed.size() + 1);
    Bytes out(block.size());
    const Lz4BlockResult r = Lz4DecodeBlock(compressed.data(), compressed.size(), out.data(), out.size(), nullptr, 0);
    if (r.consumed <= 0 || r.produced < 0) continue;
    ASSERT_LE(r.consumed, static_cast<long>(compressed.size()));
    ASSERT_LE(r.produced, static_cast<int>(out.size()));
    Bytes library(block.size());
    const int n =
        LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()), reinterpret_cast<char*>(library.data()),
                            static_cast<int>(r.consumed), static_cast<int>(library.size()));
    ASSERT_EQ(n, r.produced);
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, library.begin()));
  }
}

// Hand-made blocks, one per rule of the format the decoder enforces.
TEST(Lz4Block, MalformedBlocks) {
  const Bytes dict = {'a', 'b', 'c', 'd'};
  struct Case {
    const char* what;
    Bytes block;
    size_t target;
    long expected;
  };
  const Case cases[] = {
      {"literal run longer than the block", {0xf0, 0x20}, 20, LZ4_BLOCK_OVERRUN},
      {"match offset 0", {0x14, 'a', 0, 0}, 20, LZ4_BLOCK_BAD_OFFSET},
      {"input ends inside a length run", {0xf0, 0xff}, 1000, LZ4_BLOCK_TRUNCATED},
      {"match length past the block", {0x1f, 'a', 1, 0, 0xff, 0xff}, 100, LZ4_BLOCK_OVERRUN},
      {"input ends inside the literals", {0x50, 'a', 'b'}, 5, LZ4_BLOCK_TRUNCATED},
      {"input ends before the offset", {0x14, 'a', 1}, 20, LZ4_BLOCK_TRUNCATED},
      {"offset before the dictionary", {0x14, 'a', 6, 0, 0x50, 'v', 'w', 'x', 'y', 'z'}, 14, LZ4_BLOCK_FAR_OFFSET},
      {"literals ending within the last 12 bytes",
       {0x24, 'a', 'b', 1, 0, 0x50, '1', '2', '3', '4', '5'},
       13,
       LZ4_BLOCK_BAD_END},
      {"match within the last 5 bytes", {0x15, 'a', 1, 0, 0x40, '1', '2', '3', '4'}, 13, LZ4_BLOCK_BAD_END},
      {"empty block", {0x00}, 0, LZ4_BLOCK_OVERRUN},
  };
  for (const Case& c : cases) {
    Bytes out(c.target + 1);
    const Lz4BlockResult r =
        Lz4DecodeBlock(c.block.data(), c.block.size(), out.data(), c.target, dict.data(), dict.size());
    EXPECT_EQ(r.consumed, c.expected) << c.what;
    EXPECT_EQ(r.produced, 0) << c.what;
  }
}

// A match that starts in the dictionary and runs on into the block's own output, and matches
// repeating a short period (near the end of the block and with room behind), decode as the
// format defines them.
TEST(Lz4Block, MatchesAcrossTheDictionaryAndShortPeriods) {
  const Bytes dict = {'x', 'a', 'b'};
  // "cd", then 8 bytes from 4 back (the dictionary's "ab", then the block's own), then "zzzzz".
  const Bytes block = {0x24, 'c', 'd', 4, 0, 0x50, 'z', 'z', 'z', 'z', 'z', 0xee};
  Bytes out(15);
  Lz4BlockResult r = Lz4DecodeBlock(block.data(), block.size(), out.data(), out.size(), dict.data(), dict.size());
  EXPECT_EQ(r.consumed, static_cast<long>(block.size() - 1));
  ASSERT_EQ(r.produced, 15);
  EXPECT_EQ(std::string(out.begin(), out.end()), "cdabcdabcdzzzzz");
  for (size_t tail : {size_t{5}, size_t{20}}) {
    for (size_t period = 1; period <= 17; ++period) {
      // period literals, a 40-byte match period back, then tail literals.
      Bytes b = {static_cast<uint8_t>(std::min<size_t>(period, 15) << 4 | 15)};
      if (period >= 15) b.push_back(static_cast<uint8_t>(period - 15));
      for (size_t i = 0; i < period; ++i) b.push_back(static_cast<uint8_t>('A' + i));
      b.insert(b.end(), {static_cast<uint8_t>(period), 0, 40 - 19});
      b.push_back(static_cast<uint8_t>(std::min<size_t>(tail, 15) << 4));
      if (tail >= 15) b.push_back(static_cast<uint8_t>(tail - 15));
      Bytes expected;
      for (size_t i = 0; i < period + 40; ++i) expected.push_back(static_cast<uint8_t>('A' + i % period));
      for (size_t i = 0; i < tail; ++i) expected.push_back(static_cast<uint8_t>('0' + i % 10));
      b.insert(b.end(), expected.end() - static_cast<long>(tail), expected.end());
      Bytes decoded(expected.size());
      r = Lz4DecodeBlock(b.data(), b.size(), decoded.data(), decoded.size(), nullptr, 0);
      EXPECT_EQ(r.consumed, static_cast<long>(b.size())) << period << " " << tail;
      ASSERT_EQ(r.produced, static_cast<int>(expected.size())) << period << " " << tail;
      EXPECT_EQ(decoded, expected) << period << " " << tail;
    }
  }
}

}  // namespace
}  // namespace quarn
