// The program itself, run headless under the sandbox with scripted peers: a normal user's first
// run asks for the language, relaunches itself elevated (simulated) and exits; the elevated copy
// runs the whole road to the desktop application's launch.
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/sandbox_test_util.h"
#include "setup/bootstrap/program_run_test_util.h"
#include "setup/core_test_support.h"
#include "setup/environment/environment_checks.h"
#include "testing/collector/collector.h"

namespace Wickstart {
namespace {

using testing_support::ReadFile;
using testing_support::StatesIn;
using testing_support::WriteFile;

class HeadlessRunTest : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    program_ = testing_support::CopyProgram(testing_support::SetupProgram(),
                                            dir_ + "/Downloads/" + testing_support::UniqueSetupName());
    testing_support::CodeSigningPki pki;
    ASSERT_TRUE(testing_support::MakeCodeSigningPki(dir_, &pki));
    ASSERT_EQ(
        testing_support::Shell(testing_support::SignTool() + " sign '" + program_ + "' " + pki.key + " " + pki.cert),
        0);
    // The collectors and the redirect service's region lookup on loopback.
    collector_ = std::make_unique<collector::Collector>();
    collector_->SetReply("/geoip", collector::Reply(204, {{"X-Geoip-Region", "US"}, {"X-Geoip-Country", "US"}}));
    const std::string url = collector_->BaseUrl();
    WriteFile(dir_ + "/services.json", "{\"CodeSignatureTrustStoreFile\": \"" + pki.root_cert +
                                           "\", \"RedirectServiceUrl\": \"" + url +
                                           "\", \"BusinessIntelligenceUrl\": \"" + url + "\", \"WebAnalyticsUrl\": \"" +
                                           url + "\", \"TelemetryUrl\": \"" + url + "\"}");
    WriteFile(dir_ + "/script.json",
              "{\"language\": \"enUS\", \"setup_product\": {\"remote_build\": 3094},"
              " \"agent_product\": {\"remote_build\": 3200}}");
    setenv("CORVALE_SERVICES", (dir_ + "/services.json").c_str(), 1);
    setenv("CORVALE_PEER_SCRIPT", (dir_ + "/script.json").c_str(), 1);
    // Headless: with a display the program would open its window and wait for a user.
    if (const char* display = std::getenv("DISPLAY")) display_ = display;
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("CORVALE_SERVICES");
    unsetenv("CORVALE_PEER_SCRIPT");
    collector_.reset();
    SandboxTest::TearDown();
  }

  pid_t Start(const std::vector<std::string>& arguments) { return testing_support::StartProgram(program_, arguments); }
  static int WaitFor(pid_t pid) { return testing_support::WaitForExit(pid); }
  static std::vector<pid_t> Children() { return testing_support::ChildProcesses(); }
  std::vector<std::string> LogTexts() const {
    return testing_support::LogTextsIn(dir_ + "/ProgramData/Tessaline/Setup/mesk_2/Logs");
  }

  // The requests that reached the collectors (not the region lookup).
  std::vector<collector::Request> AnalyticsRequests() const {
    std::vector<collector::Request> requests;
    for (const collector::Request& r : collector_->Requests()) {
      if (r.path != "/geoip") requests.push_back(r);
    }
    return requests;
  }

  std::string program_;
  std::unique_ptr<collector::Collector> collector_;
  std::string display_;
};

TEST_F(HeadlessRunTest, FirstRunRelaunchesElevatedAndTheCopyLaunchesTheClient) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t first = Start({});
  ASSERT_GT(first, 0);
  EXPECT_EQ(WaitFor(first), 0);
  const std::vector<pid_t> relaunched = Children();
  ASSERT_EQ(relaunched.size(), 1u) << "the elevated copy";
  EXPECT_EQ(WaitFor(relaunched[0]), 0);

  const std::vector<std::string> logs = LogTexts();
  ASSERT_EQ(logs.size(), 2u);
  const std::string& user = logs[0].find("Respawning wickstart") != std::string::npos ? logs[0] : logs[1];
  const std::string& elevated = &user == &logs[0] ? logs[1] : logs[0];
  EXPECT_EQ(StatesIn(user), (std::vector<std::string>{"STATE_SELECT_LANGUAGE", "STATE_CHECK_ENVIRONMENT",
                                                      "STATE_TRIGGER_RESTART", "STATE_EXITING"}));
  EXPECT_NE(user.find("Respawning wickstart: path=" + program_ +
                      " elevate=1 arguments={[0]=--cmdver=2, [1]=--elevated, [2]=--locale=enUS, [3]=--mode=setup, "
                      "[4]=--region=US, [5]=--session="),
            std::string::npos)
      << user;
  EXPECT_EQ(StatesIn(elevated), testing_support::FirstInstallStates()) << elevated;
  EXPECT_NE(elevated.find("Running as admin"), std::string::npos);
  EXPECT_NE(elevated.find("Scripted peer: LaunchClientToInstall"), std::string::npos);
  EXPECT_NE(elevated.find("Session hash found: "), std::string::npos) << "the session travels with the relaunch";
  std::string locale;
  EXPECT_TRUE(ReadUserRegistryString(kLauncherSubkey, kLocaleValue, &locale));
  EXPECT_EQ(locale, "enUS") << "the language choice is kept for the next run";
  EXPECT_FALSE(AnalyticsRequests().empty()) << "both runs report to the collectors";
}

// The exit code of a run that ends on an error is the error's code.
TEST_F(HeadlessRunTest, ExitCodeOfAnError) {
  EXPECT_EQ(WaitFor(Start({"--locale=enUS", "--error=12"})), 12);
  EXPECT_EQ(WaitFor(Start({"--locale=enUS", "--agenterror=2602"})), 255);
}

// Without scripted peers the run has its real product drivers: with no patch service answering,
// the setup's own check for updates ends the run with "patch service unreachable".
TEST_F(HeadlessRunTest, WithoutPeersThePatchServiceIsAskedForReal) {
  unsetenv("CORVALE_PEER_SCRIPT");
  collector::Collector refusing;
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  std::string services = ReadFile(dir_ + "/services.json");
  services.insert(services.rfind('}'),
                  ", \"PatchServiceDomain\": \"localhost\", \"PatchServicePort\": " + std::to_string(refusing.port()));
  WriteFile(dir_ + "/services.json", services);
  setenv(platform::kAdministratorVariable, "1", 1);
  EXPECT_EQ(WaitFor(Start({"--locale=enUS"})), 40);
  unsetenv(platform::kAdministratorVariable);
  const std::vector<std::string> logs = LogTexts();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("Fetching remote version info for wks"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("Failed to download versions file"), std::string::npos) << logs[0];
}

}  // namespace
}  // namespace Wickstart
