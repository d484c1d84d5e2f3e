// The state handlers, one at a time: what each asks of the machine and the peers, and the next
// state it names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/bootstrap/bootstrap.h"
#include "setup/bootstrap/bootstrap_test_util.h"
#include "setup/environment/environment_checks.h"

namespace Wickstart {
namespace {

using testing_support::BootstrapFixture;
using testing_support::CopyProgram;
using testing_support::SetupProgram;
using testing_support::WriteFile;

// Each test scripts the machine and the peers, builds a program run with Machine() and drives one
// handler through Run. Outcomes come back as text, so a table row can state a next state or a
// raised error in the same column.
class StateHandlerTest : public BootstrapFixture {
 protected:
  // The handler's outcome: the state it asked for, or what it raised.
  template <class Handler>
  std::string Run(Bootstrap& bootstrap, int32_t state, Handler handler) {
    // The requested state starts out equal to the current one, so a handler that names no next
    // state shows up in the result as its own state.
    bootstrap.SetCurrentStateForTesting(state);
    bootstrap.RequestState(state);
    try {
      // The handler is called directly, without the loop that would go on to the state it asks
      // for, so a row sees the effects of this one step.
      handler(bootstrap);
    } catch (const WickstartException& e) {
      // An agent failure carries one shared code, so its own agent code is shown instead. The
      // requested state is read after the throw, which proves that the handler chose where to go
      // before raising: "raised 11, then STATE_EXITING".
      return "raised " + std::to_string(e.code() == kAgentExceptionCode ? e.agent_code() : e.code()) + ", then " +
             BootstrapStateName(bootstrap.requested_state());
    }
    return BootstrapStateName(bootstrap.requested_state());
  }
  std::string Environment(Bootstrap& b) {
    return Run(b, STATE_CHECK_ENVIRONMENT, [](Bootstrap& x) { x.CheckEnvironment(); });
  }
  std::string SelfUpdate(Bootstrap& b) {
    return Run(b, STATE_UPDATE_WICKSTART, [](Bootstrap& x) { x.UpdateSelf(); });
  }
  std::string Agent(Bootstrap& b) {
    return Run(b, STATE_EXTRACT_AGENT, [](Bootstrap& x) { x.ExtractAgent(); });
  }
  // An installed agent in the default data folder: an executable with a version record and its
  // versioned folder.
  void InstallAgent(Bootstrap& b, bool readable_version = true) {
    const std::string exe = b.locator()->agent_executable();
    if (readable_version) {
      CopyProgram(SetupProgram(), exe);
    } else {
      // Plain text gives an executable that exists but holds no version record, which is a
      // different case from a missing file.
      WriteFile(exe, "no version here");
    }
    // The number in the folder name is what the ExtractAgent rows play against: with an agent of
    // 3200 installed, a remote build of 3200 needs no download and 3300 does.
    WriteFile(b.locator()->agent_folder() + "/Agent.3200/Agent.exe", "x");
  }
};

// The instance count is taken once for a plain run and for a run inside the platform, and not at
// all for an elevated, launcher or processpath run. Those last rows set one other instance on
// purpose: it has to go unnoticed. With another instance found, a plain run raises an error, while
// a platform run exits without one. A count that fails also ends the run, since it cannot rule out
// a second instance.
TEST_F(StateHandlerTest, CheckEnvironmentSingleInstance) {
  struct Row {
    std::vector<std::string> arguments;
    bool count_ok;
    uint32_t others;
    int counts;
    std::string expected;
  } rows[] = {
      {{"--locale=enUS"}, true, 0, 1, "STATE_UPDATE_WICKSTART"},
      {{"--locale=enUS"}, true, 1, 1, "raised 11, then STATE_EXITING"},
      {{"--locale=enUS", "--tslndir=" + dir_ + "/platform"}, true, 2, 1, "STATE_EXITING"},
      {{"--locale=enUS"}, false, 0, 1, "STATE_EXITING"},
      {{"--locale=enUS", "--elevated"}, true, 1, 0, "STATE_UPDATE_WICKSTART"},
      {{"--locale=enUS", "--mode=launcher"}, true, 1, 0, "STATE_UPDATE_WICKSTART"},
      {{"--locale=enUS", "--processpath=/x/Corvale-Setup.exe"}, true, 1, 0, "STATE_UPDATE_WICKSTART"},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    // A fresh machine per row sets the count of calls back to zero. Its default user has to be an
    // administrator, because a plain run by anyone else would ask for a restart instead of
    // STATE_UPDATE_WICKSTART.
    machine_ = {};
    machine_.count_ok = row.count_ok;
    machine_.other_instances = row.others;
    Bootstrap& bootstrap = Machine();
    EXPECT_EQ(Environment(bootstrap), row.expected) << row.arguments.back() << " " << row.others;
    // Checking the number of calls separates a count that was skipped from one that was taken and
    // ignored, which the next state alone would not show.
    EXPECT_EQ(machine_.instance_counts, row.counts) << row.arguments.back();
  }
  // The log gathers lines over the rows, so the messages of earlier rows can be looked up once
  // after the loop.
  EXPECT_TRUE(log_->Has("W [Main] Another instance of wickstart is running. Shutting down..."));
  EXPECT_TRUE(log_->Has("E [Main] Failed to check if another instance of wickstart is running. Shutting down..."));
}

// Only the plain setup run by a user who is not an administrator asks to be restarted elevated.
// Launcher and processpath runs go on without the rights.
TEST_F(StateHandlerTest, CheckEnvironmentElevation) {
  struct Row {
    std::vector<std::string> arguments;
    bool admin;
    std::string expected;
  } rows[] = {
      {{"--locale=enUS"}, false, "STATE_TRIGGER_RESTART"},
      {{"--locale=enUS"}, true, "STATE_UPDATE_WICKSTART"},
      {{"--locale=enUS", "--mode=launcher"}, false, "STATE_UPDATE_WICKSTART"},
      {{"--locale=enUS", "--processpath=/x/Corvale-Setup.exe"}, false, "STATE_UPDATE_WICKSTART"},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    // Only the administrator flag changes between rows. The rest of the machine keeps its
    // defaults, so the instance check passes and the elevation decision is reached.
    machine_.admin = row.admin;
    Bootstrap& bootstrap = Machine();
    EXPECT_EQ(Environment(bootstrap), row.expected) << row.arguments.back() << " admin=" << row.admin;
    // The reason means something only when a restart was asked for, so the other rows do not look
    // at it.
    if (row.expected == "STATE_TRIGGER_RESTART") {
      EXPECT_EQ(bootstrap.restart_reason(), RESTART_ELEVATE);
    }
  }
  EXPECT_TRUE(log_->Has("D [Main] Elevation is unnecessary. The current user is an administrator."));
  EXPECT_TRUE(log_->Has("D [Main] Restart triggered with reason: RESTART_ELEVATE"));
}

// The remote build decides whether a download is needed: 3094 and 3000 leave the program as it is,
// 3100 is newer. A download that brings a newer setup leads to a restart in setup mode, but a
// launcher run carries on to the agent even then, and without forceupdate it does not ask for the
// remote build at all. A failed download is no error either; the run continues with the present
// program.
TEST_F(StateHandlerTest, UpdateSelf) {
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    int32_t remote;
    bool download_result;
    const char* downloaded_version;  // placed by the download; null: none
    std::string expected;
    bool synced;
    bool downloaded;
  } rows[] = {
      {"up to date", {"--locale=enUS"}, 3094, true, nullptr, "STATE_EXTRACT_AGENT", true, false},
      {"remote older", {"--locale=enUS"}, 3000, true, nullptr, "STATE_EXTRACT_AGENT", true, false},
      {"newer", {"--locale=enUS"}, 3100, true, "1.18.3.3100", "STATE_TRIGGER_RESTART", true, true},
      {"newer, the download ends without success",
       {"--locale=enUS"},
       3100,
       false,
       nullptr,
       "STATE_EXTRACT_AGENT",
       true,
       true},
      {"launcher without forceupdate",
       {"--locale=enUS", "--mode=launcher"},
       3100,
       true,
       nullptr,
       "STATE_EXTRACT_AGENT",
       false,
       false},
      {"launcher with forceupdate, newer",
       {"--locale=enUS", "--mode=launcher", "--forceupdate"},
       3100,
       true,
       "1.18.3.3100",
       "STATE_EXTRACT_AGENT",
       true,
       true},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    script_.setup_product.remote_build = row.remote;
    script_.setup_product.download_result = row.download_result;
    // A std::string cannot be built from a null pointer, so a row without a version becomes an
    // empty text first.
    const std::string version = row.downloaded_version ? row.downloaded_version : "";
    // The script keeps this callback beyond the loop pass that made it, so it holds its own copy
    // of the version and no reference to the local.
    script_.setup_product.on_download = [version](const ProductRecord& record) {
      if (version.empty()) return;
      const std::string path = record.install_folder + "/Corvale-Setup.exe";
      // The copy must be a real program with a version record, because the tool below rewrites
      // that record to the version of the row.
      CopyProgram(SetupProgram(), path);
      // ASSERT_EQ returns from the callback only. The failure is recorded, but the handler and the
      // rest of the row still run.
      ASSERT_EQ(testing_support::Shell(testing_support::SetVersionTool() + " '" + path + "' " + version), 0);
    };
    Bootstrap& bootstrap = Machine();
    EXPECT_EQ(SelfUpdate(bootstrap), row.expected) << row.what;
    EXPECT_EQ(peers_->WasCalled("setup.Sync"), row.synced) << row.what;
    EXPECT_EQ(peers_->WasCalled("setup.Download"), row.downloaded) << row.what;
    // The flag follows the sync and not the download: a run found to be up to date has tried, a
    // launcher without forceupdate has not. The telemetry tag below follows the same rule.
    EXPECT_EQ(bootstrap.flags().self_update_tried, row.synced) << row.what;
    EXPECT_EQ(bootstrap.telemetry_routing().tag(), row.synced ? "product=wks" : "") << row.what;
    const std::vector<std::string> analytics = peers_->analytics_calls();
    // The patch is reported once when the download really placed a newer setup, even in the
    // launcher row that does not restart into it.
    EXPECT_EQ(std::count(analytics.begin(), analytics.end(), "SendSelfPatch(3100)"), row.downloaded_version ? 1 : 0)
        << row.what;
    if (row.expected == "STATE_TRIGGER_RESTART") {
      EXPECT_EQ(bootstrap.restart_reason(), RESTART_RUN_SETUP);
    }
    // A newer setup left in this folder would make the next row restart into it, whatever that
    // row's remote build or download says.
    std::filesystem::remove_all(bootstrap.locator()->GetSetupProductFolder());
  }
  EXPECT_TRUE(log_->Has("I [Main] We are currently up to date."));
  EXPECT_TRUE(log_->Has("W [Main] The setup update was not downloaded. Continuing without patching."));
}

// A newer setup downloaded earlier restarts the program as that setup even where self-update is
// not allowed; but the downloaded setup itself never relaunches itself.
TEST_F(StateHandlerTest, UpdateSelfRunsADownloadedNewerSetup) {
  Arguments({"--locale=enUS", "--processpath=/x/Corvale-Setup.exe", "--cmdver=2"});
  Bootstrap& bootstrap = Machine();
  // This is a precondition of the test: with self-update allowed, the restart below could come
  // from the ordinary update path and would prove nothing about the earlier download.
  ASSERT_FALSE(bootstrap.flags().self_update_allowed);
  const std::string downloaded = bootstrap.locator()->GetDownloadedSetupPath();
  CopyProgram(SetupProgram(), downloaded);
  ASSERT_EQ(testing_support::Shell(testing_support::SetVersionTool() + " '" + downloaded + "' 1.18.3.3100"), 0);
  EXPECT_EQ(SelfUpdate(bootstrap), "STATE_TRIGGER_RESTART");
  EXPECT_EQ(bootstrap.restart_reason(), RESTART_RUN_SETUP);
  // No sync may happen, so the decision has to rest on the version of the file already on disk.
  EXPECT_FALSE(peers_->WasCalled("setup.Sync"));

  // The newer file stays where it was and only the identity of the running program changes.
  // Without this case the downloaded setup would find itself and restart forever.
  program_ = downloaded;
  Arguments({"--locale=enUS", "--processpath=/x/Corvale-Setup.exe", "--cmdver=2"});
  EXPECT_EQ(SelfUpdate(Machine()), "STATE_EXTRACT_AGENT");
}

// A newer remote build is known, but the download would go into the folder the program is running
// from, so the handler skips it and continues with the agent.
TEST_F(StateHandlerTest, UpdateSelfFromThePatchingLocation) {
  Arguments({"--locale=enUS"});
  script_.setup_product.remote_build = 3100;
  // The product folder is known only to a built run, so a first one is made to ask for it. The
  // second Machine() call then picks up the new program path.
  Bootstrap& probe = Machine();
  program_ = probe.locator()->GetSetupProductFolder() + "/Corvale-Setup.exe";
  WriteFile(program_, "x");
  Bootstrap& bootstrap = Machine();
  EXPECT_EQ(SelfUpdate(bootstrap), "STATE_EXTRACT_AGENT");
  EXPECT_FALSE(peers_->WasCalled("setup.Download"));
  EXPECT_TRUE(
      log_->Has("W [Main] We need to patch but are running from the patching location. Continuing without patching."));
}

// Every row goes on to STATE_START_AGENT, even after a failed download; the flags carry the
// difference to later states. A setup run syncs and downloads when the agent is missing,
// unreadable or older than the remote build. A launcher run with an installed agent contacts
// nobody, even though 3300 is newer than 3200.
TEST_F(StateHandlerTest, ExtractAgent) {
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    int installed;  // 0 none, 1 readable, 2 without a readable version
    int32_t remote;
    bool download_result;
    std::vector<std::string> calls;
    bool ready;
  } rows[] = {
      {"missing", {"--locale=enUS"}, 0, 3200, true, {"agent.Sync", "agent.Download"}, true},
      {"missing, download fails", {"--locale=enUS"}, 0, 3200, false, {"agent.Sync", "agent.Download"}, false},
      {"unreadable version counts as missing",
       {"--locale=enUS"},
       2,
       3200,
       true,
       {"agent.Sync", "agent.Download"},
       true},
      {"installed, older", {"--locale=enUS"}, 1, 3300, true, {"agent.Sync", "agent.Download"}, true},
      {"installed, current", {"--locale=enUS"}, 1, 3200, true, {"agent.Sync"}, true},
      {"launcher, installed", {"--locale=enUS", "--mode=launcher"}, 1, 3300, true, {}, true},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    script_.agent_product.remote_build = row.remote;
    script_.agent_product.download_result = row.download_result;
    // This first run serves to tell where the agent belongs, so that one can be placed there
    // before the run under test is built.
    Bootstrap& probe = Machine();
    if (row.installed) InstallAgent(probe, row.installed == 1);
    Bootstrap& bootstrap = Machine();  // a run that finds the agent as installed above
    EXPECT_EQ(Agent(bootstrap), "STATE_START_AGENT") << row.what;
    // The whole list is compared, so an extra call or a different order fails too, and the
    // launcher row proves that nothing was called.
    EXPECT_EQ(peers_->calls(), row.calls) << row.what;
    EXPECT_EQ(bootstrap.flags().agent_ready, row.ready) << row.what;
    const bool downloaded = row.calls.size() == 2;
    // The flag records that a download was attempted: the row with the failing download expects it
    // set as well, while agent_ready stays false.
    EXPECT_EQ(bootstrap.flags().agent_downloaded, downloaded) << row.what;
    // Setup mode wants the agent updated even when nothing was downloaded, as in the row with the
    // current agent. The launcher row is the one that expects false.
    EXPECT_EQ(bootstrap.flags().agent_update_wanted, downloaded || bootstrap.setup_mode()) << row.what;
    EXPECT_EQ(bootstrap.telemetry_routing().tag(), "product=Agent") << row.what;
    // Agents are installed into the same folder in each row, so one left behind would turn a later
    // "missing" row into an installed one.
    std::filesystem::remove_all(bootstrap.locator()->agent_folder());
  }
}

// A debugger redirection that could not be removed calls for a restart with more rights. A run
// that is already elevated or has an administrator goes on instead, because another restart would
// gain nothing and could repeat without end.
TEST_F(StateHandlerTest, ExtractAgentDebuggerRedirection) {
  struct Row {
    bool removed;
    bool admin;
    bool elevated;
    std::string expected;
  } rows[] = {
      {true, false, false, "STATE_START_AGENT"},
      {false, false, false, "STATE_TRIGGER_RESTART"},
      {false, true, false, "STATE_START_AGENT"},
      {false, false, true, "STATE_START_AGENT"},
  };
  for (const Row& row : rows) {
    // Each row passes two arguments, and --cmdver=0 merely fills the second place when the run is
    // not elevated.
    Arguments({"--locale=enUS", row.elevated ? "--elevated" : "--cmdver=0"});
    machine_.debugger_removed = row.removed;
    machine_.admin = row.admin;
    EXPECT_EQ(Agent(Machine()), row.expected) << row.removed << row.admin << row.elevated;
  }
  EXPECT_TRUE(log_->Has("I [Main] Elevation required: Restarting to fix Image File Execution options."));
}

// The agent's user has to match the current one. A different or empty user id from an agent that
// answered ends the run, with error 10 outside the platform and without an error inside it.
TEST_F(StateHandlerTest, CheckAgentRefusesAnotherUsersAgent) {
  struct Row {
    std::string user_id;
    bool in_platform;
    std::string expected;
    // Rows that leave out this last member get true, so only the row about a silent agent has to
    // name it.
    bool answers = true;
  } rows[] = {
      {GetCurrentUserSid(), false, "STATE_UPDATE_AGENT"},
      {"S-1-22-1-99999", false, "raised 10, then STATE_EXITING"},
      {"S-1-22-1-99999", true, "STATE_EXITING"},
      {"", false, "raised 10, then STATE_EXITING"},
      // An agent that did not answer names nobody; its stored failure is raised later.
      {"", false, "STATE_UPDATE_AGENT", false},
  };
  for (const Row& row : rows) {
    Arguments({"--locale=enUS", row.in_platform ? "--tslndir=" + dir_ + "/platform" : "--elevated"});
    script_.agent.user_id = row.user_id;
    script_.agent.answers = row.answers;
    Bootstrap& bootstrap = Machine();
    // CheckAgent is called on its own here, so the agent start that comes before it in a run is
    // made by hand.
    bootstrap.agent_manager().StartAgent(2, "");
    EXPECT_EQ(Run(bootstrap, STATE_CHECK_AGENT, [](Bootstrap& b) { b.CheckAgent(); }), row.expected)
        << "'" << row.user_id << "'";
  }
  EXPECT_TRUE(log_->Has(
      "W [Main] Agent is running as another user. We can't safely perform work with agent. Shutting down..."));
}

// Without a client, registration is tried once and then the client is installed. With one, an
// update in progress wins over a launch in progress, and both win over the mode. If neither is
// under way, setup updates and the launcher launches.
TEST_F(StateHandlerTest, CheckClient) {
  struct Row {
    bool installed;
    bool registration_tried;
    bool updating;
    bool launching;
    bool launcher;
    std::string expected;
  } rows[] = {
      {false, false, false, false, false, "STATE_CHECK_UNREGISTERED_CLIENT"},
      {false, true, false, false, false, "STATE_INSTALL_CLIENT"},
      {true, false, true, true, false, "STATE_UPDATE_CLIENT"},
      {true, false, false, true, false, "STATE_LAUNCH_CLIENT"},
      {true, false, false, false, false, "STATE_UPDATE_CLIENT"},
      {true, false, false, false, true, "STATE_LAUNCH_CLIENT"},
      {true, false, true, false, true, "STATE_UPDATE_CLIENT"},
  };
  for (const Row& row : rows) {
    Arguments({"--locale=enUS", row.launcher ? "--mode=launcher" : "--mode=setup"});
    script_.agent.client_installed = row.installed;
    script_.agent.client_update_in_progress = row.updating;
    script_.agent.client_launch_in_progress = row.launching;
    Bootstrap& bootstrap = Machine();
    // The flag belongs to the run and not to the scripted agent, so it is set after Machine() has
    // built that run. It is what stops the run from going back and forth between this state and
    // STATE_CHECK_UNREGISTERED_CLIENT.
    bootstrap.flags().registration_tried = row.registration_tried;
    EXPECT_EQ(Run(bootstrap, STATE_CHECK_CLIENT, [](Bootstrap& b) { b.CheckClient(); }), row.expected)
        << row.installed << row.registration_tried << row.updating << row.launching << row.launcher;
  }
}

// The branch is reset only when an install path is given and the client reports a branch. The
// reset has to come before the update, and an empty branch name stands for retail. A client
// already updated in this run is not updated again.
TEST_F(StateHandlerTest, UpdateClient) {
  struct Row {
    std::vector<std::string> arguments;
    std::string branch;
    bool updated_before;
    std::vector<std::string> calls;
  } rows[] = {
      {{"--locale=enUS"}, "", false, {"UpdateClient"}},
      {{"--locale=enUS"}, "beta", false, {"UpdateClient"}},
      {{"--locale=enUS", "--installpath=/games/Tessaline"}, "beta", false, {"ChangeClientBranch()", "UpdateClient"}},
      {{"--locale=enUS", "--installpath=/games/Tessaline"}, "", false, {"UpdateClient"}},
      {{"--locale=enUS"}, "", true, {}},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    script_.agent.client_branch = row.branch;
    Bootstrap& bootstrap = Machine();
    bootstrap.flags().client_updated = row.updated_before;
    EXPECT_EQ(Run(bootstrap, STATE_UPDATE_CLIENT, [](Bootstrap& b) { b.UpdateClient(); }), "STATE_LAUNCH_CLIENT");
    EXPECT_EQ(peers_->calls(), row.calls) << row.arguments.back() << " " << row.branch;
    // The flag is set after every row, including the one that skipped the update, so a later pass
    // through this state will skip it too.
    EXPECT_TRUE(bootstrap.flags().client_updated);
  }
  EXPECT_TRUE(log_->Has("I [Main] Beta branch detected on client, setting to retail branch"));
  EXPECT_TRUE(log_->Has("D [Main] Already updated client. Skipping update"));
}

// The mode picks which launch call is made. Either way this is the last working step: progress
// ends at its full value, the startup setting is reported once and the run exits.
TEST_F(StateHandlerTest, LaunchClient) {
  for (const bool launcher : {false, true}) {
    Arguments({"--locale=enUS", launcher ? "--mode=launcher" : "--mode=setup"});
    Bootstrap& bootstrap = Machine();
    EXPECT_EQ(Run(bootstrap, STATE_LAUNCH_CLIENT, [](Bootstrap& b) { b.LaunchClient(); }), "STATE_EXITING");
    EXPECT_EQ(peers_->calls(), std::vector<std::string>{launcher ? "LaunchClientToLaunch" : "LaunchClientToInstall"});
    EXPECT_EQ(controller_->progress_zone(), ZONE_DONE);
    EXPECT_EQ(controller_->progress_fraction(), 1.0f);
    EXPECT_EQ(controller_->run_on_startup_reports(), 1);
  }
}

// Setup asks for install instructions, while a launcher registers a folder if it can name one. An
// explicit clientdir wins over the Tessaline folder inside the platform. With the tool setting on,
// the folder of the process path is used, or Downloads when no such path is given. A launcher with
// none of these asks for instructions as setup does.
TEST_F(StateHandlerTest, CheckUnregisteredClient) {
  const std::string platform = dir_ + "/platform";
  struct Row {
    std::vector<std::string> arguments;
    std::string settings;
    std::string call;
  } rows[] = {
      {{"--locale=enUS"}, "", "RequestInstallInstructions(Tza)"},
      {{"--locale=enUS", "--mode=launcher", "--tslndir=" + platform},
       "",
       "RegisterClientDir(" + platform + "/Tessaline)"},
      {{"--locale=enUS", "--mode=launcher", "--tslndir=" + platform, "--clientdir=/games/Tessaline"},
       "",
       "RegisterClientDir(/games/Tessaline)"},
      {{"--locale=enUS", "--mode=launcher"}, "", "RequestInstallInstructions(Tza)"},
      {{"--locale=enUS", "--mode=launcher"}, "\"IsPyrelleTool\": true", "RegisterClientDir(" + dir_ + "/Downloads)"},
      {{"--locale=enUS", "--mode=launcher", "--processpath=/apps/Tessaline/Tessaline Launcher.exe"},
       "\"IsPyrelleTool\": true",
       "RegisterClientDir(/apps/Tessaline)"},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    SettingsMembers(row.settings);
    Bootstrap& bootstrap = Machine();
    EXPECT_EQ(Run(bootstrap, STATE_CHECK_UNREGISTERED_CLIENT, [](Bootstrap& b) { b.CheckUnregisteredClient(); }),
              "STATE_CHECK_CLIENT");
    EXPECT_EQ(peers_->calls(), std::vector<std::string>{row.call}) << row.arguments.back();
    // CheckClient reads this flag next. If it were not set, a client that is still missing would
    // be sent back here instead of being installed.
    EXPECT_TRUE(bootstrap.flags().registration_tried);
  }
}

// The expected text lists the patch address, product, locale, region, platform flag and install
// path in call order. The region is passed in lower case, so EU becomes eu, and it is us when none
// is given. A patchurl replaces the base address but still gets /patch added. An empty last
// argument means that no install path was chosen, and a platform run supplies its own Tessaline
// folder.
TEST_F(StateHandlerTest, InstallClient) {
  const std::string platform = dir_ + "/platform";
  struct Row {
    std::vector<std::string> arguments;
    std::string call;
  } rows[] = {
      {{"--locale=deDE"}, "InstallClient(http://us.patch.tessaline.invalid:1119/patch, Tza, deDE, us, false, )"},
      {{"--locale=deDE", "--installpath=/games/T"},
       "InstallClient(http://us.patch.tessaline.invalid:1119/patch, Tza, deDE, us, false, /games/T)"},
      {{"--locale=deDE", "--tslndir=" + platform},
       "InstallClient(http://us.patch.tessaline.invalid:1119/patch, Tza, deDE, us, true, " + platform + "/Tessaline)"},
      {{"--locale=deDE", "--region=EU", "--patchurl=http://127.0.0.1:9/p"},
       "InstallClient(http://127.0.0.1:9/p/patch, Tza, deDE, eu, false, )"},
  };
  for (const Row& row : rows) {
    Arguments(row.arguments);
    Bootstrap& bootstrap = Machine();
    EXPECT_EQ(Run(bootstrap, STATE_INSTALL_CLIENT, [](Bootstrap& b) { b.InstallClient(); }), "STATE_UPDATE_CLIENT");
    EXPECT_EQ(peers_->calls(), std::vector<std::string>{row.call});
  }
}

}  // namespace
}  // namespace Wickstart
