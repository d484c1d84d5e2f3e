#include "agent/server/agent_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"

namespace Agent {
namespace {

using test_agent::Reply;
using testing_util::AgentTest;
using testing_util::LogCapture;

class ServerTest : public AgentTest {};

TEST_F(ServerTest, ConnectCopiesTheHandshake) {
  test_agent::Options options;
  // Differs from the "mine" given to the server below, so the check on Session shows that the
  // agent's answer replaces the client's value.
  options.session = "agent-session";
  auto agent = StartInProcessAgent(options);
  auto server = InProcessServer(*agent, TRANSPORT_CURL, "mine");
  EXPECT_FALSE(server->connected());
  server->Connect();
  EXPECT_TRUE(server->connected());
  EXPECT_EQ(server->Port(), agent->port());
  EXPECT_EQ(server->Token(), agent->token());
  EXPECT_EQ(server->AgentPid(), getpid());
  EXPECT_EQ(server->Session(), "agent-session");
  EXPECT_EQ(server->UserId(), "S-1-22-1-" + std::to_string(getuid()));
  EXPECT_EQ(server->AgentPath(), agent_exe_);
  EXPECT_EQ(server->Version(), "1.24.0.9000");
  // Connected: no second handshake.
  server->Connect();
  EXPECT_EQ(agent->handshakes(), 1);
  server->ClearConnected();
  server->Connect();
  EXPECT_EQ(agent->handshakes(), 2);
}

TEST_F(ServerTest, NoTokenMeansZeros) {
  auto agent = StartInProcessAgent();
  // Only version and pid, without which a handshake fails; the locator's authorization stays empty
  // and Connect puts the placeholder in its place.
  agent->SetHandshakeBody(R"({"version":"1","pid":)" + std::to_string(getpid()) + "}");
  auto server = InProcessServer(*agent);
  server->Connect();
  EXPECT_EQ(server->Token(), "00000000000000000000000000000000");
}

TEST_F(ServerTest, ConnectFailureThrows) {
  LogCapture log;
  // No agent program was written to the agent folder, so the locator has nothing to launch and the
  // path in the exception stays empty.
  auto server = Halvorn::Lock::RefCountedPtr<AgentServer>(
      new AgentServer(dir_ + "/setup", "enUS", "default", TRANSPORT_CURL, ""));
  try {
    server->Connect();
    FAIL() << "no exception";
  } catch (const AgentLaunchException& e) {
    EXPECT_EQ(e.code(), LOCATOR_NO_AGENT);
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_FALSE(server->connected());
  EXPECT_EQ(server->Port(), 0);
  EXPECT_EQ(server->Token(), "00000000000000000000000000000000");
  // The log prints the status as a number, so this also pins LOCATOR_NO_AGENT to 1.
  EXPECT_TRUE(log.Contains("Agent launch exception, path='' error=1"));
}

TEST_F(ServerTest, PrepareRequest) {
  auto agent = StartInProcessAgent();
  auto server = InProcessServer(*agent, TRANSPORT_PIPE_THEN_CURL);
  AgentRequest request;
  request.method = "GET";
  request.path = "/game";
  server->PrepareRequest(request);
  EXPECT_EQ(request.host, "127.0.0.1");
  EXPECT_EQ(request.port, agent->port());
  EXPECT_EQ(request.headers["Authorization"], agent->token());
  EXPECT_EQ(request.headers["pid"], std::to_string(getpid()));
  EXPECT_EQ(request.primary_pipe_name, agent->PipeName(true));
  EXPECT_EQ(request.fallback_pipe_name, agent->PipeName(false));
  EXPECT_EQ(request.transport_mode, TRANSPORT_PIPE_THEN_CURL);
  EXPECT_EQ(request.Url(), "http://127.0.0.1:" + std::to_string(agent->port()) + "/game");
  AgentResponse response;
  EXPECT_EQ(SendAgentRequest(request, response), SEND_OK);
  EXPECT_EQ(response.status, 200);
  // The mode names the pipe first, and the request did arrive there: the pipe name built from path
  // and port matches the agent's.
  EXPECT_EQ(agent->Requests().back().transport, "pipe");
}

TEST_F(ServerTest, ToggleTransport) {
  struct Row {
    int from;
    int to;
    const char* log;
  } rows[] = {
      {TRANSPORT_NAMEDPIPE, TRANSPORT_CURL, "Transport changed to CURL"},
      {TRANSPORT_CURL, TRANSPORT_NAMEDPIPE, "Transport changed to NAMEDPIPE"},
      {TRANSPORT_CURL_THEN_PIPE, TRANSPORT_NAMEDPIPE, "Transport changed to NAMEDPIPE"},
      {TRANSPORT_PIPE_THEN_CURL, TRANSPORT_NAMEDPIPE, "Transport changed to NAMEDPIPE"},
  };
  // No agent is needed, as toggling touches only the stored mode. A combined mode is left for
  // good: CURL_THEN_PIPE becomes NAMEDPIPE, and a second toggle would give CURL.
  for (const Row& row : rows) {
    LogCapture log;
    Halvorn::Lock::RefCountedPtr<AgentServer> server(new AgentServer(dir_, "enUS", "default", row.from, ""));
    server->ToggleTransport();
    EXPECT_EQ(server->TransportMode(), row.to);
    EXPECT_TRUE(log.Contains(row.log));
  }
}

TEST_F(ServerTest, ShutdownSaysGoodbyeOnlyWhenConnected) {
  auto agent = StartInProcessAgent();
  {
    // Never connected: nothing is sent and nothing is started.
    auto server = InProcessServer(*agent);
    // The port is still 0, so Shutdown returns ahead of PrepareRequest, which would otherwise have
    // made a handshake just to say goodbye.
    server->Shutdown();
    EXPECT_TRUE(agent->Requests().empty());
  }
  auto server = InProcessServer(*agent);
  server->Connect();
  server->Shutdown();
  EXPECT_TRUE(agent->shutdown_seen());
  const auto deletes = agent->RequestsTo("DELETE", "/agent");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].HeaderValue("Authorization"), agent->token());
}

TEST_F(ServerTest, ShutdownWithinItsBudget) {
  AgentSettings settings = GetAgentSettings();
  settings.shutdown_timeout_ms = 400;
  SetAgentSettings(settings);
  auto agent = StartInProcessAgent();
  agent->SetReply("DELETE", "/agent", Reply::Stall());
  auto server = InProcessServer(*agent, TRANSPORT_CURL_THEN_PIPE);
  server->Connect();
  server->Abort();  // as Stop does first: the goodbye is still sent
  const auto start = std::chrono::steady_clock::now();
  // The server still counts as connected, so preparing the goodbye does not ask the stopped
  // locator for a new handshake.
  server->Shutdown();
  // Well above the 400 ms budget, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // One DELETE although the mode names two transports: the goodbye that ran out of time was not
  // repeated over the pipe.
  EXPECT_EQ(agent->RequestsTo("DELETE", "/agent").size(), 1u);
}

// Reconnections on one thread while another prepares requests: every request carries the token
// and port of one handshake.
TEST_F(ServerTest, RequestsNeverSeeAHalfReconnection) {
  auto agent = StartInProcessAgent();
  auto server = InProcessServer(*agent);
  server->Connect();
  std::atomic<bool> done{false};
  std::thread reconnect([&] {
    for (int i = 0; i < 50; ++i) {
      // Rotates at i = 0, 5, ... 45, so ten of the fifty reconnections follow a token change.
      if (i % 5 == 0) agent->RotateToken();
      // A request prepared between these two calls finds the flag cleared and does the handshake
      // itself, under the same lock.
      server->ClearConnected();
      server->Connect();
    }
    done = true;
  });
  int prepared = 0;
  // Runs until the other thread is done and at least 50 requests were prepared, so neither side
  // finishing early cuts the overlap short.
  while (!done.load() || prepared < 50) {
    AgentRequest request;
    request.method = "GET";
    request.path = "/game";
    server->PrepareRequest(request);
    // The token may rotate at any moment, so its length is checked rather than its value.
    EXPECT_EQ(request.headers["Authorization"].size(), 32u);
    EXPECT_EQ(request.port, agent->port());
    ++prepared;
  }
  reconnect.join();
}

}  // namespace
}  // namespace Agent
