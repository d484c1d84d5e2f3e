/*
 * Checks the agent's transport layer from its string helpers up to whole exchanges over HTTP and
 * the named pipe. The plain tests cover pipe names, path rules and pipe request bytes without a
 * server. The others start an in-process agent, script its replies, send one request record
 * through SendAgentRequest and compare the result, the response and what the agent recorded. That
 * record is what proves a request was repeated, moved to the other transport or never sent.
 * Replies and settings have to be in place before the send that depends on them.
 */
#include "agent/transport/transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"
#include "agent/transport/named_pipe.h"

namespace Agent {
namespace {

using test_agent::Reply;
using test_agent::StandInAgent;
using testing_util::AgentTest;

// Only the two characters of the drive are replaced, so the slash after "C:" stays and directly
// follows the prefix.
TEST(PipeName, DriveBecomesThePipePrefix) {
  EXPECT_EQ(MakePipeName("C:/ProgramData/Tessaline/Agent/Agent.exe", 1120, true),
            "\\\\.\\pipe/ProgramData/Tessaline/Agent/Agent.exe.1120.pipe");
  EXPECT_EQ(MakePipeName("C:/ProgramData/Tessaline/Agent/Agent.exe", 1120, false),
            "\\\\.\\pipe/ProgramData/Tessaline/Agent/Agent.exe.pipe");
  // The port is written as an unsigned 16-bit value.
  EXPECT_EQ(MakePipeName("C:/A/Agent.exe", 65536 + 80, true), "\\\\.\\pipe/A/Agent.exe.80.pipe");
  // A path without a drive keeps every character: two agents never share a name.
  EXPECT_EQ(MakePipeName("/tmp/Agent.exe", 4000, true), "\\\\.\\pipe/tmp/Agent.exe.4000.pipe");
  // These paths differ only in their second character. If two characters were cut from every path
  // as though they were a drive, both names would come out the same and one agent could be taken
  // for another.
  EXPECT_NE(MakePipeName("/tmp/a/Agent.exe", 1, true), MakePipeName("/xmp/a/Agent.exe", 1, true));
  // The stand-in agent derives the same names on its own.
  EXPECT_EQ(test_agent::PipeNameFor("C:/A/Agent.exe", 1120, true), MakePipeName("C:/A/Agent.exe", 1120, true));
  EXPECT_EQ(test_agent::PipeNameFor("/x/Agent.exe", 9, false), MakePipeName("/x/Agent.exe", 9, false));
}

// Rows that begin with "@", a scheme or "//" could change the host once put behind the agent's
// address. A segment counts as dots only when it is nothing else, so "/a/..b" passes while
// "/a/%2e" fails.
TEST(AgentPath, OnlyPathsOnTheAgent) {
  struct Row {
    const char* path;
    bool ok;
  } rows[] = {
      {"/agent", true},
      {"/game/tessaline", true},
      {"/jobs/1?state=all&x=%20", true},
      {"/", true},
      {"", false},
      {"agent", false},
      {"@other.host/x", false},
      {"http://other.host/x", false},
      {"//other.host/x", false},
      {"/a/../b", false},
      {"/..", false},
      {"/a/./b", false},
      {"/a/%2e%2E/b", false},
      {"/a/%2e", false},
      {"/a b", false},
      {"/a\\b", false},
      {"/a#b", false},
      {"/a\nb", false},
      {"/caf\xc3\xa9", false},
      {"/a/..b", true},
      {"/a/?../x", true},  // the query is not a path
  };
  for (const Row& row : rows) EXPECT_EQ(IsAgentPath(row.path), row.ok) << row.path;
}

// Pins the pipe request byte for byte, since the receiver splits it at the NULs and each separator
// must be there even when the part before it is empty.
TEST(PipeRequest, Bytes) {
  AgentRequest request;
  request.method = "POST";
  request.path = "/agent";
  request.headers["pid"] = "42";
  request.headers["Authorization"] = "tok";
  request.body = "{}";
  // The text holds NULs, so its length has to come from the array; a string built from the bare
  // pointer would stop after "POST". The subtraction drops the literal's own terminator and keeps
  // the written NUL that ends the body. "Authorization" precedes "pid" because the map sorts upper
  // case first.
  static const char kExpected[] = "POST\0/agent\0Authorization:tok\npid:42\n\0{}\0";
  const std::string expected(kExpected, sizeof(kExpected) - 1);
  EXPECT_EQ(FormatPipeRequest(request), expected);
  request.body.clear();
  request.headers.clear();
  // With no headers and no body their NULs remain: 4 + 1 for the method, 6 + 1 for the path, then
  // one for the headers and one for the body, 14 bytes in all.
  EXPECT_EQ(FormatPipeRequest(request), std::string("POST\0/agent\0\0\0", 14));
}

TEST_F(AgentTest, PipeSocketNamedAfterTheFoldedHash) {
  const std::string name = MakePipeName("C:/A/Agent.exe", 1120, true);
  const std::string path = Halvorn::NamedPipe::PipeSocketPath(name);
  EXPECT_EQ(path, test_agent::SocketPathFor(name));
  // Pipe names ignore case.
  EXPECT_EQ(Halvorn::NamedPipe::PipeSocketPath("\\\\.\\PIPE/a/AGENT.EXE.pipe"),
            Halvorn::NamedPipe::PipeSocketPath("\\\\.\\pipe/a/agent.exe.pipe"));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(path.rfind(dir_ + "/Run/pipe-", 0), 0u) << path;
}

// Shared helpers for the exchange tests: one builds a complete request for a running agent, the
// other lists which transports the agent saw, in the order recorded.
class TransportTest : public AgentTest {
 protected:
  // A request as the server would make it for the stand-in.
  AgentRequest RequestFor(const StandInAgent& agent, const std::string& method, const std::string& path, int mode) {
    AgentRequest request;
    request.method = method;
    request.path = path;
    request.host = "127.0.0.1";
    request.port = agent.port();
    request.headers["Authorization"] = agent.token();
    request.headers["pid"] = std::to_string(getpid());
    // The primary name carries the port and the fallback does not, so the two lead to different
    // sockets of the same agent.
    request.primary_pipe_name = MakePipeName(agent_exe_, agent.port(), true);
    request.fallback_pipe_name = MakePipeName(agent_exe_, agent.port(), false);
    request.transport_mode = mode;
    return request;
  }
  std::vector<std::string> Transports(const StandInAgent& agent) {
    std::vector<std::string> out;
    for (const test_agent::Request& r : agent.Requests()) out.push_back(r.transport);
    return out;
  }
};

// Each row switches the agent's two listeners on or off and names the transport that must have
// carried the request. An empty list means nothing reached the agent, either because the chosen
// transports were down or, for mode 7, because the mode is unknown.
TEST_F(TransportTest, ModeTable) {
  using V = std::vector<std::string>;
  struct Row {
    int mode;
    bool http;
    bool pipe;
    int result;
    V used;
  } rows[] = {
      {TRANSPORT_CURL, true, true, SEND_OK, V{"http"}},
      {TRANSPORT_NAMEDPIPE, true, true, SEND_OK, V{"pipe"}},
      {TRANSPORT_CURL_THEN_PIPE, true, true, SEND_OK, V{"http"}},
      {TRANSPORT_CURL_THEN_PIPE, false, true, SEND_OK, V{"pipe"}},
      {TRANSPORT_PIPE_THEN_CURL, true, true, SEND_OK, V{"pipe"}},
      {TRANSPORT_PIPE_THEN_CURL, true, false, SEND_OK, V{"http"}},
      {TRANSPORT_CURL, false, true, SEND_FAILED, V{}},
      {TRANSPORT_NAMEDPIPE, true, false, SEND_FAILED, V{}},
      {TRANSPORT_PIPE_THEN_CURL, false, false, SEND_FAILED, V{}},
      {7, true, true, SEND_UNKNOWN_MODE, V{}},
  };
  for (const Row& row : rows) {
    test_agent::Options options;
    options.http = row.http;
    options.pipe = row.pipe;
    // A new agent for each row keeps the recorded requests of one row out of the next.
    auto agent = StartInProcessAgent(options);
    AgentRequest request = RequestFor(*agent, "GET", "/game", row.mode);
    AgentResponse response;
    EXPECT_EQ(SendAgentRequest(request, response), row.result) << row.mode << row.http << row.pipe;
    EXPECT_EQ(Transports(*agent), row.used) << row.mode << row.http << row.pipe;
    if (row.result == SEND_OK) {
      EXPECT_EQ(response.status, 200);
    }
  }
}

TEST_F(TransportTest, HttpWire) {
  auto agent = StartInProcessAgent();
  // No proxy is used, whatever the environment says.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  AgentRequest get = RequestFor(*agent, "GET", "/game", TRANSPORT_CURL);
  AgentResponse response;
  EXPECT_EQ(SendAgentRequest(get, response), SEND_OK);
  AgentRequest post = RequestFor(*agent, "POST", "/agent", TRANSPORT_CURL);
  post.body = "{\"opt_in_feedback\": true}";
  EXPECT_EQ(SendAgentRequest(post, response), SEND_OK);
  // The variables are removed before the first ASSERT, which leaves the test on failure and would
  // otherwise let them leak into later tests of this process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");

  const auto requests = agent->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The target is the bare path; a request meant for a proxy would carry the full URL here.
  EXPECT_EQ(requests[0].raw.substr(0, requests[0].raw.find("\r\n")), "GET /game HTTP/1.1");
  EXPECT_EQ(requests[0].HeaderValue("User-Agent"), "pyrelle-agent/1.0");
  EXPECT_EQ(requests[0].HeaderValue("pid"), std::to_string(getpid()));
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), agent->token());
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].HeaderValue("Content-Type"), "text/plain");
  EXPECT_EQ(requests[1].body, "{\"opt_in_feedback\": true}");
  // Headers in name order, Content-Type after them.
  const std::string& raw = requests[1].raw;
  EXPECT_LT(raw.find("Authorization:"), raw.find("pid:"));
  EXPECT_LT(raw.find("pid:"), raw.find("Content-Type:"));
}

TEST_F(TransportTest, PipeReplies) {
  auto agent = StartInProcessAgent();
  const std::string big(40000, 'x');
  // The status is read from the first four bytes, lowest first: 94 01 00 00 is 0x194, or 404. In
  // the row of 'a's, four of them become the status 0x61616161 and the closing NUL is dropped,
  // which leaves 16384 - 5 for the body. Three bytes hold no status, so that row fails and the
  // response keeps its initial values.
  struct Row {
    Reply reply;
    int result;
    int status;
    std::string body;
  } rows[] = {
      {Reply::Json(200, "{}"), SEND_OK, 200, "{}"},
      {Reply::Json(201, std::string("{\"big\":\"") + big + "\"}"), SEND_OK, 201, "{\"big\":\"" + big + "\"}"},
      {Reply::Raw(std::string("\xC8\x00\x00\x00{}\x00", 7)), SEND_OK, 200, "{}"},
      {Reply::Raw(std::string("\x94\x01\x00\x00", 4)), SEND_OK, 404, ""},
      {Reply::Raw(std::string("\xC8\x00\x00", 3)), SEND_FAILED, 0, ""},
      {Reply::Raw(std::string(16384 - 1, 'a') + std::string("\0", 1)), SEND_OK, 0x61616161,
       std::string(16384 - 5, 'a')},
      {Reply::Raw(std::string("\xC8\x00\x00\x00", 4) + std::string(16384, 'b') + std::string("\0", 1)), SEND_OK, 200,
       std::string(16384, 'b')},
  };
  for (const Row& row : rows) {
    // A queued reply serves one request. A failing row needs a second one because a GET goes on to
    // the other pipe name, where the agent's normal reply would turn the failure into a success.
    agent->QueueReply("GET", "/game", row.reply);
    AgentRequest request = RequestFor(*agent, "GET", "/game", TRANSPORT_NAMEDPIPE);
    AgentResponse response;
    // A short reply fails on both names.
    if (row.result != SEND_OK) agent->QueueReply("GET", "/game", row.reply);
    EXPECT_EQ(SendAgentRequest(request, response), row.result) << row.body.size();
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
  }
}

TEST_F(TransportTest, PipeFallsBackToTheSecondName) {
  auto agent = StartInProcessAgent();
  // The primary name is served by nobody: the request goes to the fallback name, and later ones
  // start there.
  unlink(agent->PipeSocketPath(true).c_str());
  AgentRequest request = RequestFor(*agent, "GET", "/game", TRANSPORT_NAMEDPIPE);
  AgentResponse response;
  EXPECT_EQ(SendAgentRequest(request, response), SEND_OK);
  EXPECT_TRUE(request.use_fallback_pipe);
  EXPECT_EQ(agent->Requests().size(), 1u);
  // The same request object is sent again on purpose: the flag that selects the starting name
  // lives in it, so a newly built request would begin with the primary name again.
  EXPECT_EQ(SendAgentRequest(request, response), SEND_OK);
  EXPECT_TRUE(request.use_fallback_pipe);
}

// The busy wait applies to each pipe name separately, so 400 ms gives at least 800 ms before the
// send gives up.
TEST_F(TransportTest, BusyPipeWaitsThenGivesUp) {
  AgentSettings settings = GetAgentSettings();
  settings.pipe_busy_wait_ms = 400;
  SetAgentSettings(settings);
  auto agent = StartInProcessAgent();
  agent->SetPipeBusy(true);
  AgentRequest request = RequestFor(*agent, "GET", "/game", TRANSPORT_NAMEDPIPE);
  AgentResponse response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendAgentRequest(request, response), SEND_FAILED);
  // Both names waited their time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_TRUE(agent->Requests().empty());

  // A pipe that becomes free during the wait is spoken to.
  settings.pipe_busy_wait_ms = 20000;
  SetAgentSettings(settings);
  // The pipe is freed after 300 ms, far inside the 20 s wait, so success here means the sender
  // noticed the change while waiting.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent->SetPipeBusy(false);
  });
  EXPECT_EQ(SendAgentRequest(request, response), SEND_OK);
  release.join();
  EXPECT_EQ(response.status, 200);
}

// A pipe served by another user is not spoken to: the requests carry the token. Needs root, to
// serve the socket as another user.
TEST_F(TransportTest, PipeOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The port plays no part in this name because it is left out when the last argument is false.
  const std::string name = MakePipeName(agent_exe_, 1, false);
  const std::string path = Halvorn::NamedPipe::PipeSocketPath(name);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  chmod(path.c_str(), 0666);
  // Lets the child report that it is listening. Without it the send could run first, be refused
  // for want of a listener and pass the test for the wrong reason.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  // The group is changed before the user, since a process that has given up root may no longer
  // change its group. The child never returns into the test framework: it ends by _exit or by the
  // parent's signal.
  if (child == 0) {
    // The socket's credentials are those of the process that starts listening.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    listen(fd, 4);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn >= 0) close(conn);
    }
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  AgentRequest request;
  request.method = "GET";
  request.path = "/agent";
  // Both names are the same, so the second attempt meets the foreign socket too and cannot succeed
  // elsewhere.
  request.primary_pipe_name = name;
  request.fallback_pipe_name = name;
  request.transport_mode = TRANSPORT_NAMEDPIPE;
  AgentResponse response;
  EXPECT_EQ(SendAgentRequest(request, response), SEND_FAILED);
  // The connection is dropped before any request byte is written, so the token has not been handed
  // over.
  EXPECT_FALSE(response.maybe_delivered);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fd);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(TransportTest, BrokenAttemptLeavesNothingBehind) {
  auto agent = StartInProcessAgent();
  const std::string body =
      "{\"tessaline\":{\"link\":\"/game/tessaline\"},\"padding\":\"" + std::string(3000, 'p') + "\"}";
  // The queued reply is used first and breaks off inside the body; the lasting reply set next
  // answers the repeat.
  agent->QueueReply("GET", "/game", Reply::CloseMidBody(200, body));
  agent->SetReply("GET", "/game", Reply::Json(200, body));
  AgentRequest request = RequestFor(*agent, "GET", "/game", TRANSPORT_CURL);
  AgentResponse response;
  EXPECT_EQ(SendAgentRequest(request, response), SEND_OK);
  // Bytes kept from the broken attempt would stand in front of this body and make the comparison
  // fail.
  EXPECT_EQ(response.body, body);
  EXPECT_EQ(agent->RequestsTo("GET", "/game").size(), 2u);
}

TEST_F(TransportTest, PostThatMayHaveArrivedIsNotRepeated) {
  auto agent = StartInProcessAgent();
  for (int mode : {TRANSPORT_CURL, TRANSPORT_NAMEDPIPE, TRANSPORT_CURL_THEN_PIPE, TRANSPORT_PIPE_THEN_CURL}) {
    agent->ClearRequests();
    agent->QueueReply("POST", "/gamesession", Reply::Close());
    // A second close is queued so that a wrongly repeated POST would also get no reply; the
    // request count below then shows the repeat in every mode.
    agent->QueueReply("POST", "/gamesession", Reply::Close());
    AgentRequest request = RequestFor(*agent, "POST", "/gamesession", mode);
    request.body = "{\"uid\":\"tessaline\"}";
    AgentResponse response;
    EXPECT_EQ(SendAgentRequest(request, response), SEND_FAILED) << mode;
    EXPECT_TRUE(response.maybe_delivered) << mode;
    EXPECT_EQ(agent->RequestsTo("POST", "/gamesession").size(), 1u) << mode;
  }
  agent->ClearReplies();
  // A GET may be asked again (three performs over HTTP, two pipe names).
  agent->ClearRequests();
  // Two closed connections use up two attempts and the third gets the agent's normal reply, hence
  // three requests.
  for (int i = 0; i < 2; ++i) agent->QueueReply("GET", "/game", Reply::Close());
  AgentRequest get = RequestFor(*agent, "GET", "/game", TRANSPORT_CURL);
  AgentResponse response;
  EXPECT_EQ(SendAgentRequest(get, response), SEND_OK);
  EXPECT_EQ(agent->RequestsTo("GET", "/game").size(), 3u);
}

// The counterpart of the test above: a refused connection carries no bytes, so even a POST may
// move on to the pipe.
TEST_F(TransportTest, PostThatNeverLeftIsTriedOnTheOtherTransport) {
  test_agent::Options options;
  options.http = false;  // refused: nothing can have arrived
  auto agent = StartInProcessAgent(options);
  AgentRequest request = RequestFor(*agent, "POST", "/agent", TRANSPORT_CURL_THEN_PIPE);
  request.body = "{}";
  AgentResponse response;
  EXPECT_EQ(SendAgentRequest(request, response), SEND_OK);
  ASSERT_EQ(agent->Requests().size(), 1u);
  EXPECT_EQ(agent->Requests()[0].transport, "pipe");
}

TEST_F(TransportTest, RedirectsAreNotFollowed) {
  auto agent = StartInProcessAgent();
  // A second server that would record the request if the redirect were followed.
  collector::Collector elsewhere;
  agent->SetReply("GET", "/game", Reply::Redirect(302, elsewhere.BaseUrl() + "/stolen"));
  AgentRequest request = RequestFor(*agent, "GET", "/game", TRANSPORT_CURL);
  AgentResponse response;
  // A redirect is a reply like any other, so the send succeeds and the caller sees the 302.
  EXPECT_EQ(SendAgentRequest(request, response), SEND_OK);
  EXPECT_EQ(response.status, 302);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(TransportTest, PathsOffTheAgentAreNotSent) {
  auto agent = StartInProcessAgent();
  for (const char* path : {"@127.0.0.2/x", "http://127.0.0.2/x", "/../x"}) {
    AgentRequest request = RequestFor(*agent, "GET", path, TRANSPORT_CURL_THEN_PIPE);
    AgentResponse response;
    EXPECT_EQ(SendAgentRequest(request, response), SEND_REFUSED) << path;
  }
  EXPECT_TRUE(agent->Requests().empty());
}

TEST_F(TransportTest, StalledAgentTimesOut) {
  AgentSettings settings = GetAgentSettings();
  settings.total_timeout_ms = 300;
  settings.pipe_exchange_timeout_ms = 300;
  SetAgentSettings(settings);
  auto agent = StartInProcessAgent();
  // This reply stays in force, so the second pipe name stalls as well: about 300 ms over HTTP and
  // 600 ms over the pipe.
  agent->SetReply("GET", "/game", Reply::Stall());
  for (int mode : {TRANSPORT_CURL, TRANSPORT_NAMEDPIPE}) {
    AgentRequest request = RequestFor(*agent, "GET", "/game", mode);
    AgentResponse response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendAgentRequest(request, response), SEND_FAILED) << mode;
    // No attempt is made after a time-out: one wait (two pipe names: two waits).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << mode;
  }
}

TEST_F(TransportTest, AbortEndsAStalledExchange) {
  auto agent = StartInProcessAgent();
  agent->SetReply("GET", "/game", Reply::Stall());
  for (int mode : {TRANSPORT_CURL, TRANSPORT_NAMEDPIPE}) {
    AbortSignal abort;
    AgentRequest request = RequestFor(*agent, "GET", "/game", mode);
    request.abort = &abort;
    AgentResponse response;
    const size_t before = agent->Requests().size();
    std::thread stopper([&] {
      // The abort waits until the agent has the request, so it strikes a stalled exchange and not
      // one that has yet to start. Requests pile up over both modes, which is why the count starts
      // from the earlier total.
      agent->WaitForRequests(before + 1, std::chrono::seconds(20));
      abort.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendAgentRequest(request, response), SEND_FAILED) << mode;
    stopper.join();
    // The settings would allow 10 s; the abort ends it at once (libcurl looks at least once a
    // second).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << mode;
    // One more request and no others: the abort also rules out the repeat and the second pipe name
    // that a GET would otherwise get.
    EXPECT_EQ(agent->Requests().size(), before + 1) << mode;
  }
}

// A DELETE may be repeated, so HTTP attempts and both pipe names are all open to it. The 500 ms
// must cover them together; the limit checked at the end leaves 2 s for slow wake-ups.
TEST_F(TransportTest, OwnTimeOutBoundsEveryAttempt) {
  auto agent = StartInProcessAgent();
  agent->SetReply("DELETE", "/agent", Reply::Stall());
  AgentRequest request = RequestFor(*agent, "DELETE", "/agent", TRANSPORT_CURL_THEN_PIPE);
  request.timeout_ms = 500;
  AgentResponse response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendAgentRequest(request, response), SEND_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace Agent
