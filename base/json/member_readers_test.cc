/*
 * Checks the typed member readers against small JSON texts. The tests parse a literal through
 * json::Reader, call a reader by member name, and look at both the returned bool and the output
 * variable. Outputs are often seeded first, so that a failed read which writes to them shows up.
 * Later tests cover arrays, records that read themselves through their own Read method, and an
 * assignment that reports whether the value differed.
 */
#include "base/json/member_readers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/reader.h"

namespace {

// Reader::Read throws on malformed text, so a slip in a test's literal ends that test with an
// exception instead of handing back a half-filled object.
json::Object Parse(const std::string& text) {
  json::Object object;
  json::Reader::Read(text, object);
  return object;
}

TEST(JsonMemberReadersTest, KindTests) {
  json::Object o = Parse(R"({"a":[], "o":{}, "s":"", "n":0, "b":false, "z":null})");
  EXPECT_TRUE(JsonIsArray(o["a"]));
  EXPECT_TRUE(JsonIsObject(o["o"]));
  EXPECT_TRUE(JsonIsString(o["s"]));
  EXPECT_TRUE(o["s"].IsString());
  EXPECT_TRUE(JsonIsNumber(o["n"]));
  EXPECT_TRUE(JsonIsBoolean(o["b"]));
  for (const char* name : {"a", "o", "s", "n", "b"}) EXPECT_FALSE(JsonIsArray(o["z"])) << name;
  EXPECT_FALSE(JsonIsString(o["n"]));
}

TEST(JsonMemberReadersTest, Scalars) {
  // As a double, "lim" (2^63 - 1) rounds up to 2^63, one past the largest int64_t, while "min" is
  // exactly -2^63 and still fits. "imin" and "imax" lie outside the int range only by their
  // fractions.
  json::Object o = Parse(R"({"s":"text", "n":2.9, "m":-2.9, "b":true, "five":5,
    "big":3e9, "huge":1e300, "lim":9223372036854775807, "min":-9223372036854775808,
    "imin":-2147483648.5, "imax":2147483647.9, "Name":"upper"})");
  o["inf"] = HUGE_VAL;  // the reader refuses numbers beyond a double; a value set in code can be one

  std::string s = "keep";
  EXPECT_TRUE(JsonReadString(o, "s", s));
  EXPECT_EQ(s, "text");
  // Seeded again so that the three failing reads below prove they leave the output alone.
  s = "keep";
  EXPECT_FALSE(JsonReadString(o, "five", s));  // a number is no string
  EXPECT_FALSE(JsonReadString(o, "missing", s));
  EXPECT_FALSE(JsonReadString(o, "name", s));  // exact, case-sensitive name
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(json::GetStringMember(o, "Name", s));
  EXPECT_EQ(s, "upper");

  bool b = false;
  EXPECT_TRUE(JsonReadBool(o, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(JsonReadBool(o, "s", b));

  double d = 0;
  EXPECT_TRUE(JsonReadDouble(o, "n", d));
  EXPECT_EQ(d, 2.9);
  float f = 0;
  EXPECT_TRUE(JsonReadFloat(o, "n", f));
  EXPECT_EQ(f, 2.9f);
  EXPECT_FALSE(JsonReadFloat(o, "b", f));

  // Fractions are cut toward zero, so -2.9 gives -2, and the range test has to allow for that:
  // 2147483647.9 becomes INT32_MAX and -2147483648.5 becomes INT32_MIN, where comparing the raw
  // double with the limits would refuse both.
  struct IntCase {
    const char* name;
    bool ok;
    int value;
  } ints[] = {{"n", true, 2},     {"m", true, -2},   {"five", true, 5},         {"big", false, 0},
              {"huge", false, 0}, {"inf", false, 0}, {"imin", true, INT32_MIN}, {"imax", true, INT32_MAX},
              {"s", false, 0}};
  for (const auto& c : ints) {
    // 77 is no case's expected value, so finding it afterwards proves that a refused number wrote
    // nothing.
    int i = 77;
    EXPECT_EQ(JsonReadInt(o, c.name, i), c.ok) << c.name;
    EXPECT_EQ(i, c.ok ? c.value : 77) << c.name;
  }

  struct Int64Case {
    const char* name;
    bool ok;
    int64_t value;
  } int64s[] = {{"n", true, 2},          {"m", true, -2},   {"big", true, 3000000000LL},
                {"huge", false, 0},      {"inf", false, 0}, {"lim", false, 0},  // 2^63 as a double: out of range
                {"min", true, INT64_MIN}};
  for (const auto& c : int64s) {
    int64_t i = 77;
    EXPECT_EQ(JsonReadInt64(o, c.name, i), c.ok) << c.name;
    EXPECT_EQ(i, c.ok ? c.value : 77) << c.name;
  }
}

TEST(JsonMemberReadersTest, Arrays) {
  json::Object o = Parse(R"({"mixed":["a", 3, true, "b"], "strings":["x","y"], "empty":[],
    "wide":[1e300, 4.7, -1e300], "n":1})");

  std::vector<float> floats = {9};
  EXPECT_TRUE(JsonReadFloatArray(o, "mixed", floats));
  EXPECT_EQ(floats, std::vector<float>{3});
  // An array with elements but none of the wanted kind fails and still empties the output; an
  // empty array, read next, succeeds.
  EXPECT_FALSE(JsonReadFloatArray(o, "strings", floats));
  EXPECT_TRUE(floats.empty());
  floats = {9};
  EXPECT_TRUE(JsonReadFloatArray(o, "empty", floats));
  EXPECT_TRUE(floats.empty());
  floats = {9};
  EXPECT_FALSE(JsonReadFloatArray(o, "n", floats));  // not an array: untouched
  EXPECT_EQ(floats, std::vector<float>{9});

  std::vector<std::string> strings;
  EXPECT_TRUE(JsonReadStringArray(o, "mixed", strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
  std::vector<bool> bools;
  EXPECT_TRUE(JsonReadBoolArray(o, "mixed", bools));
  EXPECT_EQ(bools, std::vector<bool>{true});
  std::vector<double> doubles;
  EXPECT_TRUE(JsonReadDoubleArray(o, "wide", doubles));
  EXPECT_EQ(doubles, (std::vector<double>{1e300, 4.7, -1e300}));
  std::vector<int64_t> ints;
  EXPECT_TRUE(JsonReadInt64Array(o, "wide", ints));
  EXPECT_EQ(ints, std::vector<int64_t>{4});  // out-of-range numbers are skipped

  EXPECT_EQ(json::GetStringListMember(o, "mixed"), (std::vector<std::string>{"a", "b"}));
  // This form returns the list itself, so a wrong type and a missing member both look like an
  // empty list.
  EXPECT_TRUE(json::GetStringListMember(o, "n").empty());
  EXPECT_TRUE(json::GetStringListMember(o, "missing").empty());
}

struct Record {
  std::string id = "default";
  int64_t size = -1;
  // Fills the fields in order and stops at the first failure: {"id":"b"} sets id to "b", leaves
  // size as it was and returns false.
  bool Read(const json::Object& object) {
    return JsonReadString(object, "id", id) && JsonReadInt64(object, "size", size);
  }
};

TEST(JsonMemberReadersTest, Records) {
  json::Object o = Parse(R"({"good":{"id":"g","size":3}, "bad":{"id":"b"}, "text":"x",
    "map":{"one":{"id":"1","size":1}, "skip":5, "two":{"id":"2","size":2}},
    "badmap":{"one":{"id":"1","size":1}, "two":{"size":2}, "three":{"id":"3","size":3}}})");

  Record r;
  EXPECT_TRUE(JsonReadRecord(o, "good", r));
  EXPECT_EQ(r.id, "g");
  EXPECT_EQ(r.size, 3);
  EXPECT_FALSE(JsonReadRecord(o, "bad", r));
  EXPECT_FALSE(JsonReadRecord(o, "text", r));
  EXPECT_FALSE(JsonReadRecord(o, "missing", r));

  r.id = "changed";
  EXPECT_TRUE(JsonReadOptionalRecord(o, "missing", r));  // reset to defaults
  EXPECT_EQ(r.id, "default");
  EXPECT_EQ(r.size, -1);
  // Optional covers only absence: a member that is present but not an object still fails.
  EXPECT_FALSE(JsonReadOptionalRecord(o, "text", r));
  EXPECT_TRUE(JsonReadOptionalRecord(o, "good", r));
  EXPECT_EQ(r.id, "g");

  std::map<std::string, Record> map;
  map["kept"].id = "k";
  EXPECT_TRUE(JsonReadRecordMap(o, "map", map));
  ASSERT_EQ(map.size(), 3u);  // not cleared first; the number is skipped
  EXPECT_EQ(map["one"].size, 1);
  EXPECT_EQ(map["two"].id, "2");
  EXPECT_EQ(map["kept"].id, "k");

  std::map<std::string, Record> partial;
  // "one" is stored, "two" fails Record::Read for want of an id, and "three" is not reached.
  EXPECT_FALSE(JsonReadRecordMap(o, "badmap", partial));  // stops at "two"
  EXPECT_EQ(partial.count("one"), 1u);
  EXPECT_EQ(partial.count("three"), 0u);
  EXPECT_FALSE(JsonReadRecordMap(o, "text", partial));

  // A reader passed in place of the record's own.
  int seen = 0;
  // Record::Read would refuse "bad" for its missing size; success here, and the count of its one
  // member, prove that the passed function ran instead.
  EXPECT_TRUE(JsonReadRecord(o, "bad", r, [&seen](const json::Object& object, Record&) {
    seen = static_cast<int>(object.Size());
    return true;
  }));
  EXPECT_EQ(seen, 1);
}

TEST(JsonMemberReadersTest, AssignIfChanged) {
  std::string s = "a";
  EXPECT_FALSE(AssignIfChanged(s, std::string("a")));
  EXPECT_TRUE(AssignIfChanged(s, std::string("b")));
  EXPECT_EQ(s, "b");

  std::vector<std::string> list = {"x"};
  EXPECT_FALSE(AssignIfChanged(list, {"x"}));
  EXPECT_TRUE(AssignIfChanged(list, {"x", "y"}));
  EXPECT_EQ(list.size(), 2u);

  int64_t i = 5;
  EXPECT_FALSE(AssignIfChanged(i, int64_t{5}));
  EXPECT_TRUE(AssignIfChanged(i, int64_t{6}));
  EXPECT_EQ(i, 6);

  std::vector<double> v = {1.0, 2.0};
  EXPECT_FALSE(AssignIfChanged(v, {1.0, 2.0}));
  EXPECT_TRUE(AssignIfChanged(v, {1.0}));
  // Vectors compare element by element with ==, so one NaN makes even an identical copy count as a
  // change.
  std::vector<double> with_nan = {std::nan("")};
  v = with_nan;
  EXPECT_TRUE(AssignIfChanged(v, with_nan));  // NaN never equals itself
}

}  // namespace
