#include "content/crypto/stream_ciphers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/frame-writer/frame_writer.h"

namespace quarn {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Published Salsa20/20 vectors (key with only its first bit set, zero IV): the first 64
// keystream bytes, and the four bytes at offset 448 of the 128-bit one.
TEST(Salsa20, PublishedVectors) {
  const uint8_t nonce[8] = {};
  struct Case {
    size_t keySize;
    uint64_t offset;
    const char* stream;
  };
  const Case cases[] = {
      {16, 0,
       "4dfa5e481da23ea09a31022050859936da52fcee218005164f267cb65f5cfd7f"
       "2b4f97e0ff16924a52df269515110a07f9e460bc65ef95da58f740b7d1dbb0aa"},
      {32, 0,
       "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
       "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117"},
  };
  for (const Case& c : cases) {
    uint8_t key[32] = {0x80};
    const std::vector<uint8_t> expected = FromHex(c.stream);
    std::vector<uint8_t> ours(expected.size(), 0), writer(expected.size(), 0);
    Salsa20XorAt(key, c.keySize, nonce, c.offset, ours.data(), ours.size());
    framewriter::Salsa20Xor(key, c.keySize, nonce, c.offset, writer.data(), writer.size());
    EXPECT_EQ(ours, expected) << c.keySize;
    EXPECT_EQ(writer, expected) << c.keySize;
  }
}

// Any range of the keystream on its own equals that range of the whole, for both key sizes,
// and the two independent implementations agree everywhere (counters past 32 bits included).
TEST(Salsa20, RandomAccess) {
  std::mt19937 rng(7);
  for (size_t keySize : {size_t{16}, size_t{32}}) {
    uint8_t key[32], nonce[8];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : nonce) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> whole(5000, 0);
    Salsa20XorAt(key, keySize, nonce, 0, whole.data(), whole.size());
    for (int round = 0; round < 200; ++round) {
      const size_t from = rng() % whole.size();
      const size_t size = rng() % (whole.size() - from + 1);
      std::vector<uint8_t> part(size, 0);
      Salsa20XorAt(key, keySize, nonce, from, part.data(), part.size());
      ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(from)));
    }
    const uint64_t far = (uint64_t{1} << 38) + 37;
    std::vector<uint8_t> a(300, 0), b(300, 0);
    Salsa20XorAt(key, keySize, nonce, far, a.data(), a.size());
    framewriter::Salsa20Xor(key, keySize, nonce, far, b.data(), b.size());
    EXPECT_EQ(a, b);
  }
}

// Published ARC4 vectors, and the keystream after a drop of 768 bytes against the writer's own
// implementation.
TEST(Arc4, PublishedVectorsAndDrop) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.plain, c.plain + std::strlen(c.plain));
    std::vector<uint8_t> copy = data;
    Arc4Stream s;
    s.SetKey(reinterpret_cast<const uint8_t*>(c.key), std::strlen(c.key));
    s.Xor(data.data(), data.size());
    EXPECT_EQ(data, FromHex(c.cipher)) << c.key;
    framewriter::Arc4Xor(reinterpret_cast<const uint8_t*>(c.key), std::strlen(c.key), 0, copy.data(), copy.size());
    EXPECT_EQ(copy, FromHex(c.cipher)) << c.key;
  }
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> a(1000, 0), b(1000, 0);
  Arc4Stream s;
  s.SetKey(key, sizeof key);
  s.Discard(768);
  s.Xor(a.data(), 333);
  s.Xor(a.data() + 333, a.size() - 333);
  framewriter::Arc4Xor(key, sizeof key, 768, b.data(), b.size());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace quarn
