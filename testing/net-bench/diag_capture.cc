/*
 * Registers an object as a diagnostics sink for its lifetime and stores copies of the lines it
 * receives. Sink appends under the mutex and wakes WaitFor, while the readers take the same mutex,
 * so lines may arrive from other threads during a query.
 */
#include "testing/net-bench/diag_capture.h"

namespace netbench {

DiagCapture::DiagCapture(const char* channel) { tzl::DiagAddSink(this, channel, &DiagCapture::Sink); }

DiagCapture::~DiagCapture() { tzl::DiagRemoveSink(this, &DiagCapture::Sink); }

void DiagCapture::Sink(void* self, tzl::DiagLevel level, const char* channel, const char* text) {
  auto* c = static_cast<DiagCapture*>(self);
  {
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.push_back({level, channel ? channel : "", text ? text : ""});
  }
  c->cv_.notify_all();
}

std::vector<DiagLine> DiagCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<DiagLine> DiagCapture::Matching(const std::string& part) const {
  std::vector<DiagLine> out;
  // Lines() returns a copy, so its elements can be moved out without touching the stored ones.
  for (DiagLine& l : Lines()) {
    if (l.text.find(part) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

bool DiagCapture::WaitFor(const std::string& part, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before the first wait, so lines captured earlier count as well.
  return cv_.wait_for(lock, timeout, [&] {
    size_t found = 0;
    for (const DiagLine& l : lines_) found += l.text.find(part) != std::string::npos;
    return found >= n;
  });
}

void DiagCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace netbench
