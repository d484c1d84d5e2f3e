// Host selection scenarios on the synthetic clock: priority levels, unmeasured candidates
// against measured hosts, penalties and their expiry, the last resort, busy and excluded
// hosts, fallback servers, not-found records.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "net/base/diag_capture.h"
#include "net/downloader/server_set_test_fixture.h"

namespace tzl::testing {
namespace {

// One server to register. Its position in Scenario::servers is the number HostSpec::server refers
// to, and it gives the name: position 0 becomes s0.test. Of two priorities the higher number is
// offered first.
struct ServerSpec {
  int32_t priority = 0;
  bool fallback = false;
};

// One host and the state Build puts it in. Its position in Scenario::hosts fixes its address:
// Build uses position plus 1 as the last byte, so hosts[0] gets 1 and hosts[2] gets 3.
struct HostSpec {
  int server = 0;
  double rate = 0;         // bytes per second once measured; 0: not measured yet
  double penaltyLeft = 0;  // seconds of penalty left; 0: none
  // Takes effect only together with a positive penaltyLeft, because Build sets the penalty count
  // through Penalise.
  uint32_t penalties = 1;  // penalties in a row
  uint32_t fetches = 0;    // fetches running on it
  bool enabled = true;
};

// One row of the table: the state to build, the arguments of the selection and the expected
// answer. Rows name their fields, and C++ wants the names in the order of declaration, so a field
// moved here must also move in the rows.
struct Scenario {
  const char* name = "";
  std::vector<ServerSpec> servers = {};
  std::vector<HostSpec> hosts = {};
  DownloadResult result = DOWNLOAD_OK;
  // The exact number of hosts expected. Zero together with DOWNLOAD_OK means that no host is free
  // for now, which differs from DOWNLOAD_ERR_NOT_AVAILABLE.
  uint32_t numHosts = 0;
  // The hosts that may be handed out (indices into hosts), and the one that must come first
  // (-1: any of them).
  std::vector<int> allowed = {};
  int first = -1;
  // The expected numHostsAvailable, which can exceed numHosts: a busy host still counts, while
  // hosts excluded by the download do not.
  uint32_t available = 0;
  bool distinctServers = false;
  bool tierTwo = false;
  uint32_t maxHosts = 4;
  std::vector<int> excluded = {};
};

class HostSelectionTest : public ServerSetTest {
 protected:
  // Registers the servers with their hosts and brings the hosts into the described state.
  std::vector<detail::DlHost*> Build(const Scenario& s) {
    // Each Build makes a new set, seeded with 7 and without exploration, so a measured host is not
    // picked again just to renew its measurement.
    MakeSet();
    for (size_t i = 0; i < s.servers.size(); ++i) {
      const std::string name = "s" + std::to_string(i) + ".test";
      std::vector<NetworkAddress> addresses;
      for (size_t h = 0; h < s.hosts.size(); ++h) {
        // The address carries the host's position in the table, which is how the sort further down
        // finds the way back from a host to its row.
        if (s.hosts[h].server == static_cast<int>(i)) addresses.push_back(Addr(static_cast<uint8_t>(h + 1)));
      }
      // The fake network lives as long as the fixture, so the names s0.test, s1.test and so on are
      // set again for every scenario. This comes before Add, which pumps the network until the
      // server's initialisation has ended.
      network->resolver->Set(name, addresses);
      Added a = Add(Server("http://" + name + "/", s.servers[i].priority, s.servers[i].fallback));
      EXPECT_EQ(a.result, DOWNLOAD_OK);
      EXPECT_EQ(a.hosts, addresses.size());
    }
    // The hosts come out grouped by server, in the order the set keeps its servers, which need not
    // be the order of the table.
    std::vector<detail::DlHost*> hosts;
    for (const auto& server : set->CopyServers()) {
      for (const auto& h : server->hosts) hosts.push_back(h.get());
    }
    // Sorting by the last address byte restores the table's order, so that hosts[h] is the object
    // for s.hosts[h]. The indices in allowed, first and excluded depend on it.
    std::sort(hosts.begin(), hosts.end(), [](const detail::DlHost* a, const detail::DlHost* b) {
      return a->address.address[3] < b->address.address[3];
    });
    for (size_t h = 0; h < s.hosts.size(); ++h) {
      const HostSpec& spec = s.hosts[h];
      detail::DlHost* host = hosts[h];
      // A rate of 0 leaves the estimator untouched, which is what makes the host count as
      // unmeasured.
      if (spec.rate > 0) Measure(host, spec.rate);
      if (spec.penaltyLeft > 0) Penalise(host, static_cast<uint64_t>(spec.penaltyLeft * kSec), spec.penalties);
      // No fetch stands behind this number, so nothing will ever count it down; TearDown sets it
      // back to 0.
      host->numFetch = spec.fetches;
      host->enabled = spec.enabled;
    }
    return hosts;
  }

  // Clears the counts before the base class releases the set and compares the number of failed
  // checks. The set may be null here: after the Scenarios test's own loop the framework calls this
  // once more without a set.
  void TearDown() override {
    // The busy counts were set by hand.
    for (const auto& server : set ? set->CopyServers() : std::vector<hvz::intrusive_ptr<detail::DlServerInfo>>{}) {
      for (const auto& h : server->hosts) h->numFetch = 0;
    }
    ServerSetTest::TearDown();
  }
};

// The expected numbers follow from the fixture's minHosts of 2. With three hosts on one priority
// level and one penalised, two usable ones remain and available is 2. With two hosts and one
// penalised, only one is usable, so the penalised host joins the choice as a last resort:
// available is 2 again, but a single host is handed out, and at 10e6 against 1e6 it is the
// penalised one.
const Scenario kScenarios[] = {
    {.name = "three fresh hosts on three servers: all three race, one per server",
     .servers = {{}, {}, {}},
     .hosts = {{.server = 0}, {.server = 1}, {.server = 2}},
     .numHosts = 3,
     .allowed = {0, 1, 2},
     .available = 3,
     .distinctServers = true},
    {.name = "four fresh hosts: at most three are handed out",
     .servers = {{}, {}},
     .hosts = {{.server = 0}, {.server = 0}, {.server = 1}, {.server = 1}},
     .numHosts = 3,
     .allowed = {0, 1, 2, 3},
     .available = 4},
    {.name = "the fastest measured host races one unmeasured host",
     .servers = {{}, {}},
     .hosts = {{.server = 0, .rate = 5e6}, {.server = 1, .rate = 1e6}, {.server = 1}},
     .numHosts = 2,
     .allowed = {0, 2},
     .first = 0,
     .available = 3},
    {.name = "all hosts measured: the fastest alone",
     .servers = {{}, {}},
     .hosts = {{.server = 0, .rate = 1e6}, {.server = 1, .rate = 5e6}, {.server = 1, .rate = 2e6}},
     .numHosts = 1,
     .allowed = {1},
     .available = 3},
    {.name = "the lower priority level is not offered while the higher has hosts",
     .servers = {{.priority = 1}, {.priority = 1}, {.priority = 0}},
     .hosts = {{.server = 0, .rate = 1e6}, {.server = 1, .rate = 2e6}, {.server = 2, .rate = 9e6}},
     .numHosts = 1,
     .allowed = {1},
     .available = 2},
    {.name = "the lower priority level when every higher host is penalised",
     .servers = {{.priority = 1}, {.priority = 1}, {.priority = 0}},
     .hosts = {{.server = 0, .rate = 1e6, .penaltyLeft = 50},
               {.server = 1, .rate = 2e6, .penaltyLeft = 50},
               {.server = 2}},
     .numHosts = 1,
     .allowed = {2},
     .available = 1},
    {.name = "the lower priority level when the higher hosts are not enabled",
     .servers = {{.priority = 1}, {.priority = 0}},
     .hosts = {{.server = 0, .enabled = false}, {.server = 1}},
     .numHosts = 1,
     .allowed = {1},
     .available = 1},
    {.name = "a penalised host is passed over for a usable one",
     .servers = {{}, {}, {}},
     .hosts = {{.server = 0, .rate = 9e6, .penaltyLeft = 50}, {.server = 1, .rate = 1e6}, {.server = 2, .rate = 2e6}},
     .numHosts = 1,
     .allowed = {2},
     .available = 2},
    {.name = "one usable host of two (minHosts 2): last resort, the best scored alone",
     .servers = {{}, {}},
     .hosts = {{.server = 0, .rate = 1e6, .penaltyLeft = 50}, {.server = 1, .rate = 2e6}},
     .numHosts = 1,
     .allowed = {1},
     .available = 2},
    {.name = "last resort: a much faster penalised host outscores a slow usable one",
     .servers = {{}, {}},
     .hosts = {{.server = 0, .rate = 10e6, .penaltyLeft = 50}, {.server = 1, .rate = 1e6}},
     .numHosts = 1,
     .allowed = {0},
     .available = 2},
    {.name = "last resort: of equal penalised hosts the one whose penalty ends first",
     .servers = {{}, {}},
     .hosts = {{.server = 0, .rate = 1e6, .penaltyLeft = 100}, {.server = 1, .rate = 1e6, .penaltyLeft = 5}},
     .numHosts = 1,
     .allowed = {1},
     .available = 2},
    {.name = "last resort: of equal penalised hosts the one with fewer errors in a row",
     .servers = {{}, {}},
     .hosts = {{.server = 0, .rate = 1e6, .penaltyLeft = 20, .penalties = 6},
               {.server = 1, .rate = 1e6, .penaltyLeft = 20, .penalties = 1}},
     .numHosts = 1,
     .allowed = {1},
     .available = 2},
    {.name = "every host penalised and unmeasured: one of them alone",
     .servers = {{}, {}},
     .hosts = {{.server = 0, .penaltyLeft = 50}, {.server = 1, .penaltyLeft = 50}},
     .numHosts = 1,
     .allowed = {0, 1},
     .available = 2},
    {.name = "busy hosts: none now, but not an error",
     .servers = {{}},
     .hosts = {{.server = 0, .fetches = 4}},
     .numHosts = 0,
     .available = 1},
    {.name = "three running fetches do not make a host busy",
     .servers = {{}},
     .hosts = {{.server = 0, .rate = 1e6, .fetches = 3}},
     .numHosts = 1,
     .allowed = {0},
     .available = 1},
    {.name = "no enabled host: not available",
     .servers = {{}},
     .hosts = {{.server = 0, .enabled = false}},
     .result = DOWNLOAD_ERR_NOT_AVAILABLE},
    {.name = "a set without servers: not available", .servers = {}, .hosts = {}, .result = DOWNLOAD_ERR_NOT_AVAILABLE},
    {.name = "the download's own hosts are excluded: none now, but not an error",
     .servers = {{}},
     .hosts = {{.server = 0}},
     .numHosts = 0,
     .excluded = {0}},
    {.name = "excluded hosts leave the others",
     .servers = {{}, {}},
     .hosts = {{.server = 0}, {.server = 1}},
     .numHosts = 1,
     .allowed = {1},
     .available = 1,
     .excluded = {0}},
    {.name = "fallback servers are not offered outside tier two",
     .servers = {{}, {.fallback = true}},
     .hosts = {{.server = 0}, {.server = 1}},
     .numHosts = 1,
     .allowed = {0},
     .available = 1},
    {.name = "tier two offers only the fallback servers",
     .servers = {{}, {.fallback = true}},
     .hosts = {{.server = 0}, {.server = 1}},
     .numHosts = 1,
     .allowed = {1},
     .available = 1,
     .tierTwo = true},
    {.name = "maxHosts bounds the hosts handed out",
     .servers = {{}, {}, {}},
     .hosts = {{.server = 0}, {.server = 1}, {.server = 2}},
     .numHosts = 1,
     .allowed = {0, 1, 2},
     .available = 3,
     .maxHosts = 1},
};

// Runs the whole table within one test; SCOPED_TRACE puts the row's name into each failure
// message.
TEST_F(HostSelectionTest, Scenarios) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    std::vector<detail::DlHost*> hosts = Build(s);
    std::vector<const detail::DlHost*> excluded;
    for (int e : s.excluded) excluded.push_back(hosts[e]);
    Selected got = Select(Get("/data/ab/cd/abcd"), s.maxHosts, s.tierTwo, excluded);
    EXPECT_EQ(got.result, s.result);
    EXPECT_EQ(got.hosts.size(), s.numHosts);
    EXPECT_EQ(got.available, s.available);
    std::set<const detail::DlServerInfo*> servers;
    std::set<const detail::DlHost*> seen;
    for (size_t i = 0; i < got.hosts.size(); ++i) {
      // A host that is not in the list gives the index hosts.size(), which no row allows, so the
      // next check catches it as well.
      const int index = static_cast<int>(std::find(hosts.begin(), hosts.end(), got.hosts[i]) - hosts.begin());
      EXPECT_NE(std::find(s.allowed.begin(), s.allowed.end(), index), s.allowed.end()) << "host " << index;
      EXPECT_TRUE(seen.insert(got.hosts[i]).second) << "host " << index << " twice";
      // The order of the hosts matters only for the first one, and only in rows that set first.
      if (i == 0 && s.first >= 0) {
        EXPECT_EQ(index, s.first);
      }
      servers.insert(got.hosts[i]->server);
    }
    // Compares the number of different servers with the number of hosts: three hosts on three
    // servers pass, three on two would not.
    if (s.distinctServers) {
      EXPECT_EQ(servers.size(), got.hosts.size());
    }
    // Renews the fixture by hand between rows, so that no penalty, measurement or record reaches
    // the next one and the check-failure count is compared per row.
    TearDown();
    SetUp();
  }
}

TEST_F(HostSelectionTest, CandidatesAreSpreadOverServersInRandomOrder) {
  // Two servers with two fresh hosts each: whatever the draw, the first two hosts come from
  // different servers, and either server comes first some of the time.
  Scenario s{
      .name = "spread", .servers = {{}, {}}, .hosts = {{.server = 0}, {.server = 0}, {.server = 1}, {.server = 1}}};
  Build(s);
  int firstFromServer0 = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    // A fixed seed for each round makes the 200 draws differ from one another but repeat exactly
    // from run to run.
    set->SeedRandom(seed);
    Selected got = Select(Get("/x"));
    ASSERT_EQ(got.hosts.size(), 3u);
    EXPECT_NE(got.hosts[0]->server, got.hosts[1]->server) << seed;
    firstFromServer0 += got.hosts[0]->server == set->CopyServers()[0].get();
  }
  // With both servers equally likely, about 100 of 200 draws start with server 0, with a standard
  // deviation of about 7. The bounds lie 60 away from that, so they catch a fixed or strongly
  // lopsided order, not a slight bias.
  EXPECT_GT(firstFromServer0, 40);
  EXPECT_LT(firstFromServer0, 160);
}

TEST_F(HostSelectionTest, PenaltiesExpire) {
  Scenario s{.name = "expiry",
             .servers = {{}, {}, {}},
             .hosts = {{.server = 0, .rate = 9e6}, {.server = 1, .rate = 1e6}, {.server = 2, .rate = 2e6}}};
  std::vector<detail::DlHost*> hosts = Build(s);
  using Hosts = std::vector<detail::DlHost*>;
  // All three hosts are measured, so the fastest, at 9e6, is chosen alone.
  ASSERT_EQ(Select(Get("/x")).hosts, Hosts{hosts[0]});
  // A server error: 5 s x 10 = 50 s out, with the next best host taking over.
  hosts[0]->ApplyPenalty(10.0, penalties, SyntheticClock::Now());
  EXPECT_EQ(hosts[0]->penalty.until - SyntheticClock::Now(), 50 * kSec);
  // Two usable hosts remain, which meets minHosts, so the penalised one stays out and 2e6 wins
  // over 1e6.
  EXPECT_EQ(Select(Get("/x")).hosts, Hosts{hosts[2]});
  // Tests the boundary: one clock unit before the end the host is still out, and at the exact end
  // it is back.
  clock.Advance(50 * kSec - 1);
  EXPECT_EQ(Select(Get("/x")).hosts, Hosts{hosts[2]});
  clock.Advance(1);
  EXPECT_EQ(Select(Get("/x")).hosts, Hosts{hosts[0]});
  // A second error within the reset window doubles the time out.
  hosts[0]->ApplyPenalty(10.0, penalties, SyntheticClock::Now());
  EXPECT_EQ(hosts[0]->penalty.until - SyntheticClock::Now(), 100 * kSec);
  EXPECT_EQ(Select(Get("/x")).hosts, Hosts{hosts[2]});
}

TEST_F(HostSelectionTest, NotFoundRecordKeepsTheHostAwayFromThatPathForItsHoldTime) {
  DiagCapture lines;
  Scenario s{.name = "not found",
             .servers = {{}, {}},
             .hosts = {{.server = 0, .rate = 9e6}, {.server = 0, .rate = 8e6}, {.server = 1, .rate = 1e6}}};
  std::vector<detail::DlHost*> hosts = Build(s);
  using Hosts = std::vector<detail::DlHost*>;
  // The record names one path and ends in 10 s; the host itself gets no penalty.
  hosts[0]->AddNotFound(Get("/data/x"), SyntheticClock::Now() + 10 * kSec);
  // Every range of that path avoids the host; its server counts as bad, so its other (faster)
  // host is taken only when no good server's host is left.
  for (uint64_t offset : {0ull, 1000ull, 1ull << 40}) {
    // The last offset, 2 to the power of 40, does not fit into 32 bits. The size of 100 plays no
    // part in the match either.
    EXPECT_EQ(Select(Get("/data/x", offset, 100)).hosts, Hosts{hosts[2]}) << offset;
  }
  // Three selections have run, yet the line appears once: it is written when the server turns bad,
  // not at each selection.
  EXPECT_EQ(lines.Count("Selected as a bad server 'http://s0.test/' by '10.0.0.1:80'"), 1u);
  // Another path, and the same path with another query, are not affected by the record.
  DownloadRequest withQuery = Get("/data/x");
  withQuery.url = URL(nullptr, nullptr, nullptr, 0, "data/x", "v=2", nullptr);
  EXPECT_EQ(Select(withQuery).hosts, Hosts{hosts[2]}) << "the server stays bad while the record lasts";
  // With the good server's host gone, only the bad server's two are left. hosts[0] has the record
  // for this path, so hosts[1] is taken.
  hosts[2]->enabled = false;
  EXPECT_EQ(Select(Get("/data/x")).hosts, Hosts{hosts[1]}) << "a bad server's host as the fallback";
  hosts[2]->enabled = true;
  // The clock now stands exactly at the end of the record, which already counts as expired.
  clock.Advance(10 * kSec);
  EXPECT_EQ(Select(Get("/data/x")).hosts, Hosts{hosts[0]});
  // The selection itself has dropped the expired record and cleared the server's bad mark.
  EXPECT_TRUE(hosts[0]->notFound.empty());
  EXPECT_FALSE(hosts[0]->server->bad);
  EXPECT_EQ(lines.Count("Selected as a bad server"), 1u);
}

TEST_F(HostSelectionTest, RetryDownloadsAvoidHostsThatServedTheRangeWithoutFallbackServers) {
  Scenario s{.name = "served", .servers = {{}, {}}, .hosts = {{.server = 0, .rate = 9e6}, {.server = 1, .rate = 1e6}}};
  std::vector<detail::DlHost*> hosts = Build(s);
  using Hosts = std::vector<detail::DlHost*>;
  // The host served bytes 100 to 149. The retry for 120 to 129 lies inside that range and
  // therefore goes to the slower host.
  hosts[0]->AddServed(Get("/data/x", 100, 50), SyntheticClock::Now() + 10 * kSec);
  DownloadRequest retry = Get("/data/x", 120, 10);
  retry.flags = DOWNLOAD_FLAG_RETRY;
  EXPECT_EQ(Select(retry).hosts, Hosts{hosts[1]});
  // Outside the served range, or without the retry flag, the record does not count.
  DownloadRequest after = Get("/data/x", 150, 10);
  after.flags = DOWNLOAD_FLAG_RETRY;
  EXPECT_EQ(Select(after).hosts, Hosts{hosts[1]}) << "the server is still bad";
  clock.Advance(10 * kSec);
  EXPECT_EQ(Select(after).hosts, Hosts{hosts[0]});
}

TEST_F(HostSelectionTest, StaleMeasurementsAreSometimesTakenAfresh) {
  // Exploration is switched on here, so the set is made by hand; Build would make one without it.
  MakeSet(false, /*noExploration=*/false);
  network->resolver->Set("s0.test", {Addr(1)});
  network->resolver->Set("s1.test", {Addr(2)});
  Add(Server("http://s0.test/"));
  Add(Server("http://s1.test/"));
  std::vector<detail::DlHost*> hosts = {Host(0, 0), Host(1, 0)};
  Measure(hosts[0], 9e6);
  Measure(hosts[1], 1e6);
  // The slower host was last measured one second more than a day ago, while the faster one is
  // fresh.
  hosts[1]->estimator.lastUpdate = SyntheticClock::Now() - 86401 * kSec;
  // Small requests never explore; large ones do about one time in ten.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Select(Get("/x", 0, 16384)).hosts.size(), 1u);
  int explored = 0;
  // Stops at the first exploration. At one chance in ten per draw, 200 misses in a row have a
  // probability of less than one in a billion.
  for (int i = 0; i < 200 && explored == 0; ++i) {
    Selected got = Select(Get("/x"));
    if (got.hosts.size() == 2) {
      // The fastest host keeps the first place; the stale one only joins it as a second candidate.
      EXPECT_EQ(got.hosts[0], hosts[0]);
      EXPECT_EQ(got.hosts[1], hosts[1]);
      EXPECT_EQ(hosts[1]->estimator.totalTime, 0u) << "measured afresh";
      ++explored;
    }
  }
  EXPECT_EQ(explored, 1);
}

}  // namespace
}  // namespace tzl::testing
