#include "agent/agent_manager_impl.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"
#include "agent/manager_test_util.h"
#include "base/json/member_readers.h"
#include "base/json/reader.h"

namespace Agent {
namespace {

using test_agent::Reply;
using testing_util::EventLog;
using testing_util::LogCapture;
using testing_util::RecordingListener;

class ManagerTest : public testing_util::ManagerFixture {
 protected:
  // Gives the requests in the order the agent keeps them, as in "GET /agent"; bodies and
  // transports are left out.
  std::vector<std::string> Exchanges() {
    std::vector<std::string> out;
    for (const test_agent::Request& r : agent_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

using V = std::vector<std::string>;

// Runs its tests once for each transport mode, which GetParam passes to Manager.
class ManagerTransportTest : public ManagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManagerTransportTest, StartOptsInListsGamesAndStopSaysGoodbye) {
  AgentManagerImpl& manager = Manager(GetParam());
  manager.Start();
  ASSERT_TRUE(log_.WaitFor("games tessaline"));
  EXPECT_TRUE(log_.WaitFor("initialized"));
  // The listed game's status is asked for at once.
  ASSERT_TRUE(agent_->WaitForRequestsTo("GET", "/game/tessaline", 1, std::chrono::seconds(20)));
  // Stopping only after the status request has been seen keeps the exact list below from depending
  // on timing.
  manager.Stop();
  manager.Stop();  // twice is harmless
  // The opt-in comes before the games list because the constructor queues it. A single DELETE at
  // the end also shows that the second Stop sent nothing.
  EXPECT_EQ(Exchanges(), (V{"GET /agent", "POST /agent", "GET /game", "GET /game/tessaline", "DELETE /agent"}));
  const auto requests = agent_->Requests();
  // An assertion, not an expectation, because the lines below index into the requests.
  ASSERT_EQ(requests.size(), 5u);
  const char* transport = GetParam() == TRANSPORT_CURL ? "http" : "pipe";
  EXPECT_EQ(requests[0].transport, "http");  // the handshake is always HTTP
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].transport, transport);
  json::Object body;
  json::Reader::Read(requests[1].body, body);
  bool opt_in = false;
  EXPECT_TRUE(JsonReadBool(body, "opt_in_feedback", opt_in));
  EXPECT_TRUE(opt_in);
  EXPECT_TRUE(agent_->shutdown_seen());
}

INSTANTIATE_TEST_SUITE_P(Transports, ManagerTransportTest, ::testing::Values(TRANSPORT_CURL, TRANSPORT_NAMEDPIPE),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == TRANSPORT_CURL ? "Http" : "Pipe");
                         });

TEST_F(ManagerTest, QueuedCallsReturnAtOnce) {
  AgentManagerImpl& manager = Manager();
  // The agent is slow to answer the handshake: calls made meanwhile return at once.
  agent_->SetHandshakeDelay(1000);
  manager.Start();
  ASSERT_TRUE(agent_->WaitForRequests(1, std::chrono::seconds(20)));
  manager.ChangeBranch("tessaline", "qa \"nightly\"\n");
  manager.RefreshGamesList();
  // The handshake is held for 1000 ms, so a lone GET /agent here shows that both calls returned
  // without waiting for their own requests.
  EXPECT_EQ(Exchanges(), V{"GET /agent"});
  ASSERT_TRUE(log_.WaitFor("games tessaline"));
  // The branch text arrives whole: the body is written as JSON.
  ASSERT_TRUE(agent_->WaitForRequests(4, std::chrono::seconds(20)));
  const auto posts = agent_->RequestsTo("POST", "/game/tessaline");
  ASSERT_EQ(posts.size(), 1u);
  json::Object body;
  json::Reader::Read(posts[0].body, body);
  std::string branch;
  EXPECT_TRUE(JsonReadString(body, "branch", branch));
  // The quotes and the line break have to survive being written as JSON and read back.
  EXPECT_EQ(branch, "qa \"nightly\"\n");
}

TEST_F(ManagerTest, CallsFromAListenerRunAtOnce) {
  AgentManagerImpl& manager = Manager();
  size_t posts_after_call = 0;
  bool on_thread = false;
  // The count is taken inside the callback, straight after the call. A queued ChangeBranch would
  // give 0 at that point, whereas a count taken later could be 1 either way.
  listener_.on_games_list = [&] {
    on_thread = manager.OnPolicyThread();
    manager.ChangeBranch("tessaline", "main");
    posts_after_call = agent_->RequestsTo("POST", "/game/tessaline").size();
  };
  manager.Start();
  ASSERT_TRUE(log_.WaitFor("games tessaline"));
  EXPECT_TRUE(on_thread);
  EXPECT_EQ(posts_after_call, 1u);
}

TEST_F(ManagerTest, OptInOnceAcknowledged) {
  LogCapture log;
  AgentManagerImpl& manager = Manager();
  manager.Start();
  ASSERT_TRUE(log_.WaitFor("games tessaline"));
  EXPECT_TRUE(log.Contains("Agent opted into beta successfully"));
  // The agent has already acknowledged the opt-in, so even a different value sends nothing; the
  // one POST counted below is the constructor's.
  manager.SetFeedbackOptIn(false);
  manager.RefreshGamesList();
  manager.Stop();
  EXPECT_EQ(agent_->RequestsTo("POST", "/agent").size(), 1u);
}

TEST_F(ManagerTest, OptInRefused) {
  LogCapture log;
  // The refusal comes with HTTP status 200, so the error in the body has to be what counts. It is
  // set before Start because the opt-in is the first request after the handshake.
  agent_->SetReply("POST", "/agent", Reply::Json(200, "{\"error\":2100}"));
  AgentManagerImpl& manager = Manager();
  manager.Start();
  ASSERT_TRUE(log_.WaitFor("games tessaline"));
  EXPECT_TRUE(log.Contains("Agent beta optin failed: 2100"));
  EXPECT_TRUE(log_.WaitFor("error __system__ 2100"));
  // Not acknowledged: asked again.
  manager.SetFeedbackOptIn(true);
  EXPECT_TRUE(agent_->WaitForRequestsTo("POST", "/agent", 2, std::chrono::seconds(20)));
  manager.Stop();
  // One POST from the constructor and one from the repeated call. Counting after Stop rules out a
  // late third.
  EXPECT_EQ(agent_->RequestsTo("POST", "/agent").size(), 2u);
}

TEST_F(ManagerTest, RefreshGamesList) {
  AgentManagerImpl& manager = Manager();
  manager.Start();
  ASSERT_TRUE(log_.WaitFor("games tessaline"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the 100 ms since the last run
  manager.RefreshGamesList();
  // Polls for at most 2000 times 10 ms, about 20 seconds, until the second list request arrives.
  for (int i = 0; i < 2000 && agent_->RequestsTo("GET", "/game").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(agent_->RequestsTo("GET", "/game").size(), 2u);
}

TEST_F(ManagerTest, GamesListDisabled) {
  AgentManagerImpl& manager = Manager();
  // Set before Start, so that the list normally fetched at the start is held back as well.
  manager.SetGamesListDisabled(true);
  manager.Start();
  manager.RefreshGamesList();
  manager.ChangeBranch("x", "y");  // a queued call after them marks the end of the queue
  // The three are the handshake, the opt-in and the branch change, which was queued after the
  // refresh; once it has arrived, the refresh has had its turn.
  ASSERT_TRUE(agent_->WaitForRequests(3, std::chrono::seconds(20)));
  manager.Stop();
  EXPECT_TRUE(agent_->RequestsTo("GET", "/game").empty());
}

TEST_F(ManagerTest, ConnectAndGetTheAgentsFacts) {
  test_agent::Options options;
  options.session = "the-session";
  // Replaces the fixture's agent before Manager is called, so the manager connects to the one with
  // a session.
  agent_ = StartInProcessAgent(options);
  AgentManagerImpl& manager = Manager();
  // Empty until a connection has been made. With two connecting calls and a handshake count of 2
  // below, neither GetAgentUserId call makes a handshake of its own.
  EXPECT_EQ(manager.GetAgentUserId(), "");
  EXPECT_EQ(manager.ConnectAndGetAgentVersion(), "1.24.0.9000");
  EXPECT_EQ(manager.ConnectAndGetAgentSession(), "the-session");
  EXPECT_EQ(manager.GetAgentUserId(), "S-1-22-1-" + std::to_string(getuid()));
  // Each call makes a new handshake.
  EXPECT_EQ(agent_->handshakes(), 2);
}

TEST_F(ManagerTest, ConnectWithoutAgentRaisesOneError) {
  agent_.reset();
  std::filesystem::remove(agent_exe_);
  AgentManagerImpl manager(new AgentServer(dir_ + "/Setup.exe", "enUS", "default", TRANSPORT_CURL, ""));
  manager.AddListener(&listener_);
  EXPECT_EQ(manager.ConnectAndGetAgentVersion(), "");
  const auto errors = listener_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "agent");
  EXPECT_EQ(errors[0].code, LOCATOR_NO_AGENT);
  EXPECT_EQ(errors[0].details, (std::map<std::string, std::string>{{"filename", ""}}));
}

TEST_F(ManagerTest, StopBeforeStartAndCallsAfterStop) {
  AgentManagerImpl& manager = Manager();
  manager.Stop();
  // The constructor's queued opt-in is not sent by a Stop without Start, and no goodbye is either.
  EXPECT_TRUE(agent_->Requests().empty());
  manager.ChangeBranch("x", "y");
  manager.RefreshGamesList();
  EXPECT_EQ(manager.ConnectAndGetAgentVersion(), "");
  // Gives a request sent by mistake time to arrive before the check that there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(ManagerTest, StalledAgentDoesNotHoldStop) {
  AgentSettings settings = GetAgentSettings();
  // Far above the 3 second limit below, so a Stop that waited for the stalled list to time out
  // would fail the test; the goodbye may use 500 ms of that limit.
  settings.total_timeout_ms = 60000;
  settings.shutdown_timeout_ms = 500;
  SetAgentSettings(settings);
  agent_->SetReply("GET", "/game", Reply::Stall());
  agent_->SetReply("DELETE", "/agent", Reply::Stall());
  AgentManagerImpl& manager = Manager();
  manager.Start();
  ASSERT_TRUE(agent_->WaitForRequests(3, std::chrono::seconds(20)));  // the games list is stalled
  const auto start = std::chrono::steady_clock::now();
  manager.Stop();
  // The stalled exchange ends at once; the goodbye within its budget.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(agent_->RequestsTo("DELETE", "/agent").size(), 1u);
}

TEST_F(ManagerTest, GameResourcesIgnoreCase) {
  AgentManagerImpl& manager = Manager();
  // Looking a game up does not make its resource, so this is null until GetOrCreateGameResource
  // has run.
  EXPECT_FALSE(manager.FindGameResource("Tessaline"));
  GameResourceRef one = manager.GetOrCreateGameResource("Tessaline");
  GameResourceRef two = manager.GetOrCreateGameResource("tessaline");
  EXPECT_EQ(one.get(), two.get());
  EXPECT_EQ(manager.FindGameResource("TESSALINE").get(), one.get());
  // The link keeps the spelling of the call that made the resource, although lookups ignore case.
  EXPECT_EQ(one->Link(), "/game/Tessaline");
  EXPECT_NE(manager.GetOrCreateGameResource("other").get(), one.get());
}

// Initialisation needs a games list and a first status from each listed game other than
// "tessaline" and "client". An empty list is therefore enough by itself, while {"g1", "g2"} with
// statuses from g1 and tessaline still waits for g2.
TEST_F(ManagerTest, Initialization) {
  struct Row {
    V list;
    std::vector<const char*> first_statuses;
    bool initialized;
  } rows[] = {
      {{"tessaline", "client"}, {}, true},        {{}, {}, true},
      {{"tessaline", "g1"}, {}, false},           {{"tessaline", "g1"}, {"g1"}, true},
      {{"g1", "g2"}, {"g1", "tessaline"}, false},
  };
  for (const Row& row : rows) {
    EventLog log;
    RecordingListener listener(&log);
    // Never started: the events are raised by hand on the test's thread. The temporary server
    // reference lasts until the constructor has taken its own.
    AgentManagerImpl manager(InProcessServer(*agent_).get());
    manager.AddListener(&listener);
    manager.OnGamesListUpdated(row.list);
    for (const char* uid : row.first_statuses) manager.OnFirstGameStatus(uid);
    EXPECT_EQ(manager.initialized(), row.initialized);
    // Raised once: later lists change nothing.
    manager.OnGamesListUpdated({"g9"});
    manager.OnFirstGameStatus("g9");
    int count = 0;
    for (const std::string& call : log.lines()) count += call == "initialized";
    // In the rows left uninitialised the count stays 0 even after g9 is listed and reports, so a
    // later list does not stand in for the games still awaited.
    EXPECT_EQ(count, row.initialized ? 1 : 0);
  }
}

}  // namespace
}  // namespace Agent
