/*
 * Exercises the string, format, path, hex and heap buffer functions, mostly at their edges: null
 * inputs, results that just miss fitting, and malformed formats. Related cases sit in tables that
 * a loop walks, and Fmt turns FormatV output into a std::string for comparison. Some checks reuse
 * a buffer and depend on the text an earlier step left in it, so their order matters.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/memory/memory.h"
#include "base/strings/format.h"
#include "base/strings/heap_buffer.h"
#include "base/strings/hex.h"
#include "base/strings/path.h"
#include "base/strings/string_util.h"

namespace Halvorn::String {
namespace {

TEST(StringUtil, BoundedCopyAndAppend) {
  char buf[8];
  // A size of 1 leaves room for the terminator alone.
  EXPECT_EQ(Copy(buf, "abc", 1), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(Copy(buf, "abcdefghij", sizeof(buf)), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(Copy(buf, nullptr, sizeof(buf)), 0u);
  EXPECT_EQ(Copy(nullptr, "x", 4), 0u);
  Copy(buf, "ab", sizeof(buf));
  EXPECT_EQ(Append(buf, "cdefgh", sizeof(buf)), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  // Deliberately has no terminator, so the unchanged bytes are compared with memcmp rather than as
  // a string.
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(Append(unterminated, "q", sizeof(unterminated)), 4u);
  EXPECT_EQ(std::memcmp(unterminated, "wxyz", 4), 0);
}

TEST(StringUtil, ComparisonsAndSearches) {
  EXPECT_TRUE(Equal("a", "a"));
  EXPECT_FALSE(Equal("a", nullptr));
  EXPECT_TRUE(EqualNoCase("HeLLo", "hello"));
  // Five characters end just before '!' and '?', where the texts differ.
  EXPECT_TRUE(EqualNoCaseN("HeLLo!", "hellO?", 5));
  EXPECT_FALSE(EqualNoCaseN(nullptr, "x", 1));
  EXPECT_EQ(CompareNoCase(nullptr, "a"), -1);
  EXPECT_EQ(CompareNoCase("a", nullptr), 1);
  const char* same = "x";
  EXPECT_EQ(CompareNoCase(same, same), 0);
  // Holds only with folding: as raw bytes 'B' (66) sorts before 'a' (97).
  EXPECT_LT(CompareNoCase("apple", "Banana"), 0);
  char lower[] = "MiXeD";
  ToLower(lower);
  EXPECT_STREQ(lower, "mixed");
  const char* hay = "one two three";
  EXPECT_EQ(Find(hay, "two"), hay + 4);
  EXPECT_EQ(FindN(hay, "two", 7), hay + 4);  // starts within the first 7-3+1 positions
  EXPECT_EQ(FindN(hay, "two", 6), nullptr);
  EXPECT_EQ(FindN(hay, "", 0), hay);
  EXPECT_EQ(FindChar(hay, 't'), hay + 4);
  // The 'w' at index 5 is the last of the six bytes looked at; the 'h' of the next check lies
  // beyond them, at index 9.
  EXPECT_EQ(FindAnyOf(hay, "wx", 6), hay + 5);
  EXPECT_EQ(FindAnyOf(hay, "h", 6), nullptr);
  char overlap[] = "abcdef";
  // A plain forward byte copy would repeat the first 'a' over the whole range.
  MoveBytes(overlap + 1, overlap, 4);
  EXPECT_STREQ(overlap, "aabcdf");
}

TEST(StringUtil, DuplicateUsesTheAllocatorChain) {
  char* copy = Duplicate("hello");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  // Five letters and the terminator.
  EXPECT_EQ(Halvorn::Memory::QuerySize(copy), 6u);
  Halvorn::Memory::Free(copy);
  EXPECT_EQ(Duplicate(nullptr), nullptr);
}

// Results are limited to 127 characters by the local buffer. An empty string stands for a refused
// format as well as for empty output.
std::string Fmt(const char* format, ...) {
  char buf[128];
  va_list args;
  va_start(args, format);
  FormatV(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

TEST(Format, Table) {
  // Needs more than 32 bits, so an argument read at the wrong width would show in the output.
  int64_t big = 0x123456789ABCLL;
  void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(0x00007F00DEADBEEFull));
  EXPECT_EQ(Fmt("%2$s %1$d", 7, "x"), "x 7");
  EXPECT_EQ(Fmt("%2$s", 7, "x"), "");  // position 1 unused
  EXPECT_EQ(Fmt("%lld|%I64d|%I64x", big, big, big), "20015998343868|20015998343868|123456789abc");
  EXPECT_EQ(Fmt("%p", address), "00007F00DEADBEEF");
  // The cast gives the variadic argument the pointer type that "%s" reads.
  EXPECT_EQ(Fmt("%s and %s", "one", static_cast<const char*>(nullptr)), "one and (null)");
  // "%-5d" pads 42 on the right to five columns; "%05.1f" rounds to 3.1 and fills with zeros on
  // the left.
  EXPECT_EQ(Fmt("%-5d|%05.1f|%x|%%|%c", 42, 3.14159, 255, 'z'), "42   |003.1|ff|%|z");
  EXPECT_EQ(Fmt("%D %U %S", -3, 4u, "wide"), "-3 4 wide");
  EXPECT_EQ(Fmt("%1$d %1$d", 5), "5 5");
  EXPECT_EQ(Fmt("%1$d %1$s", 5), "");  // one position, two kinds
  EXPECT_EQ(Fmt("%q", 1), "");         // unknown conversion
  EXPECT_EQ(Fmt("%n", nullptr), "");   // never writes through an argument
  EXPECT_EQ(Fmt("%$d", 1), "");        // '$' without a position
  EXPECT_EQ(Fmt("%*d", 3, 1), "");
  std::string sixty_five;
  // "%%" takes no argument but still uses one of the 64 spec slots, so the 65th is refused.
  for (int i = 0; i < 65; ++i) sixty_five += "%%";
  EXPECT_EQ(Fmt(sixty_five.c_str()), "");
  std::string long_spec = "%" + std::string(61, '1') + "d";
  EXPECT_EQ(Fmt(long_spec.c_str(), 1), "");
}

TEST(Format, StopsAtTheBufferEnd) {
  char buf[6];
  // "abcd-" fills the five usable characters, so the loop ends before "%d" is converted.
  EXPECT_EQ(Format(buf, sizeof(buf), "%s-%d", "abcd", 123), 5u);
  EXPECT_STREQ(buf, "abcd-");
  EXPECT_EQ(Format(buf, 1, "abc"), 0u);
  EXPECT_STREQ(buf, "");
}

TEST(Path, Table) {
  char buf[64];
  // The rows show the first separator of the base deciding the kind for the whole result, leading
  // separators of the name being dropped, and an empty base adding no separator.
  struct Join {
    const char* base;
    const char* name;
    const char* out;
  } joins[] = {
      {"/home/user", "\\file.txt", "/home/user/file.txt"},
      {"/home/user/", "//file", "/home/user/file"},
      {"C:\\Games", "Tessaline/x", "C:\\Games\\Tessaline\\x"},
      {"", "/name", "name"},
      {"dir", "name", "dir/name"},
      {"/a\\b", "c", "/a/b/c"},
  };
  for (const Join& j : joins) {
    // Compares pointers: success returns the buffer itself.
    ASSERT_EQ(JoinPath(buf, sizeof(buf), j.base, j.name), buf) << j.base;
    EXPECT_STREQ(buf, j.out) << j.base << " + " << j.name;
  }
  char tiny[8];
  // The result would need 11 bytes: 5 for the base, 1 separator, 4 for the name and the
  // terminator.
  EXPECT_EQ(JoinPath(tiny, sizeof(tiny), "/abcd", "efgh"), nullptr);  // refused, not cut
  EXPECT_STREQ(tiny, "");

  EXPECT_STREQ(FileNamePart("/a/b\\c.txt"), "c.txt");
  EXPECT_STREQ(FileNamePart(nullptr), "");
  EXPECT_STREQ(ExtensionPart("/dir.d/file"), "");
  const char* p = "/dir.d/file.tar.gz";
  // Index 15 is the last dot, the one before "gz"; the dots in "dir.d" and before "tar" are passed
  // over.
  EXPECT_EQ(ExtensionPart(p), p + 15);
  EXPECT_STREQ(ExtensionPart(p, 1), "gz");

  char dir[16], name[16];
  EXPECT_TRUE(SplitPath("/x/y/z.bin", dir, sizeof(dir), name, sizeof(name)));
  EXPECT_STREQ(dir, "/x/y/");
  EXPECT_STREQ(name, "z.bin");
  EXPECT_TRUE(SplitPath(nullptr, dir, sizeof(dir), name, sizeof(name)));
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "");
  // "/a/" fits, but the name needs 20 bytes and has 16.
  EXPECT_FALSE(SplitPath("/a/very-long-file-name", dir, sizeof(dir), name, sizeof(name)));
  EXPECT_STREQ(name, "");

  // A sep of 0 takes the kind from the text, or '/' for "plain"; an explicit one replaces a
  // trailing separator of the other kind.
  struct Trailing {
    const char* in;
    char sep;
    const char* out;
  } trailing[] = {
      {"/a/b", 0, "/a/b/"}, {"/a/b\\", '/', "/a/b/"}, {"a\\b", 0, "a\\b\\"}, {"plain", 0, "plain/"}, {"/a/", 0, "/a/"},
  };
  for (const Trailing& t : trailing) {
    Copy(buf, t.in, sizeof(buf));
    EXPECT_TRUE(AddTrailingSeparator(buf, sizeof(buf), t.sep));
    EXPECT_STREQ(buf, t.out) << t.in;
  }
  // buf still holds "/a/" from the last row of the table.
  RemoveTrailingSeparator(buf);
  EXPECT_STREQ(buf, "/a");

  EXPECT_TRUE(NormalizeSeparators("\\a/b\\c", buf, sizeof(buf)));
  EXPECT_STREQ(buf, "\\a\\b\\c");
  EXPECT_TRUE(CopyWithForwardSlashes("a\\b\\c", buf, sizeof(buf)));
  EXPECT_STREQ(buf, "a/b/c");
  EXPECT_TRUE(CopyWithBackslashes("a/b", buf, sizeof(buf)));
  EXPECT_STREQ(buf, "a\\b");
  EXPECT_FALSE(CopyWithBackslashes("abcdefgh", tiny, sizeof(tiny)));

  const char* s = "/a/b/c";
  // The four characters looked at are "/a/b"; the separator at index 4 is just outside.
  EXPECT_EQ(LastSeparator(s, 4), s + 2);
  // Two matches in different letter case, at 2 and 21, tell the first search from the last.
  const char* apps = "/x/apps/tessaline/one/Apps/Tessaline/two";
  EXPECT_EQ(FindAppsFolder(apps), apps + 2);
  EXPECT_EQ(FindLastAppsFolder(apps), apps + 21);
  EXPECT_EQ(FindAppsFolder("/Apps/Tessaline"), nullptr);
}

TEST(Hex, DigestRoundTrip) {
  uint8_t digest[16];
  // 17 is 0x11, so byte i has both digits equal to i, up to 15 * 17 = 255.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i * 17);
  char text[33];
  DigestToHex(digest, text);
  EXPECT_STREQ(text, "00112233445566778899AABBCCDDEEFF");
  uint8_t back[16];
  HexToDigest("00112233445566778899aabbccddeeFF", back);
  EXPECT_EQ(std::memcmp(back, digest, 16), 0);
  // 'z' counts as 0 and the '1' after it still lands in the low half.
  HexToDigest("z1112233445566778899aabbccddeeff", back);
  EXPECT_EQ(back[0], 0x01);
}

TEST(Hex, DigitsAndBytes) {
  EXPECT_EQ(HexDigit(0x3A), 'a');
  EXPECT_EQ(UpperHexDigit(0x3A), 'A');
  // '/', ':', '@' and 'g' are direct neighbours of the accepted ranges, where an off-by-one bound
  // would show.
  for (auto [c, v] : {std::pair{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}, {'@', -1}})
    EXPECT_EQ(HexDigitValue(c), v) << c;
  // The length is passed explicitly because the first byte is zero.
  EXPECT_EQ(HexEncode("\x00\x7f\xff", 3), "007fff");
  EXPECT_EQ(UpperHexEncode("\xab", 1), "AB");
  EXPECT_EQ(HexEncode("", 0), "");
  // '~' (0x7E) is the last character kept as it is; 0x7F is already escaped.
  EXPECT_EQ(PrintableBytes("a \xEF\xBB\xBF~\x7f\n"), "a \\xEF\\xBB\\xBF~\\x7F\\x0A");
}

TEST(HeapBuffer, ResizeKeepsTheCommonPart) {
  Halvorn::HeapBuffer b;
  ASSERT_TRUE(b.Resize(4));
  std::memcpy(b.data, "abcd", 4);
  ASSERT_TRUE(b.Resize(8));
  EXPECT_EQ(std::memcmp(b.data, "abcd", 4), 0);
  ASSERT_TRUE(b.Resize(2));
  EXPECT_EQ(std::memcmp(b.data, "ab", 2), 0);
  ASSERT_TRUE(b.Resize(0));
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
}

}  // namespace
}  // namespace Halvorn::String
