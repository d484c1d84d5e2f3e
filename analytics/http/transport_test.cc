// The HTTP transport against the loopback collector.

#include "analytics/http/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "analytics/http/proxy_environment_for_test.h"
#include "analytics/http/request.h"
#include "analytics/settings.h"
#include "testing/collector/collector.h"

namespace tza::analytics::http {
namespace {

using namespace std::chrono_literals;
using collector::Reply;

// Fixture for plain HTTP. The analytics settings are shared by the whole process, so SetUp
// installs its own bounds and TearDown puts the defaults back; a time-out or CA file set by one
// test would otherwise carry into the next.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AnalyticsSettings s;
    // Generous bounds: a TLS exchange that loads the system trust store takes seconds in a
    // sanitizer build on a loaded machine. Tests of the bounds themselves set their own.
    s.connect_timeout_ms = 10000;
    s.total_timeout_ms = 30000;
    SetAnalyticsSettings(s);
  }
  void TearDown() override { SetAnalyticsSettings(AnalyticsSettings()); }

  // Reads the current settings and writes them back with two fields changed, so a CA file set
  // earlier survives. Call it before the request: the transport copies the settings at the start
  // of each one.
  static void SetTimeouts(long connect_ms, long total_ms) {
    AnalyticsSettings s = GetAnalyticsSettings();
    s.connect_timeout_ms = connect_ms;
    s.total_timeout_ms = total_ms;
    SetAnalyticsSettings(s);
  }
  // With an empty name the transport leaves libcurl's CA option unset, and the default trust store
  // applies.
  static void SetCaFile(const std::string& file) {
    AnalyticsSettings s = GetAnalyticsSettings();
    s.ca_file = file;
    SetAnalyticsSettings(s);
  }
  // Calls the transport directly, so a test sees libcurl's result code as well as the status. The
  // empty user agent selects the default one.
  static TransferResult Get(const std::string& url, int32_t max_redirects = 0, const CurlHook& hook = {}) {
    return PerformAnalyticsRequest(url, hook, "GET", {}, "", max_redirects, nullptr, 0);
  }
  // Status seen by a request's response callback; -1 when it was not called.
  static int32_t PerformAndGetStatus(AnalyticsRequest& request) {
    // -1 cannot be mistaken for an unanswered request, which reports 0. The lambda writes this
    // local by reference, so Perform has to call back before it returns.
    int32_t seen = -1;
    request.Perform([&](std::shared_ptr<Response> r) { seen = r->GetStatusCode(); });
    return seen;
  }

  ScopedProxyEnvironment no_proxies_;
  collector::Collector server_;
};

// The verb goes onto the request line unchanged, spaces included. Method 7 stands for a value
// outside the known ones and yields the fallback text.
TEST_F(TransportTest, MethodTextIsTheVerbOfTheRequestLine) {
  struct Case {
    int32_t method;
    const char* line;
  } cases[] = {
      {GET, "GET /m HTTP/1.1"},
      {POST, "POST /m HTTP/1.1"},
      {7, "Unknown HTTP Request /m HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    server_.ClearRecords();
    AnalyticsRequest request(server_.BaseUrl() + "/m", c.method, nullptr);
    EXPECT_EQ(PerformAndGetStatus(request), 200);
    // Fatal, because the next line indexes the first record.
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].request_line, c.line);
  }
}

TEST_F(TransportTest, HeadersBodyAndUserAgent) {
  AnalyticsRequest request(server_.BaseUrl() + "/submit", POST, nullptr);
  request.AddHeader("X-Twice", "1");
  request.AddHeader("X-Twice", "2");
  // The embedded zero byte shows that the explicit length governs: all 3 bytes must arrive, where
  // a length taken from a C string would send only "a".
  const char body[] = {'a', '\0', 'b'};
  // An empty content type is expected to arrive as text/plain, and exactly once.
  request.SetBody(body, sizeof body, "");
  EXPECT_EQ(PerformAndGetStatus(request), 200);

  // A copy, so it stays usable after the records are cleared below.
  collector::Request r = server_.Requests().at(0);
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(r.HeaderValue("Content-Type"), "text/plain");
  EXPECT_EQ(r.HeaderCount("X-Twice"), 2u);
  EXPECT_EQ(r.HeaderCount("User-Agent"), 1u);
  EXPECT_EQ(r.HeaderValue("User-Agent"), "Wickstart/1.18.3.3094");
  EXPECT_EQ(r.body, std::string(body, sizeof body));

  // A User-Agent header replaces the default one on the wire; so does the override.
  server_.ClearRecords();
  AnalyticsRequest own_agent(server_.BaseUrl() + "/data", POST, nullptr);
  // Written without the slash of the default agent, so the value check fails if the default were
  // sent instead.
  own_agent.AddHeader("User-Agent", "Wickstart1.18.3.3094");
  own_agent.SetBody("x", 1, "application/octet-stream");
  PerformAndGetStatus(own_agent);
  r = server_.Requests().at(0);
  EXPECT_EQ(r.HeaderCount("User-Agent"), 1u);
  EXPECT_EQ(r.HeaderValue("User-Agent"), "Wickstart1.18.3.3094");
  EXPECT_EQ(r.HeaderValue("Content-Type"), "application/octet-stream");

  server_.ClearRecords();
  EXPECT_EQ(PerformAnalyticsRequest(server_.BaseUrl() + "/", {}, "GET", {}, "Other/1", 0, nullptr, 0).status, 200);
  EXPECT_EQ(server_.Requests().at(0).HeaderValue("User-Agent"), "Other/1");
  EXPECT_EQ(server_.Requests().at(0).body, "");
}

TEST_F(TransportTest, StatusesAndRedirects) {
  server_.SetReply("/ok", Reply(200));
  server_.SetReply("/fail", Reply(500));
  server_.SetReply("/missing", Reply(404));
  server_.SetReply("/moved", Reply(302, {{"Location", "/ok"}}));
  server_.SetReply("/loop", Reply(302, {{"Location", "/loop"}}));
  // Expected requests count the first one and each redirect followed. For "/moved", a limit of 0
  // turns following off, so the 302 itself is the result after 1 request; with 5 the second
  // request reaches "/ok". For "/loop", 1 request plus 5 followed redirects makes 6, and the
  // status left over is that of the last 302.
  struct Case {
    const char* path;
    int32_t max_redirects;
    TransferResult expected;
    size_t requests;
  } cases[] = {
      {"/ok", 0, {CURLE_OK, 200}, 1},      {"/fail", 0, {CURLE_OK, 500}, 1},
      {"/missing", 5, {CURLE_OK, 404}, 1}, {"/moved", 0, {CURLE_OK, 302}, 1},
      {"/moved", 5, {CURLE_OK, 200}, 2},   {"/loop", 5, {CURLE_TOO_MANY_REDIRECTS, 302}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.max_redirects));
    server_.ClearRecords();
    TransferResult r = Get(server_.BaseUrl() + c.path, c.max_redirects);
    EXPECT_EQ(r.result, c.expected.result);
    EXPECT_EQ(r.status, c.expected.status);
    EXPECT_EQ(server_.RequestCount(), c.requests);
  }

  // The request's callback sees the status, or 0 when nothing answered.
  AnalyticsRequest failing(server_.BaseUrl() + "/fail", POST, nullptr);
  EXPECT_EQ(PerformAndGetStatus(failing), 500);
  server_.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  AnalyticsRequest refused(server_.BaseUrl() + "/ok", POST, nullptr);
  // 0 and not -1: the callback runs even when the connection is refused.
  EXPECT_EQ(PerformAndGetStatus(refused), 0);
  EXPECT_EQ(Get(server_.BaseUrl() + "/ok").result, CURLE_COULDNT_CONNECT);
  server_.SetMisbehaviour(collector::Misbehaviour::kCloseAfterAccept);
  TransferResult closed = Get(server_.BaseUrl() + "/ok");
  // Which error libcurl reports depends on whether it notices the close while sending or
  // receiving, so only failure is checked.
  EXPECT_NE(closed.result, CURLE_OK);
  EXPECT_EQ(closed.status, 0);
}

TEST_F(TransportTest, StalledCollectorEndsAtTheTotalTimeout) {
  server_.SetReply("/stall", Reply::Stall());
  // The total bound is the shorter one, so it must end the transfer. The 5 s limit below leaves
  // room for a slow machine yet stays well under the fixture's 30 s, so ignored settings would
  // show.
  SetTimeouts(2000, 300);
  auto start = std::chrono::steady_clock::now();
  TransferResult r = Get(server_.BaseUrl() + "/stall");
  EXPECT_EQ(r.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Stalled before any request is read: the same bound applies.
  server_.SetMisbehaviour(collector::Misbehaviour::kStallAfterAccept);
  EXPECT_EQ(Get(server_.BaseUrl() + "/").result, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(TransportTest, UnansweredConnectEndsAtTheConnectTimeout) {
  server_.SetMisbehaviour(collector::Misbehaviour::kUnanswered);
  // Both bounds end in the same libcurl code, so the elapsed time tells them apart: below 5 s only
  // the 300 ms connect bound can have fired, not the 60 s total.
  SetTimeouts(300, 60000);
  auto start = std::chrono::steady_clock::now();
  TransferResult r = Get(server_.BaseUrl() + "/");
  EXPECT_EQ(r.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(TransportTest, CancelAbortsTheTransferInFlightAndLaterOnes) {
  server_.SetReply("/stall", Reply::Stall());
  // Both bounds are far beyond the 5 s checked below, which leaves cancellation as the only thing
  // that can end the transfer in time.
  SetTimeouts(60000, 60000);
  TransferCanceller canceller;
  // Waiting for the request to be recorded makes Cancel meet a transfer already in flight, whose
  // socket the canceller holds and can shut down.
  std::thread cancel([&] {
    server_.WaitForRequests(1, 5s);
    canceller.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  TransferResult r = PerformAnalyticsRequest(server_.BaseUrl() + "/stall", {}, "POST", {}, "", 0, "x", 1, &canceller);
  cancel.join();
  // The shut-down socket and the progress callback can each end the transfer, with different
  // codes, so no particular one is expected.
  EXPECT_NE(r.result, CURLE_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Cancellation is never reset. The canceller now refuses to open a socket, so the second
  // transfer fails without the collector seeing another connection.
  size_t connections = server_.Connections().size();
  r = PerformAnalyticsRequest(server_.BaseUrl() + "/", {}, "GET", {}, "", 0, nullptr, 0, &canceller);
  EXPECT_NE(r.result, CURLE_OK);
  EXPECT_EQ(server_.Connections().size(), connections);
}

TEST_F(TransportTest, ResponseBodiesNeverReachStandardOutput) {
  server_.SetDefaultReply(Reply(200, {}, "a response body that must not be printed\n"));
  std::filesystem::path out = std::filesystem::temp_directory_path() / ("stdout_" + std::to_string(::getpid()));
  // Empties the buffer while descriptor 1 is still the real output; text printed earlier would
  // otherwise land in the file and spoil the size check.
  std::fflush(stdout);
  int saved = ::dup(1);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  // Results are only stored here and checked after the descriptor is restored, since a failure
  // message printed now would go into the file.
  TransferResult r = Get(server_.BaseUrl() + "/");
  AnalyticsRequest request(server_.BaseUrl() + "/", POST, nullptr);
  request.SetBody("b", 1, "");
  int32_t status = PerformAndGetStatus(request);
  // Pushes anything still buffered into the file before the descriptor is switched back, so that
  // it counts.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
  std::filesystem::remove(out);
}

// libcurl passes one header line per call, not zero-terminated, hence the explicit length.
// Returning any other count would abort the transfer.
size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST_F(TransportTest, HookSetsFurtherOptions) {
  server_.SetReply("/geoip", Reply(204, {{"X-Geoip-Region", "EU"}}));
  std::string headers;
  // Capturing by reference works because the hook and the transfer both finish before Get returns.
  TransferResult r = Get(server_.BaseUrl() + "/geoip", 5, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  });
  EXPECT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(r.status, 204);
  EXPECT_NE(headers.find("X-Geoip-Region: EU\r\n"), std::string::npos);
}

// Adds a TLS collector whose certificate comes from the first of two test authorities; the second
// exists to be the wrong one.
class TransportTlsTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    char tmpl[] = "/tmp/analytics_tls_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pki_ = collector::MakeTestPki(dir_, "trusted");
    other_ = collector::MakeTestPki(dir_, "other");
    tls_server_ = std::make_unique<collector::Collector>(collector::TlsFiles{pki_.cert_file, pki_.key_file});
  }
  void TearDown() override {
    // The collector goes before the directory that holds its certificate and key files.
    tls_server_.reset();
    std::filesystem::remove_all(dir_);
    TransportTest::TearDown();
  }

  std::string dir_;
  collector::TestPki pki_, other_;
  std::unique_ptr<collector::Collector> tls_server_;
};

TEST_F(TransportTlsTest, VerifiedAgainstTheConfiguredTrustStore) {
  SetCaFile(pki_.ca_file);
  TransferResult r = PerformAnalyticsRequest(tls_server_->BaseUrl() + "/data", {}, "POST", {}, "", 0, "e", 1);
  EXPECT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(tls_server_->RequestCount(), 1u);
  EXPECT_TRUE(tls_server_->Requests()[0].tls);
  EXPECT_EQ(tls_server_->Requests()[0].request_line, "POST /data HTTP/1.1");

  // A certificate from another authority, or one the system store does not know, is refused
  // before anything is sent.
  for (const std::string& ca : {other_.ca_file, std::string()}) {
    SCOPED_TRACE(ca.empty() ? "system store" : ca);
    SetCaFile(ca);
    r = PerformAnalyticsRequest(tls_server_->BaseUrl() + "/data", {}, "POST", {}, "", 0, "e", 1);
    EXPECT_EQ(r.result, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(r.status, 0);
  }
  // Still the one request from the accepted handshake; neither refused attempt got as far as
  // sending one.
  EXPECT_EQ(tls_server_->RequestCount(), 1u);
}

TEST_F(TransportTlsTest, ProxyRuleDecidesAloneOverTheEnvironment) {
  collector::Collector proxy;
  proxy.SetDefaultReply(Reply(204));
  const std::string proxy_url = proxy.BaseUrl();
  SetCaFile(pki_.ca_file);
  {
    // Through the http proxy, in absolute form; the target name is never resolved here.
    ScopedProxyEnvironment env({{"http_proxy", proxy_url}});
    // The .invalid domain is reserved and never resolves, so an answer can only have come through
    // the proxy.
    TransferResult r = Get("http://target.analytics.invalid/x?y=1");
    EXPECT_EQ(r.result, CURLE_OK);
    EXPECT_EQ(r.status, 204);
    ASSERT_EQ(proxy.RequestCount(), 1u);
    EXPECT_EQ(proxy.Requests()[0].request_line, "GET http://target.analytics.invalid/x?y=1 HTTP/1.1");
  }
  {
    // An https proxy alone is not used, not even for an https URL.
    ScopedProxyEnvironment env({{"https_proxy", proxy_url}, {"HTTPS_PROXY", proxy_url}});
    // For a direct connection the transport gives libcurl an empty proxy string, which stops it
    // from applying https_proxy by itself.
    EXPECT_EQ(Get(tls_server_->BaseUrl() + "/direct").status, 200);
    EXPECT_EQ(tls_server_->RequestCount(), 1u);
  }
  {
    // A host named in no_proxy goes direct.
    ScopedProxyEnvironment env({{"http_proxy", proxy_url}, {"no_proxy", "localhost, 127.0.0.1"}});
    EXPECT_EQ(Get(server_.BaseUrl() + "/direct").status, 200);
    EXPECT_EQ(server_.RequestCount(), 1u);
  }
  // Taken over all three scopes: only the first request went through the proxy.
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

}  // namespace
}  // namespace tza::analytics::http
