// Server sets: registration, initialisation through the proxy service and the resolver,
// address updates, records, penalties, the traffic count and the throughput limit.
#include "net/downloader/download_server_set.h"

#include <gtest/gtest.h>

#include "net/base/diag_capture.h"
#include "net/downloader/server_set_test_fixture.h"

namespace tzl::testing {
namespace {

using DownloadServerSetTest = ServerSetTest;

// Addresses of the server's enabled hosts as text, in the order the hosts were added. Expected
// lists must follow that order, not the order of the resolver's latest answer.
std::vector<std::string> EnabledAddresses(const detail::DlServerInfo& server) {
  std::vector<std::string> out;
  for (const auto& h : server.hosts) {
    if (!h->enabled) continue;
    char text[64];
    h->address.ToText(text, sizeof text);
    out.push_back(text);
  }
  return out;
}

// The expected times follow 5 s x multiplier x 2^(count - 1), capped at 1,200 s: with multiplier
// 10 the first error gives 50 s, the fifth 800 s, and the sixth would give 1,600 s but is cut to
// 1,200 s.
TEST(DownloadRecordTest, PenaltyLadder) {
  PenaltyParams p;
  detail::DlPenalty penalty;
  uint64_t now = 5000 * kSec;
  // A server error (x10) keeps the host out for 50 s, 100 s, 200 s ... up to 1,200 s while the
  // errors come less than 900 s apart.
  const uint64_t kLadder[] = {50, 100, 200, 400, 800, 1200};
  for (uint64_t seconds : kLadder) {
    // A penalty runs from the time of the error and replaces what was left of the one before. From
    // the 200 s step on, the next error arrives while the host is still kept out.
    penalty.Apply(10.0, p, now);
    EXPECT_EQ(penalty.until - now, seconds * kSec);
    EXPECT_TRUE(penalty.InPenalty(p, now));
    // InPenalty can reset the count, so asking about a time 900 s or more ahead would destroy the
    // state checked after the loop. The 1,200 s step is therefore left out, and now stays at the
    // time of the last error.
    if (seconds < 900) {
      EXPECT_TRUE(penalty.InPenalty(p, now + seconds * kSec - 1));
      EXPECT_FALSE(penalty.InPenalty(p, now + seconds * kSec));
      now += 100 * kSec;
    }
  }
  // 900 s without an error: the count starts again, so a penalty longer than that ends there.
  EXPECT_TRUE(penalty.InPenalty(p, now + 900 * kSec - 1));
  // One nanosecond before the window ends, all six errors still count.
  EXPECT_EQ(penalty.count, 6u);
  now += 900 * kSec;
  // At exactly 900 s the host is free although its 1,200 s penalty had 300 s to run. The query
  // itself clears the count.
  EXPECT_FALSE(penalty.InPenalty(p, now));
  EXPECT_EQ(penalty.count, 0u);
  // The first error after the reset starts at 5 s again. The second, at the same moment with
  // multiplier 2, gives 5 x 2 x 2 = 20 s: the multiplier applies to its own error only, while the
  // doubling comes from the count.
  penalty.Apply(1.0, p, now);
  EXPECT_EQ(penalty.until - now, 5 * kSec);
  penalty.Apply(2.0, p, now);
  EXPECT_EQ(penalty.until - now, 20 * kSec);
  // Apply alone restarts the count too.
  detail::DlPenalty other;
  // Errors at 0 s, 10 s and 2,000 s: the last gap is 1,990 s, above the 900 s window, so the third
  // counts as a first one. No InPenalty call comes between, so the reset has to happen inside
  // Apply.
  other.Apply(1.0, p, now);
  other.Apply(1.0, p, now + 10 * kSec);
  other.Apply(1.0, p, now + 2000 * kSec);
  EXPECT_EQ(other.count, 1u);
  EXPECT_EQ(other.until - (now + 2000 * kSec), 5 * kSec);
}

TEST(DownloadRecordTest, RecordsMatchPathQueryAndOverlappingRanges) {
  // The URL carries only a path and a query, as matching does not depend on scheme, host or port.
  auto request = [](const char* path, const char* query, uint64_t offset, uint64_t size) {
    DownloadRequest r;
    r.url = URL(nullptr, nullptr, nullptr, 0, path, query, nullptr);
    r.offset = offset;
    r.size = size;
    return r;
  };
  const uint64_t all = kDownloadSizeUnknown;
  // Ranges are half open. A record of 100+50 covers bytes 100 to 149, so a request of 50+51 shares
  // byte 100 with it, while 50+50 stops at byte 99 and 150+5 starts just past the end.
  const struct {
    const char* recordPath;
    const char* recordQuery;
    uint64_t recordOffset, recordSize;
    const char* path;
    const char* query;
    uint64_t offset, size;
    bool matches;
  } kCases[] = {
      {"a/b", nullptr, 0, all, "a/b", nullptr, 123, 10, true},          // the whole resource
      {"a/b", nullptr, 0, all, "a/c", nullptr, 0, all, false},          // another path
      {"a/b", nullptr, 0, all, "a/b", "v=1", 0, all, false},            // a query against none
      {"a/b", "v=1", 0, all, "a/b", "v=1", 0, all, true},               // equal queries
      {"a/b", "v=1", 0, all, "a/b", "v=2", 0, all, false},              // other queries
      {"a/b", nullptr, 100, 50, "a/b", nullptr, 120, 10, true},         // inside
      {"a/b", nullptr, 100, 50, "a/b", nullptr, 50, 51, true},          // overlaps the start
      {"a/b", nullptr, 100, 50, "a/b", nullptr, 50, 50, false},         // ends where the record starts
      {"a/b", nullptr, 100, 50, "a/b", nullptr, 149, 5, true},          // overlaps the end
      {"a/b", nullptr, 100, 50, "a/b", nullptr, 150, 5, false},         // starts at the record's end
      {"a/b", nullptr, 100, 50, "a/b", nullptr, 0, all, true},          // an unbounded request
      {"a/b", nullptr, 100, all, "a/b", nullptr, 1ull << 50, 1, true},  // an unbounded record
      {nullptr, nullptr, 0, all, "a/b", nullptr, 0, all, false},        // a record without a path
  };
  for (const auto& c : kCases) {
    detail::DlResourceRecord r;
    r.url = URL(nullptr, nullptr, nullptr, 0, c.recordPath, c.recordQuery, nullptr);
    r.offset = c.recordOffset;
    r.size = c.recordSize;
    EXPECT_EQ(r.Matches(request(c.path, c.query, c.offset, c.size)), c.matches)
        << (c.recordPath ? c.recordPath : "(none)") << " " << c.recordOffset << "+" << c.recordSize << " against "
        << c.path << "?" << (c.query ? c.query : "") << " " << c.offset << "+" << c.size;
  }
}

// The URL prefix identifies a server. Adding a known one must refresh its description without
// another lookup or a duplicate set of hosts.
TEST_F(DownloadServerSetTest, ServersResolveToHostsAndAreRegisteredOnce) {
  DiagCapture lines;
  MakeSet();
  network->resolver->Set("cdn.test", {Addr(1), Addr(2), Addr(3)});
  Added a = Add(Server("http://cdn.test/tpr"));
  EXPECT_EQ(a.immediate, DOWNLOAD_OK);
  EXPECT_EQ(a.result, DOWNLOAD_OK);
  EXPECT_EQ(a.hosts, 3u);
  EXPECT_EQ(a.completions, 1);
  EXPECT_TRUE(set->AllServersInitialised());
  // The prefix names no port, so the service comes from the http scheme.
  EXPECT_EQ(network->resolver->requests.back().service, "80");
  EXPECT_EQ(lines.Count("adding network address 10.0.0.2:80 for server http://cdn.test/tpr"), 1u);

  // The same prefix again: no second server, the completion at once with the host count.
  network->resolver->requests.clear();
  // Shared with the completion, so the result stays valid whenever the callback runs.
  auto again = std::make_shared<Added>();
  // Priority and fallback flag differ from the first registration, which shows that they play no
  // part in finding the existing server.
  EXPECT_EQ(set->AddServer(Server("http://cdn.test/tpr", 3, true),
                           [again](DownloadResult r, uint32_t n) {
                             again->result = r;
                             again->hosts = n;
                             ++again->completions;
                           }),
            DOWNLOAD_OK);
  EXPECT_EQ(again->completions, 1) << "before any pumping";
  EXPECT_EQ(again->result, DOWNLOAD_OK);
  EXPECT_EQ(again->hosts, 3u);
  network->Pump();
  // Checked after pumping, so that a lookup posted for later would show up too.
  EXPECT_TRUE(network->resolver->requests.empty());
  auto servers = set->CopyServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]->priority, 3) << "the description is updated";
  EXPECT_TRUE(servers[0]->fallback);
  EXPECT_EQ(set->CountFallbackServers(), 1u);
  EXPECT_EQ(set->CountServersAndHosts().hosts, 3u);
  // Host IDs are process-wide and ascending.
  EXPECT_LT(servers[0]->hosts[0]->id, servers[0]->hosts[1]->id);
  EXPECT_EQ(servers[0]->hosts[1]->Text(), "10.0.0.2:80<" + std::to_string(servers[0]->hosts[1]->id) + ">");
}

TEST_F(DownloadServerSetTest, ServicePortsAndFailures) {
  DiagCapture lines;
  MakeSet();
  network->resolver->Set("a.test", {Addr(1, 0)});
  const struct {
    const char* url;
    const char* service;
  } kPorts[] = {{"http://a.test/", "80"},
                {"https://a.test/", "443"},
                {"http://a.test:1119/", "1119"},
                {"https://a.test:80/", "80"}};
  for (const auto& c : kPorts) {
    // The four prefixes differ as text, so each registers its own server and causes its own
    // lookup, although they share a host name.
    Added a = Add(Server(c.url));
    EXPECT_EQ(a.result, DOWNLOAD_OK) << c.url;
    EXPECT_EQ(network->resolver->requests.back().service, c.service) << c.url;
    EXPECT_EQ(network->resolver->requests.back().family, NET_ADDR_NONE);
  }

  network->resolver->Fail("gone.test");
  Added failed = Add(Server("http://gone.test/"));
  EXPECT_EQ(failed.immediate, DOWNLOAD_OK) << "the outcome comes with the completion";
  EXPECT_EQ(failed.result, DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
  EXPECT_EQ(failed.hosts, 0u);
  EXPECT_EQ(lines.Count("name resolution failed for server URL prefix 'http://gone.test/': NET_ERR_FAILURE"), 1u);

  // Without a host name there is nothing to resolve. The error arrives through the completion, as
  // with a failed lookup.
  Added noHost = Add(Server("/only/a/path"));
  EXPECT_EQ(noHost.result, DOWNLOAD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lines.Count("missing host name in server URL prefix"), 1u);
  EXPECT_TRUE(set->AllServersInitialised()) << "failed servers are complete, without hosts";
}

// Built without the fixture's MakeSet, to leave the resolver out. With no engine given, the
// penalty parameters are required, or Create returns none.
TEST_F(DownloadServerSetTest, WithoutResolverServersCompleteWithoutHosts) {
  DiagCapture lines;
  StandardDownloadServerSetParams p;
  p.name = "lonely";
  p.dispatcher = network->dispatcher;
  p.penaltyParams = &penalties;
  set = StandardDownloadServerSet::Create(p);
  Added a = Add(Server("http://a.test/"));
  EXPECT_EQ(a.result, DOWNLOAD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lines.Count("missing network address resolver"), 1u);
  EXPECT_STREQ(set->GetName(), "lonely");
}

// With the dispatcher shut down, the initialisation cannot run on the network thread. The
// completion must still come exactly once, and the pending count must return to 0, or
// AllServersInitialised would stay false.
TEST_F(DownloadServerSetTest, AServerAddedAfterTheNetworkStoppedCompletesAtOnce) {
  MakeSet();
  network->dispatcher->Shutdown();
  Added a = Add(Server("http://late.test/"));
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(a.result, DOWNLOAD_ERR_FAILURE);
  EXPECT_TRUE(set->AllServersInitialised()) << "nothing waits for it";
  EXPECT_EQ(set->pendingInits(), 0u);
}

TEST_F(DownloadServerSetTest, InitialisationWaitsForTheResolver) {
  MakeSet();
  network->resolver->Set("slow.test", {Addr(1)});
  // Hold keeps the resolver's answer back until Release, which freezes the server between
  // registration and completion.
  network->resolver->Hold("slow.test");
  auto added = std::make_shared<Added>();
  set->AddServer(Server("http://slow.test/"), [added](DownloadResult r, uint32_t n) {
    added->result = r;
    added->hosts = n;
    ++added->completions;
  });
  network->Pump();
  EXPECT_EQ(added->completions, 0);
  EXPECT_FALSE(set->AllServersInitialised());
  EXPECT_EQ(set->pendingInits(), 1u);
  // Meanwhile a selection finds nothing, but says "not now" rather than "not available".
  EXPECT_EQ(Select(Get("/x")).result, DOWNLOAD_OK);
  // Releasing the answer is not enough; the pump delivers it and finishes the initialisation.
  network->resolver->Release("slow.test");
  network->Pump();
  EXPECT_EQ(added->completions, 1);
  EXPECT_EQ(added->hosts, 1u);
  EXPECT_EQ(set->pendingInits(), 0u);
  EXPECT_TRUE(set->AllServersInitialised());
}

// Three cases: a proxy is named, the proxy lookup fails, and the proxy service has no entry for
// the host. The last two must end with the server's own address and the proxy flag unset.
TEST_F(DownloadServerSetTest, ProxiesBecomeHostsAndFailuresFallBackToTheServersOwnAddresses) {
  DiagCapture lines;
  MakeSet(/*withProxies=*/true);
  proxies->proxies["behind.test"] = {Addr(9, 3128)};
  proxies->failures["broken.test"] = FETCH_ERR_NAME;
  network->resolver->Set("behind.test", {Addr(1)});
  network->resolver->Set("broken.test", {Addr(2)});
  network->resolver->Set("direct.test", {Addr(3)});

  Added behind = Add(Server("http://behind.test/"));
  EXPECT_EQ(behind.hosts, 1u);
  Added broken = Add(Server("http://broken.test/"));
  EXPECT_EQ(broken.hosts, 1u);
  Added direct = Add(Server("http://direct.test/"));
  EXPECT_EQ(direct.hosts, 1u);
  // One proxy lookup for each server, the failed one included, with no repeat.
  EXPECT_EQ(proxies->lookups, 3);

  auto servers = set->CopyServers();
  EXPECT_TRUE(servers[0]->proxy);
  EXPECT_TRUE(servers[0]->hosts[0]->proxy);
  EXPECT_EQ(servers[0]->hosts[0]->address, Addr(9, 3128));
  EXPECT_EQ(lines.Count("adding proxy network address 10.0.0.9:3128 for server http://behind.test/"), 1u);
  EXPECT_FALSE(servers[1]->proxy);
  EXPECT_EQ(servers[1]->hosts[0]->address, Addr(2));
  EXPECT_FALSE(servers[2]->proxy);
  // Only "direct" and "broken" were resolved by name.
  ASSERT_EQ(network->resolver->requests.size(), 2u);

  // Updates: without bypass only the servers without a proxy; with bypass and proxyOnly only
  // the servers behind one, which then get their own addresses beside the proxy.
  network->resolver->requests.clear();
  // UpdateHosts only posts the work, so the requests can be counted only after a pump.
  set->UpdateHosts(false, false);
  network->Pump();
  EXPECT_EQ(network->resolver->requests.size(), 2u);
  network->resolver->requests.clear();
  set->UpdateHosts(true, true);
  network->Pump();
  ASSERT_EQ(network->resolver->requests.size(), 1u);
  EXPECT_EQ(network->resolver->requests[0].hostName, "behind.test");
  // The proxy stays enabled after a bypass update and comes first because it was added first.
  EXPECT_EQ(EnabledAddresses(*servers[0]), (std::vector<std::string>{"10.0.0.9:3128", "10.0.0.1:80"}));
  network->resolver->requests.clear();
  set->UpdateHosts(true, false);
  network->Pump();
  EXPECT_EQ(network->resolver->requests.size(), 3u);
}

// The limit decides which hosts are enabled, not which are recorded: all three addresses become
// hosts and count in the completion, but with a limit of 1 only the last added may be selected.
TEST_F(DownloadServerSetTest, OnlyTheNewestMaxHostsAddressesAreUsed) {
  MakeSet();
  network->resolver->Set("three.test", {Addr(1), Addr(2), Addr(3)});
  Added a = Add(Server("http://three.test/", 0, false, 1));
  EXPECT_EQ(a.hosts, 3u);
  auto servers = set->CopyServers();
  EXPECT_EQ(EnabledAddresses(*servers[0]), std::vector<std::string>{"10.0.0.3:80"});
  // Repeated because candidates are ordered at random, so a single choice could be right by
  // chance.
  for (int i = 0; i < 5; ++i) {
    Selected got = Select(Get("/x"));
    ASSERT_EQ(got.hosts.size(), 1u);
    EXPECT_EQ(got.hosts[0]->address, Addr(3));
  }
}

TEST_F(DownloadServerSetTest, AddressesFollowWhatTheResolverReturns) {
  MakeSet();
  network->resolver->Set("moving.test", {Addr(1), Addr(2), Addr(3)});
  Add(Server("http://moving.test/"));
  auto server = set->CopyServers()[0];
  // The pointer stays valid through the updates below: hosts are held by unique_ptr and are not
  // removed, so growth of the vector does not move them.
  detail::DlHost* first = server->hosts[0].get();
  Measure(first, 4e6);

  // The answer changes: 2 is gone, 4 is new. An address the resolver no longer returns is not
  // used, though its record (and measurement) stays.
  network->resolver->Set("moving.test", {Addr(1), Addr(3), Addr(4)});
  set->UpdateHosts(false, false);
  network->Pump();
  // Three old records plus the one for address 4. Address 2 is only disabled.
  EXPECT_EQ(server->hosts.size(), 4u);
  EXPECT_EQ(EnabledAddresses(*server), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.3:80", "10.0.0.4:80"}));
  // Twenty choices, since the random ordering could leave a wrongly usable address 2 out of a few
  // of them.
  for (int i = 0; i < 20; ++i) {
    for (detail::DlHost* h : Select(Get("/x")).hosts) EXPECT_NE(h->address, Addr(2));
  }
  // 2 comes back: the same host record, enabled again; 1 keeps its measurement throughout.
  network->resolver->Set("moving.test", {Addr(2), Addr(1)});
  set->UpdateHosts(false, false);
  network->Pump();
  // Still four: the returning address is matched to its old record. The answer names 2 before 1,
  // yet the list keeps the order of addition.
  EXPECT_EQ(server->hosts.size(), 4u);
  EXPECT_EQ(EnabledAddresses(*server), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
  EXPECT_EQ(first->estimator.rate, 4e6);
  // A failed lookup keeps what was there.
  network->resolver->Fail("moving.test");
  set->UpdateHosts(false, false);
  network->Pump();
  EXPECT_EQ(EnabledAddresses(*server), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
}

TEST_F(DownloadServerSetTest, HostsReportTheirPerformanceWhenTheSetGoes) {
  DiagCapture analytic("analytic");
  MakeSet();
  network->resolver->Set("perf.test", {Addr(1), Addr(2)});
  Add(Server("http://perf.test/"));
  detail::DlHost* h = Host(0, 0);
  // The totals are set directly: 4,000,000 bytes in 2 s give the reported average of 2e+06.
  h->estimator.totalBytes = 4000000;
  h->estimator.totalTime = 2 * kSec;
  // The reports come from the servers' destructors. A list from CopyServers still held here would
  // keep the servers alive and delay them.
  set.reset();
  EXPECT_EQ(analytic.Count("|summary=performance|hostname=perf.test|hostip=10.0.0.1:80|avgthroughput=2e+06|"
                           "totalbytes=4000000"),
            1u);
  // A host without any transfer is reported too, with an average of 0 although its total time is
  // 0.
  EXPECT_EQ(analytic.Count("|summary=performance|hostname=perf.test|hostip=10.0.0.2:80|avgthroughput=0|totalbytes=0"),
            1u);
}

TEST_F(DownloadServerSetTest, BrokenDataFromFallbackServersIsReportedForRetries) {
  DiagCapture analytic("analytic");
  DiagCapture lines;
  MakeSet();
  network->resolver->Set("primary.test", {Addr(1)});
  network->resolver->Set("fallback.test", {Addr(2)});
  Add(Server("http://primary.test/"));
  Add(Server("http://fallback.test/", 0, true));
  // The record says the fallback host already delivered these 100 bytes to a retry. It expires 10
  // s ahead, so it is still live for both selections below.
  Host(1, 0)->AddServed(Get("/data/k", 0, 100), SyntheticClock::Now() + 10 * kSec);
  DownloadRequest retry = Get("/data/k", 0, 100);
  Select(retry);
  EXPECT_EQ(analytic.Count("|error=broken"), 0u) << "only retries report";
  // The same request with the retry flag means the bytes that host delivered did not satisfy the
  // download, so it is reported as a source of broken data.
  retry.flags = DOWNLOAD_FLAG_RETRY;
  Selected got = Select(retry);
  EXPECT_EQ(analytic.Count("|error=broken|host=fallback.test|addr=10.0.0.2:80|path=data/k|offset=0|size=100"), 1u);
  EXPECT_EQ(lines.Count("broken data fallback.test(10.0.0.2:80): data/k 0 100"), 1u);
  // With a fallback server in the set the served record does not keep a primary away.
  ASSERT_EQ(got.hosts.size(), 1u);
  EXPECT_EQ(got.hosts[0]->address, Addr(1));
}

// The first call only starts the sampling period. Bytes wait until more than 500 ms have passed
// and then enter the estimator together, so none are lost between samples.
TEST_F(DownloadServerSetTest, ThroughputIsSampledAtMostEveryHalfSecond) {
  MakeSet();
  const uint64_t t0 = SyntheticClock::Now();
  set->AddBytes(1000, t0);
  set->AddBytes(1000, t0 + 400 * kMs);
  EXPECT_EQ(set->EstimatorSnapshot().totalBytes, 0u);
  set->AddBytes(1000, t0 + 501 * kMs);
  EXPECT_EQ(set->EstimatorSnapshot().totalBytes, 3000u);
  // Only 399 ms after the last sample, so the totals stay as they are.
  set->AddBytes(0, t0 + 900 * kMs);
  EXPECT_EQ(set->EstimatorSnapshot().totalBytes, 3000u);
}

TEST_F(DownloadServerSetTest, ThroughputLimitSlots) {
  MakeSet();
  EXPECT_EQ(set->GetThroughputLimit(), 0.0);
  EXPECT_EQ(set->ThroughputChunkLimit(2, kSec, SyntheticClock::Now()), kDownloadSizeUnknown) << "no limit";
  // A negative limit is accepted and stored as 0. GetThroughputLimit also returns 0 without a
  // limit, so only ThroughputChunkLimit tells the two apart: it returns kDownloadSizeUnknown when
  // no limit is set.
  EXPECT_TRUE(set->SetThroughputLimit(-5));
  EXPECT_EQ(set->GetThroughputLimit(), 0.0);
  EXPECT_TRUE(set->SetThroughputLimit(250000));
  EXPECT_EQ(set->GetThroughputLimit(), 250000.0);
  set->ClearThroughputLimit();
  EXPECT_EQ(set->GetThroughputLimit(), 0.0);
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, SyntheticClock::Now()), kDownloadSizeUnknown);
}

TEST_F(DownloadServerSetTest, ThroughputChunksShareTheLimitOfEachInterval) {
  MakeSet();
  uint64_t now = SyntheticClock::Now();
  set->SetThroughputLimit(1000000);
  // Split over the hosts; intervals below a second give fractions of the limit.
  EXPECT_EQ(set->ThroughputChunkLimit(4, kSec, now), 250000u);
  EXPECT_EQ(set->ThroughputChunkLimit(1, 100 * kMs, now), 100000u);
  EXPECT_EQ(set->ThroughputChunkLimit(3, 10 * kMs, now), 3333u);
  // What was handed out counts against the rest of the interval.
  EXPECT_EQ(set->ThroughputChunkLimit(2, kSec, now), 500000u);
  set->ChargeThroughput(500000);
  set->ChargeThroughput(400000);
  // 900,000 of the interval's 1,000,000 bytes are charged, leaving 100,000 for one host or 50,000
  // for each of two.
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, now + 100 * kMs), 100000u);
  EXPECT_EQ(set->ThroughputChunkLimit(2, kSec, now + 100 * kMs), 50000u);
  // Now 999,500 bytes are charged. The 500 left are raised to the minimum of 1,000, so an interval
  // may end slightly above its limit.
  set->ChargeThroughput(99500);
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, now + 200 * kMs), 1000u) << "never below 1000 bytes";
  set->ChargeThroughput(1000);
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, now + 900 * kMs), 0u) << "spent";
  // The interval began at now, so this is the first moment of the next one. The 500 bytes taken
  // too many are not carried over.
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, now + 1000 * kMs), 1000000u) << "the next interval";

  // Limit 0: the smallest piece while nothing was taken in the interval, nothing after.
  set->SetThroughputLimit(0);
  // Moves past the interval used above, whose charges would otherwise leave nothing to grant.
  now += 5 * kSec;
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, now), 1000u);
  set->ChargeThroughput(1000);
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, now + 500 * kMs), 0u);
  EXPECT_EQ(set->ThroughputChunkLimit(1, kSec, now + kSec), 1000u);
}

TEST_F(DownloadServerSetTest, ThroughputLimitHeldOverTenSeconds) {
  // Two downloads on one set, each asking again for its next piece as soon as one arrives, the
  // network far faster than the limit: over 10 s of synthetic time the set takes the limit
  // within 10 %, whatever the interval.
  MakeSet();
  for (uint64_t interval : {kSec, 250 * kMs, 20 * kMs}) {
    SCOPED_TRACE(interval);
    const double limit = 300000;
    set->SetThroughputLimit(limit);
    const uint64_t start = SyntheticClock::Now();
    uint64_t received = 0;
    // Four steps per interval, so the downloads also ask while the interval's bytes are spent and
    // must then get 0.
    for (uint64_t now = start; now < start + 10 * kSec; now += interval / 4) {
      for (int download = 0; download < 2; ++download) {
        // Ends because every charge shrinks the next grant. With one host per request, the first
        // piece takes the whole interval: 300,000 bytes at 1 s, 75,000 at 250 ms or 6,000 at 20
        // ms, which makes 3,000,000 over 10 s in each case.
        for (;;) {
          const uint64_t chunk = set->ThroughputChunkLimit(1, interval, now);
          if (chunk == 0) break;
          set->ChargeThroughput(chunk);
          set->AddBytes(chunk, now);
          received += chunk;
        }
      }
    }
    EXPECT_NEAR(static_cast<double>(received), limit * 10, limit * 10 * 0.1);
    // The inner loop runs on its own time and leaves the clock alone. Advancing by more than its
    // 10 s starts the next round after the last interval used, with nothing charged yet.
    clock.Advance(20 * kSec);
  }
}

}  // namespace
}  // namespace tzl::testing
