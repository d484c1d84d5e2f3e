/*
 * Checks the product tables from text to lookup: most tests build a table text, by fixture or by
 * hand, feed it to ReadAll and inspect the rows. Refusals are checked by their exact log text, so
 * rewording a message in the reader or the URL builder breaks tests here. A LogCapture sees one
 * channel and has to be created before the call whose messages it should catch. The activation
 * test fills its tables in memory instead and passes fixed times, which keeps the stamps
 * predictable.
 */
#include "content/formats/product_tables.h"

#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn {
namespace {

// Each key has 32 hex digits, exactly the 16 bytes of a HEX:16 column. The two differ so that
// swapped columns would show.
const std::string kBuild = "00112233445566778899aabbccddeeff";
const std::string kCdn = "ffeeddccbbaa99887766554433221100";

TEST(VersionInfo, ReadsRowsAndLooksUpRegions) {
  VersionInfo t;
  // The regions differ only in case and the second row swaps the keys, so a lookup that ignored
  // case would return the wrong build number.
  std::string text =
      fixtures::VersionsTable({{"us", kBuild, kCdn, "2241", "1.18.3", "", ""}, {"US", kCdn, kBuild, "7", "", "", ""}})
          .Text();
  ASSERT_TRUE(t.ReadAll(std::string_view(text)));
  const VersionInfoEntry* us = t.FindByRegion("us");
  // A fatal check, because the lines below dereference the pointer.
  ASSERT_NE(us, nullptr);
  EXPECT_EQ(us->BuildId, 2241u);
  EXPECT_EQ(us->BuildConfig.ToHex(), kBuild);
  EXPECT_EQ(us->VersionsName, "1.18.3");
  EXPECT_EQ(t.FindByRegion("US")->BuildId, 7u);
  EXPECT_EQ(t.FindByRegion("eu"), nullptr);
}

TEST(VersionInfo, RefusesBadTables) {
  struct Case {
    const char* label;
    std::string text;
    const char* message;
  };
  const std::string h = "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4\n";
  // Each text breaks one thing. The odd BuildConfig has 33 digits: 33 / 2 is 16, which passes the
  // width test in ReadPSVKey, so it is the FromHex length comparison that refuses it.
  const Case cases[] = {
      // A build number is what tells a synchronised table from none: required.
      {"no BuildId column", "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16\nus|" + kBuild + "|" + kCdn + "\n",
       "in PSV file '(unknown)': missing required column 'BuildId'"},
      {"empty BuildId", h + "us|" + kBuild + "|" + kCdn + "|\n",
       "in PSV file '(unknown)', line 2: missing data for column 'BuildId' (index 3)"},
      {"BuildId not a number", h + "us|" + kBuild + "|" + kCdn + "|12a\n",
       "in PSV file '(unknown)', line 2: bad data for column 'BuildId' (index 3)"},
      {"odd BuildConfig", h + "us|" + kBuild + "a|" + kCdn + "|1\n",
       "in PSV file '(unknown)', line 2: bad data for column 'BuildConfig' (index 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log("PSVReaderWriter");
    VersionInfo t;
    EXPECT_FALSE(t.ReadAll(std::string_view(c.text)));
    // A refused row must not leave a half-filled entry behind.
    EXPECT_TRUE(t.entries().empty());
    EXPECT_TRUE(log.Contains(c.message)) << (log.Lines().empty() ? "" : log.Lines()[0]);
  }
}

TEST(CDNInfo, LookupAndServerUrls) {
  CDNInfo t;
  // Each row takes another path through the URL builder: "us" has no servers and uses both hosts,
  // "eu" has one good and one bad server, "kr" has only a bad host.
  std::string text = fixtures::CdnsTable({{"us", "tpr/wks", "a.cdn.invalid b.cdn.invalid", "", "tpr/configs"},
                                          {"eu", "tpr/wks", "c.cdn.invalid", "http://127.0.0.1:8080/ bad::url", ""},
                                          {"kr", "tpr/wks", "bad/host", "", ""}})
                         .Text();
  ASSERT_TRUE(t.ReadAll(std::string_view(text)));
  EXPECT_EQ(t.FindByName("US"), nullptr);
  const CDNInfoEntry* us = t.FindByName("us");
  ASSERT_NE(us, nullptr);
  EXPECT_EQ(us->ConfigPath, "tpr/configs");
  EXPECT_EQ(us->GetServerUrls(), (std::vector<std::string>{"http://a.cdn.invalid", "http://b.cdn.invalid"}));

  testing::LogCapture log("CDNInfo");
  EXPECT_EQ(t.FindByName("eu")->GetServerUrls(), (std::vector<std::string>{"http://127.0.0.1:8080/"}));
  // Exactly one message shows that the bad server was logged and that the host "c.cdn.invalid" was
  // not tried.
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_TRUE(log.Contains("invalid CDN server 'bad::url' in CDN info entry for branch 'eu'"));
  EXPECT_TRUE(t.FindByName("kr")->GetServerUrls().empty());
  EXPECT_TRUE(log.Contains("invalid CDN host 'bad/host' in CDN info entry for branch 'kr'"));
}

TEST(CDNInfo, OptionalAndRequiredColumns) {
  CDNInfo t;
  // Servers and ConfigPath are left out of the header, which their flags permit.
  EXPECT_TRUE(t.ReadAll(std::string_view("Name!STRING:0|Path!STRING:0|Hosts!STRING:0\nus|p|h\n")));
  EXPECT_TRUE(t.entries().front().Servers.empty());
  testing::LogCapture log("PSVReaderWriter");
  CDNInfo without;  // one reader serves one table text
  EXPECT_FALSE(without.ReadAll(std::string_view("Name!STRING:0|Path!STRING:0\nus|p\n")));
  EXPECT_TRUE(log.Contains("in PSV file '(unknown)': missing required column 'Hosts'"));
}

TEST(InstallationInfo, AddReplaceFindActivate) {
  InstallationInfo t;
  // With no rows, the empty name finds no active row and gives null.
  EXPECT_EQ(t.FindByBranch(""), nullptr);
  InstallInfoEntry a;
  a.Branch = "us";
  a.Tags = "Windows enUS";
  InstallInfoEntry b = a;
  b.Branch = "eu";
  t.AddOrReplace(a);
  t.AddOrReplace(b);
  a.Tags = "Windows deDE";
  t.AddOrReplace(a);
  // The third call found "us" again and replaced it instead of appending.
  ASSERT_EQ(t.entries().size(), 2u);
  EXPECT_EQ(t.FindByBranch("us")->Tags, "Windows deDE");
  InstallInfoEntry nameless;
  t.AddOrReplace(nameless);
  t.AddOrReplace(nameless);
  // Both nameless rows were appended, although they are equal.
  EXPECT_EQ(t.entries().size(), 4u);

  t.ActivateBranch("eu", 1714568649);  // 2024-05-01T13:04:09Z
  EXPECT_EQ(t.FindActive()->Branch, "eu");
  EXPECT_EQ(t.FindByBranch("eu")->ActivationTime, "2024-05-01T13:04:09Z");
  EXPECT_TRUE(t.FindByBranch("us")->ActivationTime.empty());
  // No row has this branch, so all rows become inactive, while the stamp "eu" got earlier must
  // survive.
  t.ActivateBranch("none", 0);
  EXPECT_EQ(t.FindActive(), nullptr);
  EXPECT_EQ(t.FindByBranch("eu")->ActivationTime, "2024-05-01T13:04:09Z");

  // Two rows of one branch: both activated, the first found.
  InstallationInfo twice;
  // Goes through entries() because AddOrReplace would merge the two rows into one.
  twice.entries().push_back(a);
  twice.entries().push_back(a);
  twice.entries().back().Tags = "second";
  // 86400 seconds is one day after the epoch, hence the second of January below.
  twice.ActivateBranch("us", 86400);
  EXPECT_TRUE(twice.entries().back().Active);
  EXPECT_EQ(twice.entries().back().ActivationTime, "1970-01-02T00:00:00Z");
  EXPECT_EQ(twice.FindByBranch("us")->Tags, "Windows deDE");
}

TEST(InstallationInfo, ReadsTableAndServerUrls) {
  InstallationInfo t;
  // The blank inside the servers cell separates two entries, of which only the first is a usable
  // URL.
  std::string text =
      fixtures::InstallationTable({{"us", true, kBuild, kCdn, "tpr/wks", "http://127.0.0.1:1/ x::y", "Windows enUS"}})
          .Text();
  ASSERT_TRUE(t.ReadAll(std::string_view(text)));
  const InstallInfoEntry* e = t.FindActive();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->CDNPath, "tpr/wks");
  EXPECT_EQ(e->Tags, "Windows enUS");
  // Created after ReadAll, so it holds only what GetServerUrls logs.
  testing::LogCapture log("InstallationInfo");
  std::vector<std::string> urls;
  e->GetServerUrls(&urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:1/"}));
  EXPECT_TRUE(log.Contains("invalid CDN server 'x::y' in CDN info entry for branch 'us'"));
}

}  // namespace
}  // namespace quarn
