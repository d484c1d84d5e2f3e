/*
 * Builds install manifests with the fixture writers, reads them back through both ParseBinary and
 * ReadPSV, and compares entries, tag bitmaps and tag queries with what was written. Tag selection
 * is checked by path through one shared helper that turns the selection bitmap into a list. The
 * refusal tests damage a good manifest one way at a time and expect an empty manifest plus a log
 * line with the exact reason. Offsets in those cases are worked out by hand from the binary
 * layout, so a change to the sample tags or paths moves them.
 */
#include "content/formats/install_manifest.h"

#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn {
namespace {

// Gives the paths in entry order. A refused query comes back as the single path "error", which
// keeps it apart from a query that selects nothing.
std::vector<std::string> SelectedPaths(const InstallManifest& m, const std::string& query) {
  std::vector<uint8_t> bits;
  if (!m.SelectEntries(&bits, query)) return {"error"};
  std::vector<std::string> out;
  for (uint32_t i = 0; i < m.numEntries(); ++i) {
    // Bits run from the high end of each byte: entry 0 is 0x80 of byte 0, and entry 9 is 0x40 of
    // byte 1.
    if (bits[i / 8] & (0x80 >> (i % 8))) out.push_back(m.entries()[i].Install);
  }
  return out;
}

TEST(InstallManifest, WrittenByTheFixtureReadBackAndSelected) {
  const fixtures::InstallManifestFile file = fixtures::SampleInstallManifest();
  const fixtures::Bytes bytes = file.Serialize();
  InstallManifest m;
  // The return value is the number of bytes used, with 0 for a refusal, so equality here also
  // shows that nothing was left over.
  ASSERT_EQ(m.ParseBinary(bytes.data(), bytes.size()), bytes.size());
  ASSERT_EQ(m.numEntries(), file.files.size());
  for (size_t i = 0; i < file.files.size(); ++i) {
    const InstallEntry& e = m.entries()[i];
    EXPECT_EQ(e.ordinal, i);
    EXPECT_EQ(e.Install, file.files[i].path);
    EXPECT_EQ(e.CKey, Key(file.files[i].ckey.data(), file.files[i].ckey.size()));
    EXPECT_EQ(e.CSize, file.files[i].size);
    // The binary form carries a content key and size per entry, so the encoded key and size must
    // stay at their defaults.
    EXPECT_TRUE(e.EKey.empty());
    EXPECT_EQ(e.ESize, 0u);
  }
  // Bitmaps come back per tag.
  for (const auto& t : file.tags) {
    const Tag* tag = m.tags().FindTag(t.name);
    ASSERT_NE(tag, nullptr) << t.name;
    for (uint32_t i = 0; i < file.files.size(); ++i) {
      // Compares clear bits as well as set ones, so a bitmap with too many entries fails too.
      EXPECT_EQ(tag->Test(i), std::find(t.entries.begin(), t.entries.end(), i) != t.entries.end());
    }
  }
  EXPECT_EQ(SelectedPaths(m, "Windows enUS"),
            (std::vector<std::string>{"Corvale-Setup.exe", "Agent.exe", "Data/base.pak", "Data/enUS/text.pak"}));
  EXPECT_EQ(SelectedPaths(m, "Windows deDE Extra"),
            (std::vector<std::string>{"Corvale-Setup.exe", "Agent.exe", "Data/base.pak", "Data/deDE/text.pak",
                                      "Extras/readme.txt"}));
  EXPECT_EQ(SelectedPaths(m, "OSX enUS"),
            (std::vector<std::string>{"Data/base.pak", "Data/enUS/text.pak", "osx/Corvale.app/Info.plist"}));
  testing::LogCapture log;
  // One unknown tag refuses the whole query although "Windows" is known, and both the tag and the
  // full query are logged.
  EXPECT_EQ(SelectedPaths(m, "Windows frFR"), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(log.Contains("unrecognized tag 'frFR'"));
  EXPECT_TRUE(log.Contains("invalid tag in tag query 'Windows frFR'"));
}

TEST(InstallManifest, OneTagTwoEntries) {
  fixtures::InstallManifestFile f;
  f.tags = {{"Windows", 1, {0}}};
  f.files = {{"a", fixtures::Bytes(16, 1), 5}, {"b", fixtures::Bytes(16, 2), 6}};
  fixtures::Bytes bytes = f.Serialize();
  // The bitmap follows the 10-byte header, the 8 bytes of "Windows" with its NUL and the 2-byte
  // group id, so it is byte 20. Entry 0 alone gives 0x80.
  EXPECT_EQ(bytes[10 + 8 + 2], 0x80);
  InstallManifest m;
  ASSERT_NE(m.ParseBinary(bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(SelectedPaths(m, "Windows"), (std::vector<std::string>{"a"}));
}

TEST(InstallManifest, RefusesBrokenBinary) {
  fixtures::InstallManifestFile good;
  good.tags = {{"Windows", 1, {0, 1}}};
  good.files = {{"a", fixtures::Bytes(16, 1), 5}, {"b", fixtures::Bytes(16, 2), 6}};
  const fixtures::Bytes bytes = good.Serialize();
  struct Case {
    const char* label;
    fixtures::Bytes data;
    std::string reason;  // what the refusal on the log says after "invalid binary ...: "
  };
  // Changes single bytes in a fresh copy, so no case sees the damage of another.
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    fixtures::Bytes b = bytes;
    for (auto [at, v] : changes) b[at] = v;
    return b;
  };
  auto cut = [&](size_t n) { return fixtures::Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); };
  fixtures::InstallManifestFile noTags = good;
  noTags.tags.clear();
  fixtures::InstallManifestFile bigKey = good;
  bigKey.keySize = 24;
  fixtures::InstallManifestFile longPath = good;
  longPath.files[0].path = std::string(60, 'p');
  const fixtures::Bytes longPathBytes = longPath.Serialize();
  // The first entry starts at 21, after the header, the tag's name and group id and one bitmap
  // byte for two entries. Each entry takes 22 bytes here (2 of path, 16 of key, 4 of size), so the
  // file has 65.
  const size_t entriesAt = 10 + 8 + 2 + 1;
  // The limits in the messages follow from those sizes: 65 - 10 leaves 55 bytes after the header.
  // Two entries need at least 21 bytes each (a NUL, key and size), which leaves 55 - 42 = 13 for
  // tags. The last case cuts one byte from entry 1, whose key starts at 43 + 2 = 45, so 19 of its
  // 20 bytes remain.
  const Case cases[] = {
      {"nine bytes", cut(9), "length 9: must be at least the 10 bytes of the header"},
      {"magic", with({{0, 'X'}}), "signature 'XN' at offset 0: must be 'IN'"},
      {"version 2", with({{2, 2}}), "version 2 at offset 2: must be 1"},
      {"no entries", with({{6, 0}, {7, 0}, {8, 0}, {9, 0}}), "entry count 0 at offset 6: must be at least 1"},
      {"no tags", noTags.Serialize(), "tag count 0 at offset 4: must be at least 1"},
      {"key of no bytes", with({{3, 0}}), "key size 0 at offset 3: must be 1 to 23"},
      {"key beyond 23 bytes", bigKey.Serialize(), "key size 24 at offset 3: must be 1 to 23"},
      // About 4e9 entries, or 65535 tags, claimed by a few bytes.
      {"huge entry count", with({{6, 0xFF}, {7, 0xFF}, {8, 0xFF}, {9, 0xFF}}),
       "entry count 4294967295 at offset 6: must fit the 55 bytes after the header"},
      {"huge tag count", with({{4, 0xFF}, {5, 0xFF}}), "tag count 65535 at offset 4: must fit the 13 bytes"},
      {"group id 0", with({{19, 0}}), "tag 0 group id 0 at offset 18: must be an inclusion or exclusion group id"},
      {"cut in the header's count", cut(entriesAt + 2 + 10), "entry count 2 at offset 6: must fit the 23 bytes"},
      {"path without NUL",
       fixtures::Bytes(longPathBytes.begin(), longPathBytes.begin() + static_cast<long>(entriesAt + 50)),
       "entry 0 path at offset 21: must end with a NUL"},
      {"second entry cut", cut(bytes.size() - 1),
       "entry 1 content key and size at offset 45: must have 20 bytes (19 left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    InstallManifest m;
    EXPECT_EQ(m.ParseBinary(c.data.data(), c.data.size()), 0u);
    // A refusal must leave no entries behind, even when entry 0 was complete and the fault lies in
    // entry 1.
    EXPECT_EQ(m.numEntries(), 0u);
    EXPECT_TRUE(m.entries().empty());
    EXPECT_TRUE(log.Contains(": " + c.reason)) << (log.Lines().empty() ? "(nothing logged)" : log.Lines().back());
  }
  // Data after the last entry is not the manifest's: the bytes used end before it.
  fixtures::Bytes trailing = bytes;
  // The expected result stays 65, not 72, so a caller can tell where the manifest ends.
  trailing.insert(trailing.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e'});
  InstallManifest m;
  EXPECT_EQ(m.ParseBinary(trailing.data(), trailing.size()), bytes.size());
}

TEST(InstallManifest, PsvFormWithHeaderTags) {
  const std::string key = "00112233445566778899aabbccddeeff";
  fixtures::PsvTable t;
  t.columns = {{"Install", "STRING", 0}, {"CKey", "HEX", 16}, {"CSize", "DEC", 8}, {"Tags", "STRING", 0}};
  t.attributes = {"tag-group-Platform = Windows OSX", "num-entries = 2"};
  // The first size needs more than 32 bits, which the 4-byte size of the binary form could not
  // hold. The second row names no tag at all.
  t.rows = {{"a.exe", key, "5000000000", "Windows"}, {"b.dat", key, "7", ""}};
  InstallManifest m;
  ASSERT_TRUE(m.ReadPSV(t.Text()));
  ASSERT_EQ(m.numEntries(), 2u);
  EXPECT_EQ(m.entries()[0].Install, "a.exe");
  EXPECT_EQ(m.entries()[0].CSize, 5000000000u);
  EXPECT_TRUE(m.tags().FindTag("Windows")->Test(0));
  EXPECT_FALSE(m.tags().FindTag("OSX")->Test(0));
  // A row without a tag from a group belongs to all tags of that group, so b.dat is set for OSX as
  // well. Its tag text still reads back empty, as it was written.
  EXPECT_TRUE(m.tags().FindTag("OSX")->Test(1));
  EXPECT_EQ(m.GetEntryTagsText(0), "Windows");
  EXPECT_EQ(m.GetEntryTagsText(1), "");

  struct Bad {
    const char* label;
    std::vector<std::string> attributes;
    std::vector<std::vector<std::string>> rows;
    const char* message;
  };
  // The first case fails on a tag the header does not define, the second on row 2 of a declared 1,
  // and the third on the capital G in the attribute name.
  const Bad bad[] = {
      {"unknown tag",
       {"tag-group-Platform = Windows", "num-entries = 1"},
       {{"a", key, "1", "Linux"}},
       "invalid tag 'Linux' in tagged manifest"},
      {"more rows than declared",
       {"tag-group-Platform = Windows", "num-entries = 1"},
       {{"a", key, "1", "Windows"}, {"b", key, "1", "Windows"}},
       "too many entries in PSV manifest (declared size is 1)"},
      {"bad tag definitions", {"tag-Group-Platform = Windows"}, {{"a", key, "1", ""}}, "post header hook failed"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    testing::LogCapture log;
    fixtures::PsvTable p = t;
    p.attributes = b.attributes;
    p.rows = b.rows;
    InstallManifest pm;
    EXPECT_FALSE(pm.ReadPSV(p.Text()));
    // In the case with too many rows the first row is valid, yet it must not remain after the
    // failure.
    EXPECT_TRUE(pm.entries().empty());
    EXPECT_TRUE(log.Contains(b.message)) << (log.Lines().empty() ? "" : log.Lines().back());
  }
}

}  // namespace
}  // namespace quarn
