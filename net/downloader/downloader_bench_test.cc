// The downloader on the network test bench: nginx for servers that behave, the collector for
// servers that misbehave on purpose, the black hole for a host that never answers. Failover
// from a server killed mid-body and a stalling one, hosts that are given up on within their
// attempts, resuming from the byte where a server dropped, a server that ignores ranges, the
// throughput limit, cancel in each phase, the statistics file and the analyzer's report.
#include <gtest/gtest.h>

#include <chrono>

#include "net/base/diag_capture.h"
#include "net/downloader/downloader_socket_fixture.h"
#include "net/fetcher/http_fetcher.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/black_hole.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace tzl::testing {
namespace {

using Clock = std::chrono::steady_clock;

class DownloaderBenchTest : public DownloaderSocketFixture {
 protected:
  // The skip returns ahead of the fixture's SetUp, and gtest then leaves out the test body but
  // still runs TearDown, which therefore has to cope with a fixture that was never set up.
  void SetUp() override {
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    DownloaderSocketFixture::SetUp();
  }
  // A downloader with short time-outs (the watchdog's, and the fetcher's connect time-out).
  void Restart(DownloaderParams p) {
    // SetUp or an earlier Restart has left a downloader behind; it goes first, and the new one
    // starts with empty server sets on the same network.
    TearDownDownloader();
    ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
    HTTPFetcherParams fp;
    fp.network = network;
    fp.connectTimeout = 200 * kMs;
    fp.updateInterval = 100 * kMs;
    fp.statFile.clear();
    std::shared_ptr<Fetcher> fetcher;
    ASSERT_EQ(HTTPFetcher::Create(fp, &fetcher), 0);
    // Replaces the downloader's own "http" fetcher. Servers must be added after this, because a
    // server keeps the fetcher it was registered with.
    downloader->AddFetcher("http", fetcher);
  }
  // The soft limits (300 ms) have to stay below the hard ones (1 s): at the soft limit another
  // host is raced, at the hard one the fetch is canceled.
  DownloaderParams Quick() {
    DownloaderParams p = Params();
    p.startSoftTimeout = 300 * kMs;
    p.startHardTimeout = 1000 * kMs;
    p.dataSoftTimeout = 300 * kMs;
    p.dataHardTimeout = 1000 * kMs;
    return p;
  }
  std::string Md5Of(const WaitedDownload& d) { return netbench::Md5Hex(d.sink->data); }

  // Outlives the servers, which are locals of the test bodies, so the files are there as long as
  // an nginx serves them.
  netbench::TempDir dir;
};

// The priorities 2, 1, 0 fix the order of failover: the killed server first, then the stalling
// one, then the good one. At 1 MiB/s the 4 MiB body takes about 4 s, so a kill after 200000 bytes
// falls well inside it.
TEST_F(DownloaderBenchTest, ThreeServersOneKilledMidBodyOneStallingOneGood) {
  Restart(Quick());
  const uint64_t size = 4 << 20;
  const std::string md5 = netbench::WriteRandomFile(dir / "www/f.bin", size, 3);
  // Slow, so that it can be killed in the middle of the body.
  auto killed =
      std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir / "www", .server_config = "limit_rate 1m;"});
  collector::Collector stalling;
  stalling.SetDefaultReply(collector::Reply::Stall());
  netbench::Nginx good({.root = dir / "www"});
  ASSERT_EQ(AddServer(killed->BaseUrl() + "/", 2), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(stalling.BaseUrl() + "/", 1), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(good.BaseUrl() + "/", 0), DOWNLOAD_OK);

  const auto start = Clock::now();
  WaitedDownload d;
  d.Start(*downloader, Get("/f.bin"));
  // The lower bound on the resumed range below rests on this wait: bytes the sink already has are
  // not asked for again.
  ASSERT_TRUE(d.sink->WaitForBytes(200000));
  killed->Stop();
  ASSERT_TRUE(d.Wait());
  EXPECT_LT(Clock::now() - start, 20s) << "within the time-outs";
  EXPECT_EQ(d.result, DOWNLOAD_OK);
  EXPECT_EQ(d.sink->completions, 1);
  EXPECT_TRUE(d.sink->contiguous);
  EXPECT_EQ(d.sink->data.size(), size);
  EXPECT_EQ(Md5Of(d), md5);
  EXPECT_EQ(stalling.RequestCount(), 1u) << "asked once, then raced";
  // The good server was asked for the rest, from the byte where the killed one stopped.
  ASSERT_TRUE(good.WaitForAccessLog(1, 10s));
  const std::vector<netbench::AccessEntry> log = good.AccessLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 206);
  ASSERT_EQ(log[0].range.rfind("bytes=", 0), 0u) << log[0].range;
  // Skips "bytes=" and lets stoull stop at the dash: "bytes=262144-4194303" gives 262144, and the
  // server must then have sent 4194304 - 262144 = 3932160 bytes.
  const uint64_t from = std::stoull(log[0].range.substr(6));
  EXPECT_GE(from, 200000u);
  EXPECT_LT(from, size);
  EXPECT_EQ(log[0].bytes, size - from);
}

// Runs one downloader per way of failing, each with a single server, so that no other host can
// rescue the download and the attempt limit alone ends it.
TEST_F(DownloaderBenchTest, TheOnlyHostDeadIsGivenUpOnWithinItsAttempts) {
  netbench::BlackHole hole;
  collector::Collector refusing;
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  collector::Collector stalling;
  stalling.SetDefaultReply(collector::Reply::Stall());
  collector::Collector silentBody;
  // Promises 1000 bytes, sends 4 and falls silent. The response has begun, so the data time-outs
  // are at work here, not the start ones.
  silentBody.SetDefaultReply(
      collector::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123", collector::Reply::Then::kStall));
  const struct {
    const char* name;
    std::string url;
    collector::Collector* counted;  // requests it should see: one per attempt
  } kCases[] = {
      {"connects never complete", hole.BaseUrl(), nullptr},
      {"connection refused", refusing.BaseUrl(), nullptr},
      {"no response", stalling.BaseUrl(), &stalling},
      {"no data after the header", silentBody.BaseUrl(), &silentBody},
  };
  DownloaderParams p = Quick();
  // Shorter than Quick's, since a lone host has to fail five times over: the hard limits alone can
  // add up to 5 x 500 ms = 2.5 s per case.
  p.startSoftTimeout = p.dataSoftTimeout = 200 * kMs;
  p.startHardTimeout = p.dataHardTimeout = 500 * kMs;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Restart(p);
    ASSERT_EQ(AddServer(c.url + "/"), DOWNLOAD_OK);
    const auto start = Clock::now();
    WaitedDownload d;
    d.Start(*downloader, Get("/f"));
    // Waits longer than the 30 s allowed below, so a download given up on late fails the time
    // check, and one that hangs fails here.
    ASSERT_TRUE(d.Wait(60s)) << "never given up on";
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(d.result, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_EQ(d.sink->completions, 1);
    // Null for the first two cases: no connection comes about there, so no request arrives that
    // could be counted.
    if (c.counted) {
      EXPECT_EQ(c.counted->RequestCount(), 5u) << "min(5, 5 x 1) attempts";
    }
  }
}

TEST_F(DownloaderBenchTest, ResumesFromTheByteWhereAServerDropped) {
  const std::string md5 = netbench::WriteRandomFile(dir / "www/f.bin", 100000, 4);
  const std::string bytes = netbench::ReadFile(dir / "www/f.bin");
  collector::Collector dropping;
  // The header announces 100000 bytes but the connection closes after 30000, so the fetch ends
  // short while the full size is already known. That is why the follow-up range can name its last
  // byte, 99999.
  dropping.SetDefaultReply(collector::Reply::Raw(
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + bytes.substr(0, 30000), collector::Reply::Then::kClose));
  netbench::Nginx good({.root = dir / "www"});
  ASSERT_EQ(AddServer(dropping.BaseUrl() + "/", 1), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(good.BaseUrl() + "/", 0), DOWNLOAD_OK);
  WaitedDownload d;
  d.Start(*downloader, Get("/f.bin"));
  ASSERT_TRUE(d.Wait());
  EXPECT_EQ(d.result, DOWNLOAD_OK);
  EXPECT_EQ(Md5Of(d), md5);
  // nginx logs a request only after it has finished with it, which may be a little later than the
  // client's completion, hence the wait before the log is read.
  ASSERT_TRUE(good.WaitForAccessLog(1, 10s));
  ASSERT_EQ(good.AccessLog().size(), 1u);
  EXPECT_EQ(good.AccessLog()[0].range, "bytes=30000-99999");
  EXPECT_EQ(good.AccessLog()[0].status, 206);
}

TEST_F(DownloaderBenchTest, AServerThatIgnoresRangesIsGivenUpOn) {
  const std::string md5 = netbench::WriteRandomFile(dir / "www/f.bin", 50000, 5);
  const std::string bytes = netbench::ReadFile(dir / "www/f.bin");
  // With max_ranges 0 nginx answers a range request with status 200 and the whole file. Taken as
  // it comes, that body would put byte 0 where byte 1000 is wanted.
  netbench::Nginx ignoring({.root = dir / "www", .server_config = "max_ranges 0;"});
  // Alone: refused as a protocol error, once per attempt, never in a loop.
  ASSERT_EQ(AddServer(ignoring.BaseUrl() + "/", 1), DOWNLOAD_OK);
  WaitedDownload alone;
  alone.Start(*downloader, Get("/f.bin", 1000));
  ASSERT_TRUE(alone.Wait());
  EXPECT_EQ(alone.result, DOWNLOAD_ERR_NOT_AVAILABLE);
  ASSERT_TRUE(ignoring.WaitForAccessLog(5, 10s));
  const std::vector<netbench::AccessEntry> log = ignoring.AccessLog();
  EXPECT_EQ(log.size(), 5u);
  for (const auto& e : log) {
    EXPECT_EQ(e.range, "bytes=1000-");
    EXPECT_EQ(e.status, 200) << "the range ignored";
  }
  // With a server that honours ranges behind it: the download comes from that one.
  netbench::Nginx good({.root = dir / "www"});
  // Added with the lower priority, so the download gets here only if the ignoring server is passed
  // over or fails first.
  ASSERT_EQ(AddServer(good.BaseUrl() + "/", 0), DOWNLOAD_OK);
  WaitedDownload d;
  d.Start(*downloader, Get("/f.bin", 1000));
  ASSERT_TRUE(d.Wait());
  EXPECT_EQ(d.result, DOWNLOAD_OK);
  // Compared inside EXPECT_TRUE, which keeps 49000 random bytes out of the message if it fails.
  EXPECT_TRUE(d.sink->data == bytes.substr(1000));
}

// At 1000000 bytes per second the 3000000 bytes should take 3 s; the ten percent either way allow
// about 2.73 to 3.33 s.
TEST_F(DownloaderBenchTest, TheThroughputLimitIsHeldWithinTenPercent) {
  DownloaderParams p = Params();
  // Sets the size of the pieces too: a tenth of a second at the limit is 100000 bytes, the bound
  // checked on the access log at the end.
  p.updateInterval = 100 * kMs;
  TearDownDownloader();
  ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
  const uint64_t size = 3000000;
  const std::string md5 = netbench::WriteRandomFile(dir / "www/f.bin", size, 6);
  netbench::Nginx server({.root = dir / "www"});
  ASSERT_EQ(AddServer(server.BaseUrl() + "/"), DOWNLOAD_OK);
  const double limit = 1000000;
  // Set ahead of the download, so that its first fetch is already held to the limit.
  downloader->GetServerSet(nullptr)->SetThroughputLimit(limit);
  const auto start = Clock::now();
  WaitedDownload d;
  d.Start(*downloader, Get("/f.bin"));
  ASSERT_TRUE(d.Wait());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(d.result, DOWNLOAD_OK);
  EXPECT_EQ(Md5Of(d), md5);
  const double rate = static_cast<double>(size) / seconds;
  EXPECT_GT(rate, limit * 0.9);
  EXPECT_LT(rate, limit * 1.1);
  // Each fetch asked for at most what the limit gives per update interval.
  for (const auto& e : server.AccessLog()) EXPECT_LE(e.bytes, 100000u);
}

TEST_F(DownloaderBenchTest, CancelInEachPhase) {
  netbench::WriteRandomFile(dir / "www/f.bin", 4 << 20, 7);
  netbench::BlackHole hole;
  collector::Collector stalling;
  stalling.SetDefaultReply(collector::Reply::Stall());
  // At 500 KiB/s the 4 MiB take about 8 s. After the first 100000 bytes some 8 s remain, so a
  // download that ignored the cancel would overrun the 5 s checked below.
  netbench::Nginx slow({.root = dir / "www", .server_config = "limit_rate 500k;"});
  const struct {
    const char* name;
    std::string url;
    uint64_t waitFor;  // bytes received before the cancel
  } kCases[] = {
      {"connecting", hole.BaseUrl(), 0},
      {"waiting for the response", stalling.BaseUrl(), 0},
      {"in the body", slow.BaseUrl(), 100000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Restart(Params());
    ASSERT_EQ(AddServer(c.url + "/"), DOWNLOAD_OK);
    WaitedDownload d;
    d.Start(*downloader, Get("/f.bin"));
    if (c.waitFor) {
      ASSERT_TRUE(d.sink->WaitForBytes(c.waitFor));
    } else if (c.url == stalling.BaseUrl()) {
      // Makes sure the request has reached the server, so the cancel meets a fetch waiting for its
      // response. The black hole offers nothing to wait for, and its case cancels at once.
      ASSERT_TRUE(stalling.WaitForRequests(1, 10s));
    }
    const auto start = Clock::now();
    downloader->Cancel(d.id);
    // Cancel only asks; the download ends on the network thread, so the result may be read only
    // after this wait.
    ASSERT_TRUE(d.Wait(10s));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(d.result, DOWNLOAD_CANCELED);
    // Torn down before the last checks, so that a sink call arriving late, during shutdown, would
    // still be caught by them. The next Restart tears down again, which must therefore be harmless
    // when repeated.
    TearDownDownloader();
    EXPECT_EQ(d.sink->completions, 1);
    EXPECT_EQ(d.sink->calls.back(), "complete") << "nothing after the completion";
  }
}

// Three retries of one range go to three servers of equal priority and bring back the same bytes
// each time, which is the pattern the analyzer is to report.
TEST_F(DownloaderBenchTest, TheStatisticsFileAndTheAnalyzersReportOfATransparentProxy) {
  // Three servers behind a cache that answers every request with the same stale copy.
  const std::string stale = Body(20000);
  collector::Collector servers[3];
  for (auto& s : servers) s.SetDefaultReply(collector::Reply(200, {}, stale));
  DownloaderParams p = Params();
  p.fetchEventAnalysis = 1;
  p.statFile = dir / "stat.txt";
  TearDownDownloader();
  ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
  for (auto& s : servers) ASSERT_EQ(AddServer(s.BaseUrl() + "/cdn"), DOWNLOAD_OK);
  // Both captures begin before the first download, so that no report is missed.
  DiagCapture records("analytic");
  DiagCapture lines;
  // The caller found the data broken and asks again, three times.
  DownloadRequest r = Get("/data/ab/cd", 0, 20000);
  r.flags = DOWNLOAD_FLAG_RETRY;
  for (int i = 0; i < 3; ++i) {
    // One download at a time: a retry avoids hosts by the ranges they have served, so the earlier
    // download must be complete before the next picks its host.
    WaitedDownload d;
    d.Start(*downloader, r);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.result, DOWNLOAD_OK) << i;
  }
  for (auto& s : servers) {
    ASSERT_EQ(s.RequestCount(), 1u) << "each retry goes to a server that has not served the range";
    EXPECT_NE(s.Requests()[0].request_line.find("offset=0&size=20000"), std::string::npos)
        << "cache-busting form: " << s.Requests()[0].request_line;
    EXPECT_EQ(s.Requests()[0].HeaderValue("Cache-Control"), "max-age=0, no-cache");
  }
  // Two records in all, and the next two checks account for one FLAGGED and one FAILED, so neither
  // status may be reported twice.
  ASSERT_EQ(records.Count("|pattern=transparentProxy"), 2u);
  EXPECT_EQ(records.Count("|pattern=transparentProxy|path=data/ab/cd|offset=0|size=20000|status=FLAGGED|"), 1u);
  EXPECT_EQ(records.Count("|pattern=transparentProxy|path=data/ab/cd|offset=0|size=20000|status=FAILED|"), 1u);
  EXPECT_EQ(lines.Count("transparent proxy data/ab/cd: FLAGGED 127.0.0.1:"), 1u);

  // Read once nothing writes it any more.
  TearDownDownloader();
  network->ShutdownAndWait();
  const std::string text = netbench::ReadFile(dir / "stat.txt");
  // rfind with position 0 tests for a prefix: the totals must open the file.
  EXPECT_EQ(text.rfind("Total Throughput: average = ", 0), 0u) << text;
  EXPECT_NE(text.find("  Server set 'default' ("), std::string::npos) << text;
  for (auto& s : servers) {
    EXPECT_NE(text.find("    " + s.BaseUrl() + "/cdn, priority 0\n      host 127.0.0.1:" + std::to_string(s.port())),
              std::string::npos)
        << text;
  }
  // The servers answered 200 throughout, so this entry comes from the range having been served,
  // not from a missing resource.
  EXPECT_NE(text.find("        not found (1 requests):\n          /data/ab/cd, offset 0, size 20000\n"),
            std::string::npos)
      << "served ranges, under that header: " << text;
}

}  // namespace
}  // namespace tzl::testing
