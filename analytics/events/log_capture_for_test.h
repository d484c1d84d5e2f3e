// Test helper: captures the program log for the length of a test and lists one source's lines
// as "L message" (L the level's letter).
#pragma once

#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_test_util.h"

namespace tza::analytics {

class LogCapture {
 public:
  LogCapture() { Reset(); }
  ~LogCapture() { tsln::log::ShutdownSinks(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Forgets what was captured so far.
  void Reset() {
    tsln::log::ShutdownSinks();
    sink_ = new tsln::log::CaptureSink;
    tsln::log::AddSink(sink_);
  }
  std::vector<std::string> Lines(const std::string& source) {
    std::vector<std::string> out;
    for (const tsln::log::Entry& e : sink_->entries()) {
      if (e.source == source) out.push_back("NDIWEF"[e.level] + std::string(" ") + e.message);
    }
    return out;
  }

 private:
  tsln::log::CaptureSink* sink_ = nullptr;
};

}  // namespace tza::analytics
