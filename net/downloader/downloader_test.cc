// The downloader's records, result names, parameter defaults and server URL options.
#include "net/downloader/downloader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace tzl {
namespace {

// Pins values that callers of the downloader rely on, without starting a download: the texts for
// result numbers, the fields of freshly constructed records, and what the query of a server URL is
// turned into. The checks use local objects and tables and need neither a network nor a clock. The
// one piece of outside state is the environment variable DL2_STAT_FILE, read while a
// DownloaderParams is being constructed, so it has to be set or cleared before that object is
// declared.
TEST(DownloaderRecordsTest, ResultAndTypeNames) {
  const struct {
    uint32_t value;
    const char* name;
  } kResults[] = {
      {0, "DOWNLOAD_OK"},
      {1, "DOWNLOAD_CANCELED"},
      {2, "DOWNLOAD_ERR_FAILURE"},
      {3, "DOWNLOAD_ERR_INVALID_ARGUMENT"},
      {4, "DOWNLOAD_ERR_REJECTED"},
      {5, "DOWNLOAD_ERR_BAD_URL"},
      {6, "DOWNLOAD_ERR_NAME_RESOLUTION_FAILED"},
      {7, "DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED"},
      {8, "DOWNLOAD_ERR_NOT_AVAILABLE"},
      {9, "NET_ERR_<unknown>"},
      {0xffffffffu, "NET_ERR_<unknown>"},
  };
  // 8 is the last number with a name; 9, just past it, and all ones must both give the unknown
  // text rather than read beyond the names.
  for (const auto& c : kResults) EXPECT_STREQ(DownloadResultName(c.value), c.name) << c.value;
  EXPECT_STREQ(FetchResultName(13), "FETCH_ERR_FAILURE");
  EXPECT_STREQ(FetchResultName(15), "FETCH_ERR_<unknown>");
  EXPECT_STREQ(DownloadRequestTypeName(DOWNLOAD_REQ_GET), "DOWNLOAD_REQ_GET");
  EXPECT_STREQ(DownloadRequestTypeName(DOWNLOAD_REQ_SIZE), "DOWNLOAD_REQ_SIZE");
  EXPECT_STREQ(DownloadRequestTypeName(DOWNLOAD_REQ_NONE), "DOWNLOAD_REQ_NONE");

  char text[64];
  DiagFormatter f(text, sizeof text, "result %s");
  // The %s takes the enum as its name: the value 8 comes out as DOWNLOAD_ERR_NOT_AVAILABLE, not as
  // a number.
  DiagAppend(f, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_STREQ(f.Finish(), "result DOWNLOAD_ERR_NOT_AVAILABLE");
}

TEST(DownloaderRecordsTest, Defaults) {
  DownloadRequest r;
  EXPECT_EQ(r.type, DOWNLOAD_REQ_GET);
  EXPECT_STREQ(r.SetName(), "default");
  EXPECT_TRUE(r.url.IsEmpty());
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.size, kDownloadSizeUnknown);
  EXPECT_EQ(r.priority, 0);
  EXPECT_EQ(r.flags, 0u);
  r.setName = "cdns";
  EXPECT_STREQ(r.SetName(), "cdns");

  DownloadResourceInfo info;
  EXPECT_EQ(info.downloadId, 0u);
  EXPECT_EQ(info.offset, 0u);
  EXPECT_EQ(info.size, 0u);
  // The total starts as unknown rather than 0, so a total not yet learned can be told from an
  // empty resource.
  EXPECT_EQ(info.totalSize, kDownloadSizeUnknown);

  DownloadServerInfo server;
  EXPECT_EQ(server.priority, 0);
  EXPECT_FALSE(server.fallback);
  EXPECT_EQ(server.maxHosts, -1);

  DownloaderStatistics stats;
  EXPECT_EQ(stats.averageThroughput, 0.0);
  EXPECT_EQ(stats.totalBytes, 0u);
}

TEST(DownloaderRecordsTest, ParameterDefaults) {
  // A value inherited from the shell would end up in p.statFile and break the check that it is
  // empty.
  unsetenv("DL2_STAT_FILE");
  DownloaderParams p;
  EXPECT_FALSE(p.noProxy);
  EXPECT_EQ(p.network, nullptr);
  EXPECT_EQ(p.protocols, 0u);
  EXPECT_EQ(p.fetchEventAnalysis, 0u);
  // Times are in nanoseconds, so this is 1 s.
  EXPECT_EQ(p.updateInterval, 1000000000ull);
  EXPECT_EQ(p.raceThreshold, 16384u);
  // Each soft limit lies below its hard one (5 s and 15 s here, 3 s and 30 s for data), which
  // leaves time for a race before the fetch is ended.
  EXPECT_EQ(p.startSoftTimeout, 5000000000ull);
  EXPECT_EQ(p.startHardTimeout, 15000000000ull);
  EXPECT_EQ(p.dataSoftTimeout, 3000000000ull);
  EXPECT_EQ(p.dataHardTimeout, 30000000000ull);
  EXPECT_EQ(p.serverErrorPenalty, 10.0);
  EXPECT_EQ(p.protocolErrorPenalty, 2.0);
  EXPECT_EQ(p.notFoundPenalty, 5.0);
  EXPECT_EQ(p.networkErrorPenalty, 1.0);
  EXPECT_EQ(p.notFoundHoldTime, 10000000000ull);
  EXPECT_EQ(p.servedHoldTime, 10000000000ull);
  EXPECT_EQ(p.maxFetchesPerHost, 3u);
  EXPECT_EQ(p.meterMaxAge, 86400000000000ull);
  EXPECT_EQ(p.minHosts, 2u);
  EXPECT_EQ(p.maxFetchAttempts, 5u);
  EXPECT_EQ(p.fetchAttemptsPerHost, 5u);
  EXPECT_EQ(p.stallDelay, 5000000000ull);
  EXPECT_FALSE(p.proxyBypass);
  EXPECT_EQ(p.hostUpdateInterval, 300000000000ull);
  EXPECT_EQ(p.penaltyParams.base, 5000000000ull);
  EXPECT_EQ(p.penaltyParams.max, 120000000000ull);
  EXPECT_EQ(p.penaltyParams.resetWindow, 900000000000ull);
  EXPECT_EQ(p.listener, nullptr);
  EXPECT_TRUE(p.statFile.empty());

  // The last argument, 1, overwrites a value that is already set.
  setenv("DL2_STAT_FILE", "/tmp/dl2-stats.txt", 1);
  DownloaderParams q;
  EXPECT_EQ(q.statFile, "/tmp/dl2-stats.txt");
  unsetenv("DL2_STAT_FILE");
}

TEST(DownloaderRecordsTest, ServerUrlOptions) {
  const struct {
    const char* url;
    bool fallback;
    int32_t maxHosts;
    const char* prefix;
  } kCases[] = {
      {"http://cdn.test/tpr/wks?fallback=1&maxhosts=4", true, 4, "http://cdn.test/tpr/wks"},
      {"http://cdn.test:1119/?maxhosts=2", false, 2, "http://cdn.test:1119/"},
      {"http://cdn.test/p?fallback=0", false, -1, "http://cdn.test/p"},
      {"http://cdn.test/p?fallback", false, -1, "http://cdn.test/p"},
      {"http://cdn.test/p?maxhosts=x", false, 0, "http://cdn.test/p"},
      {"http://cdn.test/p", false, -1, "http://cdn.test/p"},
  };
  for (const auto& c : kCases) {
    DownloadServerInfo info;
    info.url = URL(c.url);
    // The options are taken off info.url in place, so the URL must print without its query
    // afterwards. An absent maxhosts leaves the default -1, while maxhosts=x reads as 0; fallback
    // needs a value of 1, and the bare word leaves it false.
    ReadServerUrlOptions(&info);
    EXPECT_EQ(info.fallback, c.fallback) << c.url;
    EXPECT_EQ(info.maxHosts, c.maxHosts) << c.url;
    EXPECT_EQ(info.url.ToString(), c.prefix) << c.url;
  }
}

}  // namespace
}  // namespace tzl
