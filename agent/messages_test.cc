#include "agent/messages.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_manager_impl.h"
#include "agent/agent_test_util.h"

namespace Agent {
namespace {

using test_agent::Reply;
using testing_util::AgentTest;
using testing_util::LogCapture;
using testing_util::RecordingEvents;

class MessagesTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    agent_ = StartInProcessAgent();
    server_ = InProcessServer(*agent_);
  }
  // The server reference goes before the agent it talks to, and the base fixture goes last because
  // SetUp ran it first.
  void TearDown() override {
    server_.Release();
    agent_.reset();
    AgentTest::TearDown();
  }
  // Holds plain pointers into the fixture, so it must not outlive the test. A test may swap a
  // member of its copy, as AgentThatCannotBeFound does with the server.
  MessageEnvironment Environment() {
    MessageEnvironment environment;
    environment.server = server_.get();
    environment.events = &events_;
    environment.stop = &stop_;
    return environment;
  }
  // Runs a simple request; its callback's result.
  int Simple(const std::string& path, const std::string& body = "") {
    // No run reports -1: results are 0, 2400 or an error code from 1 to 3 or 2100 to 3003. A
    // returned -1 therefore means that the callback was not called.
    int result = -1;
    MessageRef message(new SimpleMessage(path, body, [&](int r) { result = r; }));
    RunMessage(message.get(), Environment());
    return result;
  }

  std::unique_ptr<test_agent::StandInAgent> agent_;
  Halvorn::Lock::RefCountedPtr<AgentServer> server_;
  RecordingEvents events_;
  std::atomic<bool> stop_{false};
};

// Separates three outcomes: 2xx succeeds even with an empty body, 400 and 405 fail with error
// event 2300, and the other statuses fail with 2400 and no event.
TEST_F(MessagesTest, HttpStatusTable) {
  struct Row {
    int status;
    const char* body;
    int result;
    int error;  // the code of the one error event, 0 for none
  } rows[] = {
      {200, "{}", 0, 0},       {204, "", 0, 0},         {299, "{}", 0, 0},
      {400, "{}", 2400, 2300}, {405, "{}", 2400, 2300}, {404, "{}", 2400, 0},
      {500, "{}", 2400, 0},    {503, "{}", 2400, 0},    {302, "{}", 2400, 0},
  };
  for (const Row& row : rows) {
    // The recorder accumulates, so without this the count of one event would include those of
    // earlier rows.
    events_.Clear();
    agent_->SetReply("GET", "/x", Reply::Json(row.status, row.body));
    EXPECT_EQ(Simple("/x"), row.result) << row.status;
    const auto errors = events_.errors();
    if (row.error) {
      ASSERT_EQ(errors.size(), 1u) << row.status;
      EXPECT_EQ(errors[0].target, "agent");
      EXPECT_EQ(errors[0].code, row.error);
    } else {
      EXPECT_TRUE(errors.empty()) << row.status;
    }
  }
  // Each was sent once: no status above makes a simple request ask again.
  EXPECT_EQ(agent_->RequestsTo("GET", "/x").size(), std::size(rows));
}

// The HTTP status is 200 in each row, so the "error" member alone decides. The rows sit on both
// sides of the limits: 3 and 4, 2099 and 2100, 3003 and 3004. A code outside the ranges counts as
// success and yields 0, not the code.
TEST_F(MessagesTest, ErrorRanges) {
  struct Row {
    int code;
    bool error_reply;
  } rows[] = {{0, false}, {4, false}, {2099, false}, {3004, false}, {-1, false},
              {1, true},  {3, true},  {2100, true},  {3003, true},  {2600, true}};
  for (const Row& row : rows) {
    events_.Clear();
    agent_->SetReply(
        "POST", "/agent",
        Reply::Json(200, "{\"error\":" + std::to_string(row.code) + ",\"error_details\":{\"k\":\"v\",\"n\":1}}"));
    EXPECT_EQ(Simple("/agent", "{}"), row.error_reply ? row.code : 0) << row.code;
    const auto errors = events_.errors();
    if (row.error_reply) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].target, "__system__");
      EXPECT_EQ(errors[0].code, row.code);
      // Of the two details sent, the string "k" arrives and the number "n" is left out.
      EXPECT_EQ(errors[0].details, (std::map<std::string, std::string>{{"k", "v"}}));
      EXPECT_TRUE(errors[0].flag);
    } else {
      EXPECT_TRUE(errors.empty()) << row.code;
    }
  }
}

// An empty body is as good as an empty object. Text that is not JSON, an array at the top or a
// truncated object gives 2400.
TEST_F(MessagesTest, ReplyBodies) {
  struct Row {
    const char* body;
    int result;
  } rows[] = {{"", 0}, {"{}", 0}, {"not json", 2400}, {"[1,2]", 2400}, {"{\"a\":", 2400}};
  for (const Row& row : rows) {
    agent_->SetReply("GET", "/x", Reply::Json(200, row.body));
    EXPECT_EQ(Simple("/x"), row.result) << row.body;
  }
  // Nothing clears the recorder in the loop, so this covers all rows: an unreadable body raises no
  // error event.
  EXPECT_TRUE(events_.errors().empty());
}

// The body selects the method: with one the request is a POST, without one a GET.
TEST_F(MessagesTest, SimpleMessageMethodAndBody) {
  Simple("/agent", "{\"opt_in_feedback\":true}");
  Simple("/agent");
  const auto requests = agent_->Requests();
  // Three and not four: the second run uses the token of the first handshake.
  ASSERT_EQ(requests.size(), 3u);  // the handshake first
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "{\"opt_in_feedback\":true}");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
}

// Of the seven entries two count. "b" has no link, "c" is no object, "d" links to another host and
// "e" has a number as link; "client" is left out although its link is well formed.
TEST_F(MessagesTest, GamesList) {
  AgentManagerImpl manager(server_.get());
  agent_->SetReply(
      "GET", "/game",
      Reply::Json(200, R"({"client":{"link":"/game/client"},"a":{"link":"/l/a"},"b":{},"c":"x",)"
                       R"("d":{"link":"http://127.0.0.2/d"},"e":{"link":7},"tessaline":{"link":"/game/tessaline"}})"));
  MessageRef message(new GameListMessage(&manager));
  RunMessage(message.get(), Environment());
  ASSERT_EQ(events_.lists().size(), 1u);
  EXPECT_EQ(events_.lists()[0], (std::vector<std::string>{"a", "tessaline"}));
  ASSERT_TRUE(manager.FindGameResource("a"));
  EXPECT_EQ(manager.FindGameResource("a")->Link(), "/l/a");
  // Comparing the pointers shows that the lookup ignores case and finds one shared resource, not
  // two equal ones.
  EXPECT_EQ(manager.FindGameResource("TESSALINE").get(), manager.FindGameResource("tessaline").get());
  for (const char* uid : {"b", "c", "d", "e", "client"}) EXPECT_FALSE(manager.FindGameResource(uid)) << uid;

  // Reused: reset, run again, the link follows the list.
  message->Reset();
  agent_->SetReply("GET", "/game", Reply::Json(200, R"({"a":{"link":"/l/a2"}})"));
  RunMessage(message.get(), Environment());
  // Just "a": Reset dropped the uids of the first run, which would otherwise still be listed here.
  EXPECT_EQ(events_.lists().back(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(manager.FindGameResource("a")->Link(), "/l/a2");
  // A 404 lists nothing.
  message->Reset();
  agent_->SetReply("GET", "/game", Reply::Json(404, "{}"));
  RunMessage(message.get(), Environment());
  // Still the two lists of the earlier runs, so a 404 raises no list event, not even an empty one.
  EXPECT_EQ(events_.lists().size(), 2u);
}

// Connect makes the first handshake, and the rotation makes its token stale. The first POST is
// refused, a second handshake fetches the new token and the POST is sent again: two handshakes,
// two POSTs, and the caller sees a plain success.
TEST_F(MessagesTest, RefusedTokenMeansANewHandshake) {
  server_->Connect();
  agent_->RotateToken();
  EXPECT_EQ(Simple("/agent", "{}"), 0);
  EXPECT_EQ(agent_->handshakes(), 2);
  EXPECT_EQ(agent_->RequestsTo("POST", "/agent").size(), 2u);
  EXPECT_EQ(server_->Token(), agent_->token());
  EXPECT_TRUE(events_.errors().empty());
}

TEST_F(MessagesTest, RefusedTokenForeverIsCapped) {
  LogCapture log;
  agent_->SetRefuseAllTokens(true);
  EXPECT_EQ(Simple("/agent", "{}"), 2400);
  // One send and three more after new handshakes, then the agent counts as unreachable.
  EXPECT_EQ(agent_->RequestsTo("POST", "/agent").size(), 4u);
  // The first handshake and one for each of the three repeats.
  EXPECT_EQ(agent_->handshakes(), 4);
  const auto errors = events_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "agent");
  EXPECT_EQ(errors[0].code, LOCATOR_HANDSHAKE);
  EXPECT_EQ(errors[0].details.at("filename"), agent_exe_);
  EXPECT_TRUE(log.Contains("given up after 4 refused tokens"));
}

// The agent answers handshakes over HTTP but no other request there. The GET fails once, the
// server switches to the pipe and the same run completes.
TEST_F(MessagesTest, TransportFailureMovesToThePipe) {
  agent_->SetHttpMode(test_agent::StandInAgent::HttpMode::kHandshakeOnly);
  EXPECT_EQ(Simple("/game"), 0);
  EXPECT_EQ(server_->TransportMode(), TRANSPORT_NAMEDPIPE);
  const auto requests = agent_->RequestsTo("GET", "/game");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().transport, "pipe");
  EXPECT_EQ(requests.front().transport, "http");
  // The new handshake (always over HTTP) came between.
  EXPECT_EQ(agent_->handshakes(), 2);
}

TEST_F(MessagesTest, TransportFailuresAreCapped) {
  LogCapture log;
  agent_->SetHttpMode(test_agent::StandInAgent::HttpMode::kHandshakeOnly);
  // With both pipe sockets gone the switch of transport cannot help either, so each attempt fails
  // until the cap is reached.
  unlink(agent_->PipeSocketPath(true).c_str());
  unlink(agent_->PipeSocketPath(false).c_str());
  EXPECT_EQ(Simple("/game"), 2400);
  const auto errors = events_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "agent");
  EXPECT_EQ(errors[0].code, LOCATOR_HANDSHAKE);
  EXPECT_TRUE(log.Contains("given up after 5 transport failures"));
  // Four reconnections after the first attempt.
  EXPECT_EQ(agent_->handshakes(), 5);
}

// The agent records the POST and closes without a reply. It may have acted on the request, so a
// repeat could do the job twice; the run ends with 2400 instead. The GET in
// TransportFailureMovesToThePipe is repeated.
TEST_F(MessagesTest, PostThatMayHaveArrivedIsNotSentAgain) {
  agent_->QueueReply("POST", "/agent", Reply::Close());
  EXPECT_EQ(Simple("/agent", "{}"), 2400);
  EXPECT_EQ(agent_->RequestsTo("POST", "/agent").size(), 1u);
  EXPECT_TRUE(events_.errors().empty());
  // The transport was changed for the next request, which succeeds.
  EXPECT_EQ(Simple("/agent", "{}"), 0);
  EXPECT_EQ(agent_->RequestsTo("POST", "/agent").back().transport, "pipe");
}

// The server looks in a directory without an agent, its hook denies that one is running, and the
// fixture's agent and executable are removed. The code is thus LOCATOR_NO_AGENT, not the
// LOCATOR_HANDSHAKE of an agent that was found but could not be used.
TEST_F(MessagesTest, AgentThatCannotBeFound) {
  Halvorn::Lock::RefCountedPtr<AgentServer> nowhere(new AgentServer(dir_ + "/nothing", "enUS", "default", 0, ""));
  nowhere->locator_hooks().agent_running = [] { return false; };
  MessageEnvironment environment = Environment();
  environment.server = nowhere.get();
  agent_.reset();
  std::filesystem::remove(agent_exe_);
  int result = -1;
  MessageRef message(new SimpleMessage("/agent", "{}", [&](int r) { result = r; }));
  RunMessage(message.get(), environment);
  EXPECT_EQ(result, 2400);
  const auto errors = events_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "agent");
  EXPECT_EQ(errors[0].code, LOCATOR_NO_AGENT);
  EXPECT_EQ(errors[0].details.count("filename"), 1u);
}

// Throws from OnReply when "x" is not an object. The reply must contain "x", as the result of Find
// is used unchecked.
class ThrowingMessage : public BaseMessage {
 public:
  std::string Path() override { return "/game"; }
  void OnReply(int, const json::Object& reply) override { reply.Find("x")->element.GetObject(); }
  void Notify(AgentEvents&) override {}
};

// Put directly behind a host and port, a path starting with "@" would turn these into the user
// part of the URL and make the request go to another host.
class OffAgentMessage : public BaseMessage {
 public:
  std::string Path() override { return "@127.0.0.2/x"; }
  void Notify(AgentEvents&) override {}
};

// The exception must stay inside RunMessage: it is logged with the path, and the message still
// reaches its final state, so that it can be reset and run again.
TEST_F(MessagesTest, ReplyTheMessageCannotHandleEndsOnlyTheRun) {
  LogCapture log;
  agent_->SetReply("GET", "/game", Reply::Json(200, R"({"x":[1]})"));
  MessageRef message(new ThrowingMessage());
  RunMessage(message.get(), Environment());
  EXPECT_EQ(message->state, MESSAGE_DONE);
  EXPECT_TRUE(log.Contains("Agent message /game failed"));
}

TEST_F(MessagesTest, PathOffTheAgentIsNotSent) {
  MessageRef message(new OffAgentMessage());
  RunMessage(message.get(), Environment());
  EXPECT_EQ(message->state, MESSAGE_DONE);
  // Handshakes are recorded too, so an empty list means that the path was turned down before any
  // connection was made.
  EXPECT_TRUE(agent_->Requests().empty());
}

// With the flag set beforehand no step runs: no request is sent and the callback is not called,
// which leaves -1.
TEST_F(MessagesTest, StopFlagEndsTheRun) {
  stop_ = true;
  EXPECT_EQ(Simple("/agent", "{}"), -1);
  EXPECT_TRUE(agent_->Requests().empty());
}

}  // namespace
}  // namespace Agent
