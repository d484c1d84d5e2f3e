/*
 * Tests the conversion, comparison, reference counting and buffer helpers, mostly at their limits:
 * ranges one byte too short, empty ranges, bad digits and the largest value.
 */
#include "net/base/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tzl {
namespace {

TEST(UtilTest, HexEncodeAndDecode) {
  const uint8_t bytes[] = {0x00, 0xab};
  // Room for exactly four digits, as no terminator is written.
  char text[4];
  EXPECT_EQ(HexEncode(bytes, 2, text), 4u);
  EXPECT_EQ(std::string(text, 4), "00ab");

  // Nonzero at the start, so the decoded 0x00 shows that the byte was really written.
  uint8_t out[2] = {1, 1};
  const char upper[] = "00AB";
  EXPECT_EQ(HexDecode(upper, out, upper + 4), 2u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xab);

  // The first digit is valid, so the pair has to fail on its second one.
  const char bad[] = "0g";
  EXPECT_EQ(HexDecode(bad, out, bad + 2), 0u);
  const char odd[] = "abc";
  EXPECT_EQ(HexDecode(odd, out, odd + 3), 0u);

  EXPECT_TRUE(IsHexString(upper, upper + 4));
  EXPECT_TRUE(IsHexString(upper, upper));
  EXPECT_FALSE(IsHexString(bad, bad + 2));
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

TEST(UtilTest, DecimalAndHexFormatting) {
  char buf[24] = {};
  // One byte short of the five digits; the next call fits exactly.
  EXPECT_EQ(FormatDecimal(buf, buf + 4, 12345), 0u);
  EXPECT_EQ(FormatDecimal(buf, buf + 5, 12345), 5u);
  EXPECT_EQ(std::string(buf, 5), "12345");
  EXPECT_EQ(FormatDecimal(buf, buf + 1, 0), 1u);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(FormatDecimalUnbounded(buf, UINT64_MAX), 20u);
  EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
  EXPECT_EQ(FormatHex(buf, buf + 2, 0x1ff), 0u);
  EXPECT_EQ(FormatHex(buf, buf + 3, 0x1ff), 3u);
  EXPECT_EQ(std::string(buf, 3), "1ff");
  EXPECT_EQ(FormatHexUnbounded(buf, 0), 1u);
  EXPECT_EQ(buf[0], '0');
}

TEST(UtilTest, ParseDecimal) {
  uint64_t v = 99;
  EXPECT_EQ(ParseDecimal(&v, "123abc", 6), 3u);
  EXPECT_EQ(v, 123u);
  // No digit is consumed, yet v must change from 123 to 0.
  EXPECT_EQ(ParseDecimal(&v, "x12", 3), 0u);
  EXPECT_EQ(v, 0u);
  // The length stops the parser in the middle of the digits.
  EXPECT_EQ(ParseDecimal(&v, "12345", 2), 2u);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(ParseDecimalZ(&v, "77 "), 2u);
  EXPECT_EQ(v, 77u);
}

TEST(UtilTest, CaseInsensitiveCompare) {
  EXPECT_EQ(StrCaseCmp("Content-Length", "content-LENGTH"), 0);
  EXPECT_LT(StrCaseCmp("abc", "abd"), 0);
  // The result is the difference at the first mismatch, here the terminator's 0 minus 'c'.
  EXPECT_EQ(StrCaseCmp("ab", "abc"), -'c');
  EXPECT_EQ(StrNCaseCmp("branch", "BRANCHES", 6), 0);
  // The seventh character compares the end of the first string with 'e'.
  EXPECT_NE(StrNCaseCmp("branch", "BRANCHES", 7), 0);
}

// Counts its destructions through a pointer to the test's variable, which outlives the object and
// can be read after the deletion.
struct Counted : RefCountBase<Counted> {
  explicit Counted(int* d) : deleted(d) {}
  ~Counted() override { ++*deleted; }
  int* deleted;
};

TEST(UtilTest, RefCountAndBuffers) {
  int deleted = 0;
  {
    // A new object has a count of 0, and the handle raises it to 1.
    RefPtr<Counted> a(new Counted(&deleted));
    EXPECT_EQ(a->RefCount(), 1);
    RefPtr<Counted> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    b.reset();
    // The reset only dropped the count from 2 to 1; the end of a's scope deletes the object.
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);

  Buffer target(16), source(32);
  uint8_t* data = source.data();
  MoveBuffer(target, source);
  // The same pointer shows that the storage changed owner without a copy.
  EXPECT_EQ(target.data(), data);
  EXPECT_EQ(target.size(), 32u);
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.size(), 0u);
}

}  // namespace
}  // namespace tzl
