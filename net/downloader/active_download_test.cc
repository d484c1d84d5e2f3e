// Active downloads as the fetch sink, driven fetch by fetch through the scripted fetcher: the
// 64 KiB coalescing buffer, racing fetches, data that does not fit, sizes, penalties per fetch
// result, truncation resume, retry mode, cancel in each phase, and downloads the engine cannot
// finish.
#include "net/downloader/active_download.h"

#include <gtest/gtest.h>

#include "net/base/diag_capture.h"
#include "net/base/md5.h"
#include "net/downloader/downloader_test_fixture.h"

namespace tzl::testing {
namespace {

class ActiveDownloadTest : public DownloaderFixture {
 protected:
  void SetUp() override {
    DownloaderFixture::SetUp();
    Make();
  }
  // Servers a.test (priority 1: asked first), b.test and c.test (priority 0), one address each.
  void Servers(int n) {
    const char* names[] = {"a.test", "b.test", "c.test"};
    for (int i = 0; i < n; ++i) {
      network->resolver->Set(names[i], {Addr(static_cast<uint8_t>(i + 1))});
      ASSERT_EQ(AddServer(Server(std::string("http://") + names[i] + "/", i == 0 ? 1 : 0)), DOWNLOAD_OK);
    }
  }
  std::shared_ptr<ScriptedFetch> Only() {
    network->Pump();
    EXPECT_EQ(fetcher->Open().size(), 1u);
    return fetcher->Open().empty() ? nullptr : fetcher->Open()[0];
  }
  bool Send(ScriptedFetch& f, uint64_t offset, size_t n) { return fetcher->Content(f, offset, body.substr(offset, n)); }

  std::string body = Body(400000);
};

TEST_F(ActiveDownloadTest, DataReachesTheSinkInPiecesOf64KiBAndLargeOnesDirectly) {
  Servers(1);
  auto d = StartDownload(*downloader, Get("/f"));
  auto f = Only();
  fetcher->Issue(*f);
  ASSERT_TRUE(fetcher->Begin(*f, body.size()));
  // 20 x 10,000 bytes: coalesced into 64 KiB pieces.
  for (uint64_t at = 0; at < 200000; at += 10000) ASSERT_TRUE(Send(*f, at, 10000));
  EXPECT_EQ(d->sink->pieces, (std::vector<uint32_t>{65536, 65536, 65536}));
  EXPECT_EQ(d->sink->data.size(), 196608u) << "3,392 bytes wait in the buffer";
  // 150,000 bytes at once: the buffer is filled and handed over, the rest (more than 64 KiB)
  // straight from the fetcher's memory.
  ASSERT_TRUE(Send(*f, 200000, 150000));
  EXPECT_EQ(d->sink->pieces, (std::vector<uint32_t>{65536, 65536, 65536, 65536, 87856}));
  // The rest, and the end of the fetch hands over what is left.
  ASSERT_TRUE(Send(*f, 350000, 50000));
  EXPECT_EQ(d->sink->pieces.size(), 6u) << "completion on Content flushes";
  fetcher->End(*f, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_TRUE(d->sink->data == body);
  EXPECT_TRUE(d->sink->contiguous);
  EXPECT_EQ(d->sink->pieces.back(), 50000u);
}

TEST_F(ActiveDownloadTest, PiecesFromAnEmptyBufferKeepTheirSizes) {
  // Sends that start with nothing buffered: whole buffers' worth go over unchanged in size.
  struct Case {
    std::vector<size_t> sends;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {
      {{65536, 65536, 65536, 65536, 65536, 65536, 6784}, {65536, 65536, 65536, 65536, 65536, 65536, 6784}},
      {{200000, 200000}, {65536, 134464, 65536, 134464}},
      {{65536, 1000, 65536, 267928}, {65536, 65536, 65536, 203392}},
  };
  Servers(1);
  for (const Case& c : cases) {
    auto d = StartDownload(*downloader, Get("/f"));
    auto f = Only();
    fetcher->Issue(*f);
    ASSERT_TRUE(fetcher->Begin(*f, body.size()));
    uint64_t at = 0;
    for (size_t n : c.sends) {
      ASSERT_TRUE(Send(*f, at, n));
      at += n;
    }
    fetcher->End(*f, FETCH_OK);
    network->Pump();
    ASSERT_TRUE(d->done());
    EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
    EXPECT_EQ(d->sink->pieces, c.pieces);
    EXPECT_TRUE(d->sink->data == body);
  }
}

TEST_F(ActiveDownloadTest, RacingFetchesAreTrimmedOrRefused) {
  // Three fresh hosts of one server: one download races all three on the same range.
  network->resolver->Set("cdn.test", {Addr(1), Addr(2), Addr(3)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  DiagCapture lines;
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_EQ(fetcher->Open().size(), 3u);
  auto a = fetcher->fetches[0], b = fetcher->fetches[1], c = fetcher->fetches[2];
  for (auto& f : {a, b, c}) {
    fetcher->Issue(*f);
    ASSERT_TRUE(fetcher->Begin(*f, body.size()));
  }
  ASSERT_TRUE(Send(*a, 0, 300000));
  // 10,000 bytes behind: trimmed, the new tail taken.
  ASSERT_TRUE(Send(*b, 290000, 20000));
  // 20,000 behind: more than the race threshold, refused.
  EXPECT_FALSE(Send(*c, 290000, 1000));
  // 256 KiB or more behind: lag.
  EXPECT_FALSE(Send(*c, 0, 1000));
  EXPECT_EQ(lines.Count("fetcher content lag, data rejected"), 1u);
  fetcher->End(*c, FETCH_ERR_REJECTED);
  network->Pump();
  EXPECT_FALSE(Host(c->request.resource.address)->InPenalty(PenaltyParams(), SyntheticClock::Now()))
      << "falling behind is no fault";
  ASSERT_TRUE(Send(*b, 310000, 90000));
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_TRUE(d->sink->data == body);
  EXPECT_TRUE(d->sink->contiguous);
}

// How a server misbehaves with the ranges it is asked for.
enum class Fault {
  kRangeIgnored,     // answers a ranged request with the whole resource from 0
  kSkipsAhead,       // answers with a range beyond what was asked
  kDataAhead,        // sends data beyond the position
  kIgnoredOnResume,  // serves the first fetch, ignores the range of the resumed one
};

TEST_F(ActiveDownloadTest, DataTheServerWasNotAskedForCountsAgainstTheHost) {
  const struct {
    Fault fault;
    uint64_t offset;
    bool goodServerToo;
  } kCases[] = {
      {Fault::kRangeIgnored, 1000, false}, {Fault::kSkipsAhead, 0, false},     {Fault::kDataAhead, 0, false},
      {Fault::kIgnoredOnResume, 0, false}, {Fault::kRangeIgnored, 1000, true}, {Fault::kIgnoredOnResume, 0, true},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(row);
    const std::string set = "row" + std::to_string(row);
    const NetworkAddress bad = Addr(static_cast<uint8_t>(10 + 2 * row));
    const NetworkAddress good = Addr(static_cast<uint8_t>(11 + 2 * row));
    network->resolver->Set(set + "-bad.test", {bad});
    network->resolver->Set(set + "-good.test", {good});
    ASSERT_EQ(AddServer(Server("http://" + set + "-bad.test/", 1), set.c_str()), DOWNLOAD_OK);
    if (c.goodServerToo) {
      ASSERT_EQ(AddServer(Server("http://" + set + "-good.test/", 0), set.c_str()), DOWNLOAD_OK);
    }
    auto served = std::make_shared<int>(0);
    fetcher->responder = [this, c, bad, served](ScriptedFetcher& f, ScriptedFetch& fetch) {
      f.Issue(fetch);
      FetchResource r = fetch.request.resource;
      r.totalSize = body.size();
      r.size = body.size() - r.offset;
      if (!(fetch.request.resource.address == bad)) {
        f.Serve(fetch, body);
        return;
      }
      const bool first = (*served)++ == 0;
      switch (c.fault) {
        case Fault::kRangeIgnored:
          r.offset = 0;
          r.size = body.size();
          break;
        case Fault::kSkipsAhead:
          r.offset += 5000;
          r.size -= 5000;
          break;
        case Fault::kDataAhead:
          break;
        case Fault::kIgnoredOnResume:
          if (first) {
            // Half the body, then the connection drops.
            if (f.Begin(fetch, body.size())) f.Content(fetch, 0, body.substr(0, 200000));
            f.End(fetch, FETCH_ERR_NETWORK);
            return;
          }
          r.offset = 0;
          r.size = body.size();
          break;
      }
      if (!fetch.sink->Begin(fetch.id, &r)) {
        f.End(fetch, FETCH_ERR_REJECTED);
        return;
      }
      const uint64_t at = c.fault == Fault::kDataAhead ? r.offset + 100 : r.offset;
      const bool ok = f.Content(fetch, at, body.substr(at, 1000));
      f.End(fetch, ok ? FETCH_OK : FETCH_ERR_REJECTED);
    };
    const size_t before = fetcher->fetches.size();
    auto d = StartDownload(*downloader, Get("/f", c.offset, kDownloadSizeUnknown, set));
    for (int i = 0; i < 200 && !d->done(); ++i) Advance(100 * kMs);
    ASSERT_TRUE(d->done()) << "never given up on";
    EXPECT_TRUE(Host(bad, set.c_str())->InPenalty(PenaltyParams(), SyntheticClock::Now()));
    if (c.goodServerToo) {
      EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
      EXPECT_TRUE(d->sink->data == body.substr(c.offset));
    } else {
      EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_NOT_AVAILABLE);
      EXPECT_EQ(fetcher->fetches.size() - before, 5u) << "each refusal used an attempt";
    }
    ++row;
  }
}

TEST_F(ActiveDownloadTest, EachFetchResultPenalisesItsHostByItsMultiplier) {
  const struct {
    FetchResult result;
    double multiplier;  // 0: no penalty
  } kCases[] = {
      {FETCH_ERR_SERVER, 10}, {FETCH_ERR_PROTOCOL, 2}, {FETCH_ERR_NOT_FOUND, 5}, {FETCH_ERR_ACCESS_DENIED, 5},
      {FETCH_ERR_NETWORK, 1}, {FETCH_ERR_NAME, 1},     {FETCH_ERR_TIMED_OUT, 1}, {FETCH_CANCELED, 0},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(FetchResultName(c.result));
    const std::string set = "row" + std::to_string(row);
    const NetworkAddress a = Addr(static_cast<uint8_t>(100 + row));
    network->resolver->Set(set + ".test", {a});
    ASSERT_EQ(AddServer(Server("http://" + set + ".test/"), set.c_str()), DOWNLOAD_OK);
    auto d = StartDownload(*downloader, Get("/f", 0, kDownloadSizeUnknown, set));
    network->Pump();
    auto f = fetcher->Open().back();
    fetcher->Issue(*f);
    const uint64_t now = SyntheticClock::Now();
    fetcher->End(*f, c.result);
    network->Pump();
    detail::DlHost* host = Host(a, set.c_str());
    if (c.multiplier == 0) {
      EXPECT_EQ(host->penalty.count, 0u);
    } else {
      EXPECT_EQ(host->penalty.count, 1u);
      EXPECT_EQ(host->penalty.until - now, static_cast<uint64_t>(5 * kSec * c.multiplier));
    }
    EXPECT_EQ(host->notFound.size(), c.result == FETCH_ERR_NOT_FOUND || c.result == FETCH_ERR_ACCESS_DENIED ? 1u : 0u);
    downloader->Cancel(d->id);
    network->Pump();
    ++row;
  }
}

TEST_F(ActiveDownloadTest, ATruncatedFetchResumesFromTheByteWhereTheServerDropped) {
  Servers(1);
  auto d = StartDownload(*downloader, Get("/f"));
  auto a = Only();
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, body.size()));
  ASSERT_TRUE(Send(*a, 0, 123456));
  fetcher->End(*a, FETCH_ERR_NETWORK);
  auto b = Only();
  ASSERT_NE(b, a);
  EXPECT_EQ(b->request.resource.offset, 123456u);
  EXPECT_EQ(b->request.resource.size, body.size() - 123456);
  fetcher->Issue(*b);
  ASSERT_TRUE(fetcher->Begin(*b, body.size()));
  ASSERT_TRUE(Send(*b, 123456, body.size() - 123456));
  fetcher->End(*b, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_TRUE(d->sink->data == body);
  EXPECT_TRUE(d->sink->contiguous);
  EXPECT_EQ(d->sink->info.size, body.size());
}

TEST_F(ActiveDownloadTest, ASizeLearntOnlyByTheResumedFetchCountsFromTheRequestOffset) {
  Servers(1);
  const std::string small = body.substr(0, 5000);
  auto d = StartDownload(*downloader, Get("/f"));
  auto a = Only();
  fetcher->Issue(*a);
  // The first response does not tell the size (a body up to the close).
  FetchResource r = a->request.resource;
  r.size = kFetchSizeUnknown;
  r.totalSize = kFetchSizeUnknown;
  ASSERT_TRUE(a->sink->Begin(a->id, &r));
  ASSERT_TRUE(fetcher->Content(*a, 0, small.substr(0, 1000)));
  fetcher->End(*a, FETCH_ERR_NETWORK);
  auto b = Only();
  EXPECT_EQ(b->request.resource.offset, 1000u);
  ASSERT_TRUE(fetcher->Play(*b, small.size(), 1000, small.substr(1000)));
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_EQ(d->sink->data, small) << "all 5,000 bytes, not 4,000";
}

TEST_F(ActiveDownloadTest, SizesAServerGetsWrong) {
  Servers(2);
  DiagCapture lines;
  // More data than expected is cut at the expected end.
  auto d = StartDownload(*downloader, Get("/f", 0, 3000));
  auto a = Only();
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, body.size()));
  fetcher->Content(*a, 0, body.substr(0, 5000));
  fetcher->End(*a, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->data, body.substr(0, 3000));
  EXPECT_EQ(lines.Count("received bytes beyond expected span"), 1u);

  // A later fetch that reports another size: logged, the first size kept.
  d = StartDownload(*downloader, Get("/g"));
  a = Only();
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, 10000));
  ASSERT_TRUE(Send(*a, 0, 4000));
  fetcher->End(*a, FETCH_ERR_NETWORK);
  auto b = Only();
  fetcher->Issue(*b);
  ASSERT_TRUE(fetcher->Begin(*b, 12000));
  EXPECT_EQ(lines.Count("inconsistent resource size reported for fetch ID"), 1u);
  ASSERT_TRUE(Send(*b, 4000, 6000));
  fetcher->End(*b, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->data, body.substr(0, 10000));

  // A dynamic download takes the new size, and starts again from its offset after a failure.
  DownloadRequest dyn = Get("/h");
  dyn.flags = DOWNLOAD_FLAG_DYNAMIC;
  d = StartDownload(*downloader, dyn);
  a = Only();
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, 10000));
  ASSERT_TRUE(Send(*a, 0, 4000));
  fetcher->End(*a, FETCH_ERR_NETWORK);
  b = Only();
  EXPECT_EQ(b->request.resource.offset, 0u);
  fetcher->Issue(*b);
  // It asked for the 10,000 bytes known; the server sends the 12,000 it has now.
  FetchResource grown = b->request.resource;
  grown.size = grown.totalSize = 12000;
  ASSERT_TRUE(b->sink->Begin(b->id, &grown));
  EXPECT_EQ(lines.Count("(dynamic content)"), 2u) << "download size and resource size";
  ASSERT_TRUE(Send(*b, 0, 12000));
  fetcher->End(*b, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_TRUE(d->sink->data.substr(4000) == body.substr(0, 12000)) << "the range again from its start";
}

TEST_F(ActiveDownloadTest, FetchesThatEndWellWithoutTellingTheSize) {
  Servers(1);
  // Size unknown: the end of the fetch completes the download with what came.
  auto d = StartDownload(*downloader, Get("/f"));
  auto a = Only();
  fetcher->Issue(*a);
  FetchResource r = a->request.resource;
  r.size = r.totalSize = kFetchSizeUnknown;
  ASSERT_TRUE(a->sink->Begin(a->id, &r));
  ASSERT_TRUE(Send(*a, 0, 777));
  fetcher->End(*a, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_EQ(d->sink->data, body.substr(0, 777));

  // No Begin at all: the sink still hears OnInfo (size 0) ahead of its completion.
  DiagCapture lines;
  d = StartDownload(*downloader, Get("/g"));
  a = Only();
  fetcher->End(*a, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->calls, (std::vector<std::string>{"start", "info", "complete"}));
  EXPECT_EQ(d->sink->info.size, 0u);
  EXPECT_EQ(lines.Count("unexpected call to ActiveDownload::End"), 1u);
}

TEST_F(ActiveDownloadTest, ASinkThatRefusesEndsTheDownloadAsRejected) {
  Servers(1);
  fetcher->responder = [this](ScriptedFetcher& f, ScriptedFetch& fetch) { f.Serve(fetch, body); };
  // Refused at the response, at the first piece, and at a later one.
  for (int refusal : {0, 1, 2}) {
    SCOPED_TRACE(refusal);
    auto d = std::make_shared<StartedDownload>();
    if (refusal == 0) {
      d->sink->refuseInfo = true;
    } else {
      d->sink->refuseAfter = refusal == 1 ? 0 : 100000;
    }
    DownloadResult* slot = &d->result;
    d->id = downloader->Download(Get("/f"), d->sink.get(), slot, Action());
    network->Pump();
    EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_REJECTED);
    EXPECT_EQ(d->result, DOWNLOAD_ERR_REJECTED);
    EXPECT_EQ(d->sink->completions, 1);
  }
}

// The phases a download can be canceled in.
enum class Phase { kNotIssued, kIssued, kBegun, kMidBody, kComplete };

TEST_F(ActiveDownloadTest, CancelInEachPhase) {
  Servers(1);
  for (Phase phase : {Phase::kNotIssued, Phase::kIssued, Phase::kBegun, Phase::kMidBody, Phase::kComplete}) {
    SCOPED_TRACE(static_cast<int>(phase));
    auto d = StartDownload(*downloader, Get("/f"));
    auto a = Only();
    if (phase >= Phase::kIssued) fetcher->Issue(*a);
    if (phase >= Phase::kBegun) {
      ASSERT_TRUE(fetcher->Begin(*a, body.size()));
    }
    if (phase == Phase::kMidBody) {
      ASSERT_TRUE(Send(*a, 0, 70000));
    }
    if (phase == Phase::kComplete) {
      ASSERT_TRUE(Send(*a, 0, body.size()));
    }
    const std::string before = d->sink->data;
    downloader->Cancel(d->id);
    network->Pump();
    ASSERT_TRUE(d->done());
    EXPECT_EQ(d->sink->completions, 1);
    EXPECT_EQ(d->sink->result, phase == Phase::kComplete ? DOWNLOAD_OK : DOWNLOAD_CANCELED);
    EXPECT_EQ(d->sink->calls.back(), "complete");
    if (phase == Phase::kMidBody) {
      // 65,536 bytes had been handed over; the 4,464 in the buffer are dropped.
      EXPECT_EQ(d->sink->data.size(), 65536u);
      EXPECT_EQ(d->sink->data, before);
    }
    // Nothing reaches the sink after its completion.
    if (phase >= Phase::kBegun && !a->ended) {
      EXPECT_FALSE(Send(*a, 70000, 1000));
    }
    network->Pump();
    EXPECT_EQ(d->sink->calls.back(), "complete");
    EXPECT_TRUE(a->ended);
    if (phase != Phase::kComplete) {
      EXPECT_EQ(a->result, FETCH_CANCELED);
    }
  }
}

TEST_F(ActiveDownloadTest, RetryDownloadsTakeTheFirstHostThatAnswersAndDigestItsData) {
  DownloaderParams p = Params();
  p.fetchEventAnalysis = 1;
  downloader->Shutdown();
  network->Pump();
  Make(p);
  Servers(2);
  DiagCapture lines;
  DownloadRequest r = Get("/f", 0, 50000);
  r.flags = DOWNLOAD_FLAG_RETRY;
  auto d = StartDownload(*downloader, r);
  auto a = Only();
  EXPECT_EQ(a->request.flags & FETCH_FLAG_NO_CACHE, uint32_t{FETCH_FLAG_NO_CACHE});
  fetcher->Issue(*a);
  Advance(6 * kSec);
  ASSERT_EQ(fetcher->Open().size(), 2u) << "no answer: one more host, still one at a time";
  auto b = fetcher->Open()[1];
  fetcher->Issue(*b);
  ASSERT_TRUE(fetcher->Begin(*b, body.size()));
  EXPECT_TRUE(a->canceled) << "the first answer fixes the retry host";
  // Data of another host that comes before its cancellation is refused.
  ASSERT_TRUE(fetcher->Begin(*a, body.size()));
  EXPECT_FALSE(Send(*a, 0, 1000));
  EXPECT_EQ(lines.Count("rejecting retry data from host"), 1u);
  ASSERT_TRUE(Send(*b, 0, 50000));
  fetcher->End(*b, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_EQ(d->sink->data, body.substr(0, 50000));
  // The analyzer heard of it, with the digest of what was delivered.
  auto history = engine()->analyzer().history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].path, "f");
  EXPECT_EQ(history[0].offset, 0u);
  EXPECT_EQ(history[0].size, 50000u);
  EXPECT_EQ(history[0].Get(FetchEvent::kAddress), "10.0.0.2:80");
  uint8_t digest[16];
  MD5(digest, body.data(), 50000);
  char hex[33];
  HexEncode(digest, 16, hex);
  hex[32] = '\0';
  EXPECT_EQ(history[0].Get(FetchEvent::kDigest), hex);
  EXPECT_EQ(history[0].Get(FetchEvent::kResult), "DOWNLOAD_OK");
  // Its host remembers what it served.
  EXPECT_EQ(Host(Addr(2))->served.size(), 1u);
}

TEST_F(ActiveDownloadTest, ARetryHostThatKeepsFailingLosesTheRetryFlag) {
  DownloaderParams p = Params();
  p.maxFetchAttempts = 10;
  p.fetchAttemptsPerHost = 3;
  downloader->Shutdown();
  network->Pump();
  Make(p);
  Servers(3);
  DiagCapture lines;
  DownloadRequest r = Get("/f", 0, 50000);
  r.flags = DOWNLOAD_FLAG_RETRY;
  // The retry host sends 1,000 bytes per fetch: twice it then drops the connection, the third
  // time it stalls, and the watchdog's race finds the retry attempts used up.
  auto onA = std::make_shared<int>(0);
  fetcher->responder = [this, onA](ScriptedFetcher& f, ScriptedFetch& fetch) {
    const uint64_t at = fetch.request.resource.offset;
    if (fetch.request.resource.address == Addr(1)) {
      f.Issue(fetch);
      if (f.Begin(fetch, body.size())) f.Content(fetch, at, body.substr(at, 1000));
      if (++*onA < 3) f.End(fetch, FETCH_ERR_NETWORK);
      return;
    }
    f.Serve(fetch, body);
  };
  auto d = StartDownload(*downloader, r);
  for (int i = 0; i < 500 && !d->done(); ++i) Advance(100 * kMs);
  ASSERT_TRUE(d->done());
  EXPECT_EQ(lines.Count("dropping retry flag for download ID"), 1u);
  EXPECT_EQ(*onA, 3) << "min(10, 3 x 1) attempts in retry mode";
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK) << "then other hosts, with attempts left: min(10, 3 x 2)";
  EXPECT_TRUE(d->sink->data == body.substr(0, 50000));
}

TEST_F(ActiveDownloadTest, DownloadsTheEngineCannotFinishEndWithAFailure) {
  Servers(1);
  network->resolver->Set("slow.test", {Addr(9)});
  network->resolver->Hold("slow.test");
  downloader->GetServerSet("slow")->AddServer(Server("http://slow.test/"));
  auto running = StartDownload(*downloader, Get("/f"));
  auto pending = StartDownload(*downloader, Get("/f", 0, kDownloadSizeUnknown, "slow"));
  network->Pump();
  ASSERT_EQ(fetcher->Open().size(), 1u);
  auto a = fetcher->Open()[0];
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, body.size()));
  ASSERT_TRUE(Send(*a, 0, 1000));
  // Released without a shutdown (as after its network has stopped running).
  downloader.reset();
  for (auto& d : {running, pending}) {
    ASSERT_TRUE(d->done());
    EXPECT_EQ(*d->completions, 1);
    EXPECT_EQ(d->sink->completions, 1);
    EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_FAILURE);
    EXPECT_EQ(*d->resultAtCompletion, DOWNLOAD_ERR_FAILURE);
  }
  fetcher->End(*a, FETCH_CANCELED);
  network->Pump();
  EXPECT_EQ(running->sink->completions, 1);

  // A download handed in once the network runs no more fails at once.
  Make();
  network->resolver->Set("cdn.test", {Addr(1)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  network->dispatcher->Shutdown();
  auto late = StartDownload(*downloader, Get("/f"));
  EXPECT_TRUE(late->done());
  EXPECT_EQ(late->sink->calls, (std::vector<std::string>{"start", "info", "complete"}));
  EXPECT_EQ(late->sink->result, DOWNLOAD_ERR_FAILURE);
  auto refused = StartDownload(*downloader, Get("/f", 0, 0));
  EXPECT_TRUE(refused->done());
  EXPECT_EQ(refused->sink->result, DOWNLOAD_ERR_INVALID_ARGUMENT);
  downloader.reset();
}

}  // namespace
}  // namespace tzl::testing
