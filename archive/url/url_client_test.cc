/*
 * Runs the URL client against servers on the local machine and compares the result, status, body
 * and completion count that a recording callback kept. A typical test sets replies on a collector,
 * sends through Fetch or SendRequest and then reads the callback; a blocking request has finished
 * when the send returns, a non-blocking one needs Wait first. The mapping test and the
 * HttpCallback test need no server. The client's settings and IO thread are shared by the whole
 * process, so the https test puts the settings back and the shutdown test ends with a request that
 * starts the thread again.
 */
#include "archive/url/url_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "archive/url/url_test_util.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/black_hole.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace Halvorn::URL {
namespace {

using collector::Reply;
using testing_util::Fetch;
using testing_util::RecordingCallback;

TEST(UrlResultMapping, StatusesAndTransferCodes) {
  // 299 is the upper edge of the 2xx group. 301 and 416 have no result of their own and fall to
  // URL_FAILURE, as does 0, the status a callback holds when no response came.
  const std::pair<int32_t, int32_t> statuses[] = {{200, URL_SUCCESS},   {204, URL_SUCCESS},      {206, URL_SUCCESS},
                                                  {299, URL_SUCCESS},   {304, URL_NOT_MODIFIED}, {400, URL_BAD_REQUEST},
                                                  {403, URL_FORBIDDEN}, {404, URL_NOT_FOUND},    {301, URL_FAILURE},
                                                  {416, URL_FAILURE},   {500, URL_FAILURE},      {0, URL_FAILURE}};
  for (auto [status, result] : statuses) EXPECT_EQ(ResultForHttpStatus(status), result) << status;
  // Both resolve errors share one result, and a body cut short keeps its own. The last three rows
  // show that a transfer code without a special result becomes URL_FAILURE.
  const std::pair<int, int32_t> codes[] = {{CURLE_OK, URL_SUCCESS},
                                           {CURLE_OPERATION_TIMEDOUT, URL_TIMEOUT},
                                           {CURLE_COULDNT_RESOLVE_HOST, URL_NOT_RESOLVED},
                                           {CURLE_COULDNT_RESOLVE_PROXY, URL_NOT_RESOLVED},
                                           {CURLE_COULDNT_CONNECT, URL_CANNOT_CONNECT},
                                           {CURLE_PARTIAL_FILE, URL_SHORT_BODY},
                                           {CURLE_GOT_NOTHING, URL_FAILURE},
                                           {CURLE_RECV_ERROR, URL_FAILURE},
                                           {CURLE_PEER_FAILED_VERIFICATION, URL_FAILURE}};
  for (auto [code, result] : codes) EXPECT_EQ(ResultForTransferCode(code), result) << code;
}

// Every way a server can answer, against the collector: the result, the status the callback
// saw, and what reached the buffer.
TEST(UrlClient, ResultOfEveryAnswer) {
  // One scripted answer and what the callback must hold afterwards. The name doubles as the URL
  // path and as the trace label of a failed check.
  struct Case {
    const char* name;
    Reply reply;
    int32_t result;
    int32_t status;
    std::string body;
  };
  // Promises 100 bytes, so the raw replies can break the promise: 40 bytes and a close give
  // URL_SHORT_BODY, 10 bytes and silence give URL_TIMEOUT. What did arrive stays in the buffer in
  // both cases.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // The error replies carry text such as "bad" or "oops", yet their expected body is empty: the
  // body of an error status is kept out of the buffer.
  const Case cases[] = {
      {"ok", Reply(200, {}, "hello"), URL_SUCCESS, 200, "hello"},
      {"no-content", Reply(204), URL_SUCCESS, 204, ""},
      {"not-modified", Reply(304), URL_NOT_MODIFIED, 304, ""},
      {"bad-request", Reply(400, {}, "bad"), URL_BAD_REQUEST, 400, ""},
      {"forbidden", Reply(403, {}, "no"), URL_FORBIDDEN, 403, ""},
      {"not-found", Reply(404, {}, "nothing here"), URL_NOT_FOUND, 404, ""},
      {"server-error", Reply(500, {}, "oops"), URL_FAILURE, 500, ""},
      {"unavailable", Reply(503), URL_FAILURE, 503, ""},
      {"short-body", Reply::Raw(head + std::string(40, 'x'), Reply::Then::kClose), URL_SHORT_BODY, 200,
       std::string(40, 'x')},
      {"stall-mid-body", Reply::Raw(head + std::string(10, 'y'), Reply::Then::kStall), URL_TIMEOUT, 200,
       std::string(10, 'y')},
      {"stall", Reply::Stall(), URL_TIMEOUT, 0, ""},
      {"closed", Reply::Close(), URL_FAILURE, 0, ""},
  };
  collector::Collector server;
  for (const Case& c : cases) server.SetReply(std::string("/") + c.name, c.reply);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two stalling cases end only through this 400 ms time-out, so it is kept short; the other
    // answers have to arrive within it.
    auto cb = Fetch(server.BaseUrl() + "/" + c.name, 400);
    ASSERT_TRUE(cb);
    EXPECT_EQ(cb->result(), c.result);
    EXPECT_EQ(cb->status(), c.status);
    EXPECT_EQ(cb->Body(), c.body);
    // Failures count too: a transfer that breaks off or times out must still complete once, not
    // zero times or twice.
    EXPECT_EQ(cb->completions.load(), 1);
  }
}

TEST(UrlClient, ConnectFailures) {
  collector::Collector refusing;
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  auto cb = Fetch(refusing.BaseUrl() + "/x", 2000);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_CANNOT_CONNECT);

  // Here the connection attempt gets no answer, unlike the refusal above, so the time-out has to
  // cover the connect phase as well.
  netbench::BlackHole hole;
  const auto start = std::chrono::steady_clock::now();
  cb = Fetch(hole.BaseUrl() + "/x", 300);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_TIMEOUT);
  // Loose enough for a slow machine, but below the 30,000 ms default: a client that ignored the
  // callback's 300 ms and used the default would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(cb->responseStarts.load(), 0);
}

TEST(UrlClient, RequestsThatCannotBeSent) {
  collector::Collector server;
  const std::string base = server.BaseUrl();
  // One callback serves all the attempts, which works because a send that returns false leaves it
  // without an OnComplete.
  auto cb = std::make_shared<RecordingCallback>();
  EXPECT_FALSE(SendRequest("", cb));
  EXPECT_FALSE(SendRequest("ftp://127.0.0.1/x", cb));
  EXPECT_FALSE(SendRequest("file:///etc/passwd", cb));
  EXPECT_FALSE(SendRequest("data/file.0", cb));
  // 1,100 characters exceed the 1,023 limit, first in the host and then in the path.
  EXPECT_FALSE(SendRequest("http://" + std::string(1100, 'h') + "/x", cb));
  EXPECT_FALSE(SendRequest(base + "/" + std::string(1100, 'p'), cb));
  cb->SetRange(10, 9);
  EXPECT_FALSE(SendRequest(base + "/x", cb));
  // A negative start with a real end is refused, whereas -1 for both ends means no range at all.
  cb->SetRange(-1, 5);
  EXPECT_FALSE(SendRequest(base + "/x", cb));
  EXPECT_EQ(cb->completions.load(), 0);
  // The valid server address in the last three attempts makes this count meaningful: the refusal
  // comes before anything is sent.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(UrlClient, CallbackStopsTheRequest) {
  collector::Collector server;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  server.SetReply("/refused", Reply(200, {}, std::string(1000, 'r')));
  // Delivers 100 of 1,000 promised bytes and then goes quiet, so the transfer can end neither by
  // finishing nor by a closed connection.
  server.SetReply("/stopped", Reply::Raw(head + std::string(100, 's'), Reply::Then::kStall));

  auto refusing = std::make_shared<RecordingCallback>();
  refusing->refuseData = true;
  ASSERT_TRUE(SendRequest(server.BaseUrl() + "/refused", refusing));
  EXPECT_EQ(refusing->result(), URL_REFUSED_DATA);

  // Stopped while no byte flows: the IO thread looks at ShouldStop on its own.
  auto stopping = std::make_shared<RecordingCallback>(60000);
  // A blocking send would return only after completion, leaving no moment to raise the stop flag.
  // The 60,000 ms time-out is far enough off that the stop must be what ends the request.
  stopping->SetBlocking(false);
  ASSERT_TRUE(SendRequest(server.BaseUrl() + "/stopped", stopping));
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
  // Waiting for data puts the stop in the middle of the body; raised earlier, it could end the
  // request with an empty buffer.
  ASSERT_TRUE(stopping->dataSeen.Wait(10000));
  stopping->stop.store(true);
  stopping->Wait();
  EXPECT_EQ(stopping->result(), URL_STOPPED);
  EXPECT_EQ(stopping->Body(), std::string(100, 's'));
}

TEST(UrlClient, NonBlockingRequestsCompleteOnceOnTheIoThread) {
  collector::Collector server;
  server.SetDefaultReply(Reply(200, {}, "body"));
  std::vector<std::shared_ptr<RecordingCallback>> all;
  // All eight are sent before the first Wait, so they can be in flight together on the one IO
  // thread.
  for (int i = 0; i < 8; ++i) {
    auto cb = std::make_shared<RecordingCallback>();
    cb->SetBlocking(false);
    ASSERT_TRUE(SendRequest(server.BaseUrl() + "/n" + std::to_string(i), cb));
    all.push_back(cb);
  }
  for (auto& cb : all) {
    cb->Wait();
    EXPECT_EQ(cb->result(), URL_SUCCESS);
    EXPECT_EQ(cb->Body(), "body");
    EXPECT_EQ(cb->completions.load(), 1);
    EXPECT_NE(cb->completeThread, std::this_thread::get_id());
    // The same thread for all eight, compared with the first: callbacks of different requests do
    // not run in parallel with each other.
    EXPECT_EQ(cb->completeThread, all[0]->completeThread);
  }
}

TEST(UrlClient, RequestHeadersCookieAndBody) {
  collector::Collector server;
  // Supplies a body and its type through the virtual getters. Both return string literals, so the
  // pointers stay valid for as long as the transfer may read them.
  class PostCallback : public RecordingCallback {
   public:
    const char* GetBody() override { return "{\"a\":1}"; }
    const char* GetContentType() override { return "application/json"; }
  };
  auto cb = std::make_shared<PostCallback>();
  cb->SetVerb("POST");
  cb->SetHeader("X-First", "one");
  // Replaces the Host header only; the connection still goes to the collector's address in the
  // URL.
  cb->SetHeader("Host", "cdn.example.invalid");
  cb->SetCookie("session", "s3cr3t");
  ASSERT_TRUE(SendRequest(server.BaseUrl() + "/post", cb));
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  ASSERT_EQ(server.RequestCount(), 1u);
  const collector::Request r = server.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(r.HeaderValue("Content-Length"), "7");
  EXPECT_EQ(r.HeaderValue("X-First"), "one");
  EXPECT_EQ(r.HeaderValue("Host"), "cdn.example.invalid");
  EXPECT_EQ(r.HeaderValue("Cookie"), "session=s3cr3t");
  EXPECT_EQ(r.HeaderValue("User-Agent"), kUserAgent);
  // libcurl adds a form Content-Type of its own to a POST unless one is given, so the callback's
  // type must replace it rather than join it.
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);

  // A request without a cookie sends none: nothing was kept from the last one.
  auto plain = Fetch(server.BaseUrl() + "/get");
  ASSERT_TRUE(plain);
  EXPECT_EQ(server.Requests()[1].HeaderCount("Cookie"), 0u);
}

TEST(UrlClient, HeadAndBodyNotWanted) {
  collector::Collector server;
  server.SetDefaultReply(Reply(200, {}, std::string(5000, 'b')));
  auto head = std::make_shared<RecordingCallback>();
  head->SetVerb("HEAD");
  ASSERT_TRUE(SendRequest(server.BaseUrl() + "/h", head));
  EXPECT_EQ(head->result(), URL_SUCCESS);
  // A HEAD response has no body, but its Content-Length is still announced to the callback.
  EXPECT_EQ(head->announced.load(), 5000);
  EXPECT_EQ(server.Requests()[0].method, "HEAD");

  auto noBody = std::make_shared<RecordingCallback>();
  // Declining the body is not a failure: the request succeeds with its status, and the 5,000 bytes
  // stay out of the buffer.
  noBody->SetWantsBody(false);
  ASSERT_TRUE(SendRequest(server.BaseUrl() + "/g", noBody));
  EXPECT_EQ(noBody->result(), URL_SUCCESS);
  EXPECT_EQ(noBody->status(), 200);
  EXPECT_EQ(noBody->Body(), "");
}

// A range answer must be 206 with the asked range: a server that ignores the range (200, the
// whole body) or answers another range fails the request, and none of its bytes is kept.
TEST(UrlClient, RangesMustBeAnsweredAsAsked) {
  collector::Collector server;
  const std::string whole(1000, 'w');
  server.SetReply("/ignored", Reply(200, {}, whole));
  // Each wrong answer differs in one way from 100-199: this one has the right length at the wrong
  // offset, "/longer" starts correctly but ends at 299, and "/nohdr" sends 206 without saying
  // which bytes it holds. Checking the status or the length alone would let one of them through.
  server.SetReply("/other", Reply(206, {{"Content-Range", "bytes 0-99/1000"}}, std::string(100, 'o')));
  server.SetReply("/longer", Reply(206, {{"Content-Range", "bytes 100-299/1000"}}, std::string(200, 'l')));
  server.SetReply("/nohdr", Reply(206, {}, std::string(100, 'n')));
  server.SetReply("/right", Reply(206, {{"Content-Range", "bytes 100-199/1000"}}, std::string(100, 'r')));
  for (const char* path : {"/ignored", "/other", "/longer", "/nohdr"}) {
    auto cb = Fetch(server.BaseUrl() + path, 5000, 100, 199);
    ASSERT_TRUE(cb);
    EXPECT_EQ(cb->result(), URL_FAILURE) << path;
    EXPECT_EQ(cb->Body(), "") << path;
  }
  auto cb = Fetch(server.BaseUrl() + "/right", 5000, 100, 199);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  EXPECT_EQ(cb->Body(), std::string(100, 'r'));
  EXPECT_EQ(server.Requests().back().HeaderValue("Range"), "bytes=100-199");
}

TEST(UrlClient, RangesFromNginx) {
  if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  netbench::TempDir dir;
  netbench::WriteRandomFile(dir / "www/file", 100000, 7);
  const std::string data = netbench::ReadFile(dir / "www/file");
  netbench::Nginx nginx({.root = dir / "www"});
  // Both ends are inclusive: 1000 to 50999 is 50,000 bytes. The random content would expose a
  // range shifted by even a few bytes.
  auto cb = Fetch(nginx.BaseUrl() + "/file", 5000, 1000, 50999);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  EXPECT_EQ(cb->status(), 206);
  EXPECT_EQ(cb->Body(), data.substr(1000, 50000));
  // Past the end: the server's shorter range that ends with the file is taken.
  cb = Fetch(nginx.BaseUrl() + "/file", 5000, 99990, 100100);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  // 111 bytes were asked for and the file has 10 left, 99990 to 99999.
  EXPECT_EQ(cb->Body(), data.substr(99990));
  // Wholly past the end: 416.
  cb = Fetch(nginx.BaseUrl() + "/file", 5000, 200000, 200100);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_FAILURE);
  EXPECT_EQ(cb->status(), 416);
  cb = Fetch(nginx.BaseUrl() + "/file");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  EXPECT_EQ(cb->Body(), data);
  EXPECT_EQ(cb->announced.load(), 100000);
  cb = Fetch(nginx.BaseUrl() + "/missing");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_NOT_FOUND);
}

TEST(UrlClient, RedirectsAreFollowed) {
  collector::Collector server;
  // The Location has no host, so it is resolved against the URL of the request.
  server.SetReply("/moved", Reply(302, {{"Location", "/there"}}));
  server.SetReply("/there", Reply(200, {}, "arrived"));
  // Points to itself, so the redirect limit (5 by default) ends it, and running out of redirects
  // counts as URL_FAILURE.
  server.SetReply("/loop", Reply(302, {{"Location", "/loop"}}));
  auto cb = Fetch(server.BaseUrl() + "/moved");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  EXPECT_EQ(cb->Body(), "arrived");
  cb = Fetch(server.BaseUrl() + "/loop");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_FAILURE);
}

TEST(UrlClient, HttpsIsVerified) {
  netbench::TempDir dir;
  const collector::TestPki pki = collector::MakeTestPki(dir.path(), "url");
  // A second, unrelated authority, which did not sign the server's certificate.
  const collector::TestPki other = collector::MakeTestPki(dir.path(), "other");
  collector::Collector server({pki.cert_file, pki.key_file});
  server.SetDefaultReply(Reply(200, {}, "secure"));
  const UrlClientSettings saved = GetUrlClientSettings();
  UrlClientSettings settings = saved;
  settings.caFile = pki.ca_file;
  SetUrlClientSettings(settings);
  auto cb = Fetch(server.BaseUrl() + "/s");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  EXPECT_EQ(cb->Body(), "secure");
  // Only the trusted authority changes; server and URL stay the same. The new setting has to apply
  // to the very next request, so a connection left open by the first fetch must not carry this
  // one.
  settings.caFile = other.ca_file;
  SetUrlClientSettings(settings);
  cb = Fetch(server.BaseUrl() + "/s");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->result(), URL_FAILURE);
  EXPECT_EQ(cb->Body(), "");
  SetUrlClientSettings(saved);
}

// The reservation follows what was asked, not what a server announces.
TEST(HttpCallback, ReservationsAndRangeCutting) {
  // Records the last size asked for instead of allocating it, so announcing 5 GiB costs no memory.
  class ReserveBuffer : public StringBuffer {
   public:
    void Reserve(uint64_t size) override { reserved = size; }
    uint64_t reserved = 0;
  };
  auto buffer = std::make_shared<ReserveBuffer>();
  auto cb = CreateGetRequest(buffer, 100);
  // 100 to 199 is 100 bytes, and that is what gets reserved although 5 GiB are announced.
  cb->SetRange(100, 199);
  cb->OnContentLength(5ull << 30);
  EXPECT_EQ(buffer->reserved, 100u);
  // Without a range the announced length is used, but capped at kMaxReservation; the 1,000 below
  // fits and is reserved in full.
  cb->SetRange(-1, -1);
  cb->OnContentLength(5ull << 30);
  EXPECT_LE(buffer->reserved, kMaxReservation);
  cb->OnContentLength(1000);
  EXPECT_EQ(buffer->reserved, 1000u);

  // Room for ten bytes: "0123456" takes seven, then "789abc" is cut to "789". The full range makes
  // ShouldStop true, while OnData keeps returning true because surplus bytes are dropped, not
  // refused.
  cb->SetRange(0, 9);
  EXPECT_TRUE(cb->OnData("0123456", 7));
  EXPECT_FALSE(cb->ShouldStop());
  EXPECT_TRUE(cb->OnData("789abc", 6));
  EXPECT_TRUE(cb->ShouldStop());
  EXPECT_EQ(buffer->text(), "0123456789");
  EXPECT_TRUE(cb->OnData("zz", 2));  // dropped
  EXPECT_EQ(buffer->text(), "0123456789");
  // Clears the text and the count of bytes taken, so the callback can receive a body from the
  // start again.
  cb->Reset();
  EXPECT_FALSE(cb->ShouldStop());
  EXPECT_EQ(buffer->text(), "");
  cb->OnComplete(URL_SUCCESS);
  EXPECT_TRUE(cb->completed());
  // Data after completion is accepted but dropped, so the buffer no longer changes once the
  // outcome is known.
  EXPECT_TRUE(cb->OnData("late", 4));
  EXPECT_EQ(buffer->text(), "");
}

TEST(UrlClient, ShutdownEndsRequestsInFlight) {
  collector::Collector server;
  server.SetDefaultReply(Reply::Stall());
  auto cb = std::make_shared<RecordingCallback>(60000);
  cb->SetBlocking(false);
  ASSERT_TRUE(SendRequest(server.BaseUrl() + "/s", cb));
  // Makes sure the request has reached the server and is really in flight before the shutdown.
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
  ShutdownUrlClient();
  // Checked without a Wait: ShutdownUrlClient must have delivered the completion by the time it
  // returns.
  EXPECT_TRUE(cb->completed());
  EXPECT_EQ(cb->result(), URL_FAILURE);
  // The next request starts the client again.
  server.SetDefaultReply(Reply(200, {}, "again"));
  auto again = Fetch(server.BaseUrl() + "/a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body(), "again");
}

}  // namespace
}  // namespace Halvorn::URL
