/*
 * Checks the region lookup at two levels. The header table calls ParseRegionResponse directly, one
 * call per block, with no network. The fixture tests run LookupRegion against a local collector
 * server with a scripted reply and count the requests it receives, which is how they tell a cached
 * answer from a new one. They reach no outside service, as even the unresolvable host uses a
 * reserved name.
 */
#include "setup/locator/region_lookup.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/http/proxy_environment_for_test.h"
#include "testing/collector/collector.h"

namespace Wickstart {
namespace {

using collector::Reply;
using namespace std::chrono_literals;

// Generous for a loaded machine; the bound under test sets its own.
constexpr long kTimeoutMs = 20000;

// Takes the block by value because the receiver wants a mutable char pointer, as libcurl's
// callback form has it.
size_t Feed(RegionCache& cache, std::string block) {
  return ParseRegionResponse(block.data(), 1, block.size(), &cache);
}

TEST(RegionResponse, HeaderTable) {
  struct Row {
    const char* what;
    std::vector<std::string> blocks;  // one callback each
    std::string region;
    std::string country;
  } rows[] = {
      {"both headers",
       {"HTTP/1.1 204 No Content\r\n", "X-Geoip-Region: eu\r\n", "X-Geoip-Country: de\r\n", "\r\n"},
       "EU",
       "DE"},
      {"sea is Singapore", {"X-Geoip-Region:  sea \r\n"}, "SG", ""},
      {"cn after the region", {"X-Geoip-Region: EU\r\n", "X-Geoip-Country: cn\r\n"}, "CN", "CN"},
      {"cn before the region", {"X-Geoip-Country: cn\r\n", "X-Geoip-Region: EU\r\n"}, "CN", "CN"},
      {"the first region counts", {"X-Geoip-Region: EU\r\n", "X-Geoip-Region: KR\r\n"}, "EU", ""},
      {"names match with case", {"x-geoip-region: EU\r\n", "X-GEOIP-COUNTRY: DE\r\n"}, "", ""},
      {"several lines in one block", {"X-Geoip-Region: kr\nX-Geoip-Country: kr\n"}, "KR", "KR"},
      {"a host name is no region", {"X-Geoip-Region: EVIL.EXAMPLE/\r\n"}, "", ""},
      {"blanks inside", {"X-Geoip-Region: U S\r\n"}, "", ""},
      {"too long", {"X-Geoip-Region: EUROPE\r\n", "X-Geoip-Country: GERMANY\r\n"}, "", ""},
      {"too short", {"X-Geoip-Region: E\r\n"}, "", ""},
      {"no colon", {"X-Geoip-Region EU\r\n"}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RegionCache cache;
    // All blocks of a row go into one cache in order, which is what makes the header order
    // testable. Even ignored headers must return the full size, or libcurl would end the transfer.
    for (const std::string& block : row.blocks) EXPECT_EQ(Feed(cache, block), block.size());
    EXPECT_EQ(cache.region, row.region);
    EXPECT_EQ(cache.country, row.country);
  }
  RegionCache cache;
  // The length is given because a plain literal would stop at the zero byte: 16 characters up to
  // the value, three for the value and two for the line end make 21.
  EXPECT_EQ(Feed(cache, std::string("X-Geoip-Region: E\0U\r\n", 21)), 0u) << "a zero byte ends the transfer";
  EXPECT_EQ(cache.region, "");
}

// The cache is a member, so it starts empty in each test but is shared by all lookups within one.
class RegionLookupTest : public ::testing::Test {
 protected:
  RegionAnswer Lookup(long timeout_ms = kTimeoutMs) {
    return LookupRegion(cache_, server_.BaseUrl() + kRegionLookupPath, timeout_ms);
  }
  tza::analytics::http::ScopedProxyEnvironment no_proxy_;
  collector::Collector server_;
  RegionCache cache_;
};

TEST_F(RegionLookupTest, AnswerOf204IsCached) {
  server_.SetReply(kRegionLookupPath, Reply(204, {{kRegionHeader, "eu"}, {kCountryHeader, "fr"}}));
  RegionAnswer answer = Lookup();
  EXPECT_EQ(answer.region, "EU");
  EXPECT_EQ(answer.country, "FR");
  answer = Lookup();
  EXPECT_EQ(answer.region, "EU");
  EXPECT_EQ(server_.RequestCount(), 1u) << "the second answer comes from the cache";
  const collector::Request request = server_.Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.HeaderValue("User-Agent"), "Wickstart/1.18.3.3094");
}

// The rows can share one cache because none of them leaves a region in it. The forged-host row
// does leave the country DE, and the empty country expected in the next row shows that a failed
// transfer clears it.
TEST_F(RegionLookupTest, FallbackTable) {
  struct Row {
    const char* what;
    Reply reply;
    std::string country;
  } rows[] = {
      {"200 with a region", Reply(200, {{kRegionHeader, "EU"}}), ""},
      {"404", Reply(404, {{kRegionHeader, "EU"}}), ""},
      {"204 without headers", Reply(204), ""},
      {"204 with a forged host", Reply(204, {{kRegionHeader, "evil.example/x"}, {kCountryHeader, "DE"}}), "DE"},
      {"204 with a zero byte", Reply(204, {{kRegionHeader, std::string("E\0U", 3)}}), ""},
      {"a redirect loop", Reply(302, {{"Location", kRegionLookupPath}}), ""},
      {"closed without an answer", Reply::Close(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears the count of the previous row, so the checks below see only this row's requests.
    server_.ClearRecords();
    server_.SetReply(kRegionLookupPath, row.reply);
    RegionAnswer answer = Lookup();
    EXPECT_EQ(answer.region, "US");
    EXPECT_EQ(answer.country, row.country);
    EXPECT_GE(server_.RequestCount(), 1u);
    // Nothing was cached: the next call asks again.
    const size_t asked = server_.RequestCount();
    Lookup();
    EXPECT_GT(server_.RequestCount(), asked);
  }
  // The redirects are followed five times, then given up.
  server_.ClearRecords();
  server_.SetReply(kRegionLookupPath, Reply(302, {{"Location", kRegionLookupPath}}));
  Lookup();
  // One original request plus five followed redirects.
  EXPECT_EQ(server_.RequestCount(), 6u);
}

TEST_F(RegionLookupTest, RefusedAndStalledServicesFallBack) {
  server_.SetReply(kRegionLookupPath, Reply::Stall());
  const auto start = std::chrono::steady_clock::now();
  RegionAnswer answer = Lookup(300);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.region, "US");
  EXPECT_EQ(server_.RequestCount(), 1u);
  // The bound is loose for slow machines but still below the default of 20 seconds, so passing it
  // shows that the 300 ms limit was applied.
  EXPECT_LT(waited, 15s) << "the time-out ends the wait";

  server_.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  EXPECT_EQ(Lookup().region, "US");
  // Names under .invalid are reserved and do not resolve, so this covers a failure before any
  // connection.
  EXPECT_EQ(LookupRegion(cache_, "http://redirect.tessaline.invalid/geoip", kTimeoutMs).region, "US");
}

TEST_F(RegionLookupTest, ConcurrentCallersShareOneRequest) {
  Reply slow(204, {{kRegionHeader, "KR"}});
  // The delay makes it likely that the other threads arrive while the first request is still
  // running.
  slow.delay = 300ms;
  server_.SetReply(kRegionLookupPath, slow);
  std::vector<std::string> regions(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < regions.size(); ++i) {
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so the results need no lock.
    threads.emplace_back([&, i] { regions[i] = Lookup().region; });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& region : regions) EXPECT_EQ(region, "KR");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace Wickstart
