// The analytics worker: one thread, "Analytics", that runs queued closures one at a time in
// queue order. The sinks build their requests on the caller's thread and queue a closure that
// performs them here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/http/request.h"
#include "analytics/http/transport.h"
#include "base/queue/thread_safe_queue.h"
#include "base/thread/thread.h"

namespace tza::analytics {

class RequestProcessor {
 public:
  // Queues a closure for the worker.
  virtual void Enqueue(std::function<void()> closure) = 0;
  // A new request with the URL and method, no headers, no body, redirects off.
  virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::Method method) = 0;
  virtual ~RequestProcessor() = default;
};

class AnalyticsEventProcessor : public RequestProcessor {
 public:
  // Starts the worker.
  AnalyticsEventProcessor();
  // Runs what is queued, in order, then stops the worker. When that takes longer than the
  // shutdown budget of the analytics settings, the transfer in flight is aborted and what is
  // still queued is dropped and logged, so that a stalled collector cannot hold the exit.
  ~AnalyticsEventProcessor() override;
  AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
  AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

  // Queues the closure; when the queue holds the settings' maximum, the oldest are dropped
  // first (and counted in the log).
  void Enqueue(std::function<void()> closure) override;
  std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::Method method) override;

  static int32_t ThreadMain(void* processor);

 private:
  void Run();
  // Wakes the worker: an empty closure that it skips.
  void Wake();

  Halvorn::Util::BlockingQueue<std::function<void()>> queue_;
  Halvorn::Thread::ThreadRecord* thread_ = nullptr;
  std::atomic<int32_t> running_{1};
  std::atomic<bool> dropping_{false};
  std::atomic<uint64_t> dropped_{0};  // requests dropped from a full queue
  std::shared_ptr<http::TransferCanceller> canceller_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace tza::analytics
