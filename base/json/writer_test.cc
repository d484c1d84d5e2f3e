/*
 * Pins the exact text that json::Writer produces, with fixed documents first and random ones last.
 * Written turns an object into a fresh string, and several tests hand that string to Reader::Read
 * and compare the result with the source object. The random test builds nested documents through
 * RandomValue, which calls itself for the contents of arrays and objects.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/json/reader.h"

namespace json {
namespace {

std::string Written(const Object& object) {
  std::string out;
  Writer::Write(object, out);
  return out;
}

TEST(JsonWriterTest, GoldenExample) {
  Object object;
  object["a"] = 1.0;
  Array b;
  b.Insert(true);
  b.Insert("x");
  object["b"] = b;
  EXPECT_EQ(Written(object),
            "{\n"
            "\t\"a\" : 1.000000,\n"
            "\t\"b\" : [\n"
            "\t\ttrue,\n"
            "\t\t\"x\"\n"
            "\t]\n"
            "}");
}

// The expected text keeps members in the order they were assigned, not sorted by name, and an
// empty container stays on one line at any depth.
TEST(JsonWriterTest, EmptyContainersAndNesting) {
  EXPECT_EQ(Written(Object()), "{}");

  Object object;
  object["empty_object"] = Object();
  object["empty_array"] = Array();
  object["null"] = UnknownElement();
  object["no"] = false;
  Object inner;
  inner["deep"] = Array();
  inner["deep"].AsArray().Insert(Object());
  Object leaf;
  leaf["k"] = "v";
  inner["deep"].AsArray().Insert(leaf);
  object["inner"] = inner;
  EXPECT_EQ(Written(object),
            "{\n"
            "\t\"empty_object\" : {},\n"
            "\t\"empty_array\" : [],\n"
            "\t\"null\" : null,\n"
            "\t\"no\" : false,\n"
            "\t\"inner\" : {\n"
            "\t\t\"deep\" : [\n"
            "\t\t\t{},\n"
            "\t\t\t{\n"
            "\t\t\t\t\"k\" : \"v\"\n"
            "\t\t\t}\n"
            "\t\t]\n"
            "\t}\n"
            "}");
}

TEST(JsonWriterTest, AppendsToOutput) {
  std::string out = "body=";
  Writer::Write(Object(), out);
  EXPECT_EQ(out, "body={}");
}

TEST(JsonWriterTest, StringEscapes) {
  // The row of three control bytes states its length, since a string made from the literal alone
  // would end at the leading zero byte.
  struct Case {
    std::string value;
    const char* written;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"/path/", "\"/path/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"\x7f\xc3\xa9\xff", "\"\x7f\xc3\xa9\xff\""},
  };
  for (const auto& c : cases) {
    Object object;
    object["s"] = c.value;
    EXPECT_EQ(Written(object), std::string("{\n\t\"s\" : ") + c.written + "\n}") << c.written;
    Object back;  // the escapes read back as the bytes they stand for
    ASSERT_NO_THROW(Reader::Read(Written(object), back)) << c.written;
    EXPECT_EQ(back, object) << c.written;
  }
}

// Member names are escaped like values, so outside data in a name cannot add members.
TEST(JsonWriterTest, NamesAreEscaped) {
  Object object;
  // Written raw, this name would read back as a member a with the value 1, followed by a member b.
  object["a\": 1, \"b"] = "x";
  object["tab\tname\\"] = "y";
  std::string text = Written(object);
  EXPECT_EQ(text, "{\n\t\"a\\\": 1, \\\"b\" : \"x\",\n\t\"tab\\tname\\\\\" : \"y\"\n}");
  Object back;
  Reader::Read(text, back);
  EXPECT_EQ(back, object);
}

// Decimals are rounded, not cut: 0.0000004 gives 0.000000 but 0.0000006 gives 0.000001. No double
// equals 1e24, so the digits of the nearest one appear in full.
TEST(JsonWriterTest, NumbersTable) {
  struct Case {
    double value;
    const char* written;
  } cases[] = {
      {1, "1.000000"},
      {0.5, "0.500000"},
      {2.5, "2.500000"},
      {-0.25, "-0.250000"},
      {0, "0.000000"},
      {123456789, "123456789.000000"},
      {0.0000004, "0.000000"},
      {0.0000006, "0.000001"},
      {1e24, "999999999999999983222784.000000"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {HUGE_VAL, "null"},
      {-HUGE_VAL, "null"},
  };
  for (const auto& c : cases) {
    Object object;
    object["n"] = c.value;
    EXPECT_EQ(Written(object), std::string("{\n\t\"n\" : ") + c.written + "\n}") << c.written;
  }
  // The largest finite number is written in full.
  Object big;
  big["n"] = std::numeric_limits<double>::max();
  std::string text = Written(big);
  // After the opening text come 309 integer digits, 7 characters for the point and six zeros, and
  // 2 for the line feed and closing brace.
  EXPECT_EQ(text.size(), std::string("{\n\t\"n\" : ").size() + 309 + 7 + 2);
  Object back;
  Reader::Read(text, back);
  EXPECT_EQ(back["n"].GetNumber(), std::numeric_limits<double>::max());
}

// Random documents (strings without control bytes other than the readable escapes, which
// the reader knows) read back equal to what was written.
UnknownElement RandomValue(std::mt19937& rng, int depth) {
  // Past depth 4 only the scalar kinds 0 to 3 are drawn, which bounds the recursion: a container
  // at depth 4 gets scalars at depth 5.
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 3 : 5);
  auto random_string = [&rng] {
    static const char kChars[] = "abcXYZ 019\"\\/\b\f\n\r\t\xc3\xa9{}[],:";
    // The largest index is the array size minus 2, which leaves out the terminating zero. The
    // bytes c3 and a9 are picked separately, so a string may hold half a UTF-8 sequence.
    std::uniform_int_distribution<int> len(0, 12), pick(0, sizeof(kChars) - 2);
    std::string s;
    for (int n = len(rng); n > 0; --n) s += kChars[pick(rng)];
    return s;
  };
  switch (kind(rng)) {
    case 0:
      return UnknownElement();
    case 1:
      return UnknownElement(rng() % 2 == 0);
    // The cast to int comes before the subtraction because rng() is unsigned and would wrap below
    // zero. Values run from -1562.5 to 1562.5 in steps of 0.015625, which has exactly six
    // decimals.
    case 2:
      // Six decimals survive the round trip exactly for multiples of 1/64.
      return UnknownElement(static_cast<double>(static_cast<int>(rng() % 200001) - 100000) / 64);
    case 3:
      return UnknownElement(random_string());
    case 4: {
      Array array;
      for (int n = rng() % 5; n > 0; --n) array.Insert(RandomValue(rng, depth + 1));
      return array;
    }
    default: {
      Object object;
      for (int n = rng() % 5; n > 0; --n) object[random_string()] = RandomValue(rng, depth + 1);
      return object;
    }
  }
}

TEST(JsonWriterTest, WriteReadRoundTrip) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    Object object;
    for (int n = rng() % 8; n > 0; --n) object["m" + std::to_string(n)] = RandomValue(rng, 0);
    std::string text = Written(object);
    Object back;
    ASSERT_NO_THROW(Reader::Read(text, back)) << text;
    EXPECT_EQ(back, object) << text;
    // Writing the read-back object again also checks that the member order survived the reading.
    EXPECT_EQ(Written(back), text);
  }
}

}  // namespace
}  // namespace json
