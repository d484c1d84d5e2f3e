// The desktop application's launch: the two argument lists, the direct start of the signed
// program the agent names (the stand-in application records its argv), and the start through
// the agent with its outcomes.
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/code_signature.h"
#include "setup/agent_manager/agent_manager_test_util.h"
#include "setup/log_capture_test_support.h"

namespace Wickstart {
namespace {

using testing_support::AgentManagerTest;
using V = std::vector<std::string>;

class ClientLaunchTest : public AgentManagerTest {
 protected:
  void TearDown() override {
    // InstallApplication points the trust store at the root certificate of one test's PKI; the
    // setting outlives the fixture object, so it is replaced here before the next test runs.
    Halvorn::Process::SetTrustStore("");
    AgentManagerTest::TearDown();
  }
  // The manager with an install context (as after this run's install) when asked.
  AgentManager& WithContext(AgentManager& manager) {
    // With quit already requested, InstallClient does not stay waiting for a user or an agent that
    // will not answer. The flag is lowered again afterwards, since LaunchViaAgent also stops
    // waiting on it.
    host_.quit.store(true);
    manager.InstallClient(host_, "http://us.patch/patch", "Tza", "enUS", "us", true, "");
    host_.quit.store(false);
    return manager;
  }
  // The stand-in application, signed by the test PKI (or not), in the game folder.
  std::string InstallApplication(bool signed_program) {
    const std::string folder = dir_ + "/Programs/Tessaline";
    const std::string program = testing_support::CopyProgram(
        testing_support::BinaryDir() + "/testing/desktop-app/Tessaline", folder + "/Tessaline");
    if (signed_program) {
      testing_support::CodeSigningPki pki;
      EXPECT_TRUE(testing_support::MakeCodeSigningPki(dir_, &pki));
      EXPECT_EQ(
          testing_support::Shell(testing_support::SignTool() + " sign '" + program + "' " + pki.key + " " + pki.cert),
          0);
      // Signing alone is not enough for the check to pass: the root of the fresh PKI has to be
      // trusted and the organization has to be the expected one.
      Halvorn::Process::SetTrustStore(pki.root_cert);
      Halvorn::Process::SetExpectedOrganization("Halvorn");
    }
    return folder;
  }
  // The argv of every start the stand-in recorded in the folder.
  static std::vector<V> Starts(const std::string& folder) {
    std::vector<V> starts;
    std::error_code error;
    // The error code overload does not throw, so a folder that cannot be opened counts as having
    // no starts. Directory order is unspecified, and so is the order of the returned lists.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      // Only finished records count; a name with .tmp in it is passed over, so that a record still
      // being written is not read.
      if (name.rfind("Tessaline.launch-", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      const std::string text = testing_support::ReadFile(entry.path().string());
      V argv;
      // Each argument in the record ends with a NUL. For "a\0bc\0" the first pass takes "a" and
      // moves to 2, the second takes "bc" and moves to 5, which is the size, and the loop ends. An
      // empty argument is kept as an empty string.
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        argv.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      starts.push_back(argv);
    }
    return starts;
  }
  // Waits (the start is asynchronous) for the stand-in's record.
  static std::vector<V> WaitForStarts(const std::string& folder, size_t count) {
    for (int i = 0; i < 2000; ++i) {
      std::vector<V> starts = Starts(folder);
      if (starts.size() >= count) return starts;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Starts(folder);
  }
};

// Each row starts a manager with its own command line and compares the complete list, order
// included. Options come out sorted by name, so the expected lists are alphabetical, with bare
// words behind them. The setup's own options, such as --locale and --region, show up only through
// the values they lead to.
TEST_F(ClientLaunchTest, ArgumentLists) {
  struct Row {
    const char* name;
    bool install;
    bool tool;
    bool context;
    V arguments;
    RegionAnswer detected;
    V expected;
  } rows[] = {
      {"install, region from the lookup",
       true,
       false,
       false,
       {"--locale=enUS"},
       {"EU", "DE"},
       {"--detected-country=DE", "--detected-region=EU", "--game=mesk", "--install", "--installlocale=enUS",
        "--installregion=EU", "--torrentinstall"}},
      {"install, nothing detected",
       true,
       false,
       false,
       {"--locale=enUS"},
       {"", ""},
       {"--game=mesk", "--install", "--installlocale=enUS", "--torrentinstall"}},
      {"install with this run's install context and a configured region",
       true,
       false,
       true,
       {"--locale=frFR", "--region=EU"},
       {"EU", "FR"},
       {"--detected-country=FR", "--detected-region=EU", "--game=mesk", "--install", "--installlocale=frFR",
        "--installregion=EU", "--runonstartup=true", "--setlanguage=frFR", "--setregion=EU", "--torrentinstall"}},
      {"install as the tool: only the context's options",
       true,
       true,
       true,
       {"--locale=enUS", "--region=US"},
       {"", ""},
       {"--runonstartup=true", "--setlanguage=enUS", "--setregion=US"}},
      {"install passes the setup's other arguments on, application options parsed",
       true,
       false,
       false,
       {"--locale=enUS", "--majorinstallver=5", "--diskinstall", "plain"},
       {"", ""},
       {"--diskinstall", "--game=mesk", "--install", "--installlocale=enUS", "--majorinstallver=5", "--torrentinstall",
        "plain"}},
      {"launch from the program's folder",
       false,
       false,
       false,
       {"--locale=enUS"},
       {"EU", "DE"},
       {"--game=mesk", "--gamepath=" + std::string("DIR/Downloads")}},
      {"launch of the given game path with the context",
       false,
       false,
       true,
       {"--locale=enUS", "--gamepath=/games/Corvale \"x\"\\"},
       {"EU", "DE"},
       {"--game=mesk", "--gamepath=/games/Corvale \"x\"\\", "--runonstartup=true", "--setlanguage=enUS",
        "--setregion=EU"}},
      {"launch as the tool", false, true, false, {"--locale=enUS"}, {"EU", "DE"}, {}},
  };
  for (const Row& row : rows) {
    // The detected region is set before the manager is started, so that the row's answer is in
    // place for any lookup.
    detected_ = row.detected;
    AgentManager& manager = Started(row.arguments, row.tool ? "\"IsPyrelleTool\": true" : "");
    if (row.context) WithContext(manager);
    V expected = row.expected;
    for (std::string& e : expected) {
      // The test folder is known only at run time, so the rows write DIR for it:
      // --gamepath=DIR/Downloads becomes a path below dir_.
      if (const size_t at = e.find("DIR"); at != std::string::npos) e.replace(at, 3, dir_);
    }
    EXPECT_EQ(row.install ? manager.MakeInstallArguments() : manager.MakeLaunchArguments(), expected) << row.name;
  }
}

// The download data goes last as one argument, as it is (the arguments are a list: nothing in
// it is escaped).
TEST_F(ClientLaunchTest, DownloadDataIsTheLastArgument) {
  detected_ = {"", ""};
  AgentManager& manager = Started();
  // The literal ends in two real backslashes. Quoting for a Windows command line could double
  // them; the expected value has the same two, which shows that the list carries them unchanged.
  locator_->SetEmbeddedData("eyJzZXNzaW9uIjoiYWJjIn0=\\\\");
  EXPECT_EQ(manager.MakeInstallArguments(), (V{"--game=mesk", "--install", "--installlocale=enUS", "--torrentinstall",
                                               "Client.ExternalMetadata=eyJzZXNzaW9uIjoiYWJjIn0=\\\\"}));
}

// The signed program the agent names is started directly with the list, and the launch
// arguments of its record follow, without repeating one that is already there.
TEST_F(ClientLaunchTest, DirectStartOfTheSignedProgram) {
  // The capture has to exist before the launch, as the test reads the lines logged by it.
  testing_support::LogCapture log;
  detected_ = {"", ""};
  AgentManager& manager = Started({"--locale=enUS", "--metadata=c2VjcmV0"});
  const std::string folder = InstallApplication(true);
  // One of the record's arguments is already in the setup's list and one is new. The first must
  // appear once, in its original place, and --agent-launched must be appended at the very end,
  // even behind the download data.
  client_->SetStatus("tessaline", true, folder, "Tessaline", {"--installlocale=enUS", "--agent-launched"});
  locator_->SetEmbeddedData("c2VjcmV0");
  manager.LaunchClientToInstall(host_);
  const std::vector<V> starts = WaitForStarts(folder, 1);
  // Fatal on purpose: the next check indexes the first start.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (V{"--game=mesk", "--install", "--installlocale=enUS", "--torrentinstall",
                          "Client.ExternalMetadata=c2VjcmV0", "--agent-launched"}));
  EXPECT_TRUE(client_->launches().empty()) << "the agent was not asked";
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << "the download data is masked: " << line;
    // Only the beginning of the line is compared, because it ends with a process id that differs
    // on every run.
    if (line.rfind("I [WKAgentManager] Launched " + folder + "/Tessaline with args: --game=mesk", 0) == 0) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// An unsigned program is not started; the agent is asked, and its outcome decides.
TEST_F(ClientLaunchTest, ThroughTheAgentWhenTheSignatureIsRefused) {
  // Each row gives the agent's answer and the setup error it must turn into. 2410 has an error of
  // its own, 2150 and 2 fall into the two failing ranges, and 810 lies outside both, so the
  // running report that follows it makes the launch a success.
  struct Row {
    const char* name;
    int error;     // raised by the agent (0: none)
    bool running;  // the agent reports the launch running
    int expected;  // setup error, 0 for success
  } rows[] = {
      {"launched", 0, true, 0},
      {"conflict", 2410, false, WKS_ERROR_CLIENT_BUSY},
      {"agent error", 2150, false, WKS_ERROR_CLIENT_LAUNCH},
      {"agent unreachable", 2, false, WKS_ERROR_CLIENT_LAUNCH},
      {"another error, then running", 810, true, 0},
  };
  for (const Row& row : rows) {
    testing_support::LogCapture log;
    AgentManager& manager = Started();
    const std::string folder = InstallApplication(false);
    client_->SetStatus("tessaline", true, folder, "Tessaline");
    // The answers are raised from inside the LaunchGame call, before the manager begins to wait.
    // They would be lost if the manager cleared its record after the call instead of before it.
    client_->on_call = [&](const std::string& call) {
      if (call != "LaunchGame(tessaline)") return;
      if (row.error != 0) client_->RaiseError("tessaline", row.error);
      if (row.running) {
        client_->Raise([](Agent::AgentListener& l) {
          l.OnOperationStateChanged("tessaline", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING);
        });
      }
    };
    int raised = 0;
    try {
      manager.LaunchClientToLaunch(host_);
    } catch (const WickstartException& e) {
      raised = e.code();
    }
    EXPECT_EQ(raised, row.expected) << row.name;
    // No waiting is needed here: the refused signature means that no direct start was attempted.
    EXPECT_TRUE(Starts(folder).empty()) << row.name;
    ASSERT_EQ(client_->launches().size(), 1u) << row.name;
    // The agent must receive the same list that a direct start would have been given by the setup.
    EXPECT_EQ(client_->launches()[0], manager.MakeLaunchArguments());
    bool refused = false;
    for (const std::string& line : log.Lines()) {
      if (line.rfind("E [WKAgentManager] Halvorn code signature check failed on '" + folder + "/Tessaline'", 0) == 0) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << row.name;
  }
}

// The agent has not named a program yet: the agent is asked.
TEST_F(ClientLaunchTest, NoProgramKnownAsksTheAgent) {
  AgentManager& manager = Started();
  // The launch waits until it sees a quit request, an error or the running state, so the test has
  // to supply one of them.
  client_->on_call = [&](const std::string& call) {
    if (call != "LaunchGame(tessaline)") return;
    client_->Raise([](Agent::AgentListener& l) {
      l.OnOperationStateChanged("tessaline", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING);
    });
  };
  // No status was set, so there is no path. The launch must still reach the agent, exactly once,
  // instead of failing on the empty path.
  EXPECT_EQ(manager.GetClientExecutablePath(), "");
  manager.LaunchClientToInstall(host_);
  EXPECT_EQ(client_->launches().size(), 1u);
}

}  // namespace
}  // namespace Wickstart
