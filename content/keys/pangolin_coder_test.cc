/*
 * Checks PangolinCoder against a separate Salsa20 and against itself. The first test codes one
 * pseudo-random 5000-byte file whole and in random pieces, for both key sizes, and expects the
 * same bytes each time. The second follows a coder from no key to a key and back.
 */
#include "content/keys/pangolin_coder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/frame-writer/frame_writer.h"

namespace quarn {
namespace {

// Coding a file in pieces at their offsets equals coding it at once, equals the independent
// Salsa20 of the frame writer with the file key's last 8 bytes as nonce, and undoes itself.
TEST(PangolinCoder, PiecesEqualWholeForBothKeySizes) {
  std::mt19937 rng(21);
  std::vector<uint8_t> file(5000);
  for (auto& b : file) b = static_cast<uint8_t>(rng());
  uint8_t fileKeyBytes[16];
  for (auto& b : fileKeyBytes) b = static_cast<uint8_t>(rng());
  const Key fileKey(fileKeyBytes, sizeof fileKeyBytes);
  for (size_t keySize : {size_t{16}, size_t{32}}) {
    uint8_t userKey[32];
    for (auto& b : userKey) b = static_cast<uint8_t>(rng());
    // userKey gets 32 random bytes in both rounds; with a keySize of 16 the coder takes the first
    // half.
    const PangolinCoder coder(userKey, keySize);
    std::vector<uint8_t> whole = file;
    coder.Apply(whole.data(), fileKey, 0, static_cast<uint32_t>(whole.size()));
    EXPECT_NE(whole, file);

    std::vector<uint8_t> reference = file;
    framewriter::Salsa20Xor(userKey, keySize, fileKeyBytes + 8, 0, reference.data(), reference.size());
    EXPECT_EQ(whole, reference);

    std::vector<uint8_t> hundreds = file;
    // Salsa20 makes its key stream in 64-byte blocks, so offset 100 starts 36 bytes into the
    // second block and offset 200 starts 8 bytes into the fourth.
    for (uint32_t off = 0; off < 300; off += 100) coder.Apply(hundreds.data() + off, fileKey, off, 100);
    EXPECT_TRUE(std::equal(hundreds.begin(), hundreds.begin() + 300, whole.begin()));

    std::vector<uint8_t> pieces = file;
    for (size_t pos = 0; pos < pieces.size();) {
      // A step is 1 to 200 bytes, cut to what is left; it is never 0, so the loop ends.
      const uint32_t n = std::min<uint32_t>(1 + rng() % 200, static_cast<uint32_t>(pieces.size() - pos));
      coder.Apply(pieces.data() + pos, fileKey, pos, n);
      pos += n;
    }
    EXPECT_EQ(pieces, whole);

    coder.Apply(whole.data(), fileKey, 0, static_cast<uint32_t>(whole.size()));
    EXPECT_EQ(whole, file);
  }
}

TEST(PangolinCoder, NoKey) {
  PangolinCoder coder;
  EXPECT_FALSE(coder.HasKey());
  const uint8_t key[16] = {1};
  coder = PangolinCoder(key, sizeof key);
  EXPECT_TRUE(coder.HasKey());
  coder.Reset();
  EXPECT_FALSE(coder.HasKey());
  std::vector<uint8_t> data(10, 7);
  // The coder has no key at this point, but Apply returns for size 0 before it checks for one.
  coder.Apply(data.data(), Key(key, 16), 0, 0);  // nothing to do
  EXPECT_EQ(data, std::vector<uint8_t>(10, 7));
}

}  // namespace
}  // namespace quarn
