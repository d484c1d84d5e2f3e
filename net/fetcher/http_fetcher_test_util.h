// What the fetcher's tests share: a network pumped on a thread of its own (as its users pump
// it), a name table in front of the system resolver, a sink that records what it is handed,
// and a fetch started from the test thread whose end the test waits for.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/fetcher/http_fetcher.h"
#include "testing/net-bench/files.h"

namespace tzl::testing {

using namespace std::chrono_literals;

// Records one fetch. Called on the network thread; read by the test once the fetch has ended.
class RecordingSink : public FetchSink {
 public:
  void Init(uint64_t id, const FetchRequest*) override {
    std::lock_guard<std::mutex> lock(mutex);
    initId = id;
  }
  void Issue(uint64_t, const FetchResource* r) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++issues;
    issued.push_back(r->url.ToString());
  }
  bool Begin(uint64_t, const FetchResource* r) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++begins;
    begun = *r;
    return !refuseBegin;
  }
  bool Content(uint64_t, const uint8_t* p, uint64_t offset, uint32_t size) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (offset != begun.offset + data.size()) contiguous = false;
    data.append(reinterpret_cast<const char*>(p), size);
    return data.size() <= refuseAfter;
  }
  void End(uint64_t, FetchResult result) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++ends;
    endResult = result;
  }

  std::mutex mutex;
  uint64_t initId = 0;
  int issues = 0, begins = 0, ends = 0;
  std::vector<std::string> issued;
  FetchResource begun;
  std::string data;
  bool contiguous = true;
  FetchResult endResult = FETCH_OK;
  bool refuseBegin = false;
  size_t refuseAfter = SIZE_MAX;
};

// A fetch the test started and waits for.
struct FetchState {
  uint64_t id = 0;
  FetchResult result = FETCH_OK;
  hvz::intrusive_ptr<RecordingSink> sink{new RecordingSink()};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int completions = 0;

  bool Wait(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [this] { return done; });
  }
  std::string md5() { return netbench::Md5Hex(sink->data); }
};

inline FetchRequest Get(const std::string& url, uint64_t offset = 0, uint64_t size = kFetchSizeUnknown) {
  FetchRequest r;
  r.type = FETCH_REQ_GET;
  r.resource.url = URL(url);
  r.resource.offset = offset;
  r.resource.size = size;
  return r;
}

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checksAtStart_ = CheckFailureCount();
    StandardNetworkParams p;
    p.resolve = [this](const ResolveRequest& request, std::vector<ResolvedAddress>* list) {
      return Resolve(request, list);
    };
    ASSERT_EQ(StandardNetwork::Create(&network, p), NET_OK);
    pump_ = std::thread([d = network->GetDispatcherShared()] {
      while (d->RunOnce()) {
      }
    });
  }

  void TearDown() override {
    StopFetcher();
    network->ShutdownAndWait();
    pump_.join();
    network.reset();
    EXPECT_EQ(CheckFailureCount(), checksAtStart_);
  }

  // Short clocks, so time-outs come quickly; the idle time-out is long unless a test wants it.
  HTTPFetcherParams Params() {
    HTTPFetcherParams p;
    p.network = network;
    p.updateInterval = 20000000ull;
    p.connectionIdleTimeout = 60000000000ull;
    p.statFile.clear();
    return p;
  }

  void MakeFetcher(HTTPFetcherParams p) { ASSERT_EQ(HTTPFetcher::Create(p, &fetcher), 0); }
  void MakeFetcher() { MakeFetcher(Params()); }

  // Shuts the fetcher down, waits for that, and releases it.
  void StopFetcher() {
    if (!fetcher) return;
    auto done = std::make_shared<FetchState>();
    fetcher->Shutdown(MakeAction([done] {
      std::lock_guard<std::mutex> lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    }));
    EXPECT_TRUE(done->Wait());
    fetcher.reset();
  }

  std::shared_ptr<FetchState> Start(const FetchRequest& request,
                                    std::shared_ptr<FetchState> s = std::make_shared<FetchState>()) {
    s->result = FETCH_OK;
    s->id = fetcher->Fetch(request, s->sink.get(), &s->result, MakeAction([s] {
                             std::lock_guard<std::mutex> lock(s->mutex);
                             ++s->completions;
                             s->done = true;
                             s->cv.notify_all();
                           }));
    return s;
  }

  // Starts the fetch and waits for its end.
  std::shared_ptr<FetchState> Run(const FetchRequest& request) {
    auto s = Start(request);
    EXPECT_TRUE(s->Wait()) << request.resource.url.ToString();
    return s;
  }

  // Names answered from the table (without regard to case; port 0: the requested service's);
  // others by resolveHook when set, else by the system. Address literals are never recorded.
  void AddName(const std::string& name, const NetworkAddress& address) {
    std::lock_guard<std::mutex> lock(namesMutex_);
    names_[Lower(name)] = address;
  }
  std::vector<ResolveRequest> ResolveRequests() {
    std::lock_guard<std::mutex> lock(namesMutex_);
    return resolveRequests_;
  }
  void SetResolveHook(std::function<NetworkResult(const ResolveRequest&)> hook) {
    std::lock_guard<std::mutex> lock(namesMutex_);
    resolveHook_ = std::move(hook);
  }

  std::shared_ptr<Network> network;
  std::shared_ptr<Fetcher> fetcher;

 private:
  NetworkResult Resolve(const ResolveRequest& request, std::vector<ResolvedAddress>* list) {
    std::function<NetworkResult(const ResolveRequest&)> hook;
    in_addr literal;
    if (inet_pton(AF_INET, request.hostName.c_str(), &literal) == 1) return SystemResolve(request, list);
    {
      std::lock_guard<std::mutex> lock(namesMutex_);
      resolveRequests_.push_back(request);
      hook = resolveHook_;
      auto it = names_.find(Lower(request.hostName));
      if (it != names_.end()) {
        ResolvedAddress a;
        a.address = it->second;
        if (a.address.port == 0) a.address.port = static_cast<uint16_t>(std::stoi(request.service));
        list->push_back(a);
        return NET_OK;
      }
    }
    if (hook) return hook(request);
    return SystemResolve(request, list);
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  std::thread pump_;
  uint64_t checksAtStart_ = 0;
  std::mutex namesMutex_;
  std::map<std::string, NetworkAddress> names_;
  std::vector<ResolveRequest> resolveRequests_;
  std::function<NetworkResult(const ResolveRequest&)> resolveHook_;
};

}  // namespace tzl::testing
