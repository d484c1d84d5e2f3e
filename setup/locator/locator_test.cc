/*
 * Each test builds a Locator from command-line options, settings text and a program path inside a
 * sandbox folder, then compares the folders, locale, region, product uid, patch URL or agent
 * versions it reports. Make is the single way in: it fills the fixture's option and settings
 * objects and hands the Locator raw pointers to them. Files, registry values and service settings
 * are put in place before the call that should see them. The region lookup is a stub that counts
 * its calls, so the tests can tell a configured region from a looked-up one without a network.
 */
#include "setup/locator/locator.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/module_options.h"
#include "platform/known_folders.h"
#include "platform/process/sandbox_test_util.h"
#include "platform/registry_store/registry_store.h"
#include "setup/core_test_support.h"
#include "setup/environment/environment_checks.h"
#include "setup/installer_command_line.h"
#include "setup/locator/versioned_folders.h"
#include "setup/service_settings.h"
#include "setup/settings.h"
#include "setup/string_table.h"

namespace Wickstart {
namespace {

namespace fs = std::filesystem;
using testing_support::WriteFile;

// Owns what a Locator only points to. The options and settings must outlive the locator under
// test, and the stub lookup captures the fixture itself.
class LocatorTest : public platform::testing_util::SandboxTest {
 protected:
  // The base set-up comes first because the program path is built on dir_.
  void SetUp() override {
    SandboxTest::SetUp();
    program_ = dir_ + "/Downloads/Corvale-Setup.exe";
    WriteFile(program_, "x");
  }
  // Service settings are process-wide, so a test that changes them, as ProductUidAndPatchUrl does,
  // would leak its domain and port into later tests without this reset.
  void TearDown() override {
    SetServiceSettings(ServiceSettings());
    SandboxTest::TearDown();
  }
  // A locator over the options (name → value) and settings members.
  std::unique_ptr<Locator> Make(const std::map<std::string, std::string>& options = {},
                                const std::string& settings_members = "") {
    // Assigning here destroys the option object of the previous Make, and the settings object
    // below goes the same way.
    options_ = std::make_unique<InstallerCommandLine>();
    // A rejected option fails the test by name. This also shows that the command line accepts a
    // locale such as "de\nDE", so ignoring it is the Locator's work.
    for (const auto& [name, value] : options) EXPECT_TRUE(options_->SetOption(name, value)) << name;
    settings_ = std::make_unique<Settings>();
    settings_->InitializeFromText(testing_support::SettingsText(settings_members));
    Locator::Sources sources;
    sources.options = options_.get();
    sources.settings = settings_.get();
    sources.program_path = program_;
    sources.configure_crash_reporting = false;
    // The stub reads lookup_region_ when it is called, not when the locator is made, so a test may
    // change the answer up to the first region query.
    sources.region_lookup = [this] {
      ++lookups_;
      return RegionAnswer{lookup_region_, ""};
    };
    return std::make_unique<Locator>(sources);
  }
  std::string ProgramData() const { return platform::KnownFolderPath(platform::KnownFolder::kProgramData); }

  std::string program_;
  std::unique_ptr<InstallerCommandLine> options_;
  std::unique_ptr<Settings> settings_;
  int lookups_ = 0;
  std::string lookup_region_ = "EU";
};

// With no options, the data folders hang off the common program data folder, while the launcher
// database is expected beside the running program.
TEST_F(LocatorTest, DefaultFolders) {
  const auto locator = Make();
  EXPECT_EQ(locator->program_path(), program_);
  EXPECT_EQ(locator->program_folder(), dir_ + "/Downloads");
  EXPECT_EQ(locator->program_file_name(), "Corvale-Setup.exe");
  EXPECT_EQ(locator->data_folder(), ProgramData() + "/Tessaline");
  EXPECT_FALSE(locator->in_platform_folder());
  EXPECT_EQ(locator->agent_folder(), ProgramData() + "/Tessaline/Agent");
  EXPECT_EQ(locator->setup_folder(), ProgramData() + "/Tessaline/Setup");
  EXPECT_EQ(locator->agent_executable(), ProgramData() + "/Tessaline/Agent/Agent.exe");
  EXPECT_EQ(locator->GetSetupProductFolder(), ProgramData() + "/Tessaline/Setup/mesk_2");
  EXPECT_EQ(locator->GetDownloadedSetupPath(), ProgramData() + "/Tessaline/Setup/mesk_2/Corvale-Setup.exe");
  EXPECT_EQ(locator->GetLauncherDbPath(), dir_ + "/Downloads/Launcher.db");
  EXPECT_FALSE(locator->has_process_path());
  EXPECT_EQ(locator->locale(), "") << "the bootstrap sets it";
  EXPECT_EQ(locator->string_table_locale(), "");
  {
    // The module's options are shared state and are read under its lock. The inner braces release
    // the lock before the locator is destroyed at the end of the test.
    platform::CriticalSectionGuard guard(Zendra::GetModuleLock());
    EXPECT_EQ(Zendra::GetOptions().noRepair, 1) << "archives are never repaired on demand";
  }
}

// Each folder option replaces its own default independently: agentdir and setupdir win over the
// places they would otherwise have below tslndir.
TEST_F(LocatorTest, FolderOptions) {
  const auto locator = Make({{"tslndir", dir_ + "/data"},
                             {"agentdir", dir_ + "/agent"},
                             {"setupdir", dir_ + "/setup"},
                             {"processpath", dir_ + "/Launcher/Tessaline Launcher.exe"},
                             {"tomepath", "/tome"},
                             {"mediadir", "/media"}});
  EXPECT_EQ(locator->data_folder(), dir_ + "/data");
  EXPECT_TRUE(locator->in_platform_folder()) << "a given data folder counts as the platform's";
  EXPECT_EQ(locator->agent_folder(), dir_ + "/agent");
  EXPECT_EQ(locator->agent_executable(), dir_ + "/agent/Agent.exe");
  EXPECT_EQ(locator->setup_folder(), dir_ + "/setup");
  EXPECT_EQ(locator->GetSetupProductFolder(), dir_ + "/setup/mesk_2");
  EXPECT_TRUE(locator->has_process_path());
  // The process folder keeps its trailing slash, unlike program_folder(), so code that joins a
  // file name to it must not add another.
  EXPECT_EQ(locator->process_folder(), dir_ + "/Launcher/");
  EXPECT_EQ(locator->process_file_name(), "Tessaline Launcher.exe");
  EXPECT_EQ(locator->GetLauncherDbPath(), dir_ + "/Launcher/Launcher.db");
  EXPECT_EQ(locator->tome_path(), "/tome");
  EXPECT_EQ(locator->media_folder(), "/media");
}

// The path of the program alone does not make a platform folder: the first and the last row have
// the same layout, and only the database file in P1 makes the difference. Each row has its own P
// folder, so files left by one row cannot satisfy another.
TEST_F(LocatorTest, PlatformFolderBesideTheProgram) {
  struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string data_folder;  // empty: the common one
  } rows[] = {
      {"Apps/Tessaline under a folder with the agent database",
       dir_ + "/P1/Apps/Tessaline/Corvale-Setup.exe",
       {dir_ + "/P1/.agent.db"},
       {},
       dir_ + "/P1/Apps/Tessaline"},
      {"case does not matter",
       dir_ + "/P2/apps/TESSALINE/x/Corvale-Setup.exe",
       {dir_ + "/P2/.agent.db"},
       {},
       dir_ + "/P2/apps/TESSALINE"},
      {"without the database, an Apps/Tessaline below it",
       dir_ + "/P3/Apps/Tessaline/Corvale-Setup.exe",
       {},
       {dir_ + "/P3/Apps/Tessaline/Apps/Tessaline"},
       dir_ + "/P3/Apps/Tessaline/Apps/Tessaline"},
      {"an Apps/Tessaline beside the program",
       dir_ + "/P4/Corvale-Setup.exe",
       {},
       {dir_ + "/P4/Apps/Tessaline"},
       dir_ + "/P4/Apps/Tessaline"},
      {"nothing found", dir_ + "/P5/Apps/Tessaline/Corvale-Setup.exe", {}, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    program_ = row.program;
    WriteFile(program_, "x");
    for (const std::string& f : row.files) WriteFile(f, "db");
    for (const std::string& d : row.folders) fs::create_directories(d);
    const auto locator = Make();
    // An empty expectation stands for two facts: the data folder is the common one and
    // in_platform_folder() is false. The second row also shows that the path's own spelling is
    // kept, "apps/TESSALINE", and that the folder is found from a program one level deeper.
    EXPECT_EQ(locator->data_folder(), row.data_folder.empty() ? ProgramData() + "/Tessaline" : row.data_folder);
    EXPECT_EQ(locator->in_platform_folder(), !row.data_folder.empty());
  }
  // With a process path, the folder of the program that started this one is searched.
  WriteFile(dir_ + "/P6/.agent.db", "db");
  // Nothing lies near this program path, so a match can come only through the process path.
  program_ = dir_ + "/elsewhere/Corvale-Setup.exe";
  const auto locator = Make({{"processpath", dir_ + "/P6/Apps/Tessaline/Tessaline.exe"}});
  EXPECT_EQ(locator->data_folder(), dir_ + "/P6/Apps/Tessaline");
  EXPECT_TRUE(locator->in_platform_folder());
}

// The string table's default locale: the user's language, enUS when it names none.
std::string DefaultLocale() {
  // Computed rather than written as a constant, because the result depends on the machine that
  // runs the test.
  const std::string chosen = GetStringTable().default_locale();
  return chosen.empty() ? "enUS" : chosen;
}

// The rows take away the strongest source one at a time, so each shows which one is next in line.
// A malformed value falls through instead of ending the search: with "deDEx" in Launcher.db the
// setting "esES" wins, and with "itI" in the registry nothing is left and the result is empty.
TEST_F(LocatorTest, LocaleSources) {
  const std::string db = dir_ + "/Downloads/Launcher.db";
  struct Row {
    const char* what;
    std::map<std::string, std::string> options;
    std::string launcher_db;  // not written when empty
    std::string settings;
    std::string registry;  // not written when empty
    std::string table_locale;
  } rows[] = {
      {"the option first", {{"locale", "frFR"}}, "deDE", "\"DefaultLocale\": \"esES\"", "itIT", "frFR"},
      {"then a Launcher.db of four bytes", {}, "deDE", "\"DefaultLocale\": \"esES\"", "itIT", "deDE"},
      {"a Launcher.db of five bytes is ignored", {}, "deDEx", "\"DefaultLocale\": \"esES\"", "itIT", "esES"},
      {"then the setting", {}, "", "\"DefaultLocale\": \"esES\"", "itIT", "esES"},
      {"then the registry", {}, "", "", "itIT", "itIT"},
      {"a registry value of three characters is ignored", {}, "", "", "itI", ""},
      {"an option that is no locale is ignored", {{"locale", "de\nDE"}}, "", "", "koKR", "koKR"},
      {"an alias", {{"locale", "enCN"}}, "", "", "", "zhCN"},
      {"a locale the table lacks selects the default record", {{"locale", "xxYY"}}, "", "", "", DefaultLocale()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The file and the registry key outlive a row, so both are cleared before the row writes its
    // own. Removing a file that is absent is not an error.
    fs::remove(db);
    if (!row.launcher_db.empty()) WriteFile(db, row.launcher_db);
    platform::registry::DeleteKey(platform::registry::Hive::kCurrentUser, "Software\\Halvorn\\Launcher");
    if (!row.registry.empty()) WriteUserRegistryString(kLauncherSubkey, kLocaleValue, row.registry);
    // Made only after all the sources are in place, so the row holds whether the locator reads
    // them at once or later.
    const auto locator = Make(row.options, row.settings);
    EXPECT_EQ(locator->string_table_locale(), row.table_locale);
  }
}

// The option beats the setting, and both beat the region taken from the locale. That last one
// needs a process path and no newer cmdver: "enCN" gives "CN" with a process path, but nothing
// once cmdver is 1.
TEST_F(LocatorTest, RegionSources) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> options;
    std::string settings;
    std::string configured;
  } rows[] = {
      {"the option first", {{"region", "KR"}}, "\"DefaultRegion\": \"EU\"", "KR"},
      {"then the setting", {}, "\"DefaultRegion\": \"EU\"", "EU"},
      {"the locale's region with a process path at cmdver 0",
       {{"locale", "enCN"}, {"processpath", dir_ + "/p/Launcher.exe"}},
       "",
       "CN"},
      {"not from a program of a newer command line",
       {{"locale", "enCN"}, {"processpath", dir_ + "/p/Launcher.exe"}, {"cmdver", "1"}},
       "",
       ""},
      {"not without a process path", {{"locale", "zhCN"}}, "", ""},
      {"nothing", {}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The counter belongs to the fixture, so it has to start from zero in each row.
    lookups_ = 0;
    const auto locator = Make(row.options, row.settings);
    EXPECT_EQ(locator->configured_region(), row.configured);
    EXPECT_EQ(locator->GetRegion(), row.configured.empty() ? lookup_region_ : row.configured);
    // The second call is there only for the counter: a locator that did not remember its answer
    // would bring it to 2.
    locator->GetRegion();
    // The count is what proves the setting row, because its "EU" equals the stub's answer and the
    // region alone could not tell the two apart.
    EXPECT_EQ(lookups_, row.configured.empty() ? 1 : 0) << "looked up once, when nothing is configured";
  }
}

// The patch URL is built from the lower-cased region, the service domain, the port and the given
// path. The product uid gets the lower-cased locale appended only when the settings ask for it, so
// "deDE" gives "mesk_dede" in the first part and plain "mesk" in the second.
TEST_F(LocatorTest, ProductUidAndPatchUrl) {
  ServiceSettings services;
  services.patch_service_domain = "patch.example.localhost";
  SetServiceSettings(services);
  // Set before the first patch URL is asked for, since the region is kept from then on.
  lookup_region_ = "US";
  auto locator = Make({}, "\"HasLocaleSpecificUid\": true");
  EXPECT_EQ(locator->GetPatchUrl("patch"), "http://us.patch.example.localhost:1119/patch");
  EXPECT_EQ(locator->GetPatchUrl("agent"), "http://us.patch.example.localhost:1119/agent");
  // Two URLs were built from one lookup.
  EXPECT_EQ(lookups_, 1);
  locator->SetLocale("deDE");
  EXPECT_EQ(locator->locale(), "deDE");
  EXPECT_EQ(locator->GetProductUid(), "mesk_dede");
  locator->SetLocale("frFR");
  EXPECT_EQ(locator->GetProductUid(), "mesk_frfr") << "a new locale clears the uid";
  // The rejected name must leave the previous locale standing rather than clear it.
  locator->SetLocale("fr\nFR --x");
  EXPECT_EQ(locator->locale(), "frFR") << "not a locale: ignored";

  // A locator reads the settings it was made with, which the next Make replaces: the old
  // locator goes first.
  services.patch_service_port = 40119;
  SetServiceSettings(services);
  locator.reset();
  locator = Make({}, "");
  EXPECT_EQ(locator->GetPatchUrl("wks"), "http://us.patch.example.localhost:40119/wks") << "the port is a setting";
  locator->SetLocale("deDE");
  EXPECT_EQ(locator->GetProductUid(), "mesk");

  // A given patch-service URL holds for the whole run, across locale changes.
  locator.reset();
  // The given URL replaces scheme, host, region prefix and port together; only the path is
  // appended.
  locator = Make({{"patchurl", "http://127.0.0.1:4242"}});
  EXPECT_EQ(locator->GetPatchUrl("patch"), "http://127.0.0.1:4242/patch");
  locator->SetLocale("koKR");
  EXPECT_EQ(locator->GetPatchUrl("agent"), "http://127.0.0.1:4242/agent");
  EXPECT_EQ(locator->patch_url_option(), "http://127.0.0.1:4242");
}

// Covers two answers with different lifetimes. The build of the downloaded setup is remembered by
// the locator, while the installed agent version follows the folders on disk at each call.
TEST_F(LocatorTest, DownloadedSetupAndInstalledAgent) {
  auto locator = Make();
  EXPECT_EQ(locator->GetDownloadedSetupBuild(), 0) << "no downloaded setup";
  EXPECT_EQ(locator->GetInstalledAgentVersion(kAppFolderRetail), -1) << "no agent";

  // A new locator is taken so that the 0 answered above cannot carry over.
  locator = Make();
  const std::string downloaded = locator->GetDownloadedSetupPath();
  testing_support::CopyProgram(testing_support::SetupProgram(), downloaded);
  // The copied program is stamped with a version whose fourth number is the build, so 1.18.4.4000
  // must read back as 4000. Without the stamp the checks below mean nothing, hence the assertion.
  ASSERT_EQ(testing_support::Shell(testing_support::SetVersionTool() + " '" + downloaded + "' 1.18.4.4000"), 0);
  EXPECT_EQ(locator->GetDownloadedSetupBuild(), 4000);
  fs::remove(downloaded);
  EXPECT_EQ(locator->GetDownloadedSetupBuild(), 4000) << "read once";

  // The same locator now moves from 0 to 3200 as folders appear. The three outcomes are -1 without
  // an agent executable, 0 with one but no versioned folder, and otherwise the build from the
  // folder name.
  WriteFile(locator->agent_executable(), "x");
  EXPECT_EQ(locator->GetInstalledAgentVersion(kAppFolderRetail), 0) << "no versioned folder yet";
  WriteFile(locator->agent_folder() + "/Agent.3200/Agent.exe", "x");
  WriteFile(locator->agent_folder() + "/Agent.beta.3300/Agent.exe", "x");
  // Build 3300 is higher but lies in a beta folder, so the retail query must pass over it.
  EXPECT_EQ(locator->GetInstalledAgentVersion(kAppFolderRetail), 3200);
  EXPECT_EQ(locator->GetInstalledAgentVersion(kAppFolderBeta), 3300);
}

TEST_F(LocatorTest, LeftoverFolders) {
  auto locator = Make({{"tslndir", dir_ + "/data"}});
  EXPECT_TRUE(locator->FindLeftoverFolders().empty());
  // Of the entries below data/Agent, only those named "Agent." plus digits are expected back;
  // "Agent.x", "Agent.beta.4" and "Other" must be left out.
  for (const char* folder : {"data/Setup", "data/Agent/Agent.12", "data/Agent/Agent.3", "data/Agent/Agent.x",
                             "data/Agent/Agent.beta.4", "data/Agent/Other"}) {
    fs::create_directories(dir_ + "/" + folder);
  }
  // The name fits the pattern, but a plain file must not be reported as a folder.
  WriteFile(dir_ + "/data/Agent/Agent.99", "a file");
  fs::create_directories(ProgramData() + "/Halvorn");
  // Vectors compare element by element, so the order is checked too: Agent comes before its
  // subfolders, and Agent.12 before Agent.3, which is text order rather than numeric order.
  const std::vector<LeftoverFolder> expected = {{dir_ + "/data/Setup", -1},
                                                {dir_ + "/data/Agent", 1},
                                                {dir_ + "/data/Agent/Agent.12", 1},
                                                {dir_ + "/data/Agent/Agent.3", 1},
                                                {ProgramData() + "/Halvorn", 2}};
  EXPECT_EQ(locator->FindLeftoverFolders(), expected);
}

// The data is empty until set and comes back exactly as given.
TEST_F(LocatorTest, EmbeddedDataIsKept) {
  auto locator = Make();
  EXPECT_EQ(locator->embedded_data(), "");
  locator->SetEmbeddedData("eyJzZXNzaW9uIjoiYSJ9");
  EXPECT_EQ(locator->embedded_data(), "eyJzZXNzaW9uIjoiYSJ9");
}

// The check looks at form, not at known locales, so "XXyy" passes. The last bad name reads as four
// letters, but its first one takes two bytes in UTF-8 and is not an ASCII letter.
TEST(LocaleNames, FourLettersOnly) {
  for (const char* good : {"enUS", "zhCN", "XXyy"}) EXPECT_TRUE(IsValidLocaleName(good)) << good;
  for (const char* bad : {"", "enU", "enUSx", "en-U", "en\nU", "en U", "\xC3\xA9nUS"}) {
    EXPECT_FALSE(IsValidLocaleName(bad)) << bad;
  }
}

}  // namespace
}  // namespace Wickstart
