// Test helper: a request processor that keeps every request a sink makes instead of sending it,
// and a front published for the length of one test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/event_processor.h"
#include "analytics/events/analytics.h"
#include "analytics/events/sink_registry.h"
#include "analytics/http/request.h"

namespace tza::analytics {

class RecordingProcessor : public RequestProcessor {
 public:
  void Enqueue(std::function<void()> closure) override { closures_.push_back(std::move(closure)); }
  std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::Method method) override {
    auto request = std::make_shared<http::AnalyticsRequest>(url, method, nullptr);
    requests_.push_back(request);
    return request;
  }

  // The requests made and queued (every sink queues what it made).
  std::vector<std::shared_ptr<http::AnalyticsRequest>> requests() const { return requests_; }
  size_t queued() const { return closures_.size(); }
  void Clear() {
    requests_.clear();
    closures_.clear();
  }

 private:
  std::vector<std::shared_ptr<http::AnalyticsRequest>> requests_;
  std::vector<std::function<void()>> closures_;
};

// A front over a recording processor and a sink-type registry the test fills, published while
// the object lives.
class ScopedFront {
 public:
  explicit ScopedFront(bool enabled = true) : front_(&processor_, &types_, Sink::Options{enabled, false, false}) {
    Analytics::SetInstance(&front_);
  }
  ~ScopedFront() { Analytics::SetInstance(nullptr); }
  ScopedFront(const ScopedFront&) = delete;
  ScopedFront& operator=(const ScopedFront&) = delete;

  Analytics& front() { return front_; }
  SinkRegistry& types() { return types_; }
  RecordingProcessor& processor() { return processor_; }

 private:
  RecordingProcessor processor_;
  SinkRegistry types_;
  Analytics front_;
};

}  // namespace tza::analytics
