#include "agent/server/agent_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"
#include "agent/server/listener_check.h"

namespace Agent {
namespace {

using test_agent::Reply;
using testing_util::AgentTest;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::WriteFile;

TEST(HandshakeScan, Strings) {
  struct Row {
    const char* body;
    const char* key;
    size_t size;
    bool found;
    const char* value;
  } rows[] = {
      {R"({"version":"1.2.3"})", "version", 32, true, "1.2.3"},
      {R"({"version" : "1.2.3"})", "version", 32, true, "1.2.3"},
      {R"({"version":"1234567890123456789012345678901"})", "version", 32, true, "1234567890123456789012345678901"},
      {R"({"version":"12345678901234567890123456789012"})", "version", 32, false, ""},
      {R"({"session":"a\"b"})", "session", 32, true, R"(a\"b)"},  // escapes are not decoded
      {R"({"version":1})", "version", 32, false, ""},
      // The first occurrence of the quoted key counts, even as another member's value.
      {R"({"other":"version","version":"2"})", "version", 32, true, "version"},
      {R"({"user_id":"S-1-5-21-)", "user_id", std::string::npos, false, ""},  // unterminated
      {R"({})", "version", 32, false, ""},
  };
  for (const Row& row : rows) {
    std::string value;
    EXPECT_EQ(ScanHandshakeString(row.body, row.key, row.size, &value), row.found) << row.body;
    if (row.found) {
      EXPECT_EQ(value, row.value) << row.body;
    }
  }
}

TEST(HandshakeScan, Numbers) {
  struct Row {
    const char* body;
    bool found;
    int value;
  } rows[] = {
      {R"({"pid":1234})", true, 1234},  {R"({"pid": -12})", true, -12},
      {R"({"pid":"77"})", true, 77},    {R"({"pid":"x"})", false, 0},
      {R"({"pid":-})", true, 0},  // the '-' alone counts as taken
      {R"({"pid":.5})", false, 0},      {R"({"pid":99999999999})", true, 2147483647},
      {R"({"version":"1"})", false, 0},
  };
  for (const Row& row : rows) {
    int value = 0;
    EXPECT_EQ(ScanHandshakeInt(row.body, "pid", &value), row.found) << row.body;
    if (row.found) {
      EXPECT_EQ(value, row.value) << row.body;
    }
  }
}

TEST(Channel, Names) {
  EXPECT_EQ(ChannelFromName("default"), 1);
  EXPECT_EQ(ChannelFromName("DEFAULT"), 1);
  EXPECT_EQ(ChannelFromName("beta"), 3);
  EXPECT_EQ(ChannelFromName("Ptr"), 4);
  EXPECT_EQ(ChannelFromName("retail"), 2);
  EXPECT_EQ(ChannelFromName(""), 2);
}

TEST(LaunchArguments, ChannelSessionAndControlCharacters) {
  using V = std::vector<std::string>;
  struct Row {
    const char* locale;
    const char* channel;
    const char* session;
    V arguments;
  } rows[] = {
      {"enUS", "default", "", V{"--locale=enUS"}},
      {"enUS", "default", "123", V{"--locale=enUS", "--session=123"}},
      {"deDE", "other", "9", V{"--locale=deDE", "--session=9", "--switcherretail"}},
      {"enUS", "beta", "", V{"--locale=enUS", "--switcherbeta"}},
      {"enUS", "ptr", "", V{"--locale=enUS", "--switcherptr"}},
      // A line feed would start an argument of its own: the value is left out.
      {"enUS", "default", "1\n--switcherptr", V{"--locale=enUS"}},
      {"en\rUS", "beta", "5", V{"--session=5", "--switcherbeta"}},
      // A session longer than 31 characters is not passed (it would have been cut).
      {"enUS", "default", "12345678901234567890123456789012", V{"--locale=enUS"}},
  };
  for (const Row& row : rows) {
    AgentLocator locator("/nowhere/Setup.exe", row.locale, ChannelFromName(row.channel), row.session);
    EXPECT_EQ(locator.LaunchArguments(), row.arguments) << row.session;
  }
}

class LocatorTest : public AgentTest {};

TEST_F(LocatorTest, PortFile) {
  WriteFile(agent_exe_, "");
  AgentLocator locator(dir_ + "/setup", "enUS", 1, "");
  struct Row {
    const char* content;  // null: no file
    int port;
  } rows[] = {
      {nullptr, 1120}, {"", 1120}, {"abc", 0}, {"1234\n", 1234}, {"  4321", 4321}, {"77x", 77}, {"99999999999", 0},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(agent_dir_ + "/Agent.dat");
    if (row.content) WriteFile(agent_dir_ + "/Agent.dat", row.content);
    EXPECT_EQ(locator.ReadPort(), row.port) << (row.content ? row.content : "(none)");
  }
  // No agent at all: the default port.
  std::filesystem::remove(agent_exe_);
  EXPECT_EQ(locator.ReadPort(), 1120);
}

TEST_F(LocatorTest, FindsTheAgent) {
  std::string found;
  // Nothing anywhere.
  AgentLocator nowhere(dir_ + "/Setup.exe", "enUS", 1, "");
  EXPECT_FALSE(nowhere.FindAgentDir(&found));

  // The common application-data folder.
  WriteFile(agent_exe_, "");
  EXPECT_TRUE(nowhere.FindAgentDir(&found));
  EXPECT_EQ(found, agent_exe_);

  // Beside a base inside "Apps/Tessaline": cut there.
  const std::string apps = dir_ + "/Games/Apps/Tessaline";
  std::filesystem::create_directories(apps + "/Setup/deep");
  std::filesystem::create_directories(apps + "/Agent");
  WriteFile(apps + "/Agent/Agent.exe", "");
  WriteFile(apps + "/Setup/deep/Setup.exe", "");
  AgentLocator inside(apps + "/Setup/deep/Setup.exe", "enUS", 1, "");
  EXPECT_TRUE(inside.FindAgentDir(&found));
  EXPECT_EQ(found, apps + "/Agent/Agent.exe");
  // A folder as the base, case ignored in "Apps/Tessaline".
  AgentLocator folder(dir_ + "/Games/apps/TESSALINE/Setup", "enUS", 1, "");
  EXPECT_TRUE(folder.FindAgentDir(&found));
  EXPECT_EQ(found, dir_ + "/Games/Apps/Tessaline/Agent/Agent.exe");
  // A base without "Apps/Tessaline" looks below itself.
  std::filesystem::create_directories(dir_ + "/Here/Apps/Tessaline/Agent");
  WriteFile(dir_ + "/Here/Apps/Tessaline/Agent/Agent.exe", "");
  AgentLocator below(dir_ + "/Here", "enUS", 1, "");
  EXPECT_TRUE(below.FindAgentDir(&found));
  EXPECT_EQ(found, dir_ + "/Here/Apps/Tessaline/Agent/Agent.exe");
}

TEST_F(LocatorTest, DebugOverride) {
  const std::string setup = dir_ + "/Setup.exe";
  WriteFile(setup, "");
  std::filesystem::create_directories(dir_ + "/Other/Agent");
  WriteFile(dir_ + "/Other/Agent.exe", "");
  WriteFile(dir_ + "/Other/Agent/Agent.exe", "");
  WriteFile(agent_exe_, "");
  struct Row {
    std::string text;
    bool overridden;
    std::string found;
  } rows[] = {
      {"agentdir=" + dir_ + "/Other\r\n", true, dir_ + "/Other/Agent.exe"},
      {"x=1\ntslndir=" + dir_ + "/Other\n", true, dir_ + "/Other/Agent/Agent.exe"},
      {"agentdir=" + dir_ + "/Empty\n", false, agent_exe_},             // no Agent.exe there: the usual places
      {"agentdir=" + std::string(300, 'a') + "\n", false, agent_exe_},  // does not fit
      {"nothing useful", false, agent_exe_},
  };
  AgentLocator locator(setup, "enUS", 1, "");
  for (const Row& row : rows) {
    WriteFile(dir_ + "/Setup.DEBUG", row.text);
    std::string value;
    EXPECT_EQ(locator.ReadDebugOverride(&value), row.overridden) << row.text;
    std::string found;
    EXPECT_TRUE(locator.FindAgentDir(&found));
    EXPECT_EQ(found, row.found) << row.text;
  }
  // A base without an extension has no override file.
  WriteFile(dir_ + "/Setup.DEBUG", "agentdir=" + dir_ + "/Other\n");
  WriteFile(dir_ + "/SetupNoDot", "");
  WriteFile(dir_ + "/SetupNoDot.DEBUG", "agentdir=" + dir_ + "/Other\n");
  AgentLocator plain(dir_ + "/SetupNoDot", "enUS", 1, "");
  std::string value;
  EXPECT_FALSE(plain.ReadDebugOverride(&value));
}

class HandshakeTest : public AgentTest {
 protected:
  // A locator that takes the in-process stand-in for the agent.
  std::unique_ptr<AgentLocator> LocatorFor(const test_agent::StandInAgent& agent) {
    auto locator = std::make_unique<AgentLocator>(dir_ + "/setup", "enUS", 1, "given");
    TakeForTheAgent(agent, locator->hooks());
    return locator;
  }
};

TEST_F(HandshakeTest, ReplyVariants) {
  const std::string pid = std::to_string(getpid());
  struct Row {
    std::string body;
    int status;
    bool ok;
    const char* log;
  } rows[] = {
      {"", 200, true, nullptr},
      {R"({"pid":)" + pid + "}", 200, false, "Agent did not provide a version"},
      {R"({"version":"12345678901234567890123456789012","pid":)" + pid + "}", 200, false,
       "Agent did not provide a version"},
      {R"({"version":"1.0","pid":"x"})", 200, false, "Agent did not provide a pid"},
      {R"({"version":"1.0","pid":-12})", 200, false, "the reply names pid -12"},
      {R"({"version":"1.0"})", 500, false, "Agent init returned status code=500"},
  };
  for (const Row& row : rows) {
    LogCapture log;
    auto agent = StartInProcessAgent();
    if (row.status != 200) {
      agent->SetReply("HANDSHAKE", "/agent", Reply::Json(row.status, row.body));
    } else {
      agent->SetHandshakeBody(row.body);
    }
    auto locator = LocatorFor(*agent);
    EXPECT_EQ(locator->Handshake(), row.ok) << row.body;
    EXPECT_EQ(locator->status(), row.ok ? LOCATOR_OK : LOCATOR_HANDSHAKE);
    if (row.log) {
      EXPECT_TRUE(log.Contains(row.log)) << row.log;
    }
    if (row.ok) {
      EXPECT_EQ(locator->version(), "1.24.0.9000");
      EXPECT_EQ(locator->agent_pid(), getpid());
      EXPECT_EQ(locator->port(), agent->port());
      EXPECT_EQ(locator->authorization(), agent->token());
      EXPECT_EQ(locator->user_id(), "S-1-22-1-" + std::to_string(getuid()));
      // No session in the reply: the one given is kept.
      EXPECT_EQ(locator->session(), "given");
      EXPECT_TRUE(agent->Requests()[0].HasHeader("pid"));
      EXPECT_FALSE(agent->Requests()[0].HasHeader("Authorization"));
    }
  }
}

TEST_F(HandshakeTest, OptionalKeys) {
  auto agent = StartInProcessAgent();
  const std::string pid = std::to_string(getpid());
  // A too long token is not taken (the earlier one stays), a session is taken.
  agent->SetHandshakeBody(R"({"version":"2","pid":)" + pid + R"(,"authorization":")" + std::string(33, 'a') +
                          R"(","session":"s-1","user_id":")" + std::string(300, 'u') + R"("})");
  auto locator = LocatorFor(*agent);
  ASSERT_TRUE(locator->Handshake());
  EXPECT_EQ(locator->authorization(), "");
  EXPECT_EQ(locator->session(), "s-1");
  EXPECT_EQ(locator->user_id(), std::string(300, 'u'));
}

TEST_F(HandshakeTest, RemembersTheGoodPort) {
  auto agent = StartInProcessAgent();
  auto locator = LocatorFor(*agent);
  ASSERT_TRUE(locator->Handshake());
  // The port file now names another port: the remembered one is asked first, and answers.
  WriteFile(agent_dir_ + "/Agent.dat", "1");
  ASSERT_TRUE(locator->Handshake());
  EXPECT_EQ(locator->port(), agent->port());
  EXPECT_EQ(agent->handshakes(), 2);

  // Once the remembered port fails, the port file is read again.
  auto moved = StartInProcessAgent();  // writes its own port into the port file
  agent.reset();
  TakeForTheAgent(*moved, locator->hooks());
  ASSERT_TRUE(locator->Handshake());
  EXPECT_EQ(locator->port(), moved->port());
}

TEST_F(HandshakeTest, UnreachableOrSlowAgent) {
  auto agent = StartInProcessAgent();
  auto locator = LocatorFor(*agent);
  // Refused: nothing to say.
  agent->SetHttpMode(test_agent::StandInAgent::HttpMode::kRefuse);
  EXPECT_FALSE(locator->Handshake());
  EXPECT_EQ(locator->status(), LOCATOR_HANDSHAKE);
  // A stale port file (nothing listens there any more) is no answer either.
  agent->SetHttpMode(test_agent::StandInAgent::HttpMode::kServe);
  const std::string port_file = agent_dir_ + "/Agent.dat";
  const std::string good = ReadFile(port_file);
  {
    test_agent::Options gone;
    gone.agent_exe = dir_ + "/old/Agent.exe";
    gone.pipe = false;
    gone.write_port_file = false;
    test_agent::StandInAgent old(gone);
    WriteFile(port_file, std::to_string(old.port()));
  }
  EXPECT_FALSE(locator->Handshake());
  // An agent that answers late, within the time-out, is heard.
  WriteFile(port_file, good);
  agent->SetHandshakeDelay(1500);
  EXPECT_TRUE(locator->Handshake());
}

TEST_F(HandshakeTest, NoAgentProcessNoHandshake) {
  auto agent = StartInProcessAgent();
  auto locator = LocatorFor(*agent);
  locator->hooks().agent_running = [] { return false; };
  EXPECT_FALSE(locator->Handshake());
  EXPECT_EQ(locator->status(), LOCATOR_OK);  // nothing changes
  EXPECT_TRUE(agent->Requests().empty());
}

// Whatever listens on the port must be the agent: this test program is not.
TEST_F(HandshakeTest, ListenerThatIsNotTheAgentIsRefused) {
  LogCapture log;
  auto agent = StartInProcessAgent();
  AgentLocator locator(dir_ + "/setup", "enUS", 1, "");
  locator.hooks().agent_running = [] { return true; };
  EXPECT_FALSE(locator.Handshake());
  EXPECT_TRUE(agent->Requests().empty());
  EXPECT_TRUE(log.Contains("is not served by the agent")) << "log";
  std::string reason;
  EXPECT_EQ(FindAgentListener(agent->port(), agent_exe_, &reason), -1);
  EXPECT_EQ(reason, "the port is held by another program");
  EXPECT_EQ(FindAgentListener(1, agent_exe_, &reason), -1);
  EXPECT_EQ(reason, "nothing listens on the port");
}

class LaunchTest : public AgentTest {
 protected:
  std::unique_ptr<AgentLocator> Locator(const std::string& session = "777") {
    return std::make_unique<AgentLocator>(dir_ + "/setup", "enUS", ChannelFromName("other"), session);
  }
};

TEST_F(LaunchTest, SignedAgentIsStartedAndAnswers) {
  InstallProgram(Signer::kGood, "port_delay_ms=1500\n");
  auto locator = Locator();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(locator->EnsureRunning());
  const pid_t pid = ProgramPid();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(locator->agent_pid(), pid);
  EXPECT_EQ(ProgramArguments(), (std::vector<std::string>{"--locale=enUS", "--session=777", "--switcherretail"}));
  // The real listener check accepted it: its image is the signed agent of the agent folder.
  std::string reason;
  EXPECT_EQ(FindAgentListener(locator->port(), agent_exe_, &reason), pid) << reason;
  // A copy of the same program elsewhere is another file: refused.
  const std::string other = dir_ + "/Agent.exe";
  std::filesystem::copy_file(agent_exe_, other);
  EXPECT_EQ(FindAgentListener(locator->port(), other, &reason), -1);
}

TEST_F(LaunchTest, RefusedSignaturesAreNotStarted) {
  struct Row {
    Signer signer;
    int check;
  } rows[] = {
      {Signer::kNone, Halvorn::Process::SIGNATURE_NOT_SIGNED},
      {Signer::kOther, Halvorn::Process::SIGNATURE_OTHER_ORGANIZATION},
  };
  for (const Row& row : rows) {
    LogCapture log;
    std::filesystem::remove(agent_dir_ + "/Agent.args");
    InstallProgram(row.signer);
    auto locator = Locator();
    EXPECT_FALSE(locator->Launch());
    EXPECT_EQ(locator->status(), LOCATOR_SIGNATURE);
    EXPECT_TRUE(log.Contains("Code sign verification failed for Agent, err=" + std::to_string(row.check)));
    EXPECT_FALSE(locator->EnsureRunning());
    EXPECT_TRUE(log.Contains("Failed to start Agent"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(access((agent_dir_ + "/Agent.args").c_str(), F_OK), 0) << "the agent ran";
  }
}

TEST_F(LaunchTest, NoAgentToStart) {
  LogCapture log;
  auto locator = Locator();
  EXPECT_FALSE(locator->EnsureRunning());
  EXPECT_EQ(locator->status(), LOCATOR_NO_AGENT);
  EXPECT_TRUE(log.Contains("No Agent found"));
}

// An agent that never opens its port: the client keeps asking for 30 s (of a fake clock here),
// then gives up.
TEST_F(LaunchTest, AgentThatNeverAnswers) {
  InstallProgram(Signer::kGood, "listen=0\n");
  LogCapture log;
  auto locator = Locator();
  uint64_t now = 1000000;
  int pauses = 0;
  int looks = 0;
  locator->hooks().agent_running = [&] {
    ++looks;
    return true;
  };
  locator->hooks().monotonic_ms = [&] { return now; };
  locator->hooks().sleep_ms = [&](uint32_t ms) {
    now += ms;
    ++pauses;
  };
  EXPECT_FALSE(locator->EnsureRunning());
  EXPECT_GT(ProgramPid(), 0);
  // One pause after the launch, then one per attempt until 30.001 s have passed.
  EXPECT_EQ(pauses, 1 + 301);
  EXPECT_TRUE(log.Contains("Failed to communicate with Agent after launch, attempts=302"));
  // The processes are looked through before the launch and after the wait, not at each attempt
  // (a scan of every process ten times a second).
  EXPECT_EQ(looks, 2);
}

TEST_F(LaunchTest, StopEndsTheWait) {
  InstallProgram(Signer::kGood, "listen=0\n");
  auto locator = Locator();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(locator->EnsureRunning());
    done = true;
  });
  ProgramPid();  // the agent was started: the wait is under way
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  const auto start = std::chrono::steady_clock::now();
  locator->SetStop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace Agent
