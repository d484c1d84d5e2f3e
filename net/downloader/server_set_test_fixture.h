// The fixture of the server-set tests: a set without an engine on a fake network, with
// helpers that register servers, bring hosts into a state and ask for a selection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/downloader/downloader_test_util.h"

namespace tzl::testing {

// A server set without an engine on a fake network, for the set's own tests.
class ServerSetTest : public ::testing::Test {
 protected:
  void SetUp() override { checksAtStart_ = CheckFailureCount(); }
  void TearDown() override {
    set.reset();
    network->Pump();
    EXPECT_EQ(CheckFailureCount(), checksAtStart_);
  }

  void MakeSet(bool withProxies = false, bool noExploration = true) {
    StandardDownloadServerSetParams p;
    p.name = "default";
    p.dispatcher = network->dispatcher;
    p.resolver = network->resolver;
    if (withProxies) {
      proxies = std::make_shared<FakeProxyInfoService>(network->dispatcher);
      p.proxyInfoService = proxies;
    }
    p.penaltyParams = &penalties;
    p.minHosts = minHosts;
    p.noExploration = noExploration;
    set = StandardDownloadServerSet::Create(p);
    ASSERT_NE(set, nullptr);
    set->SeedRandom(7);
  }

  struct Added {
    DownloadResult immediate = DOWNLOAD_ERR_FAILURE;
    DownloadResult result = DOWNLOAD_ERR_FAILURE;
    uint32_t hosts = 0;
    int completions = 0;
  };
  // Registers a server and runs its initialisation to the end.
  Added Add(const DownloadServerInfo& info) {
    auto added = std::make_shared<Added>();
    added->immediate = set->AddServer(info, [added](DownloadResult r, uint32_t n) {
      added->result = r;
      added->hosts = n;
      ++added->completions;
    });
    network->Pump();
    return *added;
  }

  detail::DlHost* Host(size_t server, size_t host) {
    auto servers = set->CopyServers();
    if (server >= servers.size() || host >= servers[server]->hosts.size()) return nullptr;
    return servers[server]->hosts[host].get();
  }
  // Two seconds of transfer at this rate.
  static void Measure(detail::DlHost* h, double rate) {
    h->estimator.totalTime = 3 * kSec;
    h->estimator.rate = rate;
    h->estimator.lastUpdate = SyntheticClock::Now();
  }
  void Penalise(detail::DlHost* h, uint64_t remaining, uint32_t count = 1) {
    h->penalty.count = count;
    h->penalty.lastError = SyntheticClock::Now();
    h->penalty.until = SyntheticClock::Now() + remaining;
  }

  struct Selected {
    DownloadResult result = DOWNLOAD_ERR_FAILURE;
    std::vector<detail::DlHost*> hosts;
    uint32_t available = 0;
  };
  Selected Select(const DownloadRequest& request, uint32_t maxHosts = 4, bool tierTwo = false,
                  std::vector<const detail::DlHost*> exclusions = {}) {
    HostSelection out;
    Selected s;
    s.result =
        set->SelectHosts(request, SyntheticClock::Now(), &out, maxHosts, tierTwo, exclusions.data(), exclusions.size());
    s.hosts.assign(out.hosts, out.hosts + out.numHosts);
    s.available = out.numHostsAvailable;
    return s;
  }

  SyntheticClock clock;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeProxyInfoService> proxies;
  PenaltyParams penalties;
  uint32_t minHosts = 2;
  std::shared_ptr<StandardDownloadServerSet> set;

 private:
  uint64_t checksAtStart_ = 0;
};

}  // namespace tzl::testing
