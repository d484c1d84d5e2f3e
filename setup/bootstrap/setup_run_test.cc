// The program itself, headless under the sandbox, with its real product drivers against the
// stand-ins: the patch-service stand-in and nginx serving builder-made trees of the setup and the
// agent (the agent orchestration is scripted: the agent client is not part of this build). A
// newer setup is downloaded and started, and installs the agent; a setup or an agent that is
// not signed is never started.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/sandbox_test_util.h"
#include "setup/bootstrap/program_run_test_util.h"
#include "setup/core_test_support.h"
#include "setup/products/product_test_util.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"
#include "testing/patch-service/patch_service.h"

namespace Wickstart {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::Shell;
using testing_support::StatesIn;
using testing_support::WriteFile;

class SetupRunTest : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(testing_support::MakeCodeSigningPki(dir_, &pki_));
    program_ = testing_support::CopyProgram(testing_support::SetupProgram(),
                                            dir_ + "/Downloads/" + testing_support::UniqueSetupName());
    Sign(program_);
    tree_ = dir_ + "/cdn";
    fs::create_directories(tree_);
    nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = tree_});
    collector_ = std::make_unique<collector::Collector>();
    collector_->SetReply("/geoip", collector::Reply(204, {{"X-Geoip-Region", "US"}, {"X-Geoip-Country", "US"}}));
  }
  void TearDown() override {
    unsetenv("CORVALE_SERVICES");
    unsetenv("CORVALE_PEER_SCRIPT");
    service_.reset();
    nginx_.reset();
    collector_.reset();
    SandboxTest::TearDown();
  }

  void Sign(const std::string& file) {
    ASSERT_EQ(Shell(testing_support::SignTool() + " sign '" + file + "' " + pki_.key + " " + pki_.cert), 0) << file;
  }
  void Build(const std::string& input, const std::string& arguments) {
    testing_support::BuildTree(tree_, input, arguments + " --server " + nginx_->BaseUrl());
    if (service_) service_->Reload();
  }
  // The setup of the build: this program with that build number in its version.
  void PublishSetup(int build, bool sign) {
    const std::string in = dir_ + "/wks-in";
    new_setup_ = testing_support::CopyProgram(testing_support::SetupProgram(), in + "/Corvale-Setup.exe");
    ASSERT_EQ(Shell(testing_support::SetVersionTool() + " '" + new_setup_ + "' 1.18.3." + std::to_string(build)), 0);
    if (sign) Sign(new_setup_);
    Build(in, "--product wks --branch mesk --build-id " + std::to_string(build));
  }
  // The stand-in agent, as Agent.exe and in its versioned folder.
  void PublishAgent(bool sign) {
    const std::string in = dir_ + "/agent-in";
    const std::string stand_in = testing_support::BinaryDir() + "/testing/agent/Agent.exe";
    // Signed once and copied: each signing makes other bytes.
    testing_support::CopyProgram(stand_in, in + "/Agent.exe");
    if (sign) Sign(in + "/Agent.exe");
    testing_support::CopyProgram(in + "/Agent.exe", in + "/Agent.3200/Agent.exe");
    agent_md5_ = netbench::Md5OfFile(in + "/Agent.exe");
    Build(in, "--product agent --build-id 3200 --product-config Windows");
  }
  // The patch service, and the run's settings: loopback services, the test's trust store, the
  // agent orchestration scripted (the product drivers are the real ones).
  void StartServices() {
    service_ = std::make_unique<patchservice::PatchService>(tree_);
    const std::string url = collector_->BaseUrl();
    WriteFile(dir_ + "/services.json",
              "{\"CodeSignatureTrustStoreFile\": \"" + pki_.root_cert + "\", \"RedirectServiceUrl\": \"" + url +
                  "\", \"BusinessIntelligenceUrl\": \"" + url + "\", \"WebAnalyticsUrl\": \"" + url +
                  "\", \"TelemetryUrl\": \"" + url + "\", \"PatchServiceDomain\": \"localhost\", " +
                  "\"PatchServicePort\": " + std::to_string(service_->port()) + "}");
    WriteFile(dir_ + "/script.json", "{\"language\": \"enUS\", \"agent\": {}}");
    setenv("CORVALE_SERVICES", (dir_ + "/services.json").c_str(), 1);
    setenv("CORVALE_PEER_SCRIPT", (dir_ + "/script.json").c_str(), 1);
    // An administrator: no elevated relaunch ahead of the road under test.
    setenv(platform::kAdministratorVariable, "1", 1);
  }
  int Run() { return testing_support::WaitForExit(testing_support::StartProgram(program_, {"--locale=enUS"})); }
  std::vector<std::string> Logs() const { return testing_support::LogTextsIn(setup_folder() + "/Logs"); }
  std::string setup_folder() const { return dir_ + "/ProgramData/Tessaline/Setup/mesk_2"; }
  std::string agent_folder() const { return dir_ + "/ProgramData/Tessaline/Agent"; }

  // The agent client's probe, which starts the installed agent after its signature check.
  int Probe(std::string* out) {
    const std::string command = testing_support::BinaryDir() + "/testing/agent-probe/agent-probe --timeout=60 " +
                                "--trust-store=" + pki_.root_cert + " --base=" + dir_ + "/nowhere 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out->append(buffer, n);
    const int raw = pipe ? pclose(pipe) : -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  testing_support::CodeSigningPki pki_;
  std::string program_;
  std::string tree_;
  std::string new_setup_;
  std::string agent_md5_;
  std::unique_ptr<netbench::Nginx> nginx_;
  std::unique_ptr<collector::Collector> collector_;
  std::unique_ptr<patchservice::PatchService> service_;
};

TEST_F(SetupRunTest, ANewerSetupIsStartedAndInstallsTheAgent) {
  PublishSetup(3100, true);
  PublishAgent(true);
  StartServices();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EXPECT_EQ(Run(), 0);
  const std::vector<pid_t> relaunched = testing_support::ChildProcesses(setup_folder() + "/Corvale-Setup.exe");
  ASSERT_EQ(relaunched.size(), 1u) << "the new setup";
  EXPECT_EQ(testing_support::WaitForExit(relaunched[0]), 0);

  EXPECT_EQ(netbench::Md5OfFile(setup_folder() + "/Corvale-Setup.exe"), netbench::Md5OfFile(new_setup_));
  EXPECT_EQ(netbench::Md5OfFile(agent_folder() + "/Agent.exe"), agent_md5_);
  EXPECT_EQ(netbench::Md5OfFile(agent_folder() + "/Agent.3200/Agent.exe"), agent_md5_);

  const std::vector<std::string> logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  const bool first_is_old = logs[0].find("Running from: " + program_) != std::string::npos;
  const std::string& old_setup = first_is_old ? logs[0] : logs[1];
  const std::string& new_setup = first_is_old ? logs[1] : logs[0];
  EXPECT_EQ(StatesIn(old_setup), (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_WICKSTART",
                                                           "STATE_TRIGGER_RESTART", "STATE_EXITING"}))
      << old_setup;
  EXPECT_NE(old_setup.find("Beginning Download:  productCode=wks"), std::string::npos) << old_setup;
  EXPECT_NE(new_setup.find("Running from: " + setup_folder() + "/Corvale-Setup.exe"), std::string::npos) << new_setup;
  EXPECT_EQ(StatesIn(new_setup), testing_support::FirstInstallStates()) << new_setup;
  EXPECT_NE(new_setup.find("Agent is missing. Will download Agent."), std::string::npos);
  EXPECT_NE(new_setup.find("Beginning Download:  productCode=agent"), std::string::npos) << new_setup;
  EXPECT_EQ(service_->RequestCount("/wks/versions"), 1u) << "the new setup does not update itself";
  EXPECT_EQ(service_->RequestCount("/agent/versions"), 1u);
  EXPECT_EQ(service_->Requests()[0].HeaderValue("Host"), "us.localhost:" + std::to_string(service_->port()));

  // The agent that came this way is signed: the agent client starts it.
  std::string probe;
  EXPECT_EQ(Probe(&probe), 0) << probe;
}

TEST_F(SetupRunTest, ASetupOrAnAgentThatIsNotSignedIsNeverStarted) {
  PublishSetup(3100, false);
  PublishAgent(false);
  StartServices();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EXPECT_EQ(Run(), 17) << "the signature check refuses the downloaded setup";
  EXPECT_TRUE(testing_support::ChildProcesses(setup_folder() + "/Corvale-Setup.exe").empty());
  EXPECT_EQ(netbench::Md5OfFile(setup_folder() + "/Corvale-Setup.exe"), netbench::Md5OfFile(new_setup_))
      << "downloaded, not started";
  std::vector<std::string> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(StatesIn(logs[0]).back(), "STATE_TRIGGER_RESTART") << logs[0];

  // Without a newer setup the run goes on and installs the agent, which nobody may start.
  fs::remove(setup_folder() + "/Corvale-Setup.exe");
  PublishSetup(3094, false);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(netbench::Md5OfFile(agent_folder() + "/Agent.exe"), agent_md5_);
  std::string probe;
  EXPECT_EQ(Probe(&probe), 1) << probe;
  EXPECT_NE(probe.find("event OnError target=agent code=3"), std::string::npos) << probe;
  EXPECT_FALSE(fs::exists(agent_folder() + "/Agent.args")) << "the unsigned agent never ran";
}

}  // namespace
}  // namespace Wickstart
