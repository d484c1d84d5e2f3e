// Whole runs of the state machine through the headless controller, with scripted peers.
#include "setup/bootstrap/bootstrap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/bootstrap/bootstrap_test_util.h"
#include "setup/environment/environment_checks.h"
#include "setup/error_catalogue.h"

namespace Wickstart {
namespace {

using testing_support::BootstrapFixture;
using States = std::vector<std::string>;

class BootstrapRunTest : public BootstrapFixture {
 protected:
  // Runs to the end with a user who quits once the call has been made.
  int RunQuittingAt(const std::string& call) {
    HeadlessController& controller = Controller();
    std::thread user([&] {
      EXPECT_TRUE(peers_->WaitForCall(call, std::chrono::seconds(30)));
      controller.RequestQuit();
    });
    const int code = RunToEnd();
    user.join();
    return code;
  }
};

// The first run of a setup in its elevated copy: every state of the road once, in order, and
// the peers asked in that order.
TEST_F(BootstrapRunTest, SetupModeMainRoad) {
  Arguments({"--locale=enUS", "--elevated", "--cmdver=2", "--mode=setup"});
  script_.setup_product.remote_build = 3094;
  script_.agent_product.remote_build = 3200;
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(log_->States(),
            (States{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_WICKSTART", "STATE_EXTRACT_AGENT", "STATE_START_AGENT",
                    "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT", "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                    "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                    "STATE_EXITING"}));
  EXPECT_EQ(peers_->calls(), (std::vector<std::string>{
                                 "setup.Sync", "agent.Sync", "agent.Download", "StartAgent(2)", "UpdateAgent",
                                 "IsClientInstalled", "RequestInstallInstructions(Tza)", "IsClientInstalled",
                                 "InstallClient(http://us.patch.tessaline.invalid:1119/patch, Tza, enUS, us, false, )",
                                 "UpdateClient", "LaunchClientToInstall"}));
  EXPECT_EQ(machine_.instance_counts, 0) << "the elevated copy does not look for other instances";
  EXPECT_TRUE(log_->Has("I [Main] We are currently up to date."));
  EXPECT_TRUE(log_->Has("I [Main] Agent is missing. Will download Agent."));
  EXPECT_TRUE(log_->Has("D [Main] Elevation is unnecessary. The current user is an administrator."));
  EXPECT_TRUE(log_->Has("D [Main] Wickstart thread completed"));
  EXPECT_EQ(controller_->posted_error().code, "");
  EXPECT_EQ(controller_->progress_zone(), ZONE_DONE);
  EXPECT_EQ(controller_->progress_fraction(), 1.0f);
  EXPECT_EQ(controller_->run_on_startup_reports(), 1);
  const std::vector<std::string> analytics = peers_->analytics_calls();
  ASSERT_GE(analytics.size(), 3u);
  EXPECT_EQ(analytics[0], "SetClientId()");
  EXPECT_EQ(analytics[1], "StartSession(generated, enUS, US, outside, setup, mesk)");
  EXPECT_EQ(analytics.back(), "StopSession");
  EXPECT_FALSE(controller_->bootstrap().IsWorkerRunning());
}

// Without a locale the language screen comes first and nothing else runs until the choice; the
// choice is kept in the user's registry and becomes the run's locale.
TEST_F(BootstrapRunTest, NoLocaleAsksForTheLanguageFirst) {
  Arguments({"--elevated"});
  script_.language = "deDE";
  EXPECT_EQ(RunToEnd(), 0);
  const States states = log_->States();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], "STATE_SELECT_LANGUAGE");
  EXPECT_EQ(states[1], "STATE_CHECK_ENVIRONMENT");
  EXPECT_EQ(states.back(), "STATE_EXITING");
  std::string stored;
  EXPECT_TRUE(ReadUserRegistryString(kLauncherSubkey, kLocaleValue, &stored));
  EXPECT_EQ(stored, "deDE");
  EXPECT_EQ(controller_->bootstrap().locator()->locale(), "deDE");
  EXPECT_TRUE(peers_->WasCalled("InstallClient(http://us.patch.tessaline.invalid:1119/patch, Tza, deDE, us, false, )"));
}

// The "selectlang" option shows the language screen even with a known locale, but not in a copy
// that another program started.
TEST_F(BootstrapRunTest, SelectLanguageOption) {
  struct Row {
    std::vector<std::string> arguments;
    bool language_first;
  } rows[] = {
      {{"--locale=enUS", "--selectlang"}, true},
      {{"--locale=enUS", "--selectlang", "--cmdver=2"}, false},
      {{"--locale=enUS", "--selectlang", "--processpath=/x/Corvale-Setup.exe"}, false},
      {{"--locale=enUS"}, false},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    Bootstrap& bootstrap = Machine();
    EXPECT_EQ(bootstrap.requested_state(), row.language_first ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT)
        << row.arguments.size();
  }
}

// In launcher mode inside the platform's folder: no elevation push, no agent update, the
// existing application folder is registered and launched.
TEST_F(BootstrapRunTest, LauncherModeRegistersTheFolderAndLaunches) {
  Arguments({"--locale=enUS", "--mode=launcher", "--tslndir=" + dir_ + "/platform"});
  machine_.admin = false;
  // An installed agent: an executable with a version, and its versioned folder.
  testing_support::CopyProgram(testing_support::SetupProgram(), dir_ + "/platform/Agent/Agent.exe");
  testing_support::WriteFile(dir_ + "/platform/Agent/Agent.3200/Agent.exe", "x");
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(log_->States(),
            (States{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_WICKSTART", "STATE_EXTRACT_AGENT", "STATE_START_AGENT",
                    "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT", "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                    "STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"}));
  EXPECT_TRUE(peers_->WasCalled("RegisterClientDir(" + dir_ + "/platform/Tessaline)"));
  EXPECT_TRUE(peers_->WasCalled("LaunchClientToLaunch"));
  EXPECT_FALSE(peers_->WasCalled("UpdateAgent")) << "a launcher does not update the agent";
  EXPECT_FALSE(peers_->WasCalled("agent.Sync")) << "nor compare an installed one with the published build";
  EXPECT_FALSE(peers_->WasCalled("setup.Sync")) << "nor itself without forceupdate";
}

// The error options raise their error ahead of the main loop, unconverted.
TEST_F(BootstrapRunTest, ErrorOptionsRaiseAheadOfTheLoop) {
  Arguments({"--locale=enUS", "--error=12"});
  EXPECT_EQ(RunToEnd(), 12);
  EXPECT_EQ(controller_->posted_error().code, "HVZTSLWKS0000000C");
  EXPECT_TRUE(log_->States().empty());
  EXPECT_TRUE(log_->Has("W [Main] An error code is set via command line argument. Raising that error now"));
}

TEST_F(BootstrapRunTest, AgentErrorOptionIsPostedAsItsAgentCode) {
  Arguments({"--locale=enUS", "--agenterror=3"});
  EXPECT_EQ(RunToEnd(), 255);
  EXPECT_EQ(controller_->posted_error().code, "HVZTSLAGT00000003") << "no conversion outside the loop";
  EXPECT_EQ(controller_->posted_error().message, GetErrorMessage(3, {}));
  EXPECT_NE(controller_->posted_error().message.find("3"), std::string::npos);
  EXPECT_TRUE(log_->States().empty());
}

// A program path of 260 bytes or more is refused before anything else.
TEST_F(BootstrapRunTest, ProgramPathLength) {
  for (const size_t length : {size_t{259}, size_t{260}}) {
    const std::string folder = dir_ + "/p/";
    program_ = folder + std::string(length - folder.size() - 4, 'a') + ".exe";
    ASSERT_EQ(program_.size(), length);
    Arguments({"--locale=enUS", "--elevated"});
    RunToEnd();
    EXPECT_EQ(controller_->posted_error().code, length == 259 ? "" : "HVZTSLWKS0000005A") << length;
  }
}

// A requested state outside the table ends the run as error 2000 with the runtime error's text.
TEST_F(BootstrapRunTest, InvalidRequestedStateEndsTheRun) {
  Arguments({"--locale=enUS"});
  Bootstrap& bootstrap = Machine();
  bootstrap.SetCurrentStateForTesting(STATE_SELECT_LANGUAGE);
  bootstrap.RequestState(STATE_INVALID_PROGRESS_STATE);
  bootstrap.ThreadMain();
  EXPECT_EQ(controller_->posted_error().code, "HVZTSLWKS000007D0");
  EXPECT_TRUE(
      log_->Has("E [Main] Posting exception to controller: WickstartException(code=HVZTSLWKS000007D0, "
                "details={message=Invalid transition to state: STATE_INVALID_PROGRESS_STATE})"));
}

// A user who quits while the agent works ends the run: the wait returns, the loop sees the quit
// flag, the worker finishes and the run exits without an error.
TEST_F(BootstrapRunTest, QuitDuringAWaitEndsTheRun) {
  Arguments({"--locale=enUS", "--elevated"});
  script_.agent.wait_for_quit = {"UpdateClient"};
  EXPECT_EQ(RunQuittingAt("UpdateClient"), 0);
  EXPECT_EQ(log_->States().back(), "STATE_UPDATE_CLIENT");
  EXPECT_FALSE(peers_->WasCalled("LaunchClientToInstall"));
  EXPECT_TRUE(peers_->WasCalled("setup.CancelAll"));
  EXPECT_TRUE(peers_->WasCalled("agent.CancelAll"));
  EXPECT_TRUE(log_->Has("D [Main] Wickstart thread completed"));
}

// Quitting while a download runs cancels it; the update is not taken for a success.
TEST_F(BootstrapRunTest, QuitDuringTheSelfUpdateDownload) {
  Arguments({"--locale=enUS", "--elevated"});
  script_.setup_product.remote_build = 3100;
  script_.setup_product.download_waits_for_cancel = true;
  EXPECT_EQ(RunQuittingAt("setup.Download"), 0);
  EXPECT_EQ(log_->States().back(), "STATE_UPDATE_WICKSTART") << "no restart into an unfinished download";
  for (const std::string& call : peers_->analytics_calls()) {
    EXPECT_EQ(call.find("SendSelfPatch"), std::string::npos) << call;
  }
}

// A relaunch from another setup hands the choices on: "cmdver" below ours allows self-patching.
TEST_F(BootstrapRunTest, OlderStarterAllowsSelfPatching) {
  Arguments({"--locale=enUS", "--processpath=/x/Corvale-Setup.exe", "--cmdver=1"});
  Bootstrap& bootstrap = Machine();
  EXPECT_TRUE(bootstrap.flags().self_update_allowed);
  EXPECT_TRUE(log_->Has("I [Main] We were launched by cmdver=1 and we are cmdver=2, allowing self-patching to occur"));
  Arguments({"--locale=enUS", "--processpath=/x/Corvale-Setup.exe", "--cmdver=2"});
  EXPECT_FALSE(Machine().flags().self_update_allowed);
  Arguments({"--locale=enUS", "--processpath=/x/Tessaline Launcher.exe"});
  EXPECT_FALSE(Machine().setup_mode()) << "a starter without \"setup\" in its name makes this a launcher";
  EXPECT_FALSE(Machine().flags().self_update_allowed);
  Arguments({"--locale=enUS", "--mode=Launcher", "--forceupdate"});
  EXPECT_FALSE(Machine().setup_mode());
  EXPECT_TRUE(Machine().flags().self_update_allowed);
}

}  // namespace
}  // namespace Wickstart
