// tzl-download run as a program against nginx and the collector; digests checked against the
// files served.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"
#include "testing/net-bench/run_tool.h"

namespace {

using Result = netbench::ToolRun;

// The env text holds NAME=value settings separated by blanks, as the statistics test passes them.
Result RunTool(const std::string& args, const std::string& env = "") {
  return netbench::RunTool("tzl-download/tzl-download", args, env);
}

class TzlDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp and keeps the test body from running, so no test meets an
    // unset nginx_.
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    digest_ = netbench::WriteRandomFile(dir_ / "www/data/big.bin", 300000, 9);
    netbench::WriteFile(dir_ / "www/data/small.txt", "0123456789");
    nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir_ / "www"});
  }
  // The /data prefix is part of the server's URL, so the tests name files as /big.bin. The leading
  // blank lets the text follow other arguments directly.
  std::string Server() { return " --server " + nginx_->BaseUrl() + "/data"; }

  netbench::TempDir dir_;
  std::string digest_;
  // Declared after dir_, so it is destroyed first, while the folder it serves still exists.
  std::unique_ptr<netbench::Nginx> nginx_;
};

TEST_F(TzlDownloadTest, DownloadsAndPrintsSizesDigestsAndStatistics) {
  Result r = RunTool(Server() + " /big.bin /small.txt");
  EXPECT_EQ(r.status, 0) << r.out;
  // Comparing the position with 0 requires the output to begin with these lines, which also fixes
  // the order: files as given, then the statistics.
  EXPECT_EQ(r.out.find("/big.bin: DOWNLOAD_OK, offset 0, size 300000, total 300000, received 300000, md5 " + digest_ +
                       "\n/small.txt: DOWNLOAD_OK, offset 0, size 10, total 10, received 10, md5 " +
                       netbench::Md5Hex("0123456789") + "\nstatistics: average "),
            0u)
      << r.out;
  // The total covers both files: 300000 + 10 bytes.
  EXPECT_NE(r.out.find(", total 300010 bytes\n"), std::string::npos) << r.out;
}

TEST_F(TzlDownloadTest, FailsOverFromADeadServerAndReportsMissingFiles) {
  collector::Collector refusing;
  // The refusing server is listed first, and the download of big.bin must still succeed through
  // nginx.
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  Result r = RunTool("--server " + refusing.BaseUrl() + "/data" + Server() + " /big.bin /gone.bin");
  // The status comes from gone.bin alone: one failed file makes it 1 although the other one
  // arrived whole.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("/big.bin: DOWNLOAD_OK, offset 0, size 300000, total 300000, received 300000, md5 " + digest_),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("/gone.bin: DOWNLOAD_ERR_NOT_AVAILABLE, offset 0, size 0, total unknown, received 0"),
            std::string::npos)
      << r.out;
}

TEST_F(TzlDownloadTest, RangesSizesAndOutputFiles) {
  // Both ends of the range count, so 2-5 is four bytes, while the total stays the whole file's 10.
  Result r = RunTool(Server() + " /small.txt --range 2-5 -o " + dir_.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("DOWNLOAD_OK, offset 2, size 4, total 10, received 4, md5 " + netbench::Md5Hex("2345")),
            std::string::npos)
      << r.out;
  // The output file starts with the first byte of the range, with no gap for the two bytes before
  // it.
  EXPECT_EQ(netbench::ReadFile(dir_ / "small.txt"), "2345");

  // Asking for the size alone still reports 300000, but no content is delivered.
  r = RunTool(Server() + " --size /big.bin");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("/big.bin: DOWNLOAD_OK, offset 0, size 300000, total 300000, received 0"), std::string::npos)
      << r.out;

  // A missing server is a usage error, status 2, unlike the 1 of a failed download.
  r = RunTool("/big.bin");
  EXPECT_EQ(r.status, 2) << "no server";
}

// The tool has no options for these files; their paths reach it through the environment.
TEST_F(TzlDownloadTest, StatisticsFilesOfTheDownloaderAndTheFetcher) {
  const std::string stat = dir_ / "dl2.stat", http = dir_ / "http.stat";
  Result r = RunTool(Server() + " /big.bin", "DL2_STAT_FILE=" + stat + " DL2_HTTP_STAT_FILE=" + http);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string text = netbench::ReadFile(stat);
  EXPECT_EQ(text.rfind("Total Throughput: average = ", 0), 0u) << text;
  // The server is listed under its full URL prefix, with the address it resolved to on the next
  // line.
  EXPECT_NE(text.find("    " + nginx_->BaseUrl() + "/data, priority 0\n      host 127.0.0.1:"), std::string::npos)
      << text;
  EXPECT_FALSE(netbench::ReadFile(http).empty());
  // The port is looked for because it identifies this test's nginx among the hosts in the file.
  EXPECT_NE(netbench::ReadFile(http).find(std::to_string(nginx_->port())), std::string::npos)
      << "the http fetcher's hosts, not overwritten by the https fetcher's: " << netbench::ReadFile(http);
}

}  // namespace
