/*
 * Checks the bit array functions on fixed cases and against a plain std::vector<bool> model, then
 * IsAlphaNumeric and the file option names. The random test builds the same bits in both forms,
 * applies one operation and compares, with a fixed seed so that a failure repeats.
 */
#include "content/util/bit_array.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "content/util/file_options.h"

namespace quarn {
namespace {

TEST(BitArrayTest, KnownCases) {
  uint8_t two[2] = {0, 0};
  // Bits 3 to 12 are the low five of the first byte, 0x1f, and the top five of the second, 0xf8.
  BitArraySetRange(two, 3, 13, true);
  EXPECT_EQ(two[0], 0x1f);
  EXPECT_EQ(two[1], 0xf8);
  BitArraySetRange(two, 3, 13, false);
  EXPECT_EQ(two[0], 0x00);
  EXPECT_EQ(two[1], 0x00);
  const uint8_t ones[] = {0xff, 0xff, 0x7f};
  EXPECT_EQ(BitArrayFind(ones, 0, 24, false), 16u);
  const uint8_t zeros[] = {0, 0, 0};
  EXPECT_EQ(BitArrayFind(zeros, 0, 24, true), 24u);
  uint8_t b = 0;
  EXPECT_EQ(BitArraySet(&b, 0, true), 0x80);
  EXPECT_EQ(BitArraySet(&b, 7, true), 0x81);
  EXPECT_EQ(BitArraySet(&b, 0, false), 0x01);
  const uint8_t bytes[] = {5, 5, 6};
  EXPECT_EQ(FindDifferingByte(bytes, 5, 3), bytes + 2);
  EXPECT_EQ(FindDifferingByte(bytes, 5, 2), nullptr);
  uint8_t out[3];
  const uint8_t x[] = {0xf0, 0x0f, 0xaa}, y[] = {0xff, 0xf0, 0x55};
  AndBytes(out, x, y, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0xf0, 0x00, 0x00}));
  OrBytes(out, x, y, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0xff, 0xff, 0xff}));
}

// Range setting and searching against a bit-by-bit reference.
TEST(BitArrayTest, AgreesWithNaiveReference) {
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bits(26);
    // About three bytes in four are solid 0xff or 0x00, which makes searches run over whole
    // skipped bytes.
    for (auto& v : bits) v = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : (rng() % 2 ? 0xff : 0));
    std::vector<bool> ref(bits.size() * 8);
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = BitArrayGet(bits.data(), i);
    // The end is at most 200 of the 208 bits, and the modulus is at least 1 since first stops at
    // 200; end may equal first, the empty range.
    size_t first = rng() % 201, end = first + rng() % (201 - first);
    bool value = rng() % 2;
    if (round % 2) {
      BitArraySetRange(bits.data(), first, end, value);
      for (size_t i = first; i < end; ++i) ref[i] = value;
      // All 208 bits are compared, so a write outside the range shows too.
      for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(BitArrayGet(bits.data(), i), ref[i]) << first << "-" << end;
    } else {
      size_t expected = end;
      for (size_t i = first; i < end; ++i) {
        if (ref[i] == value) {
          expected = i;
          break;
        }
      }
      ASSERT_EQ(BitArrayFind(bits.data(), first, end, value), expected) << first << "-" << end << " " << value;
    }
  }
}

TEST(BitArrayTest, AlphaNumericIsAsciiOnly) {
  for (int c : {'a', 'z', 'A', 'Z', '0', '9'}) EXPECT_TRUE(IsAlphaNumeric(c));
  for (int c : {int('_'), int('-'), int('.'), int(' '), 0, 0x80, 0xc3, 0xff}) EXPECT_FALSE(IsAlphaNumeric(c));
}

TEST(FileOptionsTest, NamesTakeBitsOnce) {
  EXPECT_EQ(kFileOptionRandomAccess.bits(), 2u);
  EXPECT_EQ(kFileOptionShortRead.bits(), 4u);
  EXPECT_EQ(kFileOptionResidentOnly.bits(), 8u);
  EXPECT_EQ(FileOptions("short-read").bits(), 4u);
  // The fourth name in the process gets 1 << 4 = 16; a name registered earlier by other code would
  // shift this.
  FileOptions fresh("some-new-option");
  EXPECT_EQ(fresh.bits(), 16u);
  EXPECT_EQ(FileOptions("some-new-option"), fresh);
  FileOptions both = kFileOptionShortRead | fresh;
  EXPECT_TRUE(both.Contains(fresh));
  EXPECT_FALSE(both.Contains(kFileOptionRandomAccess));
  EXPECT_TRUE(FileOptions().empty());
}

}  // namespace
}  // namespace quarn
