/*
 * Checks tag sets built by hand, from header text and from binary records. A small sample set with
 * known entries backs a table of queries and the implied-tag test, while a randomized test
 * compares query results with a slow evaluation over plain name sets. Failure cases look for the
 * logged message where one is given, as well as the return value.
 */
#include "content/formats/tags.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "content/core/test_log_capture.h"
#include "content/formats/psv.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn {
namespace {

// Entries: 0 Windows enUS, 1 OSX enUS, 2 Windows enUS deDE, 3 Windows deDE, 4 Windows enUS deDE Extra,
// 5 Windows OSX enUS deDE.
TagSet SampleSet() {
  TagSet s;
  // Each group pointer is used at once, before the next AddGroup can move the groups. After
  // allocation the ids are OSX 0, Windows 1, deDE 2, enUS 3 and Extra 4, because names are sorted
  // within their group.
  s.AddGroup(TG_INCLUSION, "Platform")->AddTags({"Windows", "OSX"});
  s.AddGroup(TG_INCLUSION, "Locale")->AddTags({"enUS", "deDE"});
  s.AddGroup(TG_EXCLUSION, "Option")->AddTags({"Extra"});
  EXPECT_TRUE(s.AllocateTagIds());
  s.SetNumEntries(6);
  const std::vector<std::vector<const char*>> entries = {{"Windows", "enUS"},
                                                         {"OSX", "enUS"},
                                                         {"Windows", "enUS", "deDE"},
                                                         {"Windows", "deDE"},
                                                         {"Windows", "enUS", "deDE", "Extra"},
                                                         {"Windows", "OSX", "enUS", "deDE"}};
  for (uint32_t e = 0; e < entries.size(); ++e) {
    for (const char* n : entries[e]) s.tag(s.FindTag(n)->id())->Set(e);
  }
  return s;
}

// Renders the result as one character per entry, entry 0 first, reading the highest bit of each
// byte first. Spare bits of the last byte are never looked at.
std::string Selected(const TagSet& s, const std::string& query) {
  TagQuery q;
  if (!s.ParseQuery(query, &q)) return "error";
  std::vector<uint8_t> bits((s.numEntries() + 7) / 8);
  s.Evaluate(q, bits.data(), s.numEntries());
  std::string out;
  for (uint32_t e = 0; e < s.numEntries(); ++e) out += (bits[e / 8] & (0x80 >> (e % 8))) ? '1' : '0';
  return out;
}

TEST(TagQuery, SelectsByGroups) {
  TagSet s = SampleSet();
  // An empty query names nothing, so an entry needs both platforms and both locales and must lack
  // Extra, which leaves entry 5. For "Windows enUS:OSX enUS" the halves give 101001 and 010001,
  // and their union is 111001.
  const std::pair<const char*, const char*> cases[] = {
      {"Windows enUS", "101001"},
      {"Windows", "001001"},  // both locales needed when none is named
      {"Windows enUS Extra", "101011"},
      {"Windows enUS:OSX enUS", "111001"},
      {"Windows,enUS", "101001"},
      {" Windows ,, enUS ", "101001"},
      {"Windows frFR?", "001001"},
      {"Windows frFR", "error"},
      {"Windows frFR?enUS", "101001"},
      {"", "000001"},
      {"::", "000001"},
  };
  for (const auto& [query, expect] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Selected(s, query), expect);
  }
  testing::LogCapture log("Tags");
  TagQuery q;
  EXPECT_FALSE(s.ParseQuery("Windows frFR", &q));
  EXPECT_TRUE(log.Contains("unrecognized tag 'frFR'"));
}

// Reference: an entry is selected when, for some alternative, it carries a named tag of every
// inclusion group the alternative names, every tag of the inclusion groups it does not name,
// and no exclusion tag it does not name.
bool ReferenceSelected(const std::vector<std::vector<std::string>>& groups, const std::vector<bool>& exclusion,
                       const std::set<std::string>& entryTags, const std::vector<std::set<std::string>>& alternatives) {
  // Works on names alone, with no ids, bitmaps or TagSet calls, so a mistake in those cannot hide
  // in both results.
  for (const auto& alt : alternatives) {
    bool ok = true;
    for (size_t g = 0; g < groups.size() && ok; ++g) {
      bool named = false, hasNamed = false, hasAll = true;
      for (const auto& t : groups[g]) {
        bool n = alt.count(t) != 0;
        bool has = entryTags.count(t) != 0;
        if (exclusion[g]) {
          if (!n && has) ok = false;
          continue;
        }
        named |= n;
        if (n && has) hasNamed = true;
        if (!has) hasAll = false;
      }
      if (!exclusion[g]) ok = ok && (named ? hasNamed : hasAll);
    }
    if (ok) return true;
  }
  return false;
}

TEST(TagQuery, MatchesBruteForceReference) {
  // The fixed seed repeats the same rounds on each run, so a failing query can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const int numGroups = 1 + static_cast<int>(rng() % 4);
    std::vector<std::vector<std::string>> groups;
    std::vector<bool> exclusion;
    std::vector<std::string> all;
    TagSet s;
    for (int g = 0; g < numGroups; ++g) {
      exclusion.push_back(rng() % 4 == 0);
      std::vector<std::string> tags;
      const int n = 1 + static_cast<int>(rng() % 5);
      // The group number in the name keeps names unique across groups, as AllocateTagIds requires.
      // No generated name can equal "nope" or "zz", the unknown words used below.
      for (int t = 0; t < n; ++t) tags.push_back("g" + std::to_string(g) + "t" + std::to_string(t));
      groups.push_back(tags);
      all.insert(all.end(), tags.begin(), tags.end());
      ASSERT_TRUE(s.AddGroup(exclusion.back() ? TG_EXCLUSION : TG_INCLUSION, "G" + std::to_string(g))->AddTags(tags));
    }
    ASSERT_TRUE(s.AllocateTagIds());
    // Counts from 1 to 200 include many that are not a multiple of 8, which exercises a partly
    // used last bitmap byte.
    const uint32_t numEntries = 1 + rng() % 200;
    s.SetNumEntries(numEntries);
    std::vector<std::set<std::string>> entryTags(numEntries);
    for (uint32_t e = 0; e < numEntries; ++e) {
      for (const auto& t : all) {
        if (rng() % 2) {
          entryTags[e].insert(t);
          s.tag(s.FindTag(t)->id())->Set(e);
        }
      }
    }
    // A query from the grammar: alternatives of named tags, some optional unknown words.
    std::vector<std::set<std::string>> alternatives;
    std::string text;
    const int numAlternatives = 1 + static_cast<int>(rng() % 3);
    for (int a = 0; a < numAlternatives; ++a) {
      if (a) text += ':';
      std::set<std::string> alt;
      const int words = 1 + static_cast<int>(rng() % 4);
      for (int w = 0; w < words; ++w) {
        text += (rng() % 2) ? " " : ",";
        // The word is left out of alt because the parser ignores it. If all the words of an
        // alternative are like this, alt stays empty and still counts, matching the parser's empty
        // alternative.
        if (rng() % 5 == 0) {
          text += "nope?";
          continue;
        }
        const std::string& t = all[rng() % all.size()];
        alt.insert(t);
        // The unknown "zz" makes the parser fall through to t, so the expected set is the same
        // with or without the prefix.
        text += (rng() % 3 == 0) ? "zz?" + t : t;
      }
      alternatives.push_back(alt);
    }
    std::string expect;
    for (uint32_t e = 0; e < numEntries; ++e) {
      expect += ReferenceSelected(groups, exclusion, entryTags[e], alternatives) ? '1' : '0';
    }
    ASSERT_EQ(Selected(s, text), expect) << "query '" << text << "'";
  }
}

TEST(TagSet, FromHeader) {
  struct Case {
    const char* label;
    std::string attributes;
    bool ok;
    const char* message;
  };
  // Each failing row stops InitFromHeader at a different check. The last row succeeds and only
  // warns, since a count of 0 is not an error.
  const Case cases[] = {
      {"groups and count", "## tag-group-Platform = Windows OSX\n## tag-exclude-Option = Extra\n## num-entries = 3\n",
       true, ""},
      {"no group name", "## tag-group = Windows\n", false, "missing tag group name in tag definition 'tag-group'"},
      {"capital type word", "## tag-Group-Platform = Windows\n", false, "unrecognized tag group type 'Group'"},
      {"bad group name", "## tag-group-9x = Windows\n", false, "invalid tag group name '9x'"},
      {"bad tag name", "## tag-group-Platform = Win*\n", false, "invalid tags specified for tag group 'Platform'"},
      {"tag in two groups", "## tag-group-A = x\n## tag-group-B = x\n", false, "error allocating tag IDs"},
      {"zero entries", "## tag-group-A = x\n## num-entries = 0\n", true,
       "value 0 for 'num-entries' in manifest header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log("Tags");
    struct E {
      std::string n;
    };
    SimpleManifest<E> t;
    t.AddField("N", &E::n, 0);
    // The manifest needs a column line before the attributes, so a single-column header with no
    // rows is enough to carry them.
    ASSERT_TRUE(t.ReadAll(std::string_view("N!STRING:0\n" + c.attributes)));
    TagSet s;
    EXPECT_EQ(s.InitFromHeader(t.header()), c.ok);
    if (*c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << (log.Lines().empty() ? "" : log.Lines().back());
    }
    if (c.ok && std::string(c.label) == "groups and count") {
      EXPECT_EQ(s.numEntries(), 3u);
      EXPECT_EQ(s.numTags(), 3u);
      // The first exclusion group gets c_tagInclusionMax + 1, that is 0x3FFF + 1, whatever number
      // of inclusion groups comes before it.
      EXPECT_EQ(s.groups()[1].groupId(), 0x4000u);
      EXPECT_EQ(s.tags()[0].name(), "OSX");  // sorted within the group
    }
  }
}

TEST(TagSet, BinaryRecords) {
  fixtures::InstallManifestFile m;
  // The records are deliberately not in group order: b is in group 2 and a in group 1. The parsed
  // groups must come out by ascending id all the same.
  m.tags = {{"b", 2, {0}}, {"a", 1, {1}}, {"x", 0x4001, {}}};
  m.files = {{"f0", {}, 0}, {"f1", {}, 0}};
  fixtures::Bytes bytes = m.Serialize();
  TagSet s;
  // The tag records start 10 bytes into the serialized manifest.
  size_t used = s.ParseBinary(bytes.data() + 10, bytes.size() - 10, 3, 2);
  // Each record takes 2 bytes for a one-letter name with its NUL, 2 for the group id and 1 for the
  // bitmap of two entries, 15 bytes in total.
  EXPECT_EQ(used, 3u * (2 + 2 + 1));
  ASSERT_EQ(s.groups().size(), 3u);
  EXPECT_EQ(s.groups()[0].name(), "i-id-1");
  EXPECT_EQ(s.groups()[1].name(), "i-id-2");
  EXPECT_EQ(s.groups()[2].name(), "x-id-4001");
  EXPECT_TRUE(s.FindTag("b")->Test(0));
  EXPECT_FALSE(s.FindTag("b")->Test(1));

  struct Bad {
    const char* label;
    std::vector<fixtures::ManifestTag> tags;
    const char* message;
  };
  // The same name is caught by different checks depending on whether its group repeats. An empty
  // message means that only the return value is tested.
  const Bad bad[] = {
      {"repeated in one group", {{"a", 1, {}}, {"a", 1, {}}}, "duplicate tag in binary tag set, group 0x1"},
      {"one name in two groups", {{"a", 1, {}}, {"a", 2, {}}}, "duplicate tag in binary tag set, tag 'a'"},
      {"group id zero", {{"a", 0, {}}}, ""},
      {"group id too large", {{"a", 0x8000, {}}}, ""}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    testing::LogCapture log("Tags");
    m.tags = b.tags;
    bytes = m.Serialize();
    TagSet t;
    EXPECT_EQ(t.ParseBinary(bytes.data() + 10, bytes.size() - 10, static_cast<uint32_t>(b.tags.size()), 2), 0u);
    if (*b.message) {
      EXPECT_TRUE(log.Contains(b.message));
    }
  }
  TagSet none;
  // With no tags, 0 bytes consumed is a success, which initialized() confirms.
  EXPECT_EQ(none.ParseBinary(bytes.data(), bytes.size(), 0, 2), 0u);
  EXPECT_TRUE(none.initialized());
}

TEST(TagSet, ImpliedTagsAndEntryCountGrowth) {
  TagSet s = SampleSet();
  uint32_t ids[8] = {s.FindTag("Windows")->id()};
  // ids serves as input and destination: Windows stays in slot 0 and the two locales go to slots 1
  // and 2, deDE first because the group's names are sorted.
  EXPECT_EQ(s.AddImpliedTags(ids, 1, ids), 2u);  // both locales; exclusion groups imply nothing
  EXPECT_EQ(s.tags()[ids[1]].name(), "deDE");
  // Both locales are present, so the whole group is dropped. Windows stays because OSX is missing
  // from its group.
  EXPECT_EQ(s.RemoveImpliedTags(ids, 3), 1u);
  EXPECT_EQ(ids[0], s.FindTag("Windows")->id());

  // Growing from 6 to 13 entries adds a second byte to each bitmap; old bits must survive and new
  // entries start without tags.
  s.SetNumEntries(13);
  EXPECT_TRUE(s.FindTag("enUS")->Test(0));
  EXPECT_FALSE(s.FindTag("enUS")->Test(12));
  uint32_t out[8];
  // Entry 4 carries Windows, enUS, deDE and Extra, so the full count 4 is returned although only
  // two ids fit.
  EXPECT_EQ(s.GetEntryTags(4, out, 2), 4u);
}

}  // namespace
}  // namespace quarn
