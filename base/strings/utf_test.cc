/*
 * Checks both converters against tables of inputs and expected outputs, then the buffer limits, a
 * round trip and the point where WideBuffer moves to the heap. The decoding table goes through
 * ToU16, which hands over a tightly sized copy, while the encoding table calls Utf16ToUtf8
 * directly so that size, count and null input can vary by row. Each test builds its own buffers,
 * so their order does not matter.
 */
#include "base/strings/utf.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Halvorn::String {
namespace {

std::u16string ToU16(const std::string& text, int* result = nullptr) {
  // The input in an exactly sized heap block, so that any read past its terminator is caught
  // by the address sanitizer.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  // No input gives more units than it has bytes, so a full buffer is never the reason for a
  // nonzero result here.
  std::vector<char16_t> out(text.size() + 2);
  int r = Utf8ToUtf16(out.data(), out.size(), copy);
  std::free(copy);
  if (result) *result = r;
  return std::u16string(out.data());
}

// Malformed rows still expect result 0, because bad input is replaced and conversion goes on to
// the terminator. C0 80 sums to 0x3080, and less the offset 0x3080 that is 0, below the two-byte
// minimum 0x80, so it gives U+FFFD and the x after it is kept.
TEST(Utf8ToUtf16, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::u16string out;
  } rows[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stray continuation", "\x80", u"\u0080"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD"},
      {"overlong NUL does not end the text", std::string("\xC0\x80") + "x", u"\uFFFDx"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD"},
      {"overlong four-byte", "\xF0\x82\x82\xAC", u"\uFFFD"},
      {"encoded lead surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"encoded trail surrogate", "\xED\xBF\xBF", u"\uFFFD"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD"},
      {"truncated two-byte lead at end", "ab\xC3", u"ab\uFFFD"},
      {"truncated three-byte at end", "\xE2\x82", u"\uFFFD"},
      {"truncated four-byte at end", "\xF0\x9F\x98", u"\uFFFD"},
      {"six-byte lead alone", "\xFC", u"\uFFFD"},
  };
  for (const Row& row : rows) {
    int result = -5;
    EXPECT_EQ(ToU16(row.in, &result), row.out) << row.name;
    EXPECT_EQ(result, 0) << row.name;
  }
}

TEST(Utf8ToUtf16, FullBufferReturnsOneAndStaysTerminated) {
  char16_t out[4];
  size_t written = 99;
  EXPECT_EQ(Utf8ToUtf16(out, 4, "abc", &written), 0);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(Utf8ToUtf16(out, 3, "abc", &written), 1);
  EXPECT_EQ(std::u16string(out), u"ab");
  // A pair needs two free units besides the terminator.
  EXPECT_EQ(Utf8ToUtf16(out, 3, "a\xF0\x9F\x98\x80", &written), 1);
  EXPECT_EQ(std::u16string(out), u"a");
  EXPECT_EQ(Utf8ToUtf16(out, 0, "a"), 1);
  EXPECT_EQ(Utf8ToUtf16(out, 4, nullptr), 0);
  EXPECT_EQ(out[0], 0);
}

// Unpaired surrogates come out as three bytes here, whereas the decoding table turns the same form
// ED A0 80 into U+FFFD, so such text does not survive a round trip.
TEST(Utf16ToUtf8, Table) {
  struct Row {
    const char* name;
    std::u16string in;
    ptrdiff_t length;  // -1: terminated
    size_t size;
    int result;
    std::string out;
  } rows[] = {
      {"ascii", u"abc", -1, 16, 0, "abc"},
      {"pair", u"\U0001F600", -1, 16, 0, "\xF0\x9F\x98\x80"},
      {"bmp", u"\u00E9\u20AC", -1, 16, 0, "\xC3\xA9\xE2\x82\xAC"},
      {"unpaired trail encoded as a value", u"\xDC00x", -1, 16, 0, "\xED\xB0\x80x"},
      {"lead followed by non-trail", u"\xD800x", -1, 16, 0, "\xED\xA0\x80x"},
      {"counted with terminator", std::u16string(u"ab\0", 3), 3, 16, 0, "ab"},
      {"counted without terminator", u"ab", 2, 16, -1, "ab"},
      {"lead as last unit of counted text", u"a\xD800", 2, 16, -1, "a"},
      {"character does not fit", u"a\u20AC", -1, 3, 3, "a"},
      {"no room for the terminator", u"", -1, 0, 1, ""},
      {"null text", u"", -1, 4, 0, ""},
  };
  for (const Row& row : rows) {
    char out[16];
    // With this fill a missing terminator shows up as extra Z characters instead of being hidden
    // by stray zeros.
    std::memset(out, 'Z', sizeof(out));
    size_t written = 0;
    const char16_t* in = std::string(row.name) == "null text" ? nullptr : row.in.c_str();
    // The row of size 0 also passes a null buffer; its result 1 comes from the terminator check.
    EXPECT_EQ(Utf16ToUtf8(row.size ? out : nullptr, row.size, in, row.length, &written), row.result) << row.name;
    if (row.size) {
      EXPECT_EQ(std::string(out), row.out) << row.name;
      EXPECT_EQ(written, row.out.size()) << row.name;
    }
  }
}

TEST(Utf, RoundTripAndAnsi) {
  std::string text = "Tessaline \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end";
  WideBuffer wide;
  EXPECT_EQ(wide.Assign(text.c_str()), 0);
  char back[64];
  EXPECT_EQ(WideToUtf8(back, sizeof(back), wide.data()), 0);
  EXPECT_EQ(std::string(back), text);

  char ansi[32];
  EXPECT_EQ(AnsiToUtf8(ansi, sizeof(ansi), "caf\xE9 \x80\x81"), 0);
  EXPECT_EQ(std::string(ansi), "caf\xC3\xA9 \xE2\x82\xAC\xEF\xBF\xBD");
}

TEST(WideBuffer, InlineUpTo300UnitsThenHeap) {
  // 299 characters and the terminator fill the 300 inline units exactly; one more character needs
  // 301 units and moves to the heap.
  std::string path299(299, 'a'), path300(300, 'b'), path301(301, 'c');
  WideBuffer a(path299.c_str());
  EXPECT_FALSE(a.on_heap());
  EXPECT_EQ(WideLength(a.data()), 299u);
  WideBuffer b(path300.c_str());
  EXPECT_TRUE(b.on_heap());
  WideBuffer c(path301.c_str());
  EXPECT_TRUE(c.on_heap());
  EXPECT_EQ(WideLength(c.data()), 301u);
  EXPECT_EQ(c.data()[300], u'c');
  // Six units fit in the block already held, so the heap buffer is kept and only its start is
  // overwritten.
  c.Assign("short");
  EXPECT_EQ(std::u16string(c.data()), u"short");
}

}  // namespace
}  // namespace Halvorn::String
