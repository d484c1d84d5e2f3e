#include "net/downloader/download_flags.h"

#include <gtest/gtest.h>

#include "net/fetcher/fetch_types.h"
#include "net/fetcher/throughput_estimator.h"

namespace tzl {
namespace {

TEST(SharedFormattingTest, FlagsAndRequestTypes) {
  char buf[64];
  EXPECT_STREQ(DownloadFlagsToString(5, buf, sizeof buf), "retry|dynamic");
  EXPECT_STREQ(DownloadFlagsToString(0, buf, sizeof buf), "none");
  EXPECT_STREQ(DownloadFlagsToString(7, buf, sizeof buf), "retry|disable-host-racing|dynamic");
  EXPECT_STREQ(DownloadFlagsToString(5, buf, 4), "ret");
  EXPECT_STREQ(FetchRequestTypeName(FETCH_REQ_SIZE), "FETCH_REQ_SIZE");
  EXPECT_EQ(FetchRequestTypeName(3), nullptr);
}

TEST(ThroughputEstimatorTest, WarmUpThenHalfLife) {
  ThroughputEstimator e;
  uint64_t now = 0;
  // 1 MB every 100 ms: 10 MB/s during and after the warm-up.
  for (int i = 0; i < 40; ++i) {
    now += 100000000;
    e.Update(1000000, 100000000, now);
  }
  EXPECT_NEAR(e.rate, 10e6, 1e3);
  EXPECT_EQ(e.lastUpdate, now);
  // Step down to 2 MB/s: after 5 s the gap has halved.
  for (int i = 0; i < 50; ++i) {
    now += 100000000;
    e.Update(200000, 100000000, now);
  }
  EXPECT_NEAR(e.rate, 2e6 + 4e6, 1e4);
  // Sub-second updates are fine, tiny ones only add time.
  const double before = e.rate;
  e.Update(10, 10000, now + 10000);
  EXPECT_EQ(e.rate, before);
}

}  // namespace
}  // namespace tzl
