// agent-probe against the stand-in program, as a user would run it: it finds the signed
// Agent.exe in the sandbox's agent folder, starts it, and runs its four exchanges over HTTP and
// over the pipe.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"
#include "testing/agent/stand_in_agent.h"
#include "testing/collector/collector.h"

namespace {

using Agent::testing_util::AgentTest;

class AgentProbeTest : public AgentTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Runs the probe; its standard output, and its exit status in *status.
  std::string RunProbe(const std::string& arguments, int* status) {
    const std::string command = Agent::testing_util::BinaryDir() + "/testing/agent-probe/agent-probe --timeout=60 " +
                                "--trust-store=" + Agent::testing_util::SigningPki().trust_store + " --base=" + dir_ +
                                "/nowhere " + arguments + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while (out && (n = fread(buffer, 1, sizeof(buffer), out)) > 0) text.append(buffer, n);
    const int raw = out ? pclose(out) : -1;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
  }
};

TEST_P(AgentProbeTest, FourExchanges) {
  InstallProgram(Signer::kGood);
  const std::string transport = GetParam();
  int status = -1;
  const std::string out = RunProbe(transport == "pipe" ? "--pipe" : "", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string via = transport == "pipe" ? "pipe " : "http ";
  const size_t handshake = out.find("http GET /agent\n  -> 200 {\"version\"");
  const size_t opt_in = out.find(via + "POST /agent {");
  const size_t games = out.find(via + "GET /game\n  -> 200 {\"client\"");
  const size_t listed = out.find("event OnGamesListUpdated tessaline");
  const size_t goodbye = out.find(via + "DELETE /agent\n  -> 200");
  ASSERT_NE(handshake, std::string::npos) << out;
  ASSERT_NE(opt_in, std::string::npos) << out;
  ASSERT_NE(games, std::string::npos) << out;
  ASSERT_NE(listed, std::string::npos) << out;
  ASSERT_NE(goodbye, std::string::npos) << out;
  EXPECT_LT(handshake, opt_in);
  EXPECT_LT(opt_in, games);
  EXPECT_LT(games, goodbye);
  // The agent it started saw the same, and was given the probe's locale. A listed game's status
  // may be asked for before the goodbye.
  ProgramPid();
  std::string requests = Agent::testing_util::ReadFile(agent_dir_ + "/Agent.requests");
  const std::string status_poll = via + "GET /game/tessaline\n";
  if (const size_t at = requests.find(status_poll); at != std::string::npos) requests.erase(at, status_poll.size());
  EXPECT_EQ(requests, "http GET /agent\n" + via + "POST /agent\n" + via + "GET /game\n" + via + "DELETE /agent\n");
  EXPECT_EQ(ProgramArguments(), std::vector<std::string>{"--locale=enUS"});
}

INSTANTIATE_TEST_SUITE_P(Transports, AgentProbeTest, ::testing::Values("http", "pipe"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(AgentProbeTest, UnsignedAgentIsNotStarted) {
  InstallProgram(Signer::kNone);
  int status = -1;
  const std::string out = RunProbe("", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("event OnError target=agent code=3"), std::string::npos) << out;
  EXPECT_EQ(access((agent_dir_ + "/Agent.args").c_str(), F_OK), -1);
}

}  // namespace
