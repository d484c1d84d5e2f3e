// The analytics worker: order, shutdown drain, its bound on exit, and failure containment.

#include "analytics/event_processor.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analytics/http/proxy_environment_for_test.h"
#include "analytics/settings.h"
#include "base/log/log.h"
#include "base/log/log_test_util.h"
#include "testing/collector/collector.h"

namespace tza::analytics {
namespace {

using namespace std::chrono_literals;
using collector::Reply;

// Runs each test with its own collector and a captured log, under settings that TearDown puts back
// to the defaults because they are process-wide. The tests close an inner block to destroy the
// processor, which joins the worker, before they read what its closures wrote.
class EventProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBudget(5000, 5000);
    log_ = new tsln::log::CaptureSink;
    tsln::log::AddSink(log_);
  }
  void TearDown() override {
    tsln::log::ShutdownSinks();
    SetAnalyticsSettings(AnalyticsSettings());
  }

  // The worker's records, as "L message".
  std::vector<std::string> ProcessorLog() {
    std::vector<std::string> out;
    for (const tsln::log::Entry& e : log_->entries()) {
      // The level indexes the letters, so a warning becomes W and an error E. Other sources are
      // left out, so that exact comparisons see the worker's lines alone.
      if (e.source == "AnalyticsEventProcessor") out.push_back("NDIWEF"[e.level] + std::string(" ") + e.message);
    }
    return out;
  }

  static void SetBudget(long shutdown_budget_ms, long total_timeout_ms) {
    AnalyticsSettings s;
    s.connect_timeout_ms = 2000;
    s.total_timeout_ms = total_timeout_ms;
    s.shutdown_budget_ms = shutdown_budget_ms;
    SetAnalyticsSettings(s);
  }

  // Queues one POST with `body`; its status goes to `status` when the callback runs.
  static void QueuePost(RequestProcessor& p, const std::string& url, const std::string& body,
                        std::optional<int32_t>* status = nullptr) {
    std::shared_ptr<http::Request> request = p.CreateRequest(url, http::POST);
    request->Prepare();
    request->SetBody(body.data(), body.size(), "");
    // The closure's copy of request keeps it alive until the worker runs it. A dropped closure
    // leaves the optional empty, while a transfer without a response stores 0, which lets the
    // tests tell the two apart.
    p.Enqueue([request, status] {
      request->Perform([status](std::shared_ptr<http::Response> r) {
        if (status) *status = r->GetStatusCode();
      });
    });
  }

  tsln::log::CaptureSink* log_ = nullptr;  // owned by the log's sink list
  http::ScopedProxyEnvironment no_proxies_;
  collector::Collector server_;
};

TEST_F(EventProcessorTest, ShutdownPerformsEveryQueuedRequestInOrderBeforeReturning) {
  // Each answer takes a while, so the later requests are still queued when shutdown begins.
  server_.SetDefaultReply(Reply::Delayed(100ms));
  // Declared outside the block, since the worker still writes here while the processor's
  // destructor drains the queue.
  std::optional<int32_t> statuses[3];
  {
    AnalyticsEventProcessor processor;
    for (int i = 0; i < 3; ++i) QueuePost(processor, server_.BaseUrl() + "/submit", std::to_string(i), &statuses[i]);
  }
  std::vector<collector::Request> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].body, std::to_string(i));
    EXPECT_EQ(statuses[i], 200);
  }
  // One at a time: a request arrives only after the previous one was answered.
  EXPECT_GE(reqs[1].received - reqs[0].received, 100ms);
  EXPECT_GE(reqs[2].received - reqs[1].received, 100ms);
  EXPECT_TRUE(ProcessorLog().empty());
}

TEST_F(EventProcessorTest, RequestsAsCreated) {
  server_.SetReply("/fail", Reply(500));
  std::optional<int32_t> failed, refused_status;
  {
    AnalyticsEventProcessor processor;
    // A method value of 7 has no verb to send; the request line expected below shows the text that
    // goes out in its place. The empty callback covers a caller that ignores the response.
    std::shared_ptr<http::Request> odd = processor.CreateRequest(server_.BaseUrl() + "/odd", http::Method(7));
    processor.Enqueue([odd] { odd->Perform({}); });
    QueuePost(processor, server_.BaseUrl() + "/fail", "x", &failed);
  }
  std::vector<collector::Request> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].request_line, "Unknown HTTP Request /odd HTTP/1.1");
  EXPECT_EQ(reqs[0].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(failed, 500);

  server_.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  {
    AnalyticsEventProcessor processor;
    QueuePost(processor, server_.BaseUrl() + "/x", "x", &refused_status);
  }
  EXPECT_EQ(refused_status, 0);
}

TEST_F(EventProcessorTest, StalledCollectorCannotHoldTheExitPastTheBudget) {
  server_.SetDefaultReply(Reply::Stall());
  // With the transfer's own limit at 60 s, the 500 ms budget is what has to end the stall.
  SetBudget(500, 60000);
  std::optional<int32_t> statuses[3];
  auto start = std::chrono::steady_clock::now();
  {
    AnalyticsEventProcessor processor;
    for (int i = 0; i < 3; ++i) QueuePost(processor, server_.BaseUrl() + "/data", "x", &statuses[i]);
    // Makes sure that the first request is in flight, so that one is aborted and exactly two are
    // left to drop.
    ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  }
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the budget was granted in full; the upper one leaves 2 s for the
  // abort and the join.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2500ms);
  // The transfer in flight was aborted (its callback saw no response); the others were dropped.
  EXPECT_EQ(statuses[0], 0);
  EXPECT_FALSE(statuses[1].has_value());
  EXPECT_FALSE(statuses[2].has_value());
  EXPECT_EQ(server_.RequestCount(), 1u);
  // The empty wake-up closures were in the queue as well but are not counted: 2 stands for the two
  // posts.
  EXPECT_EQ(ProcessorLog(), std::vector<std::string>{"W Shutdown budget spent; dropped 2 queued analytics requests"});
}

TEST_F(EventProcessorTest, AThrowingClosureDoesNotStopTheWorker) {
  bool ran = false;
  {
    AnalyticsEventProcessor processor;
    processor.Enqueue([] { throw std::runtime_error("broken closure"); });
    // An int is no std::exception, so this one reaches the catch-all handler.
    processor.Enqueue([] { throw 7; });
    processor.Enqueue([&ran] { ran = true; });
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(ProcessorLog(), (std::vector<std::string>{"E Analytics request failed: broken closure",
                                                      "E Analytics request failed with an unknown exception"}));
}

TEST_F(EventProcessorTest, ClosuresFromManyThreadsRunOnTheWorkerInTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 1000;
  std::vector<std::pair<int, int>> seen;  // touched by the worker only
  std::string thread_name;
  {
    AnalyticsEventProcessor processor;
    processor.Enqueue([&thread_name] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) processor.Enqueue([&seen, p, i] { seen.emplace_back(p, i); });
      });
    }
    for (std::thread& t : producers) t.join();
  }
  EXPECT_EQ(thread_name, "Analytics");
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
  // Producers may interleave freely, but each one's own numbers must rise by one: (0,0), (1,0),
  // (0,1) passes, while (0,1) as the first entry of producer 0 fails.
  int next[kProducers] = {};
  for (auto [p, i] : seen) {
    EXPECT_EQ(i, next[p]);
    next[p] = i + 1;
  }
}

TEST_F(EventProcessorTest, AFullQueueDropsItsOldestRequestsAndCountsThem) {
  AnalyticsSettings s = GetAnalyticsSettings();
  s.max_queued_requests = 3;
  SetAnalyticsSettings(s);
  std::vector<int> ran;  // touched by the worker only
  {
    AnalyticsEventProcessor processor;
    // Holds the worker until everything is queued.
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::promise<void> holding;
    processor.Enqueue([&] {
      // Tells the test that this closure has left the queue, so that the eight that follow start
      // from an empty one.
      holding.set_value();
      std::lock_guard<std::mutex> wait(gate);
    });
    holding.get_future().wait();
    // 0, 1 and 2 fill the queue; then 3 pushes out 0, and so on until 7 pushes out 4. That makes
    // five drops and leaves 5, 6 and 7.
    for (int i = 0; i < 8; ++i) processor.Enqueue([&ran, i] { ran.push_back(i); });
    closed.unlock();
  }
  EXPECT_EQ(ran, (std::vector<int>{5, 6, 7})) << "the newest three are kept";
  const std::vector<std::string> log = ProcessorLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "W Analytics queue full (3 requests); dropped the oldest, 1 dropped so far");
  EXPECT_EQ(log.back(), "W Analytics queue was full during the run; 5 requests dropped");
  // Drop totals 1, 2 and 4 each write a line and the destructor adds one, four in all.
  EXPECT_LE(log.size(), 5u) << "a long outage writes few lines";
}

}  // namespace
}  // namespace tza::analytics
