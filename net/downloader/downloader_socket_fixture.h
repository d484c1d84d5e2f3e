// The fixture of the downloader's tests over real sockets on loopback: a network pumped on a
// thread of its own, as the downloader's callers pump it, a downloader on it, servers
// registered and resolved, downloads waited for, and no invariant check failing by the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "net/downloader/downloader_test_util.h"
#include "net/downloader/standard_downloader.h"

namespace tzl::testing {

using namespace std::chrono_literals;

// A recording sink that also tells, across threads, how many bytes it has received.
class ProgressSink : public RecordingDownloadSink {
 public:
  bool OnContent(uint64_t id, const DownloadContent& c) override {
    const bool ok = RecordingDownloadSink::OnContent(id, c);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_received += c.size;
    }
    m_cv.notify_all();
    return ok;
  }
  bool WaitForBytes(uint64_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_received >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_received = 0;
};

// Records one download on the network thread; the test reads it once the completion has run.
class WaitedDownload {
 public:
  WaitedDownload() : sink(new ProgressSink()) {}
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
  hvz::intrusive_ptr<ProgressSink> sink;
  DownloadResult result = DOWNLOAD_ERR_FAILURE;
  std::mutex mutex;
  std::condition_variable cv;
  int completions = 0;
};

class DownloaderSocketFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    checksAtStart_ = CheckFailureCount();
    ASSERT_EQ(StandardNetwork::Create(&network), NET_OK);
    pump_ = std::thread([d = network->GetDispatcherShared()] {
      while (d->RunOnce()) {
      }
    });
    ASSERT_EQ(StandardDownloader::Create(&downloader, Params()), DOWNLOAD_OK);
  }

  DownloaderParams Params() {
    DownloaderParams p;
    p.network = network;
    p.protocols = 3;
    p.noProxy = true;
    p.updateInterval = 50 * kMs;
    p.statFile.clear();
    return p;
  }

  void TearDown() override {
    TearDownDownloader();
    network->ShutdownAndWait();
    pump_.join();
    network.reset();
    EXPECT_EQ(CheckFailureCount(), checksAtStart_);
  }

  void TearDownDownloader() {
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

}  // namespace tzl::testing
