// The downloader as its callers use it, on a fake network with a scripted fetcher and the
// synthetic clock: creation, server registration and readiness, refused requests, downloads
// through the sink, failover away from a dead address, the throughput limit, pending
// downloads, cancel and shutdown.
#include "net/downloader/standard_downloader.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/base/diag_capture.h"
#include "net/downloader/downloader_test_fixture.h"
#include "net/downloader/downloader_test_util.h"
#include "net/downloader/standard_downloader_impl.h"

namespace tzl::testing {
namespace {

using StandardDownloaderTest = DownloaderFixture;

// Each test sets the parameters and fake names first, makes a downloader, and then lets queued
// work run by pumping the network, so what is checked before a pump is what happened inside the
// call itself. Bodies and dead addresses are filled in before ServeBodies, which answers the
// fetches from them. Results are read from two sides: the sink shows what the caller received, the
// fetcher's list shows which addresses, ranges and flags were asked for. Where a test makes a
// second downloader, it shuts down and pumps the first one beforehand.
TEST_F(StandardDownloaderTest, CreateNeedsANetwork) {
  DownloaderParams p;
  std::shared_ptr<Downloader> out;
  // The parameters are left at their defaults, with no network set. Create has to refuse them with
  // a result code and leave the output pointer null.
  EXPECT_EQ(StandardDownloader::Create(&out, p), DOWNLOAD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

TEST_F(StandardDownloaderTest, ProtocolsDecideWhichServersAreAccepted) {
  network->resolver->Set("cdn.test", {Addr(1)});
  // No fetcher at all: every server is refused, with the completion run at once.
  DownloaderParams p = Params();
  ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
  // Starts as DOWNLOAD_OK so that the later check can only pass if the completion really wrote the
  // error. Nothing is pumped in between, which proves that it ran inside AddServer.
  auto seen = std::make_shared<DownloadResult>(DOWNLOAD_OK);
  EXPECT_EQ(downloader->GetServerSet(nullptr)->AddServer(Server("http://cdn.test/"),
                                                         [seen](DownloadResult r, uint32_t) { *seen = r; }),
            DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
  EXPECT_EQ(*seen, DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
  EXPECT_EQ(AddServer(Server("cdn.test/")), DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED) << "no scheme is http";
  // The same variable receives the next downloader, so the old one is shut down and its queued
  // work pumped before it is replaced.
  downloader->Shutdown();
  network->Pump();

  // The HTTP fetcher: http servers only.
  p.protocols = 1;
  ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
  EXPECT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  EXPECT_EQ(AddServer(Server("https://cdn.test/")), DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
  downloader->Shutdown();
  network->Pump();

  // Both protocols, as the callers ask.
  p.protocols = 3;
  // With 1 the https server was refused; with 3 both schemes pass. The ftp server shows that a
  // wider value still does not let unknown schemes through.
  ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
  EXPECT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  EXPECT_EQ(AddServer(Server("https://cdn.test/")), DOWNLOAD_OK);
  EXPECT_EQ(AddServer(Server("ftp://cdn.test/")), DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
}

TEST_F(StandardDownloaderTest, ProxyLookupsFollowTheParameters) {
  auto proxies = std::make_shared<FakeProxyInfoService>(network->dispatcher);
  network->resolver->Set("cdn.test", {Addr(1)});
  DownloaderParams p = Params();
  p.proxyInfoService = proxies;
  Make(p);
  EXPECT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  // The service was handed over in the parameters and still has a count of 0, so it is the flag
  // that decides, not the presence of a service.
  EXPECT_EQ(proxies->lookups, 0) << "noProxy: never asked";
  downloader->Shutdown();
  network->Pump();

  p.noProxy = false;
  // Keyed by the server's host name. The proxy has its own address and port, so a fetch sent to it
  // cannot be mistaken for one to Addr(1), the server's own address.
  proxies->proxies["cdn.test"] = {Addr(7, 8080)};
  Make(p);
  EXPECT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  // The count runs on from the first downloader, which left it at 0, so this is one lookup for one
  // added server.
  EXPECT_EQ(proxies->lookups, 1);

  // A fetch through the proxy names the whole URL and carries the proxy flag.
  bodies["/f"] = "via proxy";
  ServeBodies();
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->data, "via proxy");
  ASSERT_EQ(fetcher->fetches.size(), 1u);
  EXPECT_EQ(fetcher->fetches[0]->request.resource.address, Addr(7, 8080));
  // Masked, so that other flags on the fetch do not matter here; only the proxy bit must be set.
  EXPECT_EQ(fetcher->fetches[0]->request.flags & FETCH_FLAG_PROXY, uint32_t{FETCH_FLAG_PROXY});
  EXPECT_EQ(fetcher->fetches[0]->request.resource.url.ToString(), "http://cdn.test/f");
  downloader->Shutdown();
  network->Pump();

  // No service given: the standard one for the network is made.
  DiagCapture lines;
  // noProxy is still false from above, so a proxy service is needed although none is passed. The
  // capture has to exist before Make, because the failure would show only as a diagnostic line.
  p.proxyInfoService.reset();
  Make(p);
  EXPECT_EQ(lines.Count("failed to initialize proxy information service"), 0u);
}

TEST_F(StandardDownloaderTest, ServerSetsByName) {
  Make();
  auto a = downloader->GetServerSet(nullptr);
  EXPECT_STREQ(a->GetName(), "default");
  // A null name and "default" reach the same object, compared by pointer. Asking again for any
  // name must return the set made the first time, or servers added through one pointer would be
  // missing from the other.
  EXPECT_EQ(downloader->GetServerSet("default"), a);
  auto b = downloader->GetServerSet("patch-service");
  EXPECT_NE(b, a);
  EXPECT_EQ(downloader->GetServerSet("patch-service"), b);
}

TEST_F(StandardDownloaderTest, ListenersHearOfServerErrorsAndOfReadiness) {
  auto listener = std::make_shared<RecordingListener>();
  DownloaderParams p = Params();
  p.listener = listener;
  Make(p);
  // Registered through the parameters already. A second registration would deliver each event
  // twice, and the exact counts of errors and readiness below would fail.
  downloader->AddListener(listener);  // already there: not twice
  network->resolver->Set("a.test", {Addr(1), Addr(2)});
  network->resolver->Set("b.test", {Addr(3)});
  network->resolver->Fail("c.test");
  network->resolver->Hold("b.test");
  // Added directly on the set and not through the fixture's AddServer: the name is held, so there
  // is no result to collect until Release.
  downloader->GetServerSet(nullptr)->AddServer(Server("http://b.test/"));
  EXPECT_EQ(AddServer(Server("http://a.test/")), DOWNLOAD_OK);
  EXPECT_TRUE(listener->ready.empty()) << "b.test is still resolving";
  EXPECT_EQ(AddServer(Server("http://c.test/"), "other"), DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
  ASSERT_EQ(listener->errors.size(), 1u);
  EXPECT_EQ(listener->errors[0].first, "http://c.test/");
  EXPECT_EQ(listener->errors[0].second, DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
  // The failed server in the other set is finished, but readiness covers all sets together and
  // b.test is still open in the default one.
  EXPECT_TRUE(listener->ready.empty());
  EXPECT_FALSE(static_cast<StandardDownloader*>(downloader.get())->engine()->AllSetsReady());
  network->resolver->Release("b.test");
  network->Pump();
  ASSERT_EQ(listener->ready.size(), 1u);
  // The failed server counts as a server but brings no hosts: a.test, b.test and c.test make 3
  // servers, with 2 + 1 + 0 = 3 hosts.
  EXPECT_EQ(listener->ready[0].servers, 3u);
  EXPECT_EQ(listener->ready[0].hosts, 3u);
  EXPECT_TRUE(static_cast<StandardDownloader*>(downloader.get())->engine()->AllSetsReady());
  // A server added later: once more, when it is done.
  network->resolver->Set("d.test", {Addr(4)});
  EXPECT_EQ(AddServer(Server("http://d.test/")), DOWNLOAD_OK);
  ASSERT_EQ(listener->ready.size(), 2u);
  EXPECT_EQ(listener->ready[1].servers, 4u);
}

TEST_F(StandardDownloaderTest, RefusedRequestsAreReportedThroughTheSink) {
  Make();
  // Makes the default set exist, so the first case is refused for its size of 0 and not for a
  // missing set. The second case has a valid size and names a set that was never made.
  downloader->GetServerSet(nullptr);
  const struct {
    DownloadRequest request;
  } kCases[] = {{Get("/x", 0, 0)}, {Get("/x", 0, kDownloadSizeUnknown, "no-such-set")}};
  uint64_t lastId = 0;
  for (const auto& c : kCases) {
    auto d = StartDownload(*downloader, c.request);
    EXPECT_GT(d->id, lastId);
    lastId = d->id;
    EXPECT_EQ(d->sink->calls, std::vector<std::string>{"start"}) << "OnStart at once, nothing else yet";
    EXPECT_EQ(d->sink->startThread, std::this_thread::get_id());
    EXPECT_EQ(d->sink->startId, d->id);
    // Only the start is delivered inside Download. The info and the completion come from the
    // network's queue, so a caller gets its ID and returns before it hears of the refusal.
    network->Pump();
    EXPECT_EQ(d->sink->calls, (std::vector<std::string>{"start", "info", "complete"}));
    // The info of a refused download is a blank one: ID 0 and unknown total size, although OnStart
    // carried the real ID. A sink must not match downloads by the ID in this record.
    EXPECT_EQ(d->sink->info.downloadId, 0u);
    EXPECT_EQ(d->sink->info.size, 0u);
    EXPECT_EQ(d->sink->info.totalSize, kDownloadSizeUnknown);
    EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(*d->resultAtCompletion, DOWNLOAD_ERR_INVALID_ARGUMENT) << "the slot is written ahead";
    EXPECT_EQ(*d->completions, 1);
  }
  // Refused requests use up IDs too: the two cases take 1 and 2.
  EXPECT_EQ(lastId, 2u) << "the first download ID is 1";
}

TEST_F(StandardDownloaderTest, DownloadsArriveInOrderThroughTheSink) {
  Make();
  network->resolver->Set("cdn.test", {Addr(1)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/tpr/wks")), DOWNLOAD_OK);
  bodies["/tpr/wks/data/ab/cd"] = Body(100000);
  ServeBodies();

  auto whole = StartDownload(*downloader, Get("/data/ab/cd"));
  auto range = StartDownload(*downloader, Get("/data/ab/cd", 1000, 5000));
  // A size of 0 is refused for an ordinary download but accepted here, because the type asks for
  // the total size and no content.
  DownloadRequest size = Get("/data/ab/cd", 0, 0);
  size.type = DOWNLOAD_REQ_SIZE;
  auto sizeOnly = StartDownload(*downloader, size);
  network->Pump();

  ASSERT_TRUE(whole->done());
  EXPECT_EQ(whole->sink->result, DOWNLOAD_OK);
  EXPECT_EQ(*whole->resultAtCompletion, DOWNLOAD_OK);
  EXPECT_EQ(whole->sink->data, Body(100000));
  EXPECT_TRUE(whole->sink->contiguous);
  EXPECT_EQ(whole->sink->info.downloadId, whole->id);
  EXPECT_EQ(whole->sink->info.size, 100000u);
  EXPECT_EQ(whole->sink->info.totalSize, 100000u);
  EXPECT_EQ(whole->sink->completions, 1);
  EXPECT_EQ(whole->sink->hosts.front(), Addr(1));

  ASSERT_TRUE(range->done());
  EXPECT_EQ(range->sink->data, Body(100000).substr(1000, 5000));
  EXPECT_EQ(range->sink->info.offset, 1000u);
  EXPECT_EQ(range->sink->info.size, 5000u);

  ASSERT_TRUE(sizeOnly->done());
  EXPECT_EQ(sizeOnly->sink->result, DOWNLOAD_OK);
  EXPECT_EQ(sizeOnly->sink->info.totalSize, 100000u);
  EXPECT_TRUE(sizeOnly->sink->data.empty());

  // The fetches asked for exactly the ranges, on the server's prefix.
  ASSERT_EQ(fetcher->fetches.size(), 3u);
  EXPECT_EQ(fetcher->fetches[0]->request.resource.url.ToString(), "http://cdn.test/tpr/wks/data/ab/cd");
  EXPECT_EQ(fetcher->fetches[1]->request.resource.offset, 1000u);
  EXPECT_EQ(fetcher->fetches[1]->request.resource.size, 5000u);
  EXPECT_EQ(fetcher->fetches[2]->request.type, FETCH_REQ_SIZE);

  DownloaderStatistics stats;
  downloader->GetStatistics(&stats);
  // 100000 bytes of the whole file plus 5000 of the range. The size request adds nothing.
  EXPECT_EQ(stats.totalBytes, 105000u);
}

TEST_F(StandardDownloaderTest, ADeadAddressOfThreeIsPenalisedAndLeftAlone) {
  Make();
  network->resolver->Set("cdn.test", {Addr(1), Addr(2), Addr(3)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  bodies["/f"] = Body(5000);
  dead = {Addr(2)};
  ServeBodies();
  for (int i = 0; i < 6; ++i) {
    auto d = StartDownload(*downloader, Get("/f"));
    network->Pump();
    ASSERT_TRUE(d->done()) << i;
    EXPECT_EQ(d->sink->result, DOWNLOAD_OK) << i;
    EXPECT_EQ(d->sink->data, Body(5000)) << i;
    // The sink's hosts are those named to the caller, so the dead address must not appear even if
    // a fetch to it was tried and failed.
    for (const NetworkAddress& a : d->sink->hosts) EXPECT_NE(a, Addr(2));
  }
  // The dead address was asked at most once (the first download races all three fresh
  // hosts); its penalty keeps it out afterwards.
  int toDead = 0;
  for (auto& f : fetcher->fetches) toDead += f->request.resource.address == Addr(2);
  EXPECT_LE(toDead, 1);
  // The cast to the concrete set gives access to the hosts and their penalties, which the check
  // below needs. Index 0 is the only server added.
  auto server =
      std::static_pointer_cast<StandardDownloadServerSet>(downloader->GetServerSet(nullptr))->CopyServers()[0];
  for (auto& h : server->hosts) {
    // The penalty is checked only if the address was asked: a host that was never tried has not
    // failed and has nothing to be penalised for.
    if (h->address == Addr(2) && toDead == 1) {
      EXPECT_TRUE(h->InPenalty(PenaltyParams(), SyntheticClock::Now()));
    }
  }
}

TEST_F(StandardDownloaderTest, OnlyHostDeadFailsWithinTheAttemptLimit) {
  Make();
  network->resolver->Set("cdn.test", {Addr(1)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  dead = {Addr(1)};
  ServeBodies();
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_NOT_AVAILABLE);
  // With no other host to turn to, the same address is tried again in spite of its failures, until
  // the limit ends the download. Without that limit a dead server would keep it going forever.
  EXPECT_EQ(fetcher->fetches.size(), 5u) << "min(5, 5 x 1) attempts";
}

TEST_F(StandardDownloaderTest, AnUnknownNameIsNotAvailable) {
  Make();
  network->resolver->Fail("gone.test");
  EXPECT_EQ(AddServer(Server("http://gone.test/")), DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_ERR_NOT_AVAILABLE);
  // The failed lookup is final and leaves no host, so the download ends at once without a fetch.
  // It would wait if a server were still resolving.
  EXPECT_TRUE(fetcher->fetches.empty());
}

TEST_F(StandardDownloaderTest, ThroughputLimitHeldOverTenSecondsOfSyntheticTime) {
  // The limit must hold for a coarse and a fine update interval alike, so that the bytes let
  // through per second do not depend on how often the downloader updates.
  for (uint64_t interval : {kSec, 200 * kMs}) {
    SCOPED_TRACE(interval);
    DownloaderParams p = Params();
    p.updateInterval = interval;
    Make(p);
    network->resolver->Set("cdn.test", {Addr(1)});
    ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
    const double limit = 250000;
    downloader->GetServerSet(nullptr)->SetThroughputLimit(limit);
    // At 250000 bytes a second this takes 80 seconds, so the download cannot finish within the ten
    // measured and the limit is what stops it.
    bodies["/big"] = Body(20000000);
    ServeBodies();
    const uint64_t start = SyntheticClock::Now();
    auto d = StartDownload(*downloader, Get("/big"));
    // Stops one tick short of the tenth second, so that work due exactly then is not counted.
    // Expected are 250000 x 10 = 2500000 bytes, give or take a tenth, which is one second's worth.
    AdvanceTo(clock, *network, start + 10 * kSec - 1);
    EXPECT_FALSE(d->done());
    EXPECT_NEAR(static_cast<double>(d->sink->data.size()), limit * 10, limit * 10 * 0.1);
    EXPECT_TRUE(d->sink->contiguous);
    EXPECT_EQ(d->sink->data, Body(20000000).substr(0, d->sink->data.size()));
    // No single fetch may ask for more than one second's allowance; one large request would
    // otherwise bring in the whole file regardless of the limit.
    for (auto& f : fetcher->fetches) EXPECT_LE(f->request.resource.size, static_cast<uint64_t>(limit));
    downloader->Shutdown();
    network->Pump();
    // The unfinished download still gets its completion, as canceled, when the downloader shuts
    // down.
    EXPECT_EQ(d->sink->result, DOWNLOAD_CANCELED);
    bodies.clear();
  }
}

TEST_F(StandardDownloaderTest, DownloadsWaitForServersStillResolving) {
  Make();
  network->resolver->Set("slow.test", {Addr(1)});
  network->resolver->Hold("slow.test");
  downloader->GetServerSet(nullptr)->AddServer(Server("http://slow.test/"));
  bodies["/f"] = "late";
  ServeBodies();
  auto d = StartDownload(*downloader, Get("/f"));
  auto canceled = StartDownload(*downloader, Get("/f"));
  network->Pump();
  EXPECT_FALSE(d->done());
  // Waiting means no fetch and no failure: the set has a server, only its address is not known
  // yet.
  EXPECT_TRUE(fetcher->fetches.empty());
  // A pending download can be canceled.
  downloader->Cancel(canceled->id);
  network->Pump();
  ASSERT_TRUE(canceled->done());
  EXPECT_EQ(canceled->sink->result, DOWNLOAD_CANCELED);
  // The sink sees the same sequence as for a refused request, so a caller needs no special case
  // for a download canceled before any fetch.
  EXPECT_EQ(canceled->sink->calls, (std::vector<std::string>{"start", "info", "complete"}));
  network->resolver->Release("slow.test");
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_EQ(d->sink->data, "late");
}

TEST_F(StandardDownloaderTest, ADeadServerDoesNotUseUpTheAttemptsWhileAnotherIsStillResolving) {
  Make();
  network->resolver->Set("dead.test", {Addr(1)});
  network->resolver->Set("good.test", {Addr(2)});
  network->resolver->Hold("good.test");
  downloader->GetServerSet(nullptr)->AddServer(Server("http://dead.test/"));
  downloader->GetServerSet(nullptr)->AddServer(Server("http://good.test/"));
  bodies["/f"] = "from the second server";
  dead = {Addr(1)};
  ServeBodies();
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  EXPECT_FALSE(d->done()) << "the dead host is not retried with its penalty while another server may come";
  // One try only, where a lone dead host with nothing resolving gets five. Spending them all here
  // would fail the download before good.test could serve it.
  EXPECT_EQ(fetcher->fetches.size(), 1u);
  network->resolver->Release("good.test");
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
  EXPECT_EQ(d->sink->data, "from the second server");
}

TEST_F(StandardDownloaderTest, CancelAndShutdown) {
  Make();
  network->resolver->Set("cdn.test", {Addr(1)});
  network->resolver->Set("other.test", {Addr(2)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(Server("http://other.test/"), "other"), DOWNLOAD_OK);
  // Nobody answers: the fetches stay open.
  auto a = StartDownload(*downloader, Get("/a"));
  auto b = StartDownload(*downloader, Get("/b"));
  auto c = StartDownload(*downloader, Get("/c", 0, kDownloadSizeUnknown, "other"));
  auto e = StartDownload(*downloader, Get("/e"));
  network->Pump();
  // All four downloads must have a fetch open, so that the cancels below act on running transfers.
  // The download named quick covers the case before any fetch.
  ASSERT_EQ(fetcher->Open().size(), 4u);

  // Cancel right after Download on the same thread: the start runs first.
  auto quick = StartDownload(*downloader, Get("/q"));
  downloader->Cancel(quick->id);
  downloader->Cancel(a->id);
  // No download has this ID; the call must do nothing and disturb none of the others.
  downloader->Cancel(999);
  network->Pump();
  EXPECT_EQ(quick->sink->result, DOWNLOAD_CANCELED);
  EXPECT_EQ(a->sink->result, DOWNLOAD_CANCELED);
  EXPECT_EQ(a->sink->completions, 1);
  EXPECT_FALSE(b->done());

  // Only c was started on this set. The check on b shows that downloads of the default set go on.
  downloader->CancelServerSetDownloads("other");
  network->Pump();
  EXPECT_EQ(c->sink->result, DOWNLOAD_CANCELED);
  EXPECT_FALSE(b->done());

  auto finished = std::make_shared<int>(0);
  // Starts at -1 to keep apart a completion that never ran and one that ran while the fetcher's
  // shutdown count was still 0.
  auto fetcherDownAtCompletion = std::make_shared<int>(-1);
  ScriptedFetcher* f = fetcher.get();
  EXPECT_TRUE(downloader->Shutdown(MakeAction([finished, fetcherDownAtCompletion, f] {
    ++*finished;
    *fetcherDownAtCompletion = f->shutdowns;
  })));
  network->Pump();
  EXPECT_EQ(b->sink->result, DOWNLOAD_CANCELED);
  EXPECT_EQ(e->sink->result, DOWNLOAD_CANCELED);
  // Three of these were canceled before the shutdown. It must complete only those still running,
  // so every sink ends with exactly one completion.
  for (auto& d : {a, b, c, e, quick}) EXPECT_EQ(d->sink->completions, 1);
  EXPECT_EQ(*finished, 1);
  EXPECT_EQ(*fetcherDownAtCompletion, 1) << "the completion runs after the fetchers are down";
  EXPECT_TRUE(fetcher->Open().empty());

  // Once the network takes no more work, Shutdown says so.
  network->dispatcher->Shutdown();
  EXPECT_FALSE(downloader->Shutdown(Action()));
  downloader.reset();
}

TEST_F(StandardDownloaderTest, RetryDownloadsAskOneHostWithoutCache) {
  Make();
  network->resolver->Set("cdn.test", {Addr(1), Addr(2), Addr(3)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  bodies["/f"] = "fresh";
  ServeBodies();
  DownloadRequest r = Get("/f");
  r.flags = DOWNLOAD_FLAG_RETRY;
  auto d = StartDownload(*downloader, r);
  network->Pump();
  ASSERT_TRUE(d->done());
  EXPECT_EQ(d->sink->data, "fresh");
  // Three fresh hosts would otherwise be raced, so a single fetch shows that the retry flag turns
  // racing off as well as setting no-cache.
  ASSERT_EQ(fetcher->fetches.size(), 1u);
  EXPECT_EQ(fetcher->fetches[0]->request.flags & FETCH_FLAG_NO_CACHE, uint32_t{FETCH_FLAG_NO_CACHE});

  DownloadRequest racing = Get("/f");
  // Despite the variable's name this request forbids racing. The total of 2 below is the retry's
  // one fetch plus one more.
  racing.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
  auto once = StartDownload(*downloader, racing);
  network->Pump();
  ASSERT_TRUE(once->done());
  EXPECT_EQ(fetcher->fetches.size(), 2u) << "one fetch at a time";
}

TEST_F(StandardDownloaderTest, PeriodicHostUpdateFollowsNameChanges) {
  DownloaderParams p = Params();
  p.hostUpdateInterval = 60 * kSec;
  Make(p);
  network->resolver->Set("cdn.test", {Addr(1)});
  ASSERT_EQ(AddServer(Server("http://cdn.test/")), DOWNLOAD_OK);
  // Changed only after AddServer has resolved the name to Addr(1), so nothing but the periodic
  // update can bring in the new address.
  network->resolver->Set("cdn.test", {Addr(4)});
  bodies["/f"] = "moved";
  ServeBodies();
  // One second past the 60 second interval, so that an update has come due before the download
  // starts.
  Advance(61 * kSec);
  auto d = StartDownload(*downloader, Get("/f"));
  network->Pump();
  ASSERT_TRUE(d->done());
  ASSERT_FALSE(fetcher->fetches.empty());
  // The new address replaces the old one; if Addr(1) were kept beside it, a fetch could still go
  // there.
  for (auto& f : fetcher->fetches) EXPECT_EQ(f->request.resource.address, Addr(4));
}

}  // namespace
}  // namespace tzl::testing
