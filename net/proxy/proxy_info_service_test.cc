/*
 * Tests the threaded lookup service against a live network whose dispatcher is pumped by a thread
 * the fixture owns. Start hands a lookup to the service, and its completion runs on the pump
 * thread, where it wakes the test blocked in Wait. GatedService holds lookups at a gate, so a test
 * can shut down or release the service while they are known to be in flight. Teardown has to
 * release the service before it stops the network.
 */
#include "net/proxy/proxy_info_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tzl {
namespace {

using namespace std::chrono_literals;

// A network pumped on a thread of its own, as its users pump it.
class ProxyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StandardNetwork::Create(&network), NET_OK);
    // The thread holds its own reference to the dispatcher and leaves the loop once RunOnce
    // returns false; TearDown relies on the network's shutdown for that.
    pump_ = std::thread([d = network->GetDispatcherShared()] {
      while (d->RunOnce()) {
      }
    });
  }
  // Order matters: releasing the service waits for its lookups, whose completions still need the
  // dispatcher. Then the network is shut down, which ends the pump loop so that join can return.
  void TearDown() override {
    service.reset();
    network->ShutdownAndWait();
    pump_.join();
  }

  // The mutex guards done and ranOn. The service fills info and result before the completion runs,
  // so a test reads them after Wait has returned true.
  struct Lookup {
    ProxyInfo info;
    FetchResult result = FETCH_ERR_FAILURE;
    std::thread::id ranOn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool Wait(std::chrono::milliseconds t = 30s) {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate also counts a completion that ran before this call, and it sends a spurious
      // wake-up back to waiting. False means the time ran out.
      return cv.wait_for(lock, t, [this] { return done; });
    }
  };

  std::shared_ptr<Lookup> Start(const char* url) {
    auto l = std::make_shared<Lookup>();
    // The completion holds a reference to the Lookup, so info and result stay valid until the
    // Action has run, even if the test has already dropped its pointer.
    service->GetProxyInfo(URL(url), &l->info, &l->result, MakeAction([l] {
                            std::lock_guard<std::mutex> lock(l->mutex);
                            l->ranOn = std::this_thread::get_id();
                            l->done = true;
                            l->cv.notify_all();
                          }));
    return l;
  }

  std::thread::id PumpId() const { return pump_.get_id(); }

  std::shared_ptr<Network> network;
  std::shared_ptr<ProxyInfoService> service;

 private:
  std::thread pump_;
};

// Answers with one address after the test opens its gate.
class GatedService : public SyncProxyInfoService {
 public:
  FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Counted before blocking, so entered tells how many lookups have reached the gate, whether
      // or not it is open.
      ++entered;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
    }
    info->url = url;
    info->proxyAddresses = {NetworkAddress::Loopback4(3128)};
    // An error together with an address differs from a new Lookup in both parts, so a test can
    // tell that each was passed on unchanged.
    return FETCH_ERR_NAME;
  }
  // The gate stays open: lookups that arrive later pass straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return entered >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
};

TEST_F(ProxyServiceTest, CreateNeedsANetwork) {
  StandardProxyInfoServiceParams p;
  EXPECT_EQ(StandardProxyInfoService::Create(&service, p), FETCH_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(service, nullptr);
  p.network = network;
  EXPECT_EQ(StandardProxyInfoService::Create(&service, p), FETCH_OK);
  EXPECT_NE(service, nullptr);
}

TEST_F(ProxyServiceTest, DirectServiceAnswersWithoutProxyOnTheNetworkThread) {
  StandardProxyInfoServiceParams p;
  p.network = network;
  p.syncService = CreateDirectSyncProxyInfoService();
  ASSERT_EQ(StandardProxyInfoService::Create(&service, p), FETCH_OK);
  auto l = Start("http://cdn.invalid/a");
  ASSERT_TRUE(l->Wait());
  EXPECT_EQ(l->result, FETCH_OK);
  EXPECT_EQ(l->info.url.ToString(), "http://cdn.invalid/a");
  EXPECT_TRUE(l->info.proxyAddresses.empty());
  EXPECT_EQ(l->ranOn, PumpId());
}

TEST_F(ProxyServiceTest, ResultAndAnswerOfTheSyncServiceArePassedOn) {
  auto sync = std::make_shared<GatedService>();
  sync->Open();
  ASSERT_EQ(StandardProxyInfoService::Create(&service, {network, 0, sync}), FETCH_OK);
  auto l = Start("http://cdn.invalid/a");
  ASSERT_TRUE(l->Wait());
  EXPECT_EQ(l->result, FETCH_ERR_NAME);
  ASSERT_EQ(l->info.proxyAddresses.size(), 1u);
  EXPECT_EQ(l->info.proxyAddresses[0], NetworkAddress::Loopback4(3128));
}

TEST_F(ProxyServiceTest, LookupAfterShutdownIsCanceledThroughTheDispatcher) {
  ASSERT_EQ(StandardProxyInfoService::Create(&service, {network, 0, CreateDirectSyncProxyInfoService()}), FETCH_OK);
  service->Shutdown();
  auto l = Start("http://cdn.invalid/a");
  ASSERT_TRUE(l->Wait());
  EXPECT_EQ(l->result, FETCH_CANCELED);
  // A refused lookup is completed on the pump thread too, not inside the caller's GetProxyInfo.
  EXPECT_EQ(l->ranOn, PumpId());
}

TEST_F(ProxyServiceTest, ShutdownAndWaitWaitsForLookupsInFlight) {
  auto sync = std::make_shared<GatedService>();
  ASSERT_EQ(StandardProxyInfoService::Create(&service, {network, 0, sync}), FETCH_OK);
  // InFlightCount is not part of the ProxyInfoService interface, hence the cast to the concrete
  // class that Create made.
  auto* standard = static_cast<StandardProxyInfoService*>(service.get());
  auto a = Start("http://a.invalid/");
  auto b = Start("http://b.invalid/");
  // Once both have entered, neither can finish before Open, so the count below is exactly 2.
  ASSERT_TRUE(sync->WaitEntered(2));
  EXPECT_EQ(standard->InFlightCount(), 2u);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    service->ShutdownAndWait();
    returned = true;
  });
  // The waiter cannot return while both lookups are held at the gate.
  EXPECT_FALSE(returned.load());
  sync->Open();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(standard->InFlightCount(), 0u);
  // ShutdownAndWait covers the lookups, while their completions are posted to the pump thread and
  // may still be queued, so the test waits for each.
  ASSERT_TRUE(a->Wait());
  ASSERT_TRUE(b->Wait());
  EXPECT_EQ(a->result, FETCH_ERR_NAME);
  // Later lookups are refused.
  auto c = Start("http://c.invalid/");
  ASSERT_TRUE(c->Wait());
  EXPECT_EQ(c->result, FETCH_CANCELED);
}

TEST_F(ProxyServiceTest, ReleasingTheServiceWaitsForItsLookups) {
  auto sync = std::make_shared<GatedService>();
  ASSERT_EQ(StandardProxyInfoService::Create(&service, {network, 0, sync}), FETCH_OK);
  auto a = Start("http://a.invalid/");
  ASSERT_TRUE(sync->WaitEntered(1));
  // The gate is opened from another thread because reset blocks this one until the lookup is
  // through.
  std::thread opener([&] { sync->Open(); });
  service.reset();  // returns once the lookup has finished
  opener.join();
  ASSERT_TRUE(a->Wait());
  EXPECT_EQ(a->result, FETCH_ERR_NAME);
}

}  // namespace
}  // namespace tzl
