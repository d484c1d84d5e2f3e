/*
 * Checks the product records built from a locator and the reader of the JSON product
 * configuration. The fixture makes a new locator for each case over the same options, settings and
 * directory, so an option set earlier in a test also holds for the locators made after it. The
 * record cases change the region, the options or the files on disk and then compare the record's
 * fields. The parser cases need no locator and feed text straight to the parser.
 */
#include "setup/products/product_records.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/sandbox_test_util.h"
#include "setup/core_test_support.h"
#include "setup/installer_command_line.h"
#include "setup/locator/locator.h"
#include "setup/settings.h"

namespace Wickstart {
namespace {

class ProductRecordTest : public platform::testing_util::SandboxTest {
 protected:
  // The locator is handed pointers to the fixture's options and settings, so it must not outlive
  // the fixture; the tests keep it in a local variable.
  std::unique_ptr<Locator> Make(const std::string& region) {
    settings_.InitializeFromText(testing_support::SettingsText());
    Locator::Sources sources;
    sources.options = &options_;
    sources.settings = &settings_;
    sources.program_path = dir_ + "/Corvale-Setup.exe";
    sources.configure_crash_reporting = false;
    // The region is captured by value, because the lookup may run after the caller's string is
    // gone.
    sources.region_lookup = [region] { return RegionAnswer{region, ""}; };
    return std::make_unique<Locator>(sources);
  }
  // The build is read from the file's version, so a program is copied into place first and then
  // stamped. A failed assertion leaves only this helper; the calling test goes on to its own
  // expectations.
  void DownloadSetup(Locator& locator, const std::string& version) {
    const std::string path = locator.GetDownloadedSetupPath();
    testing_support::CopyProgram(testing_support::SetupProgram(), path);
    ASSERT_EQ(testing_support::Shell(testing_support::SetVersionTool() + " '" + path + "' " + version), 0);
  }
  InstallerCommandLine options_;
  Settings settings_;
};

TEST_F(ProductRecordTest, SetupRecord) {
  auto locator = Make("EU");
  ProductRecord record = MakeSetupProductRecord(*locator);
  EXPECT_EQ(record.product_code, "wks");
  EXPECT_EQ(record.region, "EU");
  EXPECT_EQ(record.branch, "mesk");
  EXPECT_EQ(record.fallback_branch, "");
  EXPECT_EQ(record.build, 3094) << "no downloaded setup";
  EXPECT_EQ(record.install_folder, locator->GetSetupProductFolder());
  EXPECT_FALSE(record.needs_product_config);
  EXPECT_EQ(record.locale, "");

  // The build is the version's last part: 3000 is below this program's 3094 and changes nothing,
  // while 4000 is above it and is taken.
  locator = Make("EU");
  DownloadSetup(*locator, "1.18.3.3000");
  EXPECT_EQ(MakeSetupProductRecord(*locator).build, 3094) << "an older download counts as this program";
  locator = Make("EU");
  DownloadSetup(*locator, "1.18.4.4000");
  EXPECT_EQ(MakeSetupProductRecord(*locator).build, 4000);
}

// Both drivers take the patch service's URL from the locator, so a "patchurl" option holds for
// them as it does for the agent's install instructions.
TEST_F(ProductRecordTest, PatchServiceUrl) {
  auto locator = Make("EU");
  EXPECT_EQ(MakeSetupProductRecord(*locator).base_url, "http://eu.patch.tessaline.invalid:1119/wks");
  EXPECT_EQ(MakeAgentProductRecord(*locator).base_url, "http://eu.patch.tessaline.invalid:1119/agent");
  // The option goes into the shared options, so a new locator is made after it. The product code
  // is still appended to the given URL, while neither the region nor the locale shows in it.
  ASSERT_TRUE(options_.SetOption("patchurl", "http://127.0.0.1:4567/tables"));
  locator = Make("EU");
  locator->SetLocale("deDE");
  EXPECT_EQ(MakeSetupProductRecord(*locator).base_url, "http://127.0.0.1:4567/tables/wks");
  EXPECT_EQ(MakeAgentProductRecord(*locator).base_url, "http://127.0.0.1:4567/tables/agent");
}

TEST_F(ProductRecordTest, AgentRecord) {
  struct Row {
    // US in any letter case has no fallback, since it would fall back to itself; the other regions
    // fall back to "us". The record keeps the letter case it was given.
    std::string region;
    std::string fallback;
  } rows[] = {{"US", ""}, {"us", ""}, {"uS", ""}, {"EU", "us"}, {"CN", "us"}};
  for (const Row& row : rows) {
    auto locator = Make(row.region);
    const ProductRecord record = MakeAgentProductRecord(*locator);
    EXPECT_EQ(record.product_code, "agent");
    EXPECT_EQ(record.region, row.region);
    EXPECT_EQ(record.branch, row.region);
    EXPECT_EQ(record.fallback_branch, row.fallback) << row.region;
    EXPECT_EQ(record.install_folder, locator->agent_folder());
    EXPECT_EQ(record.build, -1) << "no agent installed";
    EXPECT_TRUE(record.needs_product_config);
  }
  auto locator = Make("EU");
  // Both files hold just "x" and so carry no version: the 3200 can come only from the folder name
  // Agent.3200.
  testing_support::WriteFile(locator->agent_executable(), "x");
  testing_support::WriteFile(locator->agent_folder() + "/Agent.3200/Agent.exe", "x");
  EXPECT_EQ(MakeAgentProductRecord(*locator).build, 3200);
}

TEST(ProductConfigParserTest, Table) {
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> tags;
    std::string method;
  } rows[] = {
      {"the usual configuration",
       R"({"all":{"config":{"update_method":"containerless_qdpn"}},"platform":{"win":{"config":{"tags":["Windows","x86_64"]}}}})",
       {"Windows", "x86_64"},
       "containerless_qdpn"},
      {"elements that are no strings are skipped",
       R"({"platform":{"win":{"config":{"tags":["a",1,"b",null]}}}})",
       {"a", "b"},
       ""},
      {"a win member that is a string",
       R"({"platform":{"win":"config"},"all":{"config":{"update_method":7}}})",
       {},
       ""},
      {"tags that are no array", R"({"platform":{"win":{"config":{"tags":"Windows"}}}})", {}, ""},
      {"no JSON", R"({"platform":{"win":)", {}, ""},
      {"empty", "", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own parser, because a parser can keep values from an earlier text and a
    // row expecting nothing would then see them.
    JsonProductConfigParser parser;
    parser.Parse(row.text);
    EXPECT_EQ(parser.GetTags(), row.tags);
    EXPECT_EQ(parser.GetUpdateMethod(), row.method);
  }
  // An empty text keeps what was read before.
  JsonProductConfigParser parser;
  parser.Parse(R"({"all":{"config":{"update_method":"m"}}})");
  parser.Parse("");
  EXPECT_EQ(parser.GetUpdateMethod(), "m");
}

}  // namespace
}  // namespace Wickstart
