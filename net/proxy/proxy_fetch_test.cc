/*
 * Fetches from a local nginx through a local forward proxy and checks both ends: result and MD5 at
 * the client, request lines at the proxy, the access log at the server. A request names the server
 * in its URL and carries the proxy's address beside it. The https tests call TlsFetcher first,
 * which puts the TLS network under the fetcher. The certificates are made once for the suite; the
 * served file, the TLS network and the proxy are new for each test.
 */
#include "net/tls/connect_tunnel.h"

#include <gtest/gtest.h>

#include "net/base/diag_capture.h"
#include "net/fetcher/http_fetcher_test_util.h"
#include "net/proxy/proxy_info_service.h"
#include "net/proxy/proxy_test_util.h"
#include "net/tls/tls_filter.h"
#include "net/tls/tls_network.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"
#include "testing/proxy/forward_proxy.h"

namespace tzl {
namespace {

using namespace std::chrono_literals;

// Fetches through the forward proxy stand-in: plain requests in the absolute form, https
// through a tunnel, with the bytes checked against what nginx served.
class ProxyFetchTest : public tzl::testing::FetcherTest {
 protected:
  static void SetUpTestSuite() {
    s_dir = new netbench::TempDir();
    s_certs = new collector::TlsTestCertificates(collector::MakeTlsTestCertificates(s_dir->path(), "tunnel"));
  }
  static void TearDownTestSuite() {
    delete s_certs;
    delete s_dir;
  }
  void SetUp() override {
    FetcherTest::SetUp();
    // GTEST_SKIP leaves SetUp here, but TearDown still runs, so it has to cope with tls being
    // null.
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    TLSSetTrustStore(s_certs->ca_file);
    md5 = netbench::WriteRandomFile(www / "file.bin", 3 << 20, 9);
    ASSERT_EQ(TLSNetwork::Create(&tls, network), NET_OK);
  }
  void TearDown() override {
    // The fetcher goes first because it works on tls; the base fixture, whose network tls was
    // built on, goes last.
    StopFetcher();
    tls.reset();
    FetcherTest::TearDown();
    TLSSetTrustStore("");
  }
  std::unique_ptr<netbench::Nginx> Https(const collector::TlsTestCertificates::Leaf& leaf) {
    netbench::NginxOptions o{.root = www.path()};
    o.tls_cert = leaf.cert_file;
    o.tls_key = leaf.key_file;
    return std::make_unique<netbench::Nginx>(o);
  }
  FetchRequest ViaProxy(const std::string& url) {
    FetchRequest r = tzl::testing::Get(url);
    r.resource.address = NetworkAddress::Loopback4(proxy.port());
    r.flags = FETCH_FLAG_PROXY;
    return r;
  }
  void TlsFetcher() {
    HTTPFetcherParams p = Params();
    p.network = tls;
    MakeFetcher(p);
  }

  static netbench::TempDir* s_dir;
  static collector::TlsTestCertificates* s_certs;
  netbench::TempDir www;
  std::string md5;
  std::shared_ptr<Network> tls;
  testproxy::ForwardProxy proxy;
};

netbench::TempDir* ProxyFetchTest::s_dir = nullptr;
collector::TlsTestCertificates* ProxyFetchTest::s_certs = nullptr;

TEST_F(ProxyFetchTest, PlainRequestGoesInTheAbsoluteForm) {
  netbench::Nginx nginx({.root = www.path()});
  MakeFetcher();
  const std::string url = nginx.BaseUrl() + "/file.bin";
  auto s = Run(ViaProxy(url));
  EXPECT_EQ(s->result, FETCH_OK);
  EXPECT_EQ(s->md5(), md5);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].request_line, "GET " + url + " HTTP/1.1");
}

TEST_F(ProxyFetchTest, HttpsGoesThroughATunnelToTheServer) {
  auto nginx = Https(s_certs->good);
  TlsFetcher();
  const std::string authority = "localhost:" + std::to_string(nginx->port());
  auto whole = Run(ViaProxy("https://" + authority + "/file.bin"));
  EXPECT_EQ(whole->result, FETCH_OK);
  EXPECT_EQ(whole->md5(), md5);
  auto range = Run(ViaProxy("https://" + authority + "/file.bin?x=1"));
  EXPECT_EQ(range->result, FETCH_OK);
  // One tunnel carried both; inside it the server read origin-form requests.
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(seen[0].status, 200);
  // The server may log a request after the client has its last byte, so the entries are waited for
  // before they are read by index.
  ASSERT_TRUE(nginx->WaitForAccessLog(2, 10s));
  EXPECT_EQ(nginx->AccessLog()[0].request, "GET /file.bin HTTP/1.1");
  EXPECT_EQ(nginx->AccessLog()[1].request, "GET /file.bin?x=1 HTTP/1.1");
  // Two bodies of 3 MiB make 6291456 bytes; response heads and TLS framing come on top, hence "at
  // least".
  EXPECT_GE(proxy.BytesToClients(), 2u * (3u << 20));
}

TEST_F(ProxyFetchTest, TheTunnelsPeerIsCheckedAsTheServer) {
  // The certificate is for another name than localhost. The failure comes from the handshake
  // inside the tunnel, so it is a protocol error and not the network error of a refused tunnel.
  auto nginx = Https(s_certs->other_name);
  TlsFetcher();
  auto s = Run(ViaProxy("https://localhost:" + std::to_string(nginx->port()) + "/file.bin"));
  EXPECT_EQ(s->result, FETCH_ERR_PROTOCOL);
}

TEST_F(ProxyFetchTest, RefusedTunnelFailsTheFetch) {
  auto nginx = Https(s_certs->good);
  proxy.RefuseTunnels(407);
  tzl::testing::DiagCapture lines("Network");
  TlsFetcher();
  auto s = Run(ViaProxy("https://localhost:" + std::to_string(nginx->port()) + "/file.bin"));
  EXPECT_EQ(s->result, FETCH_ERR_NETWORK);
  EXPECT_GE(lines.Count("refused the tunnel to localhost:"), 1u);
  // No request reached the server: a refused tunnel must not turn into a direct connection.
  EXPECT_EQ(nginx->AccessLog().size(), 0u);
}

TEST_F(ProxyFetchTest, TunnelsToDifferentPortsAreKeptApart) {
  // Both servers are localhost with the same certificate and differ in the port alone. If
  // connections were kept by host name only, the second fetch would reuse the first tunnel and the
  // second server would log nothing.
  auto a = Https(s_certs->good);
  auto b = Https(s_certs->good);
  TlsFetcher();
  auto sa = Run(ViaProxy("https://localhost:" + std::to_string(a->port()) + "/file.bin"));
  auto sb = Run(ViaProxy("https://localhost:" + std::to_string(b->port()) + "/file.bin"));
  EXPECT_EQ(sa->result, FETCH_OK);
  EXPECT_EQ(sb->result, FETCH_OK);
  ASSERT_TRUE(a->WaitForAccessLog(1, 10s));
  ASSERT_TRUE(b->WaitForAccessLog(1, 10s));
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

// The whole road: the user's settings name the proxy, the lookup service finds it, the fetch
// goes through it.
TEST_F(ProxyFetchTest, DiscoveredProxyCarriesTheFetch) {
  auto nginx = Https(s_certs->good);
  testing::ScopedSandbox sandbox;
  testing::ScopedProxyEnvironment env;
  env.Set("https_proxy", proxy.Url());
  // Names a subdomain, so it must not match localhost itself; if it did, the lookup would find no
  // proxy.
  env.Set("no_proxy", "bypassed.localhost");
  std::shared_ptr<ProxyInfoService> service;
  ASSERT_EQ(StandardProxyInfoService::Create(&service, {network, 0, nullptr}), FETCH_OK);
  const std::string url = "https://localhost:" + std::to_string(nginx->port()) + "/file.bin";
  struct Lookup {
    ProxyInfo info;
    FetchResult result = FETCH_ERR_FAILURE;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } l;
  // The lookup thread writes info and result before it posts the action, so once done is seen
  // under the mutex, both can be read without it.
  service->GetProxyInfo(URL(url), &l.info, &l.result, MakeAction([&l] {
                          std::lock_guard<std::mutex> lock(l.mutex);
                          l.done = true;
                          l.cv.notify_all();
                        }));
  {
    std::unique_lock<std::mutex> lock(l.mutex);
    ASSERT_TRUE(l.cv.wait_for(lock, 30s, [&] { return l.done; }));
  }
  // The destructor waits until the lookup's thread has left the in-flight list.
  service.reset();
  ASSERT_EQ(l.result, FETCH_OK);
  ASSERT_EQ(l.info.proxyAddresses.size(), 1u);
  EXPECT_EQ(l.info.proxyAddresses[0], NetworkAddress::Loopback4(proxy.port()));
  TlsFetcher();
  FetchRequest r = tzl::testing::Get(url);
  r.resource.address = l.info.proxyAddresses[0];
  r.flags = FETCH_FLAG_PROXY;
  auto s = Run(r);
  EXPECT_EQ(s->result, FETCH_OK);
  EXPECT_EQ(s->md5(), md5);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].request_line.substr(0, 8), "CONNECT ");
}

}  // namespace
}  // namespace tzl
