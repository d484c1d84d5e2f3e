// The download utility over real sockets on loopback: servers registered in order (a bad one
// skipped with a warning), downloads pumped on its own thread, no servers, and shutting down
// with downloads in flight, after the network has gone, and with a downloader that never
// answers.
#include "content/download/download_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "content/core/test_log_capture.h"
#include "content/download/download_sink.h"
#include "testing/collector/collector.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Proxy lookups are turned off so that the loopback requests go directly to the test's server.
DownloadUtilConfig Config(std::vector<std::string> servers) {
  DownloadUtilConfig c;
  c.serverUrls = std::move(servers);
  c.adjustParams = [](tzl::DownloaderParams* p) { p->noProxy = true; };
  return c;
}

// A buffer sink whose completion the test can wait for.
class WaitedSink : public DownloadBufferSink {
 public:
  // The base sets the completion flag under the same mutex that Wait uses to read it. Without the
  // lock, the flag could change between the waiter's check and its sleep, and the notification
  // would be lost.
  void OnComplete(uint64_t id, tzl::DownloadResult result) override {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    DownloadBufferSink::OnComplete(id, result);
    m_waitCv.notify_all();
  }
  // Returns at once if the completion has already run, and false if the time passes first. Result
  // and text should be read only after it has returned true.
  bool Wait(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    return m_waitCv.wait_for(lock, timeout, [this] { return complete(); });
  }
  std::string Text() const { return std::string(buffer().begin(), buffer().end()); }

 private:
  std::mutex m_waitMutex;
  std::condition_variable m_waitCv;
};

// The sink is returned so that the test can wait on it and inspect it; the completion action does
// nothing, because WaitedSink signals through OnComplete.
hvz::intrusive_ptr<WaitedSink> Start(tzl::Downloader& d, const char* path) {
  hvz::intrusive_ptr<WaitedSink> sink(new WaitedSink());
  tzl::DownloadRequest r;
  r.url.AssignPath(path);
  d.Download(r, sink.get(), tzl::MakeAction([] {}));
  return sink;
}

TEST(DownloadUtil, RegistersTheServersAndPumpsDownloads) {
  testing::LogCapture log("DownloadUtil");
  collector::Collector server;
  server.SetReply("/cdn/config/one", collector::Reply(200, {}, "first object"));
  // The bad text comes first, to show that a failed registration does not stop the loop from
  // adding the server after it.
  DownloadUtil util(Config({"not a url", server.BaseUrl() + "/cdn"}));
  ASSERT_TRUE(util.downloader());
  EXPECT_TRUE(log.Contains("failed to register download server 'not a url': DOWNLOAD_ERR_BAD_URL"));
  auto sink = Start(*util.downloader(), "config/one");
  ASSERT_TRUE(sink->Wait());
  EXPECT_EQ(sink->result(), tzl::DOWNLOAD_OK);
  EXPECT_EQ(sink->Text(), "first object");
  ASSERT_EQ(server.Requests().size(), 1u);
  // The server's base path and the request's relative path are joined: "/cdn" and "config/one".
  EXPECT_EQ(server.Requests()[0].path, "/cdn/config/one");
}

TEST(DownloadUtil, WithoutServersDownloadsFailAtTheDownloader) {
  DownloadUtil util(Config({}));
  ASSERT_TRUE(util.downloader());
  auto sink = Start(*util.downloader(), "config/one");
  ASSERT_TRUE(sink->Wait());
  EXPECT_NE(sink->result(), tzl::DOWNLOAD_OK);
}

TEST(DownloadUtil, DestructionEndsDownloadsInFlight) {
  collector::Collector server;
  server.SetDefaultReply(collector::Reply::Stall());
  for (int i = 0; i < 10; ++i) {
    // Declared outside the inner block so that the sink outlives the utility and can be examined
    // after its destruction.
    hvz::intrusive_ptr<WaitedSink> sink;
    {
      DownloadUtil util(Config({server.BaseUrl()}));
      ASSERT_TRUE(util.downloader());
      sink = Start(*util.downloader(), "stalled");
      // Even rounds destroy the utility right after the request is made; odd rounds first wait for
      // the server to see requests. The server lives across all rounds, so the number asked for
      // grows: 1 at i = 1, 2 at i = 3, 5 at i = 9.
      if (i % 2) {
        ASSERT_TRUE(server.WaitForRequests(static_cast<size_t>(i / 2 + 1), 10s));
      }
    }
    // No Wait is needed: the destructor has joined the pump thread, so the completion must have
    // run by now.
    ASSERT_TRUE(sink->complete()) << i;
    EXPECT_EQ(sink->result(), tzl::DOWNLOAD_CANCELED) << i;
  }
}

TEST(DownloadUtil, ShutdownAfterTheNetworkHasGoneIsRefused) {
  testing::LogCapture log("DownloadUtil");
  DownloadUtil util(Config({}));
  ASSERT_TRUE(util.downloader());
  util.network()->ShutdownAndWait();
  // The refusal comes from the downloader itself, so this returns without waiting out the 30 s
  // default.
  EXPECT_FALSE(util.ShutdownDownloader());
  EXPECT_TRUE(log.Contains("downloader shutdown requested after network shutdown"));
}

// A downloader whose shutdown completes only when the test says so.
class SilentDownloader : public tzl::Downloader {
 public:
  void AddFetcher(const char*, std::shared_ptr<tzl::Fetcher>) override {}
  void AddListener(std::shared_ptr<tzl::DownloadListener>) override {}
  std::shared_ptr<tzl::DownloadServerSet> GetServerSet(const char*) override { return nullptr; }
  using tzl::Downloader::Download;
  uint64_t Download(const tzl::DownloadRequest&, tzl::DownloadSink*, tzl::DownloadResult*, tzl::Action) override {
    return 1;
  }
  void Cancel(uint64_t) override {}
  void CancelServerSetDownloads(const char*) override {}
  void GetStatistics(tzl::DownloaderStatistics*) override {}
  void ResetStatistics() override {}
  // Keeps the completion instead of running it, and wakes an Answer that is already waiting.
  bool Shutdown(tzl::Action completion) override {
    std::lock_guard<std::mutex> lock(mutex);
    held = std::move(completion);
    asked = true;
    cv.notify_all();
    return true;
  }
  bool Shutdown() override { return true; }
  // Runs the held completion once Shutdown has been asked for.
  void Answer() {
    tzl::Action a;
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [this] { return asked; });
      a = std::move(held);
    }
    // Invoked after the lock is released, so the completion does not run while this object's mutex
    // is held.
    a.Invoke();
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool asked = false;
  tzl::Action held;
};

TEST(DownloadUtil, ShutdownOfADownloaderThatNeverAnswersGivesUpAfterItsTime) {
  testing::LogCapture log("DownloadUtil");
  auto downloader = std::make_shared<SilentDownloader>();
  const auto start = std::chrono::steady_clock::now();
  // 300000000 ns is the 300 ms that the next check takes as the least time to have passed.
  EXPECT_FALSE(DownloadUtil::ShutdownDownloader(downloader.get(), 300000000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(log.Contains("downloader shutdown timeout"));
  // The completion may still come after the wait has been given up.
  std::thread late([&] { downloader->Answer(); });
  // The wait's caller has returned, so the late completion writes to state kept alive by its own
  // shared pointer, not to a finished stack frame.
  late.join();
}

TEST(DownloadUtil, ShutdownReturnsOnceTheDownloaderHasAnswered) {
  auto downloader = std::make_shared<SilentDownloader>();
  // Either thread may go first: Answer blocks until Shutdown has been asked for, and the waiter
  // checks the done flag before sleeping. The 60 s is only an upper bound.
  std::thread answer([&] { downloader->Answer(); });
  EXPECT_TRUE(DownloadUtil::ShutdownDownloader(downloader.get(), 60000000000ull));
  answer.join();
}

}  // namespace
}  // namespace quarn
