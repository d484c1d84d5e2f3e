/*
 * Checks the key's hex parsing, path text, comparison, hashing and raw storage, along with result
 * names and span clamping. Small tables and prefilled buffers pin down the edge cases, including
 * what must stay untouched after a refusal or a cut. A seeded random test then compares round
 * trips and ordering with plain byte strings as the reference.
 */
#include "content/core/key.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <unordered_set>

#include "content/core/result.h"
#include "net/base/diag_log.h"

namespace quarn {
namespace {

// Fails the running test when the text has no usable hex digits, so a mistyped literal does not
// pass as an empty key.
Key HexKey(const char* hex) {
  Key k;
  EXPECT_GT(k.FromHex(hex, strlen(hex)), 0u) << hex;
  return k;
}

TEST(KeyTest, FromHexCountsLeadingDigits) {
  struct Case {
    std::string text;
    unsigned consumed;
    std::string hex;  // the key afterwards
  } cases[] = {
      {"", 0, "ff"},
      {"abc", 0, "ff"},
      {std::string(48, 'a'), 0, "ff"},
      {std::string(46, 'b'), 46, std::string(46, 'b')},
      {"ABcd", 4, "abcd"},
      {"ab12zz", 4, "ab12"},
      {"abcd-x", 4, "abcd"},
      {"zz", 0, "ff"},
  };
  for (const auto& c : cases) {
    // Each case starts from "ff", so a refused text must show "ff" again afterwards. The 48-digit
    // case is refused for exceeding 46 digits, and "abc" for its odd count.
    Key k = HexKey("ff");
    EXPECT_EQ(k.FromHex(c.text.data(), c.text.size()), c.consumed) << c.text;
    EXPECT_EQ(k.ToHex(), c.hex) << c.text;
  }
  // The length bounds the scan: the text need not be terminated.
  Key k;
  EXPECT_EQ(k.FromHex("abcdef", 2), 2u);
  EXPECT_EQ(k.ToHex(), "ab");
}

TEST(KeyTest, CdnPathForms) {
  char buffer[128];
  Key empty;
  EXPECT_EQ(empty.ToCdnPath(buffer, sizeof buffer), 6u);
  EXPECT_STREQ(buffer, "00/00/");
  Key one = HexKey("0a");
  EXPECT_EQ(one.ToCdnPath(buffer, sizeof buffer), 8u);
  EXPECT_STREQ(buffer, "0a/00/0a");
  Key full = HexKey("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(full.ToCdnPath(buffer, sizeof buffer), 38u);
  EXPECT_STREQ(buffer, "01/23/0123456789abcdef0123456789abcdef");

  // The 'x' fill shows what was written: nothing at capacity 0, and an empty string at 5 and 6,
  // where the prefix and terminator do not fit.
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(full.ToCdnPath(buffer, 0), 38u);
  EXPECT_EQ(buffer[0], 'x');
  for (size_t cap : {5, 6}) {
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(full.ToCdnPath(buffer, cap), 38u);
    EXPECT_STREQ(buffer, "");
  }
  memset(buffer, 'x', sizeof buffer);
  // Capacity 8 leaves one character after the prefix and terminator. Half a byte is not written,
  // so the prefix stands alone.
  EXPECT_EQ(full.ToCdnPath(buffer, 8), 38u);
  EXPECT_STREQ(buffer, "01/23/");
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(full.ToCdnPath(buffer, 11), 38u);  // room for two whole bytes only
  EXPECT_STREQ(buffer, "01/23/0123");
}

TEST(KeyTest, EqualityAndOrder) {
  EXPECT_FALSE(HexKey("ab") == HexKey("ab00"));
  EXPECT_TRUE(HexKey("ab") < HexKey("ab00"));
  EXPECT_FALSE(HexKey("ab00") < HexKey("ab"));
  EXPECT_TRUE(HexKey("ab01") < HexKey("ac"));
  EXPECT_TRUE(HexKey("7f") < HexKey("80"));  // unsigned bytes
  // Bytes beyond the size left over from a longer key do not count.
  Key reused = HexKey("0102030405");
  reused.FromHex("0102", 4);
  EXPECT_EQ(reused, HexKey("0102"));
  // Equal keys must hash alike for unordered containers, so the leftover bytes 03 04 05 must stay
  // out of the hash too.
  EXPECT_EQ(std::hash<Key>()(reused), std::hash<Key>()(HexKey("0102")));
  EXPECT_TRUE(KeyRef(reused) == KeyRef(HexKey("0102")));
  EXPECT_FALSE(KeyRef(reused) < KeyRef(HexKey("0102")));
}

TEST(KeyTest, RandomRoundTripAndOrderAgainstReference) {
  // The fixed seed repeats the same keys on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<Key> keys;
  std::vector<std::string> bytes;
  for (int i = 0; i < 300; ++i) {
    // Sizes run from 1 to 23; the empty key is left out because FromHex returns 0 for it and the
    // round trip needs digits.
    std::string b(1 + rng() % Key::MAX_SIZE, '\0');
    for (auto& c : b) c = static_cast<char>(rng() % 4);  // few values, many ties
    keys.emplace_back(b.data(), b.size());
    bytes.push_back(b);
    Key back;
    std::string hex = keys.back().ToHex();
    EXPECT_EQ(back.FromHex(hex.data(), hex.size()), hex.size());
    EXPECT_EQ(back, keys.back());
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // The step of 7 gives 43 partners per key, 12,900 pairs instead of 90,000.
    for (size_t j = 0; j < keys.size(); j += 7) {
      auto ref = [](const std::string& a, const std::string& b) {
        // The reference ranks a proper prefix before the longer string, the same tie rule that the
        // key's operator< applies.
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return uint8_t(x) < uint8_t(y); });
      };
      EXPECT_EQ(keys[i] < keys[j], ref(bytes[i], bytes[j]));
      EXPECT_EQ(keys[i] == keys[j], bytes[i] == bytes[j]);
    }
  }
}

TEST(KeyTest, StoreRawAndStreams) {
  uint8_t slot[24];
  memset(slot, 0xee, sizeof slot);
  const uint8_t bytes[] = {1, 2, 3};
  Key::StoreRaw(slot, bytes, 3);
  EXPECT_EQ(slot[0], 3);
  // Byte 0 holds the size, so the third key byte lands at index 3.
  EXPECT_EQ(slot[3], 3);
  EXPECT_EQ(slot[4], 0xee);  // left as it was
  std::ostringstream out;
  PrintKey(out, HexKey("00ff10"));
  EXPECT_EQ(out.str(), "00ff10");

  char text[128];
  // Each helper must fill exactly one %s, in call order; otherwise the second name would land in
  // the wrong place.
  tzl::DiagFormatter f(text, sizeof text, "key %s result %s");
  AppendKey(f, HexKey("abcd"));
  AppendResult(f, E_DISK_FULL);
  EXPECT_STREQ(f.Finish(), "key abcd result E_DISK_FULL");
}

TEST(KeyTest, ResultNames) {
  // The values -1 and 27 are accepted while their outer neighbours -2 and 28 are not, which pins
  // both ends of the range.
  EXPECT_STREQ(ResultName(-1), "E_CANCEL");
  EXPECT_STREQ(ResultName(0), "E_SUCCESS");
  EXPECT_STREQ(ResultName(19), "E_INVALID_PANGOLINKEY");
  EXPECT_STREQ(ResultName(27), "E_BUSY");
  EXPECT_STREQ(ResultName(28), "<invalid>");
  EXPECT_STREQ(ResultName(-2), "<invalid>");
}

TEST(SpanTest, ClampAndFormat) {
  EXPECT_EQ((Span{10, 100}.ClampBelow(50)), (Span{10, 40}));
  EXPECT_EQ((Span{10, 100}.ClampBelow(5)), (Span{10, 0}));
  EXPECT_EQ((Span{10, 100}.ClampBelow(200)), (Span{10, 100}));
  // The whole span has a size of all ones, so computing its end from a nonzero offset would
  // overflow; clamping must still give the limit.
  EXPECT_EQ(Span::Whole().ClampBelow(7), (Span{0, 7}));
  char text[128];
  tzl::DiagFormatter f(text, sizeof text, "span %s");
  // 4294967296 is 2^32, so formatting cut to 32 bits would show 0 here.
  FormatSpan(f, Span{4294967296ull, 1});
  EXPECT_STREQ(f.Finish(), "span {offset=4294967296,size=1}");
}

}  // namespace
}  // namespace quarn
