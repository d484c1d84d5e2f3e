/*
 * Pins down how Path parses, renders, joins and copies. Most tests go from text to a Path and
 * back; Describe opens up the parsed components, because ToString alone cannot tell the empty path
 * from an invalid one. Two further tests cross the inline limits of 8 components and 64 text
 * bytes, where Path changes to its heap stores.
 */
#include "content/core/path.h"

#include <gtest/gtest.h>

#include <random>

namespace quarn {
namespace {

// Components and separators as "a/ b" style text: each component, then '/', ':' or nothing.
std::string Describe(const Path& p) {
  if (!p.IsValid()) return "<invalid>";
  std::string s;
  for (size_t i = 0; i < p.NumComponents(); ++i) {
    if (i) s += ' ';
    s += '[' + std::string(p.Component(i)) + ']';
    // The separator value indexes the literal: 0 picks the NUL and adds nothing, 1 picks '/', 2
    // picks ':'.
    s += "\0/:"[p.SeparatorAfter(i)] ? std::string(1, "\0/:"[p.SeparatorAfter(i)]) : "";
  }
  return s;
}

// Rendering need not give back the input: "a//b" comes out as "a/b", "#41x" as "Ax", and the
// unclosed "x#01" gains its final '#'. Runs of one separator collapse, while a mixed run such as
// "/:" is invalid.
TEST(PathTest, ParseAndRender) {
  struct Case {
    std::string text;
    std::string parsed;
    std::string rendered;
  } cases[] = {
      {"", "", ""},
      {"a/b", "[a]/ [b]", "a/b"},
      {"/a", "[]/ [a]", "/a"},
      {"a/", "[a]/", "a/"},
      {"a//b", "[a]/ [b]", "a/b"},
      {"a:b", "[a]: [b]", "a:b"},
      {"a/:b", "<invalid>", ""},
      {"a:/b", "<invalid>", ""},
      {"a/:", "<invalid>", ""},
      {"/", "[]/", "/"},
      {"///", "[]/", "/"},
      {"a#2f#b", "[a/b]", "a#2f#b"},
      {"x#01", "[x\x01]", "x#01#"},
      {"#41x", "[Ax]", "Ax"},
      {"a#b", "[ab]", "ab"},
      {"a##b", "[ab]", "ab"},
      {"#", "<invalid>", ""},
      {"#/a", "<invalid>", ""},
      {"a/#", "<invalid>", ""},
      {"#4142#c", "[ABc]", "ABc"},
      {std::string(63, 'n'), "[" + std::string(63, 'n') + "]", std::string(63, 'n')},
      {std::string(64, 'n'), "<invalid>", ""},
      {"a/" + std::string(64, 'n') + "/b", "<invalid>", ""},
  };
  for (const auto& c : cases) {
    Path p(c.text);
    EXPECT_EQ(Describe(p), c.parsed) << c.text;
    EXPECT_EQ(p.ToString(), c.rendered) << c.text;
  }
  EXPECT_TRUE(Path("").IsValid());
  EXPECT_FALSE(Path::MakeInvalid().IsValid());
  EXPECT_FALSE(Path(std::string(70000, 'a')).IsValid());
}

TEST(PathTest, RenderCountsWhatDoesNotFit) {
  Path p("abc/def");
  EXPECT_EQ(p.Render(nullptr, 0), 7u);
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(p.Render(small, sizeof small), 7u);
  // The four bytes are all used by text, so no NUL is written and the string must be built with an
  // explicit length.
  EXPECT_EQ(std::string(small, 4), "abc/");
  char invalid[4] = {'x'};
  EXPECT_EQ(Path::MakeInvalid().Render(invalid, sizeof invalid), 0u);
  // An invalid path has length 0, yet the NUL still replaces the 'x' because there is room for it.
  EXPECT_EQ(invalid[0], '\0');
}

TEST(PathTest, EscapedBytesRoundTrip) {
  // The fixed seed repeats the same 500 names in each run.
  std::mt19937 rng(11);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(1 + rng() % Path::MAX_LENGTH, '\0');
    // About two thirds of the bytes are drawn from all 256 values and the rest are lowercase
    // letters, so escaped and plain stretches alternate within a name.
    for (auto& c : bytes) c = static_cast<char>(rng() % 3 ? rng() % 256 : 'a' + rng() % 26);
    Path p;
    p.SetSingle(bytes.data(), bytes.size(), Path::SEP_NONE);
    std::string text = p.ToString();
    Path back(text);
    // A '/' or ':' among the random bytes has to come back as part of the name; unescaped, it
    // would split the text into more components.
    ASSERT_EQ(back.NumComponents(), 1u) << text;
    EXPECT_EQ(back.Component(0), bytes) << text;
    EXPECT_EQ(back.ToString(), text);
  }
}

TEST(PathTest, ManyComponentsAndLongTextLeaveTheInlineStore) {
  std::string text;
  // Forty components with 430 name bytes exceed both inline limits, so the copy, move and
  // assignment below work on heap data.
  for (int i = 0; i < 40; ++i) text += "component" + std::to_string(i) + "/";
  Path p(text);
  ASSERT_EQ(p.NumComponents(), 40u);
  EXPECT_EQ(p.ToString(), text);
  Path copy(p);
  Path moved(std::move(copy));
  EXPECT_EQ(moved, p);
  EXPECT_EQ(moved.Component(39), "component39");
  Path assigned;
  assigned = moved;
  EXPECT_EQ(assigned.ToString(), text);
}

// The join supplies '/' only where neither side brings a separator, and "a/" with "/b" still gives
// one. Differing separators, as in "a:" with "/b", give the invalid path. Two empty paths join to
// "/".
TEST(PathTest, Join) {
  struct Case {
    std::string base, relative, joined;
  } cases[] = {
      {"a", "b", "a/b"},  {"a/", "/b", "a/b"}, {"a", "/b", "a/b"}, {"a:", "/b", "<invalid>"}, {"a:", "b", "a:b"},
      {"a", ":b", "a:b"}, {"", "", "/"},       {"", "b/c", "b/c"}, {"a", "", "a/"},           {"/x/y", "z", "/x/y/z"},
  };
  for (const auto& c : cases) {
    Path j = Path::Join(Path(c.base), Path(c.relative));
    EXPECT_EQ(j.IsValid() ? j.ToString() : "<invalid>", c.joined) << c.base << " + " << c.relative;
  }
  EXPECT_FALSE(Path::Join(Path::MakeInvalid(), Path("a")).IsValid());
  EXPECT_FALSE(Path::Join(Path("a"), Path::MakeInvalid()).IsValid());
  // Joins across the inline limits keep every component.
  Path big = Path::JoinText(Path(std::string(60, 'p') + "/q"), std::string(60, 'r') + "/s/t/u/v/w/x/y");
  // Base and relative bring 2 and 8 components, each within the inline 8; only the result needs
  // the heap for its descriptors.
  EXPECT_EQ(big.NumComponents(), 10u);
  EXPECT_EQ(big.ToString(), std::string(60, 'p') + "/q/" + std::string(60, 'r') + "/s/t/u/v/w/x/y");
}

TEST(PathTest, SystemTextKeepsNamesAsTheyAre) {
  std::string out;
  Path utf8;
  const std::string name = "caf\xc3\xa9.txt";
  utf8.SetSingle(name.data(), name.size(), Path::SEP_NONE);
  EXPECT_EQ(utf8.ToString(), "caf#c3a9#.txt");  // the display form escapes
  ASSERT_TRUE(utf8.SystemText(&out));
  EXPECT_EQ(out, name);
  // Both separators pass through unchanged; only a '/' or NUL inside a component is refused.
  ASSERT_TRUE(Path("/a/b:c").SystemText(&out));
  EXPECT_EQ(out, "/a/b:c");
  EXPECT_FALSE(Path("a#2f#b").SystemText(&out));  // a '/' inside one name
  EXPECT_FALSE(Path("a#00#b").SystemText(&out));
  EXPECT_FALSE(Path::MakeInvalid().SystemText(&out));
}

}  // namespace
}  // namespace quarn
