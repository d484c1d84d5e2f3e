// The downloader over real sockets on loopback, pumped on a thread of its own as its callers
// pump it: with one of two servers refusing connections, downloads complete on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/downloader/downloader_socket_fixture.h"
#include "net/downloader/downloader_test_util.h"
#include "net/downloader/standard_downloader.h"
#include "net/proxy/proxy_info_service.h"
#include "net/tls/tls_filter.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/proxy/forward_proxy.h"

namespace tzl::testing {
namespace {

using DownloaderSocketTest = DownloaderSocketFixture;

TEST_F(DownloaderSocketTest, RequestsCompleteOnTheServerThatAnswers) {
  collector::Collector good;
  collector::Collector refusing;
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  const std::string body = Body(200000);
  good.SetDefaultReply(collector::Reply(200, {}, body));
  // AddServer waits for the name resolution and makes no check that the server accepts
  // connections, so the refusing one also registers with DOWNLOAD_OK. Both get the default
  // priority 0.
  ASSERT_EQ(AddServer(refusing.BaseUrl() + "/cdn"), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(good.BaseUrl() + "/cdn"), DOWNLOAD_OK);

  // The completion captures the address of its WaitedDownload, so each one lives on the heap and
  // stays in place while the vector grows.
  std::vector<std::unique_ptr<WaitedDownload>> downloads;
  // Eight downloads are started before the first wait, so they can overlap on the network thread.
  for (int i = 0; i < 8; ++i) {
    downloads.push_back(std::make_unique<WaitedDownload>());
    downloads.back()->Start(*downloader, Get("/data/" + std::to_string(i)));
  }
  for (auto& d : downloads) {
    // The result and the sink are written on the network thread. They may be read here only after
    // Wait has returned true.
    ASSERT_TRUE(d->Wait());
    EXPECT_EQ(d->result, DOWNLOAD_OK);
    EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
    EXPECT_EQ(d->sink->completions, 1);
    EXPECT_EQ(d->sink->data.size(), body.size());
    EXPECT_TRUE(d->sink->data == body);
    EXPECT_TRUE(d->sink->contiguous);
    // Both servers are on loopback, so the port is what tells them apart.
    for (const NetworkAddress& a : d->sink->hosts) EXPECT_EQ(a.port, good.port());
  }
  // The server's prefix and the request's path are joined: "/cdn" and "/data/3" give "GET
  // /cdn/data/3". The comparison with 0 adds one for a request line that starts this way.
  size_t served = 0;
  for (const auto& r : good.Requests()) served += r.request_line.find("GET /cdn/data/") == 0;
  // A lower bound, since a download may be fetched more than once.
  EXPECT_GE(served, downloads.size());
}

TEST_F(DownloaderSocketTest, ALowerPriorityServerTakesOverFromARefusingOne) {
  collector::Collector good;
  collector::Collector refusing;
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  good.SetDefaultReply(collector::Reply(200, {}, "taken over"));
  // The larger number is preferred, so the refusing server is the first choice and the good one
  // has to take over.
  ASSERT_EQ(AddServer(refusing.BaseUrl() + "/", 1), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(good.BaseUrl() + "/", 0), DOWNLOAD_OK);
  for (int i = 0; i < 3; ++i) {
    WaitedDownload d;
    d.Start(*downloader, Get("/file"));
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.result, DOWNLOAD_OK) << i;
    EXPECT_EQ(d.sink->data, "taken over") << i;
  }
  // Exactly one request for each download: taking over must not fetch the same file twice.
  EXPECT_EQ(good.Requests().size(), 3u);
}

TEST_F(DownloaderSocketTest, HttpsServersAreCheckedAndAnUntrustedOneIsLeftAlone) {
  netbench::TempDir dir;
  collector::TestPki trusted = collector::MakeTestPki(dir.path(), "trusted");
  collector::TestPki stranger = collector::MakeTestPki(dir.path(), "stranger");
  // Only the first authority is trusted, so the certificate made by "stranger" fails the check.
  TLSSetTrustStore(trusted.ca_file);
  {
    collector::Collector good({trusted.cert_file, trusted.key_file});
    collector::Collector untrusted({stranger.cert_file, stranger.key_file});
    good.SetDefaultReply(collector::Reply(200, {}, "over tls"));
    untrusted.SetDefaultReply(collector::Reply(200, {}, "must not be taken"));
    // The untrusted server has the higher priority. If the check were skipped, its own body would
    // show up in the sink.
    ASSERT_EQ(AddServer(untrusted.BaseUrl() + "/", 1), DOWNLOAD_OK);
    ASSERT_EQ(AddServer(good.BaseUrl() + "/", 0), DOWNLOAD_OK);
    for (int i = 0; i < 3; ++i) {
      WaitedDownload d;
      d.Start(*downloader, Get("/secure"));
      ASSERT_TRUE(d.Wait());
      EXPECT_EQ(d.result, DOWNLOAD_OK) << i;
      EXPECT_EQ(d.sink->data, "over tls") << i;
    }
    EXPECT_TRUE(untrusted.Requests().empty()) << "no request is sent to a peer that failed the check";
    EXPECT_EQ(good.Requests().size(), 3u);
    // Stop the downloader (and its connections) before the servers go.
    TearDownDownloader();
  }
  TLSSetTrustStore("");
}

// Names one proxy for every URL.
class FixedProxy : public SyncProxyInfoService {
 public:
  explicit FixedProxy(uint16_t port) : m_port(port) {}
  FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) override {
    info->url = url;
    info->proxyAddresses = {NetworkAddress::Loopback4(m_port)};
    return FETCH_OK;
  }

 private:
  uint16_t m_port;
};

TEST_F(DownloaderSocketTest, ServersBehindAProxyAreReachedThroughIt) {
  testproxy::ForwardProxy proxy;
  collector::Collector origin;
  origin.SetDefaultReply(collector::Reply(200, {}, "relayed"));
  // SetUp has made a downloader with noProxy set. It is shut down before another takes its place
  // in the fixture.
  TearDownDownloader();
  StandardProxyInfoServiceParams pp;
  pp.network = network;
  pp.syncService = std::make_shared<FixedProxy>(proxy.port());
  DownloaderParams p = Params();
  p.noProxy = false;
  ASSERT_EQ(StandardProxyInfoService::Create(&p.proxyInfoService, pp), FETCH_OK);
  ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
  // The origin's name is never resolved here: the proxy is asked for it.
  const std::string prefix = "http://localhost:" + std::to_string(origin.port()) + "/cdn";
  ASSERT_EQ(AddServer(prefix), DOWNLOAD_OK);
  WaitedDownload d;
  d.Start(*downloader, Get("/object"));
  ASSERT_TRUE(d.Wait());
  EXPECT_EQ(d.result, DOWNLOAD_OK);
  EXPECT_EQ(d.sink->data, "relayed");
  ASSERT_FALSE(d.sink->hosts.empty());
  // The sink is told the address of the connected peer, which is the proxy and not the origin.
  EXPECT_EQ(d.sink->hosts[0], NetworkAddress::Loopback4(proxy.port()));
  std::vector<testproxy::Seen> seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy gets the whole URL in the request line, while the origin below sees only the path.
  EXPECT_EQ(seen[0].request_line, "GET " + prefix + "/object HTTP/1.1");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].request_line, "GET /cdn/object HTTP/1.1");
  // The order matters: the downloader uses the proxy service, and the service uses the network.
  // The fixture's TearDown then finds no downloader and stops the network last.
  TearDownDownloader();
  p.proxyInfoService->ShutdownAndWait();
}

}  // namespace
}  // namespace tzl::testing
