// The downloader's watchdog on the fake network and the synthetic clock, with the default time-
// outs: a fetch without data races another host after 3 s and ends after 30 s, one without a
// response races after 5 s and ends after 15 s; an ended fetch counts as a failed attempt of its
// host, so a host that stalls or never connects is given up on within the attempt limit; stall
// notices reach the listeners.
#include <gtest/gtest.h>

#include "net/base/diag_capture.h"
#include "net/downloader/downloader_test_fixture.h"

namespace tzl::testing {
namespace {

// Starts one download per test on scripted fetches, moves the clock past a limit, then looks at
// which fetches exist and how they ended. Time passes only in Advance, which fires the due timers
// in order and pumps the dispatcher after each, so the checks between two steps see settled state.
// The watchdog looks once per second and acts at the first tick beyond a limit, which is why the
// steps stop at half seconds, clear of the ticks. Servers are registered before the download
// starts; after that a test plays a fetch by hand or lets the fetcher's responder answer.
class WatchdogTest : public DownloaderFixture {
 protected:
  // Two servers: a.test (priority 1, so it is asked first) and b.test.
  void TwoServers() {
    Make();
    // The names must be in the table before AddServer, which pumps the initialisation through at
    // once; an unknown name would resolve to a failure.
    network->resolver->Set("a.test", {Addr(1)});
    network->resolver->Set("b.test", {Addr(2)});
    ASSERT_EQ(AddServer(Server("http://a.test/", 1)), DOWNLOAD_OK);
    ASSERT_EQ(AddServer(Server("http://b.test/", 0)), DOWNLOAD_OK);
  }
  void OneServer(DownloaderParams p) {
    Make(p);
    network->resolver->Set("cdn.test", {Addr(1)});
    ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  }
  // Moves the clock in steps of 100 ms until the download is done or limit has passed.
  void RunUntilDone(const StartedDownload& d, uint64_t limit) {
    // The loop also ends quietly when the limit passes, so callers must check done() themselves.
    const uint64_t end = SyntheticClock::Now() + limit;
    while (!d.done() && SyntheticClock::Now() < end) Advance(100 * kMs);
  }
  // Longer than the 1,000 or 100,000 bytes a stalling fetch sends, so the download is still
  // unfinished when the data stops.
  std::string body = Body(300000);
};

TEST_F(WatchdogTest, ADataStallRacesAnotherHostAndTheDownloadResumesThere) {
  TwoServers();
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_EQ(fetcher->fetches.size(), 1u);
  auto a = fetcher->fetches[0];
  EXPECT_EQ(a->request.resource.address, Addr(1));
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, body.size()));
  // No responder is set, so nothing more comes from this fetch and its silence counts from here.
  ASSERT_TRUE(fetcher->Content(*a, 0, body.substr(0, 100000)));

  Advance(3500 * kMs);
  EXPECT_EQ(fetcher->fetches.size(), 1u) << "3 s without data is not yet a time-out";
  // Now at 4.5 s: the tick at 3 s saw exactly 3 s of silence, which is not beyond the limit; the
  // one at 4 s is the first that is.
  Advance(1000 * kMs);
  ASSERT_EQ(fetcher->fetches.size(), 2u) << "a second fetch races the silent one";
  auto b = fetcher->fetches[1];
  EXPECT_EQ(b->request.resource.address, Addr(2));
  EXPECT_EQ(b->request.resource.offset, 100000u) << "from where the first got to";
  EXPECT_EQ(b->request.resource.size, body.size() - 100000);
  EXPECT_FALSE(a->canceled);

  ASSERT_TRUE(fetcher->Play(*b, body.size(), 100000, body.substr(100000)));
  // The fetcher only posts the end of a canceled fetch, so it takes a pump before a->result is
  // set.
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_TRUE(d->sink->data == body);
  EXPECT_TRUE(d->sink->contiguous);
  EXPECT_TRUE(a->canceled) << "the stalled fetch is wound down";
  EXPECT_EQ(a->result, FETCH_CANCELED);
  EXPECT_FALSE(Host(Addr(1))->InPenalty(PenaltyParams(), SyntheticClock::Now())) << "a race loser is no failure";
}

TEST_F(WatchdogTest, TheOnlyHostThatStallsIsGivenUpOnWithinItsAttempts) {
  OneServer(Params());
  // Every fetch sends its first 1,000 bytes and then nothing.
  fetcher->responder = [this](ScriptedFetcher& f, ScriptedFetch& fetch) {
    // There is no End on this path, so the fetch stays open until the watchdog ends it.
    f.Issue(fetch);
    if (!f.Begin(fetch, body.size())) return;
    const uint64_t at = fetch.request.resource.offset;
    f.Content(fetch, at, body.substr(at, 1000));
  };
  auto d = StartDownload(*downloader, Get("/f"));
  // Five silences of 30 s take more than 150 s; the rest of the 400 s leaves room for waits
  // between attempts.
  RunUntilDone(*d, 400 * kSec);
  ASSERT_TRUE(d->done()) << "never given up on";
  EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_NOT_AVAILABLE);
  ASSERT_EQ(fetcher->fetches.size(), 5u) << "min(5, 5 x 1) attempts";
  for (size_t i = 0; i < fetcher->fetches.size(); ++i) {
    EXPECT_EQ(fetcher->fetches[i]->result, FETCH_ERR_TIMED_OUT) << i;
    EXPECT_EQ(fetcher->fetches[i]->request.resource.offset, 1000 * i) << "each resumes where the last stopped";
  }
  EXPECT_TRUE(d->sink->data == body.substr(0, 5000)) << "the bytes that came were delivered, in order";
  // A time-out counts against the host, unlike the cancel of a fetch that lost a race.
  EXPECT_TRUE(Host(Addr(1))->InPenalty(PenaltyParams(), SyntheticClock::Now()));
}

TEST_F(WatchdogTest, NoResponseRacesAfterFiveSecondsAndEndsAfterFifteen) {
  TwoServers();
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_EQ(fetcher->fetches.size(), 1u);
  auto a = fetcher->fetches[0];
  // The wait for a response is timed from Issue; without this call the watchdog would leave the
  // fetch alone.
  fetcher->Issue(*a);
  Advance(5500 * kMs);
  EXPECT_EQ(fetcher->fetches.size(), 1u);
  Advance(1000 * kMs);
  ASSERT_EQ(fetcher->fetches.size(), 2u);
  auto b = fetcher->fetches[1];
  EXPECT_EQ(b->request.resource.address, Addr(2));
  EXPECT_EQ(b->request.resource.offset, 0u);
  fetcher->Issue(*b);
  // Now at 15.5 s: the tick at 15 s is not yet beyond the hard limit, the one at 16 s in the next
  // step is. The second fetch was issued at 6.5 s, so it will have waited only 10 s by then and
  // stays open.
  Advance(9000 * kMs);
  EXPECT_FALSE(a->ended) << "15 s are not up yet";
  EXPECT_EQ(fetcher->fetches.size(), 2u) << "no third host to race";
  Advance(1000 * kMs);
  EXPECT_TRUE(a->ended);
  EXPECT_EQ(a->result, FETCH_ERR_TIMED_OUT);
  EXPECT_TRUE(Host(Addr(1))->InPenalty(PenaltyParams(), SyntheticClock::Now()));
  EXPECT_FALSE(d->done());

  // The first fetch brought no data, so the second delivers the whole body from 0.
  ASSERT_TRUE(fetcher->Begin(*b, body.size()));
  ASSERT_TRUE(fetcher->Content(*b, 0, body));
  fetcher->End(*b, FETCH_OK);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_TRUE(d->sink->data == body);
}

TEST_F(WatchdogTest, DynamicDownloadsAreNotRacedButStillEnd) {
  TwoServers();
  DownloadRequest r = Get("/f");
  r.flags = DOWNLOAD_FLAG_DYNAMIC;
  auto d = StartDownload(*downloader, r);
  network->Pump();
  ASSERT_EQ(fetcher->fetches.size(), 1u);
  auto a = fetcher->fetches[0];
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, body.size()));
  ASSERT_TRUE(fetcher->Content(*a, 0, body.substr(0, 1000)));
  // Far beyond the soft limit of 3 s but below the hard one of 30 s, so a race could only come
  // from the soft limit.
  Advance(20 * kSec);
  EXPECT_EQ(fetcher->fetches.size(), 1u) << "no soft time-outs for dynamic content";
  DiagCapture lines;
  Advance(11 * kSec);
  EXPECT_EQ(a->result, FETCH_ERR_TIMED_OUT);
  ASSERT_EQ(fetcher->fetches.size(), 2u);
  // 1,000 bytes had already arrived; an ordinary download would have resumed after them.
  EXPECT_EQ(fetcher->fetches[1]->request.resource.offset, 0u) << "dynamic content restarts at the request offset";
}

TEST_F(WatchdogTest, FetchesStillConnectingAreLeftToTheFetcherWhoseTimeOutsCount) {
  OneServer(Params());
  auto listener = std::make_shared<RecordingListener>();
  downloader->AddListener(listener);
  auto d = StartDownload(*downloader, Get("/f"));
  // Longer than each of the four time-outs, yet none applies, since Issue was never called.
  Advance(100 * kSec);
  ASSERT_EQ(fetcher->fetches.size(), 1u);
  EXPECT_FALSE(fetcher->fetches[0]->canceled) << "a fetch not yet issued is not watched";
  EXPECT_TRUE(listener->stalls.empty());

  // The fetcher's own connect time-outs: each is a failed attempt of the host.
  fetcher->responder = [](ScriptedFetcher& f, ScriptedFetch& fetch) { f.End(fetch, FETCH_ERR_TIMED_OUT); };
  // Ended by hand, because a responder is posted only for fetches made after it was set. It
  // answers the other four, which makes five attempts.
  fetcher->End(*fetcher->fetches[0], FETCH_ERR_TIMED_OUT);
  RunUntilDone(*d, 10 * kSec);
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_EQ(fetcher->fetches.size(), 5u);
}

TEST_F(WatchdogTest, StallNoticesAfterTheStallDelayAndWhenTheStallEnds) {
  auto listener = std::make_shared<RecordingListener>();
  DownloaderParams p = Params();
  p.listener = listener;
  OneServer(p);
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  auto a = fetcher->fetches.at(0);
  fetcher->Issue(*a);
  ASSERT_TRUE(fetcher->Begin(*a, body.size()));
  ASSERT_TRUE(fetcher->Content(*a, 0, body.substr(0, 1000)));
  // Stalled from the data soft time-out (tick at 4 s) on; told 5 s later, on every tick.
  Advance(8500 * kMs);
  EXPECT_TRUE(listener->stalls.empty());
  Advance(1000 * kMs);
  ASSERT_EQ(listener->stalls.size(), 1u);
  EXPECT_EQ(listener->stalls[0], 5 * kSec);
  Advance(2000 * kMs);
  ASSERT_EQ(listener->stalls.size(), 3u);
  EXPECT_EQ(listener->stalls[2], 7 * kSec);
  EXPECT_EQ(listener->stallEnds, 0);

  // Continues at offset 1000, right after the bytes delivered before the stall.
  ASSERT_TRUE(fetcher->Content(*a, 1000, body.substr(1000, 1000)));
  Advance(1000 * kMs);
  EXPECT_EQ(listener->stallEnds, 1);
  // The tick at 13 s finds 1.5 s of silence since the last bytes, too little for a new stall.
  Advance(1000 * kMs);
  EXPECT_EQ(listener->stallEnds, 1) << "once";
  EXPECT_EQ(listener->stalls.size(), 3u);
  EXPECT_FALSE(d->done());
}

TEST_F(WatchdogTest, ServerErrorsOnEveryHostUseExactlyTheAttemptLimit) {
  Make();
  // One server whose name has three addresses gives three hosts, so the allowance per host adds up
  // to 15 and the overall limit of 5 decides.
  network->resolver->Set("cdn.test", {Addr(1), Addr(2), Addr(3)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  fetcher->responder = [](ScriptedFetcher& f, ScriptedFetch& fetch) {
    f.Issue(fetch);
    f.End(fetch, FETCH_ERR_SERVER);
  };
  auto d = StartDownload(*downloader, Get("/f"));
  RunUntilDone(*d, 10 * kSec);
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_EQ(fetcher->fetches.size(), 5u) << "min(5, 5 x 3)";
}

}  // namespace
}  // namespace tzl::testing
