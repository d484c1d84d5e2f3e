/*
 * Runs queued closures on one worker thread, so that callers need not wait for network transfers.
 * Enqueue trims the queue and pushes; Run pops and calls closures until running_ is 0 and the
 * queue is empty. The destructor clears running_, waits on done_ for the shutdown budget and, if
 * that runs out, sets dropping_ and cancels the transfer through the canceller that CreateRequest
 * hands to each request.
 */
#include "analytics/event_processor.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "analytics/settings.h"
#include "base/log/log.h"

namespace tza::analytics {
namespace {

// The worker's own records: requests dropped at shutdown and closures that failed.
const tsln::log::Source kProcessorSource("AnalyticsEventProcessor");

}  // namespace

AnalyticsEventProcessor::AnalyticsEventProcessor() : canceller_(std::make_shared<http::TransferCanceller>()) {
  if (!Halvorn::Thread::Create(&AnalyticsEventProcessor::ThreadMain, this, &thread_, "Analytics")) {
    thread_ = nullptr;
    TSLN_LOG(kProcessorSource, tsln::log::LEVEL_ERROR) << "Unable to start the Analytics thread";
  }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
  if (!thread_) return;
  // Cleared before the wake-up: in the other order the worker could take the empty closure, still
  // read 1 and block in Pop again.
  running_.exchange(0);
  Wake();
  const auto budget = std::chrono::milliseconds(GetAnalyticsSettings().shutdown_budget_ms);
  {
    std::unique_lock<std::mutex> lock(done_mu_);
    if (!done_cv_.wait_for(lock, budget, [&] { return done_; })) {
      // Set before Cancel, so that when the aborted transfer returns, the worker sees the flag
      // before it can start the next closure.
      dropping_.store(true);
      canceller_->Cancel();
      Wake();
    }
  }
  Halvorn::Thread::Join(thread_);
  Halvorn::Thread::Release(thread_);
  thread_ = nullptr;
  if (const uint64_t dropped = dropped_.load()) {
    TSLN_LOG(kProcessorSource, tsln::log::LEVEL_WARNING)
        << "Analytics queue was full during the run; " << dropped << " requests dropped";
  }
}

void AnalyticsEventProcessor::Enqueue(std::function<void()> closure) {
  if (!closure) return;
  // A full queue gives up its oldest requests: the newest say most about the run's end.
  const size_t cap = std::max<size_t>(1, GetAnalyticsSettings().max_queued_requests);
  size_t dropped_now = 0;
  while (queue_.Size() >= cap && queue_.PopFront()) ++dropped_now;
  if (dropped_now > 0) {
    // fetch_add returns the old total, so the sum includes this call's drops. Totals 1, 2 and 4
    // pass the bit test below; 3 does not, as 3 & 2 is 2.
    const uint64_t total = dropped_.fetch_add(dropped_now) + dropped_now;
    // Logged at the first drop and then at each doubling, so a long outage writes few lines.
    if ((total & (total - 1)) == 0 || dropped_now > 1) {
      TSLN_LOG(kProcessorSource, tsln::log::LEVEL_WARNING)
          << "Analytics queue full (" << cap << " requests); dropped the oldest, " << total << " dropped so far";
    }
  }
  queue_.Push(closure);
}

void AnalyticsEventProcessor::Wake() { queue_.Push(std::function<void()>()); }

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, http::Method method) {
  return std::make_shared<http::AnalyticsRequest>(url, method, canceller_);
}

int32_t AnalyticsEventProcessor::ThreadMain(void* processor) {
  static_cast<AnalyticsEventProcessor*>(processor)->Run();
  return 0;
}

void AnalyticsEventProcessor::Run() {
  while (running_.load() != 0 || !queue_.Empty()) {
    if (dropping_.load()) {
      std::deque<std::function<void()>> left;
      queue_.SwapContents(left);
      size_t dropped = 0;
      // Wake-ups are empty closures and not requests, so they are left out of the count.
      for (const auto& f : left) dropped += f ? 1 : 0;
      if (dropped > 0) {
        TSLN_LOG(kProcessorSource, tsln::log::LEVEL_WARNING)
            << "Shutdown budget spent; dropped " << dropped << " queued analytics requests";
      }
      break;
    }
    std::function<void()> closure;
    if (!queue_.Pop(closure) || !closure) continue;
    try {
      closure();
    } catch (const std::exception& e) {
      TSLN_LOG(kProcessorSource, tsln::log::LEVEL_ERROR) << "Analytics request failed: " << e.what();
    } catch (...) {
      TSLN_LOG(kProcessorSource, tsln::log::LEVEL_ERROR) << "Analytics request failed with an unknown exception";
    }
  }
  // done_ changes under the lock the destructor waits with, so the notification cannot fall
  // between its check and its sleep.
  std::lock_guard<std::mutex> lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

}  // namespace tza::analytics
