// Captures what the network library's diagnostics log hands to its sinks (lines of level info
// and above, and the analytic records) while a test runs. Header-only, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/base/diag_log.h"

namespace tzl::testing {

struct DiagLine {
  DiagLevel level;
  std::string channel;  // "analytic" for analytic records
  std::string text;     // the whole line as the sink received it
};

class DiagCapture {
 public:
  // Every channel, or only `channel` ("analytic" for the analytic records).
  explicit DiagCapture(const char* channel = nullptr) { DiagAddSink(this, channel, &DiagCapture::Sink); }
  ~DiagCapture() { DiagRemoveSink(this, &DiagCapture::Sink); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::vector<DiagLine> Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // Lines whose text contains `part`.
  std::vector<DiagLine> Matching(const std::string& part) const {
    std::vector<DiagLine> out;
    for (DiagLine& l : Lines()) {
      if (l.text.find(part) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  size_t Count(const std::string& part) const { return Matching(part).size(); }
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  // Waits until at least n lines contain `part`.
  bool WaitFor(const std::string& part, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
      size_t found = 0;
      for (const DiagLine& l : m_lines) found += l.text.find(part) != std::string::npos;
      return found >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  static void Sink(void* self, DiagLevel level, const char* channel, const char* text) {
    auto* c = static_cast<DiagCapture*>(self);
    {
      std::lock_guard<std::mutex> lock(c->m_mutex);
      c->m_lines.push_back({level, channel ? channel : "", text ? text : ""});
    }
    c->m_cv.notify_all();
  }

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<DiagLine> m_lines;
};

}  // namespace tzl::testing
