#include "analytics/event_processor.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <exception>
#include <thread>

#include "analytics/settings.h"
#include "base/log/log.h"

namespace tza::analytics {
namespace {

// The worker's own records: requests dropped at shutdown and closures that failed.
const tsln::log::Source kProcessorSource("AnalyticsEventProcessor");

}  // namespace

struct AnalyticsEventProcessor::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool event = false;
  std::deque<std::function<void()>> items;
  std::thread thread;

  void Push(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back(std::move(f));
    if (items.size() == 1) {
      event = true;
      cv.notify_one();
    }
  }
  void SetEvent() {
    std::lock_guard<std::mutex> lock(mu);
    event = true;
    cv.notify_one();
  }
  bool Pop(std::function<void()>& out) {
    std::unique_lock<std::mutex> lock(mu);
    if (items.empty()) {
      cv.wait(lock, [&] { return event; });
      event = false;
    }
    if (items.empty()) return false;
    out = std::move(items.front());
    items.pop_front();
    return true;
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(mu);
    return items.empty();
  }
  size_t Clear() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = items.size();
    items.clear();
    return n;
  }
};

AnalyticsEventProcessor::AnalyticsEventProcessor()
    : worker_(std::make_unique<Worker>()), canceller_(std::make_shared<http::TransferCanceller>()) {
  worker_->thread = std::thread([this] { ThreadMain(); });
  pthread_setname_np(worker_->thread.native_handle(), "Analytics");
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
  running_.exchange(0);
  worker_->SetEvent();
  const auto budget = std::chrono::milliseconds(GetAnalyticsSettings().shutdown_budget_ms);
  {
    std::unique_lock<std::mutex> lock(done_mu_);
    if (!done_cv_.wait_for(lock, budget, [&] { return done_; })) {
      dropping_.store(true);
      canceller_->Cancel();
      worker_->SetEvent();
    }
  }
  worker_->thread.join();
}

void AnalyticsEventProcessor::Enqueue(std::function<void()> closure) { worker_->Push(std::move(closure)); }

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, http::Method method) {
  return std::make_shared<http::AnalyticsRequest>(url, method, canceller_);
}

void AnalyticsEventProcessor::ThreadMain() {
  while (running_.load() != 0 || !worker_->Empty()) {
    if (dropping_.load()) {
      size_t dropped = worker_->Clear();
      if (dropped > 0) {
        TSLN_LOG(kProcessorSource, tsln::log::LEVEL_WARNING)
            << "Shutdown budget spent; dropped " << dropped << " queued analytics requests";
      }
      break;
    }
    std::function<void()> closure;
    if (!worker_->Pop(closure)) continue;
    try {
      closure();
    } catch (const std::exception& e) {
      TSLN_LOG(kProcessorSource, tsln::log::LEVEL_ERROR) << "Analytics request failed: " << e.what();
    } catch (...) {
      TSLN_LOG(kProcessorSource, tsln::log::LEVEL_ERROR) << "Analytics request failed with an unknown exception";
    }
  }
  std::lock_guard<std::mutex> lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

}  // namespace tza::analytics
