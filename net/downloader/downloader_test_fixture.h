// The fixture of the downloader's tests on the fake network: a downloader with the scripted
// fetcher for "http", servers registered and resolved at once, bodies served by path, the
// synthetic clock moved with its timers, and no invariant check failing by the end.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/downloader/downloader_test_util.h"
#include "net/downloader/standard_downloader.h"
#include "net/downloader/standard_downloader_impl.h"

namespace tzl::testing {

class RecordingListener : public DownloadListener {
 public:
  void OnServerError(const URL& url, DownloadResult r) override { errors.emplace_back(url.ToString(), r); }
  void OnServersReady(DownloadServerCounts c) override { ready.push_back(c); }
  void OnStalled(uint64_t duration) override { stalls.push_back(duration); }
  void OnStallEnded() override { ++stallEnds; }
  std::vector<std::pair<std::string, DownloadResult>> errors;
  std::vector<DownloadServerCounts> ready;
  std::vector<uint64_t> stalls;
  int stallEnds = 0;
};

class DownloaderFixture : public ::testing::Test {
 protected:
  void SetUp() override { checksAtStart_ = CheckFailureCount(); }
  void TearDown() override {
    if (downloader) {
      downloader->Shutdown();
      network->Pump();
      downloader.reset();
    }
    network->Pump();
    EXPECT_EQ(CheckFailureCount(), checksAtStart_);
  }

  DownloaderParams Params() {
    DownloaderParams p;
    p.network = network;
    p.noProxy = true;
    p.statFile.clear();
    return p;
  }
  void Make(DownloaderParams p) {
    ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
    fetcher = std::make_shared<ScriptedFetcher>(network->dispatcher);
    downloader->AddFetcher("http", fetcher);
  }
  void Make() { Make(Params()); }

  // Registers a server and runs its initialisation.
  DownloadResult AddServer(const DownloadServerInfo& info, const char* set = nullptr) {
    auto result = std::make_shared<DownloadResult>(DOWNLOAD_ERR_FAILURE);
    const DownloadResult immediate =
        downloader->GetServerSet(set)->AddServer(info, [result](DownloadResult r, uint32_t) { *result = r; });
    network->Pump();
    return immediate != DOWNLOAD_OK ? immediate : *result;
  }

  // Serves every fetch from the bodies (by request path), after Issue; addresses in dead end
  // with a network error instead.
  void ServeBodies() {
    fetcher->responder = [this](ScriptedFetcher& f, ScriptedFetch& fetch) {
      f.Issue(fetch);
      for (const NetworkAddress& a : dead) {
        if (a == fetch.request.resource.address) {
          f.End(fetch, FETCH_ERR_NETWORK);
          return;
        }
      }
      const std::string path =
          std::string("/") + (fetch.request.resource.url.path() ? fetch.request.resource.url.path() : "");
      auto it = bodies.find(path);
      if (it == bodies.end()) {
        f.End(fetch, FETCH_ERR_NOT_FOUND);
        return;
      }
      f.Serve(fetch, it->second);
    };
  }

  void Advance(uint64_t ns) { AdvanceTo(clock, *network, SyntheticClock::Now() + ns); }
  StandardDownloaderImpl* engine() const { return static_cast<StandardDownloader*>(downloader.get())->engine(); }
  std::shared_ptr<StandardDownloadServerSet> set(const char* name = nullptr) {
    return std::static_pointer_cast<StandardDownloadServerSet>(downloader->GetServerSet(name));
  }
  // The host record of an address in a set.
  detail::DlHost* Host(const NetworkAddress& a, const char* name = nullptr) {
    for (auto& server : set(name)->CopyServers()) {
      for (auto& h : server->hosts) {
        if (h->address == a) return h.get();
      }
    }
    return nullptr;
  }

  SyntheticClock clock;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<Downloader> downloader;
  std::shared_ptr<ScriptedFetcher> fetcher;
  std::map<std::string, std::string> bodies;
  std::vector<NetworkAddress> dead;

 private:
  uint64_t checksAtStart_ = 0;
};

}  // namespace tzl::testing
