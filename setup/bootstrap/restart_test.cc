// The restarts: the option set handed on, the executable for each reason, the signature check of
// the very file that is started, and the errors of a refused or failed start. The program that
// is "started" is fake-child, which records how it was started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/code_signature.h"
#include "base/process/process_test_util.h"
#include "platform/fault/fault_injection.h"
#include "platform/process/spawn.h"
#include "setup/bootstrap/bootstrap.h"
#include "setup/bootstrap/bootstrap_test_util.h"

namespace Wickstart {
namespace {

using Halvorn::Process::testing_util::ChildRecord;
using Halvorn::Process::testing_util::ReadRecord;
using testing_support::BootstrapFixture;
using Arguments_ = std::vector<std::string>;

// At file level because the hook is a plain function that receives only the path being started.
std::string g_swap_path;
std::string g_swap_script;

// The rename replaces the directory entry only: a process that already holds the old file open
// keeps reading the old bytes. The path comparison leaves starts of other files alone.
void SwapForScript(const std::string& path) {
  if (path == g_swap_path) std::rename(g_swap_script.c_str(), g_swap_path.c_str());
}

// Gives a test its own signing key and root certificate, a fake-child signed with them, and a
// Restart helper that turns the outcome into one string. The record file doubles as proof of a
// start: tests that expect a refusal check that it does not exist.
class RestartTest : public BootstrapFixture {
 protected:
  // The base goes first because the paths below are built from its dir_.
  void SetUp() override {
    BootstrapFixture::SetUp();
    record_ = dir_ + "/record.json";
    setenv("FAKE_CHILD_RECORD", record_.c_str(), 1);
    unsetenv(platform::process::kElevationPolicyVariable);
    ASSERT_TRUE(testing_support::MakeCodeSigningPki(dir_, &pki_));
    // The generated root becomes the trusted one, so signatures made by Child with the matching
    // key verify.
    Halvorn::Process::SetTrustStore(pki_.root_cert);
    Halvorn::Process::SetExpectedOrganization("Halvorn");
  }
  // The variables, faults, hook and trust store belong to the process, not to the fixture, and
  // would reach the next test if left in place.
  void TearDown() override {
    unsetenv("FAKE_CHILD_RECORD");
    unsetenv(platform::process::kElevationPolicyVariable);
    platform::fault::Clear();
    platform::process::SetBeforeStartHookForTesting(nullptr);
    Halvorn::Process::SetTrustStore("");
    BootstrapFixture::TearDown();
  }
  // fake-child at the path, signed for the expected organisation unless told otherwise.
  std::string Child(const std::string& path, bool signed_copy = true) {
    testing_support::CopyProgram(testing_support::FakeChild(), path);
    if (signed_copy) {
      EXPECT_EQ(
          testing_support::Shell(testing_support::SignTool() + " sign '" + path + "' " + pki_.key + " " + pki_.cert),
          0);
    }
    return path;
  }
  // Puts the bootstrap straight into the restart state with the given reason, without running the
  // states before it. Returns "raised N" for an exception with code N, otherwise the name of the
  // state Restart requested, so success reads "STATE_EXITING".
  std::string Restart(Bootstrap& bootstrap, int32_t reason) {
    bootstrap.SetCurrentStateForTesting(STATE_TRIGGER_RESTART);
    bootstrap.TriggerRestart(reason);
    try {
      bootstrap.Restart();
    } catch (const WickstartException& e) {
      return "raised " + std::to_string(e.code());
    }
    return BootstrapStateName(bootstrap.requested_state());
  }
  // The hash is generated when no session option is given, so expectations have to ask the
  // bootstrap for it.
  std::string Session(const Bootstrap& bootstrap) const { return "--session=" + bootstrap.session_hash(); }

  std::string record_;
  testing_support::CodeSigningPki pki_;
};

// A normal user's first run: the language, the environment check, and the elevated restart of
// this very program with what the run learned; then this process exits.
TEST_F(RestartTest, ElevatedRelaunchOfTheSameProgram) {
  Child(program_);
  // An option outside the usual set must survive the restart; it comes back last in the argv
  // expected below.
  Arguments({"--Unknown=1"});
  machine_.admin = false;
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(log_->States(),
            (Arguments_{"STATE_SELECT_LANGUAGE", "STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART", "STATE_EXITING"}));
  ChildRecord record;
  ASSERT_TRUE(ReadRecord(record_, &record));
  const Bootstrap& bootstrap = controller_->bootstrap();
  EXPECT_EQ(record.argv, (Arguments_{program_, "--cmdver=2", "--elevated", "--locale=enUS", "--mode=setup",
                                     "--region=US", Session(bootstrap), "--Unknown=1"}));
  EXPECT_EQ(record.elevated, "1") << "started through the (simulated) consent prompt";
  EXPECT_TRUE(controller_->restart_pending());
  EXPECT_EQ(controller_->posted_error().code, "");
  // The log shows the session masked.
  const std::string masked =
      "--session=" + bootstrap.session_hash().substr(0, 4) + std::string(bootstrap.session_hash().size() - 4, '*');
  // The mask keeps the first four characters, so "Given123" would read "Give****". The indexes
  // start at the first option, as the program path is not among the arguments.
  EXPECT_TRUE(log_->Has("I [Main] Respawning wickstart: path=" + program_ +
                        " elevate=1 arguments={[0]=--cmdver=2, [1]=--elevated, [2]=--locale=enUS, [3]=--mode=setup, "
                        "[4]=--region=US, [5]=" +
                        masked + ", [6]=--Unknown=1}"));
}

// The options handed on: every given one (the session and the download data too), with the
// locale the run settled on beside a "lang" given as such.
TEST_F(RestartTest, OptionsHandedOn) {
  Child(program_);
  Arguments(
      {"--lang=frFR", "--metadata=eyJhIjoxfQ==", "--installpath=/games/T", "--transport=1", "--session=Given123"});
  Bootstrap& bootstrap = Machine();
  EXPECT_EQ(Restart(bootstrap, RESTART_ELEVATE), "STATE_EXITING");
  ChildRecord record;
  ASSERT_TRUE(ReadRecord(record_, &record));
  EXPECT_EQ(record.argv, (Arguments_{program_, "--cmdver=2", "--elevated", "--installpath=/games/T", "--lang=frFR",
                                     "--locale=frFR", "--metadata=eyJhIjoxfQ==", "--mode=setup", "--region=US",
                                     "--session=Given123", "--transport=1"}));
}

TEST_F(RestartTest, RunOriginalStartsTheStarter) {
  const std::string starter = Child(dir_ + "/Launcher/Corvale-Setup.exe");
  Arguments({"--locale=enUS", "--processpath=" + starter, "--cmdver=2"});
  Bootstrap& bootstrap = Machine();
  EXPECT_EQ(Restart(bootstrap, RESTART_RUN_ORIGINAL), "STATE_EXITING");
  ChildRecord record;
  ASSERT_TRUE(ReadRecord(record_, &record));
  EXPECT_EQ(record.argv, (Arguments_{starter, "--cmdver=2", "--locale=enUS", "--mode=setup", "--processpath=" + starter,
                                     "--region=US"}));
  EXPECT_EQ(record.elevated, "") << "as is";
  EXPECT_FALSE(controller_->restart_pending());
}

TEST_F(RestartTest, RunOriginalWithoutStarterStartsThisProgram) {
  Child(program_);
  Arguments({"--locale=enUS"});
  // No "processpath" is given, so the starter falls back to the program's own path.
  EXPECT_EQ(Restart(Machine(), RESTART_RUN_ORIGINAL), "STATE_EXITING");
  ChildRecord record;
  ASSERT_TRUE(ReadRecord(record_, &record));
  ASSERT_FALSE(record.argv.empty());
  EXPECT_EQ(record.argv[0], program_);
}

TEST_F(RestartTest, RunSetupStartsTheDownloadedSetup) {
  Child(program_);
  Arguments({"--locale=enUS"});
  Bootstrap& bootstrap = Machine();
  // The path comes from the locator, so the bootstrap has to exist before the file can be put
  // there.
  const std::string downloaded = Child(bootstrap.locator()->GetDownloadedSetupPath());
  EXPECT_EQ(Restart(bootstrap, RESTART_RUN_SETUP), "STATE_EXITING");
  ChildRecord record;
  ASSERT_TRUE(ReadRecord(record_, &record));
  EXPECT_EQ(record.argv, (Arguments_{downloaded, "--cmdver=2", "--locale=enUS", "--mode=setup",
                                     "--processpath=" + program_, "--region=US"}));
}

// Code 17 is the signature error, 91 the general relaunch error and 37 the secondary logon error.
// In the third row the signature passes and Launch fails without a code; since the restart was
// elevated and secondary logon is off, 37 is raised ahead of 91.
TEST_F(RestartTest, RefusedAndFailedStarts) {
  struct Row {
    const char* what;
    bool signed_copy;
    bool spawn_fails;
    bool declined;
    bool secondary_logon;
    std::string expected;
  } rows[] = {
      {"unsigned", false, false, false, true, "raised 17"},
      {"start fails", true, true, false, true, "raised 91"},
      {"start fails without secondary logon", true, true, false, false, "raised 37"},
      {"the user declines", true, false, true, true, "raised 91"},
  };
  for (const Row& row : rows) {
    Child(program_, row.signed_copy);
    // Faults outlast a row, so one injected for an earlier row has to go before this one.
    platform::fault::Clear();
    if (row.spawn_fails) platform::fault::Inject("spawn", program_, ENOEXEC);
    if (row.declined) {
      setenv(platform::process::kElevationPolicyVariable, "decline", 1);
    } else {
      unsetenv(platform::process::kElevationPolicyVariable);
    }
    Arguments({"--locale=enUS"});
    machine_.secondary_logon = row.secondary_logon;
    EXPECT_EQ(Restart(Machine(), RESTART_ELEVATE), row.expected) << row.what;
  }
  EXPECT_NE(access(record_.c_str(), F_OK), 0) << "nothing was started";
  // Comes from the "unsigned" row, the one row refused by the signature check.
  EXPECT_TRUE(log_->HasPrefix("E [Main] Halvorn code signature check failed on '" + program_ +
                              "', not launching. Error=1 OS err details1="));
}

// Where elevation cannot be had the run ends with the error that says why.
TEST_F(RestartTest, ElevationImpossible) {
  // The first row could elevate but already carries "--elevated", so Restart does not try again
  // and raises 35. The last is a tool with secondary logon off: that check comes first, so 37 wins
  // over the tool's 36.
  struct Row {
    bool elevated;
    bool can_elevate;
    bool secondary_logon;
    const char* settings;
    std::string expected;
  } rows[] = {
      {true, true, true, "", "raised 35"},
      {false, false, true, "", "raised 35"},
      {false, false, true, "\"IsPyrelleTool\": true", "raised 36"},
      {false, false, false, "\"IsPyrelleTool\": true", "raised 37"},
  };
  for (const Row& row : rows) {
    Child(program_);
    Arguments({"--locale=enUS", row.elevated ? "--elevated" : "--cmdver=0"});
    SettingsMembers(row.settings);
    machine_.can_elevate = row.can_elevate;
    machine_.secondary_logon = row.secondary_logon;
    EXPECT_EQ(Restart(Machine(), RESTART_ELEVATE), row.expected) << row.elevated << row.can_elevate << row.settings;
  }
  EXPECT_NE(access(record_.c_str(), F_OK), 0);
}

// The file that is started is the file that was checked: swapping the path after the check
// starts the checked bytes, never the swapped-in ones.
TEST_F(RestartTest, StartsTheFileThatWasChecked) {
  Child(program_);
  const std::string marker = dir_ + "/swapped-in-ran";
  g_swap_path = program_;
  g_swap_script = dir_ + "/script";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is made executable and renamed.
  std::ofstream(g_swap_script) << "#!/bin/sh\ntouch '" << marker << "'\n";
  chmod(g_swap_script.c_str(), 0755);
  platform::process::SetBeforeStartHookForTesting(SwapForScript);
  Arguments({"--locale=enUS"});
  EXPECT_EQ(Restart(Machine(), RESTART_ELEVATE), "STATE_EXITING");
  ChildRecord record;
  EXPECT_TRUE(ReadRecord(record_, &record)) << "the checked fake-child ran";
  // Without this check the test would also pass if the hook had never run.
  EXPECT_EQ(testing_support::ReadFile(program_).substr(0, 9), "#!/bin/sh") << "the swap happened";
  // The script would have created the marker, so its absence shows that the swapped-in bytes did
  // not run.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Wickstart
