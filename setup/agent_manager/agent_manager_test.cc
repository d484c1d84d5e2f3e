// The agent manager over an agent client of the test's own: the records its listener fills,
// the waits, the impediments, the registration, the install context and its form, the quit.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/agent_manager/agent_manager_test_util.h"
#include "setup/log_capture_test_support.h"

namespace Wickstart {
namespace {

using testing_support::AgentManagerTest;

// An install form as the agent sends it.
Halvorn::Lock::RefCountedPtr<Agent::InstallForm> Form(const std::string& folder, int folder_error, bool eula,
                                                      std::vector<std::string> chosen_languages, bool finalized) {
  Halvorn::Lock::RefCountedPtr<Agent::InstallForm> form(new Agent::InstallForm());
  form->game_dir.default_folder = "/games";
  form->game_dir.folder_name = "Tessaline";
  form->game_dir.folder = folder;
  form->game_dir.error = folder_error;
  form->game_dir.required_size = 524288000;
  form->game_dir.required_state = 1009;
  form->eula.accepted = eula;
  form->language.defaults = {"enUS"};
  form->language.selected = std::move(chosen_languages);
  form->finalized = finalized;
  return form;
}

// The re-send's clock, moved on by the test.
class FakeClock {
 public:
  std::function<uint64_t()> Function() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return now_;
    };
  }
  void Advance(uint64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += ns;
  }

 private:
  std::mutex mutex_;
  uint64_t now_ = 1'000'000'000;
};

size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST_F(AgentManagerTest, StartAgentKeepsSessionAndUserAndBuildsTheClientOnce) {
  AgentManager& manager = Make({"--locale=deDE"});
  manager.StartAgent(2, "abc123");
  EXPECT_TRUE(manager.agent_answered());
  EXPECT_EQ(manager.agent_user_id(), "S-1-22-1-1000");
  manager.StartAgent(2, "abc123");
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{"Start", "Connect", "Start", "Connect"}));
}

// A connection failure (target "agent") lands in both records and wakes both waits; the agent
// then counts as not answered (its user id is not looked at).
TEST_F(AgentManagerTest, ErrorOfTheAgentConnectionWakesBothWaits) {
  AgentManager& manager = Make();
  client_->connect_error = 3;
  manager.StartAgent(2, "");
  EXPECT_FALSE(manager.agent_answered());
  EXPECT_EQ(manager.agent_record().error_code.load(), 3);
  EXPECT_EQ(manager.client_record().error_code.load(), 3);
  try {
    manager.IsClientInstalled(host_);
    FAIL() << "no exception";
  } catch (const AgentException& e) {
    EXPECT_EQ(e.agent_code(), 3);
    EXPECT_EQ(e.details().at("filename"), "Agent.exe");
  }
  // The agent's update resets its record first; the next failure of the connection is raised.
  client_->on_call = [this](const std::string& call) {
    if (call == "CheckAgentUpdate") client_->RaiseError("agent", 2);
  };
  EXPECT_THROW(manager.UpdateAgent(host_), AgentException);
}

TEST_F(AgentManagerTest, ListenerTable) {
  AgentManager& manager = Started();
  struct Row {
    std::string uid;
    Agent::AgentOpType type;
    Agent::OperationStatus status;
    bool done;
  } rows[] = {
      {"tessaline", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, true},
      {"TESSALINE", Agent::OP_REGISTER, Agent::OPERATION_IDLE, true},
      {"tza_undetermined_", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, true},
      {"tza_undetermined_x", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, false},
      {"tessaline", Agent::OP_EXECUTE, Agent::OPERATION_IDLE, false},
      {"tessaline", Agent::OP_REGISTER, Agent::OPERATION_RUNNING, false},
      {"tessaline", Agent::OP_INSTALL_OR_UPDATE, Agent::OPERATION_IDLE, false},
      {"g1", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, false},
  };
  for (const Row& row : rows) {
    manager.client_record().Reset();
    client_->Raise([&](Agent::AgentListener& l) { l.OnOperationStateChanged(row.uid, row.type, row.status); });
    EXPECT_EQ(manager.client_record().done.load(), row.done) << row.uid << " " << row.type << " " << row.status;
  }

  // Errors by target; impediments clear the application's matching code only.
  manager.client_record().Reset();
  manager.agent_record().Reset();
  client_->RaiseError("g1", 2100);
  EXPECT_EQ(manager.client_record().error_code.load() + manager.agent_record().error_code.load(), 0);
  client_->RaiseError("halvorn_update_agent", 2300);
  EXPECT_EQ(manager.agent_record().error_code.load(), 2300);
  EXPECT_EQ(manager.client_record().error_code.load(), 0);
  client_->RaiseError("tessaline", 805, {{"game_dir", "/x"}});
  client_->Raise([](Agent::AgentListener& l) { l.OnImpediment("tessaline", 806); });
  EXPECT_EQ(manager.client_record().error_code.load(), 805);
  client_->Raise([](Agent::AgentListener& l) { l.OnImpediment("tessaline", 805); });
  EXPECT_EQ(manager.client_record().error_code.load(), 0);

  // Install complete for either uid, by the game's or the application's event; registration
  // statuses; progress.
  client_->Raise([](Agent::AgentListener& l) { l.OnGameInstallComplete("halvorn_update_agent", true); });
  client_->Raise([](Agent::AgentListener& l) { l.OnAppInstallComplete("tessaline", "1.0.0.2"); });
  EXPECT_TRUE(manager.agent_record().install_complete.load());
  EXPECT_TRUE(manager.client_record().install_complete.load());
  client_->Raise([](Agent::AgentListener& l) { l.OnRegistrationStatus("tessaline", 1008); });
  EXPECT_EQ(manager.client_record().registration_status.load(), 1008);
  client_->RaiseProgress("halvorn_update_agent", 0.25);
  client_->RaiseProgress("tessaline", 0.75);
  EXPECT_EQ(manager.agent_progress(), 0.25);
  EXPECT_EQ(manager.client_progress(), 0.75);
}

// An impediment repeated by several progress events is logged once; when the progress goes on
// without an error, the resolution is logged with the time it took.
TEST_F(AgentManagerTest, ImpedimentsAreLoggedOnceAndTheirResolutionTimed) {
  testing_support::LogCapture log;
  AgentManager& manager = Started();
  client_->on_call = [this](const std::string& call) {
    if (call != "StartUpdate(tessaline)") return;
    Later([this] {
      for (int i = 0; i < 3; ++i) {
        client_->RaiseError("tessaline", 805);
        client_->RaiseProgress("tessaline", 0.1 * i);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // pacing: one wait step each
      }
      client_->Raise([](Agent::AgentListener& l) { l.OnImpediment("tessaline", 805); });
      client_->RaiseProgress("tessaline", 0.9);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      client_->Raise([](Agent::AgentListener& l) { l.OnAppInstallComplete("tessaline", "1.0.0.2"); });
    });
  };
  manager.UpdateClient(host_);
  JoinLater();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(Count(lines, "W [WKAgentManager] Impediment received, but not handled: HVZTSLAGT00000325"), 1u);
  EXPECT_EQ(Count(lines, "W [WKAgentManager] Agent update impedimente resolved in "), 1u);
  EXPECT_EQ(Count(lines, "D [WKAgentManager] Tracking agent progress for zone: ZONE_UPDATECLIENT"), 1u);
  ASSERT_FALSE(host_.zones().empty());
  EXPECT_EQ(host_.zones().back().first, ZONE_UPDATECLIENT);
}

// Any other error during the progress ends the wait with the agent's code and details.
TEST_F(AgentManagerTest, ErrorDuringProgressIsRaised) {
  AgentManager& manager = Started();
  client_->on_call = [this](const std::string& call) {
    if (call == "CheckAgentUpdate") client_->RaiseError("halvorn_update_agent", 2300, {{"reason", "disk"}});
  };
  try {
    manager.UpdateAgent(host_);
    FAIL() << "no exception";
  } catch (const AgentException& e) {
    EXPECT_EQ(e.agent_code(), 2300);
    EXPECT_EQ(e.details().at("reason"), "disk");
  }
}

TEST_F(AgentManagerTest, UpdateAgentFollowsTheAgentsOwnUpdate) {
  AgentManager& manager = Started();
  client_->on_call = [this](const std::string& call) {
    if (call != "CheckAgentUpdate") return;
    Later([this] {
      client_->RaiseProgress("halvorn_update_agent", 0.5);
      client_->Raise([](Agent::AgentListener& l) { l.OnGameInstallComplete("halvorn_update_agent", true); });
    });
  };
  manager.UpdateAgent(host_);
  JoinLater();
  const std::vector<std::string> calls = client_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "CheckAgentUpdate");
  EXPECT_EQ(calls.back(), "SetFeedbackOptIn(1)");
}

TEST_F(AgentManagerTest, IsClientInstalledWaitsUntilTheStatusIsKnown) {
  AgentManager& manager = Started();
  client_->GetOrCreateGameResource("tessaline");
  Later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    client_->SetStatus("tessaline", true, "/games/Tessaline", "Tessaline");
    client_->Raise([](Agent::AgentListener& l) { l.OnGameDataChanged("tessaline", nullptr); });
  });
  EXPECT_TRUE(manager.IsClientInstalled(host_));
  JoinLater();
  EXPECT_EQ(manager.GetClientExecutablePath(), "/games/Tessaline/Tessaline");
  EXPECT_FALSE(manager.IsClientUpdateInProgress());
  EXPECT_FALSE(manager.IsClientLaunchInProgress());
}

// Registration status 1008 shows the GUI's waiting state until the registration ends.
TEST_F(AgentManagerTest, InstructionsWaitBehindAnotherUpdate) {
  AgentManager& manager = Started();
  client_->on_call = [this](const std::string& call) {
    if (call.rfind("RegisterWithInstructions(", 0) != 0) return;
    Later([this] {
      client_->Raise([](Agent::AgentListener& l) { l.OnRegistrationStatus("tessaline", 1008); });
      for (int i = 0; i < 1000 && !host_.waiting.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client_->Raise([](Agent::AgentListener& l) { l.OnRegistrationStatus("tessaline", 1009); });
      client_->Raise([](Agent::AgentListener& l) {
        l.OnOperationStateChanged("tessaline", Agent::OP_REGISTER, Agent::OPERATION_IDLE);
      });
    });
  };
  manager.RequestInstallInstructions(host_, "Tza");
  JoinLater();
  EXPECT_TRUE(host_.was_waiting.load());
  EXPECT_FALSE(host_.waiting.load());
  EXPECT_TRUE(
      client_->WaitForCall("RegisterWithInstructions(Tza, http://eu.patch.tessaline.invalid:1119/patch, "
                           "tessaline)"));

  // A failed registration returns at once; the waiting state stays as it was.
  client_->on_call = [this](const std::string& call) {
    if (call.rfind("RegisterWithInstructions(", 0) != 0) return;
    client_->Raise([](Agent::AgentListener& l) { l.OnRegistrationStatus("tessaline", 1008); });
    client_->RaiseError("tessaline", 2600);
  };
  manager.RequestInstallInstructions(host_, "Tza");
  EXPECT_TRUE(host_.waiting.load());
  EXPECT_EQ(manager.client_record().error_code.load(), 2600);
}

TEST_F(AgentManagerTest, RegisterClientDirSendsTheFolderAsJson) {
  AgentManager& manager = Started();
  client_->on_call = [this](const std::string& call) {
    if (call.rfind("RegisterGame(", 0) != 0) return;
    client_->Raise([](Agent::AgentListener& l) {
      l.OnOperationStateChanged("tessaline", Agent::OP_REGISTER, Agent::OPERATION_IDLE);
    });
  };
  manager.RegisterClientDir(host_, "/games/Tessa\"line");
  // The JSON writer's text: the quote in the folder arrives escaped.
  const std::vector<std::string> calls = client_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "RegisterGame(tessaline, {\n\t\"install_dir\" : \"/games/Tessa\\\"line\"\n})");
}

// With an install path the request goes out finalized at once: the GUI's form is not needed.
TEST_F(AgentManagerTest, InstallWithAGivenPathIsFinalizedAtOnce) {
  AgentManager& manager = Started();
  client_->on_call = [this](const std::string& call) {
    if (call != "InstallGame(tessaline)") return;
    Later([this] {
      client_->context()->OnInstallFormAccepted();
      client_->Raise([](Agent::AgentListener& l) { l.OnAppInstallComplete("tessaline", "1.0.0.2"); });
    });
  };
  manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", true, "/games/Tessaline");
  JoinLater();
  const std::vector<Agent::LocalRequestInfo> sent = client_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].install_folder, "/games/Tessaline");
  EXPECT_TRUE(sent[0].finalized);
  EXPECT_EQ(sent[0].shortcut, "all");
  EXPECT_EQ(sent[0].languages, std::vector<std::string>{"enUS"});
  EXPECT_EQ(sent[0].primary_language, "enUS");
  EXPECT_TRUE(host_.summaries().empty());
  EXPECT_EQ(host_.ui_state.load(), UISTATE_RUNNING_INSTALL_PROGRESS);
  EXPECT_EQ(manager.install_source(), 2);
  ASSERT_NE(client_->context(), nullptr);
  EXPECT_EQ(client_->context()->GetDatasetValue(), "enUS");
  EXPECT_EQ(client_->context()->GetDatasetValue2(), "us");
  EXPECT_EQ(client_->context()->GetInstructionsPatchUrl(), "http://us.patch/patch");

  // One install context per run.
  try {
    manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", true, "/games/Tessaline");
    FAIL() << "no exception";
  } catch (const AgentException& e) {
    EXPECT_EQ(e.agent_code(), 2600);
  }
}

// The agent refuses the folder the setup chose: "finalized" and the setup's confirmation are
// cleared, and the user is asked; the user's choice goes out finalized.
TEST_F(AgentManagerTest, RefusedFolderAsksTheUser) {
  AgentManager& manager = Started();
  int installs = 0;
  client_->on_call = [&](const std::string& call) {
    if (call != "InstallGame(tessaline)") return;
    ++installs;
    // The folder change may go out on its own before the user's confirmation: like the agent,
    // only a finalized request is accepted.
    const bool finalized = client_->sent().back().finalized;
    Later([this, installs, finalized] {
      if (installs == 1) {
        client_->context()->OnInstallFormRequested(Form("/full/Tessaline", 801, true, {"enUS"}, false));
      } else if (finalized) {
        client_->context()->OnInstallFormAccepted();
        client_->Raise([](Agent::AgentListener& l) { l.OnAppInstallComplete("tessaline", "1.0.0.2"); });
      }
    });
  };
  host_.on_summary = [&](const InstallSummary& summary) {
    EXPECT_EQ(summary.location_status, 801);
    EXPECT_EQ(summary.install_location, "/full/Tessaline");
    EXPECT_EQ(summary.folder_name, "Tessaline");
    EXPECT_EQ(summary.required_size, 524288000u);
    EXPECT_TRUE(summary.ready);
    manager.SetInstallDir("/roomy/Tessaline");
    manager.FinalizeInstallRequest();
  };
  manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", false, "/full/Tessaline");
  JoinLater();
  const std::vector<Agent::LocalRequestInfo> sent = client_->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().install_folder, "/roomy/Tessaline");
  EXPECT_TRUE(sent.back().finalized);
  EXPECT_EQ(host_.summaries().size(), 1u);
  EXPECT_FALSE(manager.install_context()->confirmed_by_setup());
}

// Without an install path the form's open choices are filled in and sent; a complete form is
// shown to the user, and the request is sent again, unfinished, after 5 s without an answer.
TEST_F(AgentManagerTest, FormDefaultsThenTheUserThenTheResend) {
  AgentManager& manager = Started();
  FakeClock clock;
  client_->on_call = [&](const std::string& call) {
    if (call == "RegisterInstallContext(tessaline)") {
      manager.install_context()->SetClock(clock.Function());
      // The agent's first form leaves everything open.
      Later([this] { client_->context()->OnInstallFormRequested(Form("", 0, false, {}, false)); });
    }
  };
  std::thread user([&] {
    ASSERT_TRUE(client_->WaitForCall("InstallGame(tessaline)"));
    {
      const Agent::LocalRequestInfo first = client_->sent().at(0);
      EXPECT_EQ(first.install_folder, "/games/Tessaline");
      EXPECT_TRUE(first.eula_accepted) << "accepted for the user: the form shows no licence";
      EXPECT_FALSE(first.finalized);
    }
    // The agent's form now holds the choices: it goes to the user, who does not answer.
    client_->context()->OnInstallFormRequested(Form("/games/Tessaline", 0, true, {"enUS"}, false));
    EXPECT_EQ(host_.summaries().size(), 1u);
    clock.Advance(5'000'000'001ull);
    // The resend, after which the agent accepts.
    ASSERT_TRUE(client_->WaitForCall("InstallGame(tessaline)", std::chrono::seconds(20), 2));
    EXPECT_FALSE(client_->sent()[1].finalized);
    client_->context()->OnInstallFormAccepted();
    client_->Raise([](Agent::AgentListener& l) { l.OnAppInstallComplete("tessaline", "1.0.0.2"); });
  });
  manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", false, "");
  user.join();
  JoinLater();
  EXPECT_EQ(client_->sent().size(), 2u);
}

// A request the user confirmed is not unconfirmed by the resend.
TEST_F(AgentManagerTest, ResendKeepsTheUsersConfirmation) {
  AgentManager& manager = Started();
  FakeClock clock;
  client_->on_call = [&](const std::string& call) {
    if (call != "RegisterInstallContext(tessaline)") return;
    manager.install_context()->SetClock(clock.Function());
    Later([this] { client_->context()->OnInstallFormRequested(Form("/games/Tessaline", 0, true, {"enUS"}, false)); });
  };
  host_.on_summary = [&](const InstallSummary&) { manager.FinalizeInstallRequest(); };
  std::thread agent([&] {
    ASSERT_TRUE(client_->WaitForCall("InstallGame(tessaline)"));
    clock.Advance(6'000'000'000ull);
    ASSERT_TRUE(client_->WaitForCall("InstallGame(tessaline)", std::chrono::seconds(20), 2));
    client_->context()->OnInstallFormAccepted();
    client_->Raise([](Agent::AgentListener& l) { l.OnAppInstallComplete("tessaline", "1.0.0.2"); });
  });
  manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", false, "");
  agent.join();
  JoinLater();
  const std::vector<Agent::LocalRequestInfo> sent = client_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].finalized);
  EXPECT_TRUE(sent[1].finalized);
}

// Every wait ends when the user quits, without raising.
TEST_F(AgentManagerTest, EveryWaitEndsWhenTheUserQuits) {
  AgentManager& manager = Started();
  host_.quit.store(true);
  manager.UpdateAgent(host_);
  EXPECT_FALSE(manager.IsClientInstalled(host_));
  manager.UpdateClient(host_);
  manager.RequestInstallInstructions(host_, "Tza");
  manager.RegisterClientDir(host_, "/games/Tessaline");
  manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", true, "");
  // But a launch through the agent that did not happen is an error.
  try {
    manager.LaunchViaAgent(host_, {"--install"});
    FAIL() << "no exception";
  } catch (const WickstartException& e) {
    EXPECT_EQ(e.code(), WKS_ERROR_CLIENT_LAUNCH);
  }
}

TEST_F(AgentManagerTest, DestructionUnregistersTheContextAndRemovesTheListener) {
  AgentManager& manager = Started();
  host_.quit.store(true);
  manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", true, "/games/Tessaline");
  ASSERT_NE(client_->context(), nullptr);
  std::vector<std::string> seen;
  client_->on_call = [&](const std::string& call) { seen.push_back(call); };
  manager_.reset();
  EXPECT_EQ(seen, std::vector<std::string>{"UnregisterInstallContext"});
}

TEST_F(AgentManagerTest, AvailableDiskSpaceOfTheNearestExistingFolder) {
  AgentManager& manager = Make();
  InstallSummary summary;
  summary.install_location = dir_ + "/not/yet/there/Tessaline";
  EXPECT_GT(manager.GetAvailableDiskSpace(summary), 0u);
  summary.install_location = "relative/Tessaline";
  EXPECT_EQ(manager.GetAvailableDiskSpace(summary), 0u);
  summary.install_location = "";
  EXPECT_EQ(manager.GetAvailableDiskSpace(summary), 0u);
}

}  // namespace
}  // namespace Wickstart
