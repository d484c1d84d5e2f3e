// Collects the diagnostic lines of one channel while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/base/diag_log.h"

namespace quarn::testing {

// Registers itself as a log sink on construction and stores each delivered line as "channel: text"
// until destruction removes it. The sink knows the object by its address, hence no copying.
class LogCapture {
 public:
  explicit LogCapture(const char* channel = nullptr) { tzl::DiagAddSink(this, channel, &LogCapture::Sink); }
  ~LogCapture() { tzl::DiagRemoveSink(this, &LogCapture::Sink); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so callers can walk it while Sink adds lines.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  bool Contains(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count() { return Lines().size(); }

 private:
  static void Sink(void* self, tzl::DiagLevel, const char* channel, const char* text) {
    // The pointer is the one the constructor registered.
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(c->m_mutex);
    c->m_lines.push_back(std::string(channel) + ": " + text);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace quarn::testing
