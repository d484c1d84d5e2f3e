// Cost of choosing the hosts of a fetch: 10,000 requests over 8 server sets of 16 hosts each
// (4 servers of 4 addresses, two priority levels; hosts measured, unmeasured, penalised, busy,
// with not-found records), in ns per choice. Beside it, the least any choice costs: one pass
// over the same hosts that picks the fastest usable one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/downloader/download_server_set.h"
#include "net/downloader/downloader_test_util.h"

namespace {

using namespace tzl;
using namespace tzl::testing;

constexpr int kSets = 8;
constexpr int kServersPerSet = 4;
constexpr int kAddressesPerServer = 4;
constexpr int kRequests = 10000;

// Filled by Recorder and printed by main; a benchmark left out by a command-line filter leaves its
// value at 0.
double g_selectNs = 0, g_scanNs = 0, g_freshNs = 0;

// Builds the sets and requests once, outside the timed loops. Host states are written directly
// into the hosts instead of being earned by real fetches.
struct Bench {
  SyntheticClock clock;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  PenaltyParams penalties;
  std::vector<std::shared_ptr<StandardDownloadServerSet>> sets;
  std::vector<DownloadRequest> requests;

  explicit Bench(bool measured) {
    for (int s = 0; s < kSets; ++s) {
      StandardDownloadServerSetParams p;
      p.name = "set" + std::to_string(s);
      p.dispatcher = network->dispatcher;
      p.resolver = network->resolver;
      p.penaltyParams = &penalties;
      auto set = StandardDownloadServerSet::Create(p);
      // A fixed seed for each set repeats the same random sequence from run to run.
      set->SeedRandom(static_cast<uint32_t>(s + 1));
      for (int v = 0; v < kServersPerSet; ++v) {
        char name[32];
        std::snprintf(name, sizeof name, "s%dv%d.test", s, v);
        std::vector<NetworkAddress> addresses;
        for (int a = 0; a < kAddressesPerServer; ++a) {
          addresses.push_back(NetworkAddress::IPv4(10, static_cast<uint8_t>(s), static_cast<uint8_t>(v),
                                                   static_cast<uint8_t>(a + 1), 80));
        }
        network->resolver->Set(name, addresses);
        DownloadServerInfo info;
        info.url = URL(std::string("http://") + name + "/tpr/wks");
        // Servers 0 and 1 form the upper level and 2 and 3 the lower, 8 hosts each.
        info.priority = v < 2 ? 1 : 0;
        set->AddServer(info);
      }
      // Lets the queued address lookups finish; before that the servers have no hosts to prepare.
      network->Pump();
      int i = 0;
      const uint64_t now = SyntheticClock::Now();
      for (auto& server : set->CopyServers()) {
        for (auto& h : server->hosts) {
          ++i;
          // In the mixed case hosts 3, 6, 9, 12 and 15 of each set stay unmeasured, 5 of 16.
          if (measured || i % 3 != 0) {
            // Three seconds is above the two seconds of transfer from which a host counts as
            // measured.
            h->estimator.totalTime = 3 * kSec;
            // Spreads the rates between 1e6 and 13e6 without sorting them: host 1 gets 8e6, host 2
            // gets 2e6 and host 13 gets 1e6.
            h->estimator.rate = 1e6 * (1 + (i * 7) % 13);
            h->estimator.lastUpdate = now;
          }
          if (i % 5 == 0) h->ApplyPenalty(1.0, penalties, now);
          if (i % 11 == 0) h->numFetch = 4;
          if (i % 7 == 0) {
            DownloadRequest gone;
            gone.url.AssignPath("data/00/07/missing");
            // The records run for an hour from the same fixed time the benchmarks use, so they do
            // not expire during a run.
            h->AddNotFound(gone, now + 3600 * kSec);
          }
        }
      }
      sets.push_back(set);
    }
    for (int r = 0; r < kRequests; ++r) {
      DownloadRequest q;
      char path[64];
      std::snprintf(path, sizeof path, "data/%02x/%02x/%08x", r % 256, (r / 256) % 256, r);
      // Every fiftieth request asks for the path of the not-found records. The others differ:
      // request 301 becomes data/2d/01/0000012d.
      q.url.AssignPath(r % 50 == 0 ? "data/00/07/missing" : path);
      q.offset = static_cast<uint64_t>(r) * 4096;
      q.size = r % 4 == 0 ? kDownloadSizeUnknown : 65536;
      requests.push_back(q);
    }
  }
  // The busy counts were made up and no fetch will ever lower them, so they are cleared before the
  // sets go.
  ~Bench() {
    for (auto& set : sets) {
      for (auto& server : set->CopyServers()) {
        for (auto& h : server->hosts) h->numFetch = 0;
      }
    }
  }
};

// The time is read once, so penalties stay as they were set up however long the loop runs. Summing
// the handed hosts gives the calls a result that the compiler must keep.
void RunSelect(benchmark::State& state, bool measured) {
  Bench b(measured);
  const uint64_t now = SyntheticClock::Now();
  uint64_t handed = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRequests; ++r) {
      HostSelection sel;
      // Asks for up to 4 hosts of the primary tier with no exclusions; request r goes to set r %
      // 8, so the sets take turns.
      b.sets[r % kSets]->SelectHosts(b.requests[r], now, &sel, 4, false, nullptr, 0);
      handed += sel.numHosts;
    }
  }
  benchmark::DoNotOptimize(handed);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_SelectHostsMeasured(benchmark::State& state) { RunSelect(state, true); }
void BM_SelectHostsMixed(benchmark::State& state) { RunSelect(state, false); }

// The floor: one pass over a set's hosts picking the fastest enabled, unpenalised, idle one.
void BM_ScanForFastest(benchmark::State& state) {
  Bench b(true);
  std::vector<std::vector<detail::DlHost*>> hosts(kSets);
  for (int s = 0; s < kSets; ++s) {
    // The host pointers are gathered before timing, so the loop measures the scan alone; b keeps
    // the sets and their hosts alive.
    for (auto& server : b.sets[s]->CopyServers()) {
      for (auto& h : server->hosts) hosts[s].push_back(h.get());
    }
  }
  const uint64_t now = SyntheticClock::Now();
  uint64_t picked = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRequests; ++r) {
      detail::DlHost* best = nullptr;
      for (detail::DlHost* h : hosts[r % kSets]) {
        // Priority, not-found records and locking are left out, which is what makes this a lower
        // bound.
        if (!h->enabled || h->numFetch > 3 || h->penalty.until > now) continue;
        if (!best || h->estimator.rate > best->estimator.rate) best = h;
      }
      picked += best != nullptr;
    }
  }
  benchmark::DoNotOptimize(picked);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

// Passes the runs on to the usual console output after noting the times main needs.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // One benchmark iteration makes all 10,000 choices, so its time is divided by that number.
      const double perChoice = r.GetAdjustedRealTime() / kRequests;
      const std::string& name = r.benchmark_name();
      // Matches on parts of the function names: renaming a benchmark without changing these
      // strings leaves its value at 0.
      if (name.find("Measured") != std::string::npos) g_selectNs = perChoice;
      if (name.find("Mixed") != std::string::npos) g_freshNs = perChoice;
      if (name.find("Scan") != std::string::npos) g_scanNs = perChoice;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

BENCHMARK(BM_SelectHostsMeasured);
BENCHMARK(BM_SelectHostsMixed);
BENCHMARK(BM_ScanForFastest);

}  // namespace

// Written out rather than generated by the library's macro, because the closing line needs the
// custom reporter's figures.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf(
      "host selection, %d requests over %d sets x %d hosts: %.0f ns per choice (hosts measured), %.0f ns (a third "
      "unmeasured, racing); a bare scan for the fastest host: %.0f ns\n",
      kRequests, kSets, kServersPerSet * kAddressesPerServer, g_selectNs, g_freshNs, g_scanNs);
  return 0;
}
