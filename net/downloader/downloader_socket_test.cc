// The downloader over real sockets on loopback, pumped on a thread of its own as its callers
// pump it: with one of two servers refusing connections, downloads complete on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/downloader/downloader_test_util.h"
#include "net/downloader/standard_downloader.h"
#include "testing/collector/collector.h"

namespace tzl::testing {
namespace {

using namespace std::chrono_literals;

// Records one download on the network thread; the test reads it once the completion has run.
class WaitedDownload {
 public:
  WaitedDownload() : sink(new RecordingDownloadSink()) {}
  void Start(Downloader& d, const DownloadRequest& r) {
    id = d.Download(r, sink.get(), &result, MakeAction([this] {
                      std::lock_guard<std::mutex> lock(mutex);
                      ++completions;
                      cv.notify_all();
                    }));
  }
  bool Wait(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [this] { return completions > 0; });
  }

  uint64_t id = 0;
  hvz::intrusive_ptr<RecordingDownloadSink> sink;
  DownloadResult result = DOWNLOAD_ERR_FAILURE;
  std::mutex mutex;
  std::condition_variable cv;
  int completions = 0;
};

class DownloaderSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checksAtStart_ = CheckFailureCount();
    ASSERT_EQ(StandardNetwork::Create(&network), NET_OK);
    pump_ = std::thread([d = network->GetDispatcherShared()] {
      while (d->RunOnce()) {
      }
    });
    DownloaderParams p;
    p.network = network;
    p.protocols = 1;
    p.noProxy = true;
    p.updateInterval = 50 * kMs;
    p.statFile.clear();
    ASSERT_EQ(StandardDownloader::Create(&downloader, p), DOWNLOAD_OK);
  }

  void TearDown() override {
    if (downloader) {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      downloader->Shutdown(MakeAction([&] {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
      }));
      std::unique_lock<std::mutex> lock(m);
      EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
    }
    downloader.reset();
    network->ShutdownAndWait();
    pump_.join();
    network.reset();
    EXPECT_EQ(CheckFailureCount(), checksAtStart_);
  }

  // Registers a server and waits for its name resolution.
  DownloadResult AddServer(const std::string& url, int32_t priority = 0) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    DownloadResult result = DOWNLOAD_ERR_FAILURE;
    const DownloadResult immediate =
        downloader->GetServerSet(nullptr)->AddServer(Server(url, priority), [&](DownloadResult r, uint32_t) {
          std::lock_guard<std::mutex> lock(m);
          result = r;
          done = true;
          cv.notify_all();
        });
    if (immediate != DOWNLOAD_OK) return immediate;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
    return result;
  }

  std::shared_ptr<Network> network;
  std::shared_ptr<Downloader> downloader;

 private:
  std::thread pump_;
  uint64_t checksAtStart_ = 0;
};

TEST_F(DownloaderSocketTest, RequestsCompleteOnTheServerThatAnswers) {
  collector::Collector good;
  collector::Collector refusing;
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  const std::string body = Body(200000);
  good.SetDefaultReply(collector::Reply(200, {}, body));
  ASSERT_EQ(AddServer(refusing.BaseUrl() + "/cdn"), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(good.BaseUrl() + "/cdn"), DOWNLOAD_OK);

  std::vector<std::unique_ptr<WaitedDownload>> downloads;
  for (int i = 0; i < 8; ++i) {
    downloads.push_back(std::make_unique<WaitedDownload>());
    downloads.back()->Start(*downloader, Get("/data/" + std::to_string(i)));
  }
  for (auto& d : downloads) {
    ASSERT_TRUE(d->Wait());
    EXPECT_EQ(d->result, DOWNLOAD_OK);
    EXPECT_EQ(d->sink->result, DOWNLOAD_OK);
    EXPECT_EQ(d->sink->completions, 1);
    EXPECT_EQ(d->sink->data.size(), body.size());
    EXPECT_TRUE(d->sink->data == body);
    EXPECT_TRUE(d->sink->contiguous);
    for (const NetworkAddress& a : d->sink->hosts) EXPECT_EQ(a.port, good.port());
  }
  size_t served = 0;
  for (const auto& r : good.Requests()) served += r.request_line.find("GET /cdn/data/") == 0;
  EXPECT_GE(served, downloads.size());
}

TEST_F(DownloaderSocketTest, ALowerPriorityServerTakesOverFromARefusingOne) {
  collector::Collector good;
  collector::Collector refusing;
  refusing.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  good.SetDefaultReply(collector::Reply(200, {}, "taken over"));
  ASSERT_EQ(AddServer(refusing.BaseUrl() + "/", 1), DOWNLOAD_OK);
  ASSERT_EQ(AddServer(good.BaseUrl() + "/", 0), DOWNLOAD_OK);
  for (int i = 0; i < 3; ++i) {
    WaitedDownload d;
    d.Start(*downloader, Get("/file"));
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.result, DOWNLOAD_OK) << i;
    EXPECT_EQ(d.sink->data, "taken over") << i;
  }
  EXPECT_EQ(good.Requests().size(), 3u);
}

}  // namespace
}  // namespace tzl::testing
