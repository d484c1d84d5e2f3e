// The whole program end to end: the real binary in its real window on a private X server,
// against the stand-in platform (nginx serving builder-made trees, the patch service, the
// redirect service and collectors on loopback, the stand-in agent and desktop application as
// signed content). Each run checks the state trace in the logs, the installed files, the
// desktop application's recorded argv, the collectors' records and the exit code.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/bootstrap/program_run_test_util.h"
#include "testing/net-bench/nginx.h"
#include "testing/stand-in-platform/platform.h"
#include "testing/stand-in-platform/road.h"
#include "testing/ui-demo/demo_processes.h"

namespace standin {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using Wickstart::testing_support::FirstInstallStates;
using Wickstart::testing_support::StatesIn;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ui_demo::FindProgram("xdotool").empty())
      GTEST_SKIP() << "xdotool is not installed (scripts/setup-deps installs it)";
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed (scripts/setup-deps installs it)";
    xvfb_ = ui_demo::StartXServer();
    if (!xvfb_) GTEST_SKIP() << "Xvfb does not start";
    char tmpl[] = "/tmp/corvale-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    platform_.reset();
    xvfb_.reset();
    if (!dir_.empty() && !HasFailure()) {
      std::error_code error;
      fs::remove_all(dir_, error);
    }
  }

  Platform& Make(PlatformOptions options) {
    const char* binary_dir = std::getenv("CORVALE_BINARY_DIR");
    options.dir = dir_ + "/platform";
    options.binary_dir = binary_dir ? binary_dir : ".";
    platform_.emplace(options);
    return *platform_;
  }
  RoadResult Run(std::vector<std::string> arguments = {}, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    RoadOptions road;
    road.display = xvfb_->display;
    road.screenshots = dir_ + "/screens";
    road.stderr_file = dir_ + "/program.log";
    road.arguments = std::move(arguments);
    road.timeout = timeout;
    RoadResult result = RunRoad(*platform_, road);
    std::string said;
    for (const std::string& line : result.lines) said += line + "\n";
    trace_ = said + "--- standard error:\n" + ReadText(road.stderr_file);
    return result;
  }
  // The logs' state traces, oldest copy first.
  std::vector<std::vector<std::string>> Traces() const {
    std::vector<std::vector<std::string>> traces;
    for (const std::string& log : platform_->SetupLogs()) traces.push_back(StatesIn(ReadText(log)));
    return traces;
  }
  std::string AllLogs() const {
    std::string text;
    for (const std::string& log : platform_->SetupLogs()) text += ReadText(log);
    return text;
  }

  std::optional<ui_demo::XServer> xvfb_;
  std::string dir_;
  std::optional<Platform> platform_;
  std::string trace_;
};

std::vector<std::string> Names(std::initializer_list<const char*> states) {
  std::vector<std::string> names;
  for (const char* state : states) names.push_back(std::string("STATE_") + state);
  return names;
}

// A normal user's first run: the language, the environment, the elevated relaunch.
const std::vector<std::string> kFirstCopy =
    Names({"SELECT_LANGUAGE", "CHECK_ENVIRONMENT", "TRIGGER_RESTART", "EXITING"});
// The elevated copy finds a newer setup and starts it.
const std::vector<std::string> kElevatedCopy =
    Names({"CHECK_ENVIRONMENT", "UPDATE_WICKSTART", "TRIGGER_RESTART", "EXITING"});
// The desktop application started to install the game, its argv exactly (a list: nothing is
// quoted or escaped on the way).
const std::vector<std::string> kInstallArguments = {
    "--detected-country=US", "--detected-region=US", "--game=mesk",         "--install",
    "--installlocale=enUS",  "--installregion=US",   "--runonstartup=true", "--setlanguage=enUS",
    "--setregion=US",        "--torrentinstall",     "--agent-launched"};

// The agent's requests ("TRANSPORT METHOD PATH" lines).
std::vector<std::string> AgentRequests(const Platform& platform) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(platform.agent_folder() + "/Agent.requests"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasBody(const std::vector<collector::Request>& requests, const std::string& part) {
  for (const collector::Request& request : requests) {
    if (request.body.find(part) != std::string::npos) return true;
  }
  return false;
}

// Setup mode on a fresh machine, over each of the agent's transports: the agent offers one
// or both, and the command line picks the client's ("--transport=0" HTTP, the default; 1 the
// named pipe).
struct TransportCase {
  const char* agent;     // what the agent offers
  const char* argument;  // the setup's option, "" for none
  const char* used;      // the transport the requests come over
};
void PrintTo(const TransportCase& c, std::ostream* out) { *out << c.agent << " " << c.argument; }

class MainRoad : public EndToEnd, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(MainRoad, FreshMachineInstallsAndStartsTheDesktopApplicationOnce) {
  PlatformOptions options;
  options.agent_transport = GetParam().agent;
  Platform& platform = Make(options);
  std::vector<std::string> arguments;
  if (*GetParam().argument) arguments.push_back(GetParam().argument);
  const RoadResult result = Run(arguments);
  ASSERT_FALSE(result.timed_out) << trace_;
  EXPECT_EQ(result.exit_code, 0) << trace_;
  EXPECT_EQ(result.exit_codes, (std::vector<int>{0, 0, 0})) << trace_;

  const auto traces = Traces();
  ASSERT_EQ(traces.size(), 3u) << AllLogs();
  EXPECT_EQ(traces[0], kFirstCopy) << AllLogs();
  EXPECT_EQ(traces[1], kElevatedCopy) << AllLogs();
  EXPECT_EQ(traces[2], FirstInstallStates()) << AllLogs();

  // The screens a user passed, each saved.
  for (const char* screen : {"language", "bootstrap", "splash", "install"}) {
    EXPECT_NE(std::find(result.screens.begin(), result.screens.end(), screen), result.screens.end()) << screen << "\n"
                                                                                                     << trace_;
  }
  ASSERT_EQ(result.screenshots.size(), result.screens.size());
  for (const std::string& file : result.screenshots) EXPECT_EQ(ReadText(file).substr(1, 3), "PNG") << file;

  // What is installed: the newer setup in its folder, the agent, the desktop application.
  EXPECT_EQ(ReadText(platform.setup_folder() + "/Corvale-Setup.exe"),
            ReadText(platform.options().dir + "/content/wks/Corvale-Setup.exe"));
  EXPECT_EQ(ReadText(platform.agent_folder() + "/Agent.exe"),
            ReadText(platform.options().dir + "/content/agent/Agent.exe"));
  EXPECT_TRUE(fs::exists(platform.install_folder() + "/Tessaline"));

  // Started once, directly (it is signed), with the install arguments.
  const auto starts = platform.DesktopAppStarts();
  ASSERT_EQ(starts.size(), 1u) << trace_ << AllLogs();
  EXPECT_EQ(starts[0], kInstallArguments);
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("Launched " + platform.install_folder() + "/Tessaline with args: --detected-country=US"),
            std::string::npos)
      << logs;

  // The agent: registered, installed with the finalized form, updated, and told goodbye; over
  // the transport the client was told to use.
  const std::vector<std::string> requests = AgentRequests(platform);
  for (const char* wanted :
       {" POST /register", " POST /install", " POST /jobs/install/1", " POST /update", " DELETE /agent"}) {
    EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                           [&](const std::string& r) { return r.find(wanted) != std::string::npos; }),
              requests.end())
        << wanted;
  }
  const std::string used = GetParam().used;
  for (const std::string& request : requests) {
    if (request == "http GET /agent") continue;  // the handshake always comes over HTTP
    EXPECT_EQ(request.rfind(used + " ", 0), 0u) << request;
  }

  // The collectors' records: the region lookup, the session and install reports, the pages.
  EXPECT_GE(platform.Records("redirect").size(), 1u);
  EXPECT_TRUE(HasBody(platform.Records("web"), "dp=%2Fsetup-start%2F"));
  EXPECT_TRUE(HasBody(platform.Records("web"), "dp=%2Finstall%2Flanguage-selection%2F"));
  bool install_report = false;
  for (const collector::Request& request : platform.Records("bi")) {
    install_report |= request.HeaderValue("irrh-x-proto-message-type") == "TSLN.BI.WickstartInstallReport";
  }
  EXPECT_TRUE(install_report);
  EXPECT_GE(platform.Records("telemetry").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, MainRoad,
                         ::testing::Values(TransportCase{"both", "", "http"},
                                           TransportCase{"http", "--transport=0", "http"},
                                           TransportCase{"pipe", "--transport=1", "pipe"}),
                         [](const auto& info) {
                           return std::string(info.param.agent) + (*info.param.argument ? "Chosen" : "");
                         });

// After the install, the launcher starts the desktop application to play, not to install.
TEST_F(EndToEnd, LauncherModeStartsTheInstalledApplication) {
  Platform& platform = Make({});
  ASSERT_EQ(Run().exit_code, 0) << trace_;
  const size_t logs_before = platform.SetupLogs().size();
  const RoadResult result = Run({"--mode=launcher"});
  ASSERT_FALSE(result.timed_out) << trace_;
  EXPECT_EQ(result.exit_code, 0) << trace_;
  const auto starts = platform.DesktopAppStarts();
  ASSERT_EQ(starts.size(), 2u) << trace_ << AllLogs();
  EXPECT_EQ(std::count(starts[1].begin(), starts[1].end(), "--install"), 0) << ::testing::PrintToString(starts[1]);
  EXPECT_NE(std::find(starts[1].begin(), starts[1].end(), "--game=mesk"), starts[1].end());
  const auto traces = Traces();
  ASSERT_GT(traces.size(), logs_before);
  EXPECT_EQ(traces.back().back(), "STATE_EXITING");
  EXPECT_EQ(std::count(traces.back().begin(), traces.back().end(), "STATE_INSTALL_CLIENT"), 0) << AllLogs();
  EXPECT_EQ(std::count(traces.back().begin(), traces.back().end(), "STATE_LAUNCH_CLIENT"), 1) << AllLogs();
}

// An unsigned desktop application is not started by the setup: the agent is asked to, once.
TEST_F(EndToEnd, UnsignedDesktopApplicationIsStartedThroughTheAgent) {
  PlatformOptions options;
  options.sign_desktop_app = false;
  Platform& platform = Make(options);
  const RoadResult result = Run();
  ASSERT_FALSE(result.timed_out) << trace_;
  EXPECT_EQ(result.exit_code, 0) << trace_;
  const auto starts = platform.DesktopAppStarts();
  ASSERT_EQ(starts.size(), 1u) << trace_ << AllLogs();
  EXPECT_NE(AllLogs().find("Asking Agent to launch client to install mesk"), std::string::npos) << AllLogs();
  const std::vector<std::string> requests = AgentRequests(platform);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.find(" POST /gamesession") != std::string::npos; }),
            1);
}

// Collectors that refuse every connection change nothing of the run.
TEST_F(EndToEnd, CollectorsDownDoNotChangeTheRun) {
  PlatformOptions options;
  options.collectors_down = true;
  Platform& platform = Make(options);
  const RoadResult result = Run();
  ASSERT_FALSE(result.timed_out) << trace_;
  EXPECT_EQ(result.exit_code, 0) << trace_;
  const auto traces = Traces();
  ASSERT_EQ(traces.size(), 3u) << AllLogs();
  EXPECT_EQ(traces[2], FirstInstallStates()) << AllLogs();
  ASSERT_EQ(platform.DesktopAppStarts().size(), 1u);
  EXPECT_TRUE(platform.Records("bi").empty());
}

// The faulty roads: each ends by itself, on the error screen, with the error's exit code.
struct FaultCase {
  const char* name;
  PlatformOptions options;
  bool content_network_down;
  const char* error;  // the error screen's code
  int exit_code;      // the error's number, as an exit status
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultyRoad : public EndToEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyRoad, EndsOnTheErrorScreenWithItsCode) {
  Platform& platform = Make(GetParam().options);
  if (GetParam().content_network_down) platform.StopContentNetwork();
  const RoadResult result = Run();
  ASSERT_FALSE(result.timed_out) << trace_;
  EXPECT_NE(std::find(result.screens.begin(), result.screens.end(), "error"), result.screens.end()) << trace_;
  EXPECT_EQ(result.exit_code, GetParam().exit_code) << trace_;
  EXPECT_TRUE(platform.DesktopAppStarts().empty());
  if (!GetParam().options.sign_agent) {
    EXPECT_TRUE(fs::exists(platform.agent_folder() + "/Agent.exe")) << "downloaded";
    EXPECT_FALSE(fs::exists(platform.agent_folder() + "/Agent.args")) << "never started";
  }
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find(std::string("Posting exception to controller: WickstartException(code=") + GetParam().error),
            std::string::npos)
      << logs;
}

PlatformOptions Unsigned() {
  PlatformOptions o;
  o.sign_agent = false;
  return o;
}
PlatformOptions Silent() {
  PlatformOptions o;
  o.agent_answers = false;
  o.agent_launch_wait_ms = 1500;
  return o;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyRoad,
                         ::testing::Values(FaultCase{"ContentNetworkDown", {}, true, "HVZTSLWKS000007D0", 2000 & 0xff},
                                           FaultCase{"UnsignedAgent", Unsigned(), false, "HVZTSLWKS00000011", 17},
                                           FaultCase{"AgentNeverAnswers", Silent(), false, "HVZTSLWKS0000005C", 92}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace standin
