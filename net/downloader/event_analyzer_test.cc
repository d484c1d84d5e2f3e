// The fetch-event analyzer on the synthetic clock: the history limit, the transparent-proxy
// pattern with and without fallback servers, its report, and the countermeasure; and the
// countermeasure at work in the downloader (the path's downloads move to the fallback servers
// in the cache-busting form) with the fallback summary when the downloader goes.
#include "net/downloader/event_analyzer.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/base/diag_capture.h"
#include "net/downloader/downloader_test_fixture.h"

namespace tzl::testing {
namespace {

// Only notes the path and never calls the analyzer, whose lock is held during the call.
class RecordingCountermeasure : public IStandardCountermeasure {
 public:
  void EnableTierTwoNoCache(const std::string& path) override { paths.push_back(path); }
  std::vector<std::string> paths;
};

// Builds a successful record with all three properties. The timestamp stays 0 because Record
// overwrites it with the synthetic clock's time.
FetchEvent Ok(const std::string& path, const std::string& address, const std::string& digest, bool fallback = false,
              uint64_t offset = 0, uint64_t size = 1000) {
  FetchEvent e;
  e.path = path;
  e.offset = offset;
  e.size = size;
  e.fallback = fallback;
  e.properties[FetchEvent::kAddress] = address;
  e.properties[FetchEvent::kDigest] = digest;
  e.properties[FetchEvent::kResult] = "DOWNLOAD_OK";
  return e;
}

// Without an address and a digest the record is stored, but Analyze returns before comparing it
// with anything.
FetchEvent Failed(const std::string& path) {
  FetchEvent e;
  e.path = path;
  e.size = 1000;
  e.properties[FetchEvent::kResult] = "DOWNLOAD_ERR_NOT_AVAILABLE";
  return e;
}

class EventAnalyzerTest : public ::testing::Test {
 protected:
  SyntheticClock clock;
  RecordingCountermeasure countermeasure;
  // Holds a pointer to the countermeasure, which is declared earlier and therefore outlives it.
  StandardEventAnalyzer analyzer{true, &countermeasure};
  DiagCapture records{"analytic"};
};

TEST_F(EventAnalyzerTest, TheHistoryHoldsAtMost128Records) {
  // The 129th record pushes out exactly one, p0, so p1 becomes the oldest.
  for (int i = 0; i < 129; ++i) analyzer.Record(Failed("p" + std::to_string(i)), false);
  EXPECT_EQ(analyzer.historySize(), 128u);
  EXPECT_EQ(analyzer.history().front().path, "p1");
}

TEST_F(EventAnalyzerTest, TheSameRangeWithTheSameDigestFromAnotherServerIsFlaggedThenFailed) {
  analyzer.Record(Ok("data/ab", "10.0.0.1:80", "d1"), false);
  clock.Advance(10 * kSec);
  analyzer.Record(Ok("data/ab", "10.0.0.2:80", "d1"), false);
  ASSERT_EQ(records.Count("|pattern=transparentProxy"), 1u);
  EXPECT_NE(records.Lines()[0].text.find("|pattern=transparentProxy|path=data/ab|offset=0|size=1000|status=FLAGGED|"
                                         "host_one=10.0.0.2:80|host_two=10.0.0.1:80|fallback=false"),
            std::string::npos)
      << records.Lines()[0].text;
  clock.Advance(10 * kSec);
  analyzer.Record(Ok("data/ab", "10.0.0.3:80", "d1"), false);
  ASSERT_EQ(records.Count("|pattern=transparentProxy"), 2u);
  EXPECT_EQ(records.Count("status=FAILED|host_one=10.0.0.3:80|host_two=10.0.0.2:80"), 1u)
      << "the first record was matched already; the second matches";
  EXPECT_EQ(analyzer.counters().primaryRepeat, 2u);
  // Both repeats came with hasFallbackServers false, and that branch reports without calling the
  // countermeasure.
  EXPECT_TRUE(countermeasure.paths.empty());
}

TEST_F(EventAnalyzerTest, RecordsThatDoNotMakeThePattern) {
  const struct {
    const char* name;
    FetchEvent second;
    uint64_t apart;
  } kCases[] = {
      {"more than 300 s apart", Ok("p", "10.0.0.2:80", "d1"), 301 * kSec},
      {"other digests", Ok("p", "10.0.0.2:80", "d2"), kSec},
      {"the same server", Ok("p", "10.0.0.1:80", "d1"), kSec},
      {"another range", Ok("p", "10.0.0.2:80", "d1", false, 1000), kSec},
      {"another path", Ok("q", "10.0.0.2:80", "d1"), kSec},
      {"a failed download", Failed("p"), kSec},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new analyzer for each row: a shared one would let a record of an earlier row match.
    StandardEventAnalyzer a(true, &countermeasure);
    a.Record(Ok("p", "10.0.0.1:80", "d1"), false);
    clock.Advance(c.apart);
    a.Record(c.second, false);
    EXPECT_EQ(a.counters().primaryRepeat, 0u);
  }
  // A failed record never matches as the older one either.
  StandardEventAnalyzer a(true, &countermeasure);
  // Here the newest record is complete, so the search does run and has to skip the failed one by
  // its missing properties.
  a.Record(Failed("p"), false);
  a.Record(Ok("p", "10.0.0.2:80", "d1"), false);
  EXPECT_EQ(a.counters().primaryRepeat, 0u);
  // Switched off, records are kept but never analysed.
  StandardEventAnalyzer off(false, &countermeasure);
  off.Record(Ok("p", "10.0.0.1:80", "d1"), false);
  off.Record(Ok("p", "10.0.0.2:80", "d1"), false);
  EXPECT_EQ(off.historySize(), 2u);
  EXPECT_EQ(off.counters().primaryRepeat, 0u);
  EXPECT_EQ(records.Count("|pattern=transparentProxy"), 0u);
}

TEST_F(EventAnalyzerTest, WithFallbackServers) {
  // A primary server repeating: the countermeasure, and nothing reported.
  analyzer.Record(Ok("p", "10.0.0.1:80", "d1"), true);
  // The digest differs on purpose: with fallback servers present, a repeat from a primary server
  // counts whatever the data was.
  analyzer.Record(Ok("p", "10.0.0.2:80", "d9"), true);
  EXPECT_EQ(countermeasure.paths, std::vector<std::string>{"p"});
  EXPECT_EQ(analyzer.counters().primaryRepeat, 1u);
  EXPECT_EQ(records.Count("|pattern=transparentProxy"), 0u);

  const struct {
    bool earlierFallback;
    const char* earlierAddress;
    const char* earlierDigest;
    uint64_t FetchEventCounters::*counter;
    bool reported;
  } kCases[] = {
      {false, "10.0.0.1:80", "d1", &FetchEventCounters::fallbackSameDigest, true},
      {false, "10.0.0.1:80", "d2", &FetchEventCounters::fallbackOtherDigest, false},
      {true, "10.0.0.9:80", "d1", &FetchEventCounters::bothFallbackSameDigestSameHost, false},
      {true, "10.0.0.8:80", "d1", &FetchEventCounters::bothFallbackSameDigestOtherHost, true},
      {true, "10.0.0.9:80", "d2", &FetchEventCounters::bothFallbackOtherDigestSameHost, false},
      {true, "10.0.0.8:80", "d2", &FetchEventCounters::bothFallbackOtherDigestOtherHost, false},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(row++);
    // A capture for each row keeps the report of one row out of the next row's count.
    DiagCapture lines("analytic");
    StandardEventAnalyzer a(true, &countermeasure);
    a.Record(Ok("q", c.earlierAddress, c.earlierDigest, c.earlierFallback), true);
    a.Record(Ok("q", "10.0.0.9:80", "d1", true), true);
    const FetchEventCounters counters = a.counters();
    // The pointer to member picks the counter the row names.
    EXPECT_EQ(counters.*c.counter, 1u);
    EXPECT_EQ(lines.Count("fallback=true"), c.reported ? 1u : 0u);
    // The older record was matched: it takes part in no further match.
    EXPECT_TRUE(a.history()[0].analyzed);
  }
}

using CountermeasureTest = DownloaderFixture;

// Runs the whole chain: two retry downloads make the repeat, the countermeasure moves the path,
// the next download shows the move, and shutting down writes the summary.
TEST_F(CountermeasureTest, AFlaggedPathMovesToTheFallbackServersAndTheSummaryTellsOfIt) {
  DownloaderParams p = Params();
  p.fetchEventAnalysis = 1;
  Make(p);
  network->resolver->Set("a.test", {Addr(1)});
  network->resolver->Set("b.test", {Addr(2)});
  network->resolver->Set("fb.test", {Addr(3)});
  ASSERT_EQ(AddServer(Server("http://a.test/")), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(Server("http://b.test/")), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(Server("http://fb.test/", 0, true)), DOWNLOAD_OK);
  // Every fetch takes a millisecond, so that hosts measure what they deliver.
  const std::string body = Body(5000);
  // The body is captured by value, so the responder does not depend on the local variable.
  fetcher->responder = [this, body](ScriptedFetcher& f, ScriptedFetch& fetch) {
    f.Issue(fetch);
    if (!f.Begin(fetch, body.size())) return;
    clock.Advance(kMs);
    f.Content(fetch, 0, body);
    f.End(fetch, FETCH_OK);
  };
  DiagCapture lines;
  // Two retry downloads of the same range from the two primary servers, same bytes.
  DownloadRequest r = Get("/data/x", 0, 5000);
  r.flags = DOWNLOAD_FLAG_RETRY;
  // Since a fallback server is configured, the analyzer counts the second fetch whichever primary
  // server answers it; the two need not differ for the counter to reach 1.
  for (int i = 0; i < 2; ++i) {
    auto d = StartDownload(*downloader, r);
    network->Pump();
    ASSERT_TRUE(d->done());
    EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  }
  EXPECT_EQ(lines.Count("Enabled Tier two no cache method: /data/x"), 1u);
  EXPECT_EQ(engine()->analyzer().counters().primaryRepeat, 1u);

  // From now on the path goes to the fallback server, in the cache-busting form.
  const size_t before = fetcher->fetches.size();
  auto d = StartDownload(*downloader, Get("/data/x"));
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  ASSERT_EQ(fetcher->fetches.size(), before + 1);
  const ScriptedFetch& f = *fetcher->fetches.back();
  EXPECT_EQ(f.request.resource.address, Addr(3));
  // The mask 6 is the bits 2 and 4, and both must be set; comparing with 6 rather than with
  // nonzero rejects a request that carries just one of them.
  EXPECT_EQ(f.request.flags & 6u, 6u);
  EXPECT_EQ(lines.Count("Download by using fallback server"), 1u);

  // Other paths are left alone.
  d = StartDownload(*downloader, Get("/data/y"));
  network->Pump();
  ASSERT_TRUE(d->done());
  for (size_t i = before + 1; i < fetcher->fetches.size(); ++i) {
    EXPECT_NE(fetcher->fetches[i]->request.resource.address, Addr(3));
  }

  // Opened before the shutdown, because the summary is written while the downloader goes; the
  // wider capture above keeps running for the plain log line checked last.
  DiagCapture records("analytic");
  // The pump between Shutdown and the reset lets work queued by the shutdown run while the
  // downloader still exists.
  downloader->Shutdown();
  network->Pump();
  downloader.reset();
  ASSERT_EQ(records.Count("|summary=fallback"), 1u);
  // One call and 5000 bytes are the single /data/x download that went to the fallback server; the
  // two retry downloads and /data/y used primary servers and do not count here.
  EXPECT_EQ(records.Count("|summary=fallback|success=0|totalbytes=5000|totalcalls=1|tier2Failed=0|diffMD5other=0|"
                          "diffMD5same=0|sameMD5other=0|sameMD5same=0|tier1Failed=1"),
            1u)
      << records.Lines()[0].text;
  EXPECT_EQ(lines.Count("Fllback: total calls 1, total bytes 5000, success 0"), 1u);
}

// The counterpart to the test above: a plain download from a lone primary server must leave no
// summary at all, not one full of zeros.
TEST_F(CountermeasureTest, NoFallbackUseNoSummary) {
  Make();
  network->resolver->Set("a.test", {Addr(1)});
  ASSERT_EQ(AddServer(Server("http://a.test/")), DOWNLOAD_OK);
  bodies["/f"] = "x";
  ServeBodies();
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_TRUE(d->done());
  DiagCapture records("analytic");
  downloader->Shutdown();
  network->Pump();
  downloader.reset();
  EXPECT_EQ(records.Count("|summary=fallback"), 0u);
}

}  // namespace
}  // namespace tzl::testing
