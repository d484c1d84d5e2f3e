// The downloader's statistics on the synthetic clock: the overall figures, the statistics file
// with its hosts and downloads, and a file that cannot be written.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/base/diag_capture.h"
#include "net/downloader/downloader_test_fixture.h"
#include "testing/net-bench/files.h"

namespace tzl::testing {
namespace {

using DownloaderStatisticsTest = DownloaderFixture;

// A file that cannot be opened gives an empty string, so the caller's expectations on the text
// fail.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(DownloaderStatisticsTest, ThroughputAndBytes) {
  Make();
  network->resolver->Set("cdn.test", {Addr(1)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  DownloaderStatistics s;
  downloader->GetStatistics(&s);
  EXPECT_EQ(s.averageThroughput, 0.0);
  EXPECT_EQ(s.currentThroughput, 0.0);
  EXPECT_EQ(s.totalBytes, 0u);

  const std::string body = Body(10000000);
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  auto f = fetcher->fetches.at(0);
  fetcher->Issue(*f);
  ASSERT_TRUE(fetcher->Begin(*f, body.size()));
  // The clock has not moved since the fetch began, so these bytes are counted but not yet sampled.
  ASSERT_TRUE(fetcher->Content(*f, 0, body.substr(0, 10000)));
  downloader->GetStatistics(&s);
  EXPECT_EQ(s.totalBytes, 10000u) << "counted before the first sample";
  EXPECT_EQ(s.averageThroughput, 0.0);
  EXPECT_EQ(s.currentThroughput, 0.0);

  // 100,000 bytes every 100 ms for 10 s: 1 MB/s.
  for (uint64_t at = 10000; at + 100000 <= 10010000; at += 100000) {
    // The clock moves before each chunk, so the last chunk arrives with no time after it. The
    // tolerance of a tenth below leaves room for such edges.
    Advance(100 * kMs);
    ASSERT_TRUE(fetcher->Content(*f, at, body.substr(at, 100000)));
  }
  downloader->GetStatistics(&s);
  // The loop runs 100 times. Its last step starts at 9,910,000, where substr has only 90,000 bytes
  // left: 10,000 + 99 * 100,000 + 90,000 makes 10,000,000.
  EXPECT_EQ(s.totalBytes, 10000000u);
  EXPECT_NEAR(s.averageThroughput, 1e6, 1e5);
  EXPECT_NEAR(s.currentThroughput, 1e6, 1e5);

  downloader->ResetStatistics();
  downloader->GetStatistics(&s);
  EXPECT_EQ(s.totalBytes, 0u);
  EXPECT_EQ(s.averageThroughput, 0.0);
}

TEST_F(DownloaderStatisticsTest, TheStatisticsFileShowsHostsAndDownloads) {
  netbench::TempDir dir;
  DownloaderParams p = Params();
  p.statFile = dir / "stat.txt";
  Make(p);
  network->resolver->Set("cdn.test", {Addr(1), Addr(2)});
  network->resolver->Set("slow.test", {Addr(9)});
  // With its name held, the slow server stays "incomplete" and the download for its set stays
  // pending.
  network->resolver->Hold("slow.test");
  ASSERT_EQ(AddServer(Server("http://cdn.test/tpr")), DOWNLOAD_OK);
  downloader->GetServerSet("slow")->AddServer(Server("http://slow.test/"));

  // Host 1 answered "not found" for one path; a download runs on host 2; another waits for the
  // slow set.
  auto gone = StartDownload(*downloader, Get("/gone"));
  network->Pump();
  // Ending the open fetch as not found leaves the record and the penalty that the file is to show
  // for a host.
  for (auto& f : fetcher->Open()) fetcher->End(*f, FETCH_ERR_NOT_FOUND);
  network->Pump();
  DownloadRequest r = Get("/big", 100, 5000);
  // Without racing there is one fetch, which the expected "*** fetch 1" and "1 fetch attempts"
  // rely on.
  r.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
  auto running = StartDownload(*downloader, r);
  auto waiting = StartDownload(*downloader, Get("/w", 0, kDownloadSizeUnknown, "slow"));
  network->Pump();
  auto f = fetcher->Open().at(0);
  fetcher->Issue(*f);
  ASSERT_TRUE(fetcher->Begin(*f, 10000));
  // The content starts at the requested offset: 100 + 1000 gives the "offset 1100" expected in the
  // file.
  ASSERT_TRUE(fetcher->Content(*f, 100, Body(1000)));
  // One second on the synthetic clock gives the three ages of 1.000s and lets a tick rewrite the
  // file.
  Advance(1000 * kMs);

  const std::string text = Slurp(dir / "stat.txt");
  // rfind with position 0 matches only at the very start of the text.
  EXPECT_EQ(text.rfind("Total Throughput: average = ", 0), 0u) << text;
  for (const char* part : {
           "kb/s, total bytes = 1000 bytes\n\nHost Statistics:\n",
           "  Server set 'default' (",
           "    http://cdn.test/tpr, priority 0\n",
           "      host 10.0.0.1:80 (id ",
           "errors)",
           "        not found (1 requests):\n          /gone, offset 0, size -1\n",
           " *** fetch 1\n",
           "  Server set 'slow' (",
           "    http://slow.test/, priority 0, incomplete\n",
           "\nDownloads:\n",
           "] DOWNLOAD_REQ_GET /big, offset 100, size 5000, priority 0, flags disable-host-racing\n",
           "    DOWNLOAD_OK, offset 1100, started, 1 fetch attempts\n",
           ", init 1.000s, data 1.000s, update 1.000s\n",
           "\nPending downloads:\n",
           "] DOWNLOAD_REQ_GET /w, offset 0, size -1, priority 0, set slow\n",
       }) {
    // The parts are looked for one by one, so their order in the file is not checked.
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("Retired downloads"), std::string::npos);
  EXPECT_TRUE(gone->done());
  // Lets the held resolution finish, so the waiting download is no longer stuck when the
  // downloader shuts down.
  network->resolver->Release("slow.test");
  network->Pump();
  // Gone before its folder is.
  downloader->Shutdown();
  network->Pump();
  downloader.reset();
}

TEST_F(DownloaderStatisticsTest, AStatisticsFileThatCannotBeWrittenIsWarnedOfOnce) {
  DiagCapture lines;
  DownloaderParams p = Params();
  // The folder does not exist and fopen does not create it, so every rewrite fails.
  p.statFile = "/nonexistent-folder/stat.txt";
  Make(p);
  network->resolver->Set("cdn.test", {Addr(1)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  bodies["/f"] = "data";
  ServeBodies();
  for (int i = 0; i < 3; ++i) {
    auto d = StartDownload(*downloader, Get("/f"));
    // Two seconds in each round leave time for ticks that fail to write, while the download itself
    // must still succeed.
    Advance(2 * kSec);
    ASSERT_TRUE(d->done());
    EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
    EXPECT_EQ(d->sink->data, "data");
  }
  // The flag behind the warning lasts for the whole process and is not reset. An earlier test in
  // the same process that failed to write its file would use up the warning, and the count here
  // would be 0.
  EXPECT_EQ(lines.Count("error updating stat file '/nonexistent-folder/stat.txt'"), 1u);
}

}  // namespace
}  // namespace tzl::testing
