/*
 * Pins down what Reader::Read accepts, what it throws and what it leaves in the object. A
 * parameterized table holds failing texts with their exception type, exact message and position;
 * smaller tables hold string and number forms that must succeed. Further tests cover the object's
 * contents after a failure, duplicates among many members, the nesting limit, and number reading
 * under a process locale with a decimal comma.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace json {
namespace {

using Location = Reader::Location;

std::string Show(const Location& l) {
  return "{line " + std::to_string(l.line) + ", column " + std::to_string(l.column) + ", offset " +
         std::to_string(l.offset) + "}";
}

enum class Kind { kScan, kParse };

struct ErrorCase {
  // Also becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  std::string text;
  Kind kind;
  std::string message;
  Location begin;  // the scan location, or the token's begin
  Location end;    // the token's end (parse errors only)
};

// GoogleTest finds this through the argument's namespace when it prints a parameter; without it
// the struct would be shown as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

Location At(int line, int column, int offset) { return Location{line, column, offset}; }

ErrorCase Err(const char* name, std::string text, Kind kind, std::string message, Location begin,
              Location end = Location()) {
  return ErrorCase{name, std::move(text), kind, std::move(message), begin, end};
}

class JsonReaderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// FAIL() returns from the test when nothing is thrown. The kind is asserted before the rest, so a
// wrong exception type stops there instead of adding misleading message and position failures.
TEST_P(JsonReaderErrorTest, MessageAndLocation) {
  const ErrorCase& c = GetParam();
  Object out;
  try {
    Reader::Read(c.text, out);
    FAIL() << "no error for " << c.text;
  } catch (const Reader::ScanException& e) {
    ASSERT_EQ(c.kind, Kind::kScan) << e.what();
    EXPECT_EQ(c.message, e.what());
    EXPECT_EQ(c.begin, e.location()) << Show(e.location());
  } catch (const Reader::ParseException& e) {
    ASSERT_EQ(c.kind, Kind::kParse) << e.what();
    EXPECT_EQ(c.message, e.what());
    EXPECT_EQ(c.begin, e.begin()) << Show(e.begin());
    EXPECT_EQ(c.end, e.end()) << Show(e.end());
  }
}

// Both the start of the text and the place given by parse errors at the end of the tokens, which
// have no token to point at.
const Location Z = At(0, 0, 0);

// Offsets count bytes from 0, and an end lies just past its token. In EscapeUShort the backslash
// is byte 6, the digits are bytes 8 and 9, and the error sits on byte 10, where a third digit is
// due. A lone high surrogate is noticed after its six bytes, at 12, but with a second escape
// behind it only after both, at 18. EndAfterColon expects a small "end" because Parse words its
// message differently from MatchExpectedToken.
INSTANTIATE_TEST_SUITE_P(
    Errors, JsonReaderErrorTest,
    ::testing::Values(
        Err("Empty", "", Kind::kParse, "Unexpected End of token stream", Z, Z),
        Err("WhiteSpaceOnly", " \n\t\r\v\f ", Kind::kParse, "Unexpected End of token stream", Z, Z),
        Err("TopLevelArray", "[]", Kind::kParse, "Unexpected token: [", Z, At(0, 1, 1)),
        Err("TopLevelString", "\"x\"", Kind::kParse, "Unexpected token: x", Z, At(0, 3, 3)),
        Err("TopLevelNumber", "12", Kind::kParse, "Unexpected token: 12", Z, At(0, 2, 2)),
        Err("TwoObjects", "{} {}", Kind::kParse, "Expected End of token stream; found {", At(0, 3, 3), At(0, 4, 4)),
        Err("ExtraClosingBrace", "{\"a\":1}}", Kind::kParse, "Expected End of token stream; found }", At(0, 7, 7),
            At(0, 8, 8)),
        Err("EscapeUShort", "{\"a\":\"\\u12\"}", Kind::kScan, "Expected four hexadecimal digits after \\u",
            At(0, 10, 10)),
        Err("EscapeUBadDigit", "{\"a\":\"\\u00G0\"}", Kind::kScan, "Expected four hexadecimal digits after \\u",
            At(0, 10, 10)),
        Err("EscapeUAtEnd", "{\"a\":\"\\u", Kind::kScan, "Expected four hexadecimal digits after \\u", At(0, 8, 8)),
        Err("LoneHighSurrogate", "{\"a\":\"\\uD800\"}", Kind::kScan,
            "Lone surrogate in \\u escape: \\uD800 is not followed by a low surrogate", At(0, 12, 12)),
        Err("LoneLowSurrogate", "{\"a\":\"\\udc00\"}", Kind::kScan,
            "Lone surrogate in \\u escape: \\uDC00 follows no high surrogate", At(0, 12, 12)),
        Err("HighSurrogateThenOther", "{\"a\":\"\\uD800\\u0041\"}", Kind::kScan,
            "Lone surrogate in \\u escape: \\uD800 is followed by \\u0041", At(0, 18, 18)),
        Err("TwoHighSurrogates", "{\"a\":\"\\uD800\\uD800\"}", Kind::kScan,
            "Lone surrogate in \\u escape: \\uD800 is followed by \\uD800", At(0, 18, 18)),
        Err("NumberAboveDouble", "{\"a\":1e999}", Kind::kParse, "Number out of range: 1e999", At(0, 5, 5),
            At(0, 10, 10)),
        Err("NegativeNumberAboveDouble", "{\"a\":-1e999}", Kind::kParse, "Number out of range: -1e999", At(0, 5, 5),
            At(0, 11, 11)),
        Err("ByteOrderMark", "\xEF\xBB\xBF{}", Kind::kScan, "Unexpected character in stream: \\xEF", Z),
        Err("LineSeparatorOutsideString", "{\xE2\x80\xA8}", Kind::kScan, "Unexpected character in stream: \\xE2",
            At(0, 1, 1)),
        Err("EscapedRawByte", "{\"a\":\"\\\xC3\xA9\"}", Kind::kScan,
            "Unrecognized escape sequence found in string: \\\\xC3", At(0, 8, 8)),
        Err("DuplicateNameWithRawBytes", "{\"\xC3\xA9\":1,\"\xC3\xA9\":2}", Kind::kParse,
            "Duplicate object member token: \\xC3\\xA9", At(0, 8, 8), At(0, 12, 12)),
        Err("EscapeX", "{\"a\":\"\\x\"}", Kind::kScan, "Unrecognized escape sequence found in string: \\x",
            At(0, 8, 8)),
        Err("UnterminatedString", "{\"a\":\"x}", Kind::kScan, "Expected string: \"", At(0, 8, 8)),
        Err("BackslashAtEnd", "{\"a\":\"x\\", Kind::kScan, "Expected string: \"", At(0, 8, 8)),
        Err("TwoPoints", "{\"a\":1.2.3}", Kind::kParse, "Unexpected character in NUMBER token: 1.2.3", At(0, 5, 5),
            At(0, 10, 10)),
        Err("LeadingPlus", "{\"a\":+1}", Kind::kScan, "Unexpected character in stream: +", At(0, 5, 5)),
        Err("LoneMinus", "{\"a\":-}", Kind::kParse, "Unexpected character in NUMBER token: -", At(0, 5, 5),
            At(0, 6, 6)),
        Err("ExponentWithoutDigits", "{\"a\":1e}", Kind::kParse, "Unexpected character in NUMBER token: 1e",
            At(0, 5, 5), At(0, 7, 7)),
        Err("LeadingPoint", "{\"a\":.5}", Kind::kScan, "Unexpected character in stream: .", At(0, 5, 5)),
        Err("CutTrue", "{\"a\":tru}", Kind::kScan, "Expected string: true", At(0, 8, 8)),
        Err("CutTrueAtEnd", "{\"a\":tru", Kind::kScan, "Expected string: true", At(0, 8, 8)),
        Err("CutFalse", "{\"a\":fals}", Kind::kScan, "Expected string: false", At(0, 9, 9)),
        Err("CutNull", "{\"a\":nul}", Kind::kScan, "Expected string: null", At(0, 8, 8)),
        Err("TrueThenLetter", "{\"a\":truex}", Kind::kScan, "Unexpected character in stream: x", At(0, 9, 9)),
        Err("OtherCharacter", "{\"a\":@}", Kind::kScan, "Unexpected character in stream: @", At(0, 5, 5)),
        Err("DuplicateMember", "{\"a\":1,\"a\":2}", Kind::kParse, "Duplicate object member token: a", At(0, 7, 7),
            At(0, 10, 10)),
        Err("LetterAfterNewline", "{\n  x", Kind::kScan, "Unexpected character in stream: x", At(1, 2, 4)),
        Err("NewlineInsideString", "{\"a\":\"b\nc\",\n x}", Kind::kScan, "Unexpected character in stream: x",
            At(2, 1, 13)),
        Err("EndAfterComma", "{\"a\":1,", Kind::kParse, "Unexpected End of token stream", Z, Z),
        Err("EndAfterValue", "{\"a\":1", Kind::kParse, "Unexpected End of token stream", Z, Z),
        Err("EndAfterColon", "{\"a\":", Kind::kParse, "Unexpected end of token stream", Z, Z),
        Err("EndInArray", "{\"a\":[1", Kind::kParse, "Unexpected End of token stream", Z, Z),
        Err("TrailingCommaObject", "{\"a\":1,}", Kind::kParse, "Unexpected token: }", At(0, 7, 7), At(0, 8, 8)),
        Err("TrailingCommaArray", "{\"a\":[1,]}", Kind::kParse, "Unexpected token: ]", At(0, 8, 8), At(0, 9, 9)),
        Err("MissingColon", "{\"a\" 1}", Kind::kParse, "Unexpected token: 1", At(0, 5, 5), At(0, 6, 6)),
        Err("NumberAsName", "{1:2}", Kind::kParse, "Unexpected token: 1", At(0, 1, 1), At(0, 2, 2)),
        Err("MissingValue", "{\"a\":}", Kind::kParse, "Unexpected token: }", At(0, 5, 5), At(0, 6, 6)),
        Err("MissingComma", "{\"a\":1 \"b\":2}", Kind::kParse, "Unexpected token: b", At(0, 7, 7), At(0, 10, 10)),
        // The whole text is tokenized before parsing: a scan error anywhere wins.
        Err("ScanErrorAfterParseError", "{] @", Kind::kScan, "Unexpected character in stream: @", At(0, 3, 3)),
        Err("ScanErrorAfterSecondObject", "{} {\n@", Kind::kScan, "Unexpected character in stream: @", At(1, 0, 5)),
        Err("MissingCommaInArray", "{\"a\":[1 2]}", Kind::kParse, "Unexpected token: 2", At(0, 8, 8), At(0, 9, 9))),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Members are walked with an iterator to prove they keep the order of the text, "b" before "a"; a
// lookup by name would not show that.
TEST(JsonReaderTest, ReadsEveryKindInOrder) {
  Object out;
  Reader::Read(
      "{\"b\": 1.5e3, \"a\": [true, false, null, \"x\", {}], \"c\": {\"d\": 007},"
      " \"e\": -0.25, \"f\": \"\"}",
      out);
  ASSERT_EQ(out.Size(), 5u);
  auto it = out.begin();
  EXPECT_EQ(it->name, "b");
  EXPECT_EQ(it->element.GetNumber(), 1500);
  ++it;
  EXPECT_EQ(it->name, "a");
  const Array& a = it->element.GetArray();
  ASSERT_EQ(a.Size(), 5u);
  EXPECT_TRUE(a[0].GetBoolean());
  EXPECT_FALSE(a[1].GetBoolean());
  EXPECT_TRUE(a[2].IsNull());
  EXPECT_EQ(a[3].GetString(), "x");
  EXPECT_TRUE(a[4].GetObject().Empty());
  ++it;
  EXPECT_EQ(it->name, "c");
  EXPECT_EQ(it->element.GetObject().Find("d")->element.GetNumber(), 7);
  EXPECT_EQ(out["e"].GetNumber(), -0.25);
  EXPECT_EQ(out["f"].GetString(), "");
}

TEST(JsonReaderTest, EmptyObject) {
  Object out;
  Reader::Read(" {} ", out);
  EXPECT_TRUE(out.Empty());
}

// Each text is JSON source, so "\\n" in C++ is the two characters backslash and n. Bytes other
// than a quote or backslash are copied as they are, which is why a raw newline, control bytes and
// the invalid UTF-8 byte 0xFF come through unchanged.
TEST(JsonReaderTest, StringEscapesAndRawBytes) {
  // A surrogate pair joins into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, written as the four bytes F0 9F 98 80. DBFF DFFF gives the highest code point,
  // 0x10FFFF.
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {"\\\"", "\""},
      {"\\/", "/"},
      {"\\\\", "\\"},
      {"\\b", "\b"},
      {"\\f", "\f"},
      {"\\n", "\n"},
      {"\\r", "\r"},
      {"\\t", "\t"},
      {"a\nb", "a\nb"},
      {"\x01\x1f", "\x01\x1f"},
      {"\xc3\xa9\xff", "\xc3\xa9\xff"},
      {"x\\ty\\\\z", "x\ty\\z"},
      {"\\u0041", "A"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\u20AC", "\xe2\x82\xac"},
      {"\\u2028", "\xe2\x80\xa8"},
      {"\\uD83D\\uDE00", "\xf0\x9f\x98\x80"},
      {"\\udbff\\udfff", "\xf4\x8f\xbf\xbf"},
      {"\\u0000", std::string("\0", 1)},
      {"a\\u001fb",
       "a\x1f"
       "b"},
  };
  for (const auto& c : cases) {
    Object out;
    Reader::Read(std::string("{\"s\":\"") + c.text + "\"}", out);
    EXPECT_EQ(out["s"].GetString(), c.value) << c.text;
  }
}

TEST(JsonReaderTest, NumbersTable) {
  // The conversion decides, not the strict JSON grammar, so 007 and "1." are accepted. 1e-400 is
  // too small for a double and becomes 0, which is allowed; a result that comes out infinite is
  // refused. The last entry is the largest finite double.
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"007", 7},
      {"1.5e3", 1500},
      {"1.5E+3", 1500},
      {"25e-1", 2.5},
      {"-0.25", -0.25},
      {"1.", 1},
      {"123456789012", 123456789012.0},
      {"1e-400", 0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    Object out;
    Reader::Read(std::string("{\"n\":") + c.text + "}", out);
    EXPECT_EQ(out["n"].GetNumber(), c.value) << c.text;
  }
}

TEST(JsonReaderTest, KeepsMembersReadBeforeAParseError) {
  Object out;
  // A member is added only once its value is complete: "a" is in when the "}" after "2," fails,
  // but the half-read "b" is not.
  EXPECT_THROW(Reader::Read("{\"a\":1, \"b\":[1,2,}", out), Reader::ParseException);
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.begin()->name, "a");

  // A scan error stops reading before any member is taken.
  Object scanned;
  // The parser fails at "}" first, then ScanRemainingTokens meets "?" and its ScanException takes
  // over. ReadDocument erases the "a" that was already added, so the object ends as it began.
  EXPECT_THROW(Reader::Read("{\"a\":1, \"b\":[1,2,} ?", scanned), Reader::ScanException);
  EXPECT_TRUE(scanned.Empty());
  Object late;
  EXPECT_THROW(Reader::Read("{\"a\":1, \"b\":[1,2,3], \"c\": tru", late), Reader::ScanException);
  EXPECT_TRUE(late.Empty());
}

// Once an object holds 32 members, ParseObject looks names up in a set. "m7" was read before that
// switch, so finding it shows that the set was filled with the earlier names.
TEST(JsonReaderTest, DuplicateInLargeObject) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"m7\":0}";
  Object out;
  try {
    Reader::Read(text, out);
    FAIL();
  } catch (const Reader::ParseException& e) {
    EXPECT_STREQ(e.what(), "Duplicate object member token: m7");
  }
  EXPECT_EQ(out.Size(), 100u);
}

// Levels include the top-level object, so there is one bracket less: Nested(3) gives {"a":[[0]]}.
std::string Nested(int levels) {
  std::string text = "{\"a\":";
  for (int i = 1; i < levels; ++i) text += "[";
  text += "0";
  for (int i = 1; i < levels; ++i) text += "]";
  return text + "}";
}

TEST(JsonReaderTest, DepthLimit) {
  Object out;
  // The top-level object is the first level.
  EXPECT_NO_THROW(Reader::Read(Nested(Reader::kMaxDepth), out));

  Object deeper;
  try {
    Reader::Read(Nested(Reader::kMaxDepth + 1), deeper);
    FAIL();
  } catch (const Reader::ParseException& e) {
    EXPECT_STREQ(e.what(), "Maximum nesting depth of 512 exceeded");
    // The text before the first bracket is 5 bytes, so bracket number 512 is at 5 + 511 = 516.
    // With the object as level 1 it opens level 513, and Descend refuses it before the token is
    // taken.
    int offset = 5 + Reader::kMaxDepth - 1;  // the first bracket past the limit
    EXPECT_EQ(e.begin(), At(0, offset, offset));
  }

  // Far deeper input fails the same way instead of exhausting the stack.
  Object hostile;
  // Recursion stops at the limit; what is left of the million brackets is scanned by a loop that
  // uses no further stack.
  EXPECT_THROW(Reader::Read("{\"a\":" + std::string(1000000, '['), hostile), Reader::ParseException);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(Reader::Read(objects, hostile), Reader::ParseException);
}

// Number reading must not follow the process locale. A locale with a decimal comma is built
// from the system's locale sources into a temp folder when they are there.
TEST(JsonReaderTest, NumbersIgnoreProcessLocale) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("json-locale-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cmd = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  // Skips only when the command reports failure and left no locale; a non-zero status with the
  // locale written is good enough.
  if (std::system(cmd.c_str()) != 0 && !fs::exists(dir / "de_DE.UTF-8")) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no locale sources to build a decimal-comma locale";
  }
  const char* old_path = getenv("LOCPATH");
  // Copied because setenv may replace the string that getenv's pointer refers to.
  std::optional<std::string> saved = old_path ? std::optional<std::string>(old_path) : std::nullopt;
  setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  ASSERT_EQ(strtod("0.5", nullptr), 0.0);  // the locale really uses a decimal comma

  Object out;
  // The first two numbers are answered by std::from_chars, which ignores locales. 2.25E-400
  // underflows and falls through to strtod_l; were that to follow the process locale, it would
  // stop at the point and the read would throw.
  Reader::Read("{\"a\":0.5, \"b\":1.5e300, \"c\":2.25E-400}", out);
  EXPECT_EQ(out["a"].GetNumber(), 0.5);
  EXPECT_EQ(out["b"].GetNumber(), 1.5e300);
  EXPECT_EQ(out["c"].GetNumber(), 0.0);
  Object bad;
  // The comma ends the number even here, so the parser sees 5 where a member name is due.
  EXPECT_THROW(Reader::Read("{\"a\":0,5}", bad), Reader::ParseException);

  // Locale and environment belong to the whole process and would leak into later tests. The locale
  // goes back to "C", the one a program starts in.
  setlocale(LC_ALL, "C");
  if (saved)
    setenv("LOCPATH", saved->c_str(), 1);
  else
    unsetenv("LOCPATH");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace json
