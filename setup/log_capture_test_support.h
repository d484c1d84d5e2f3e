#pragma once

// Records what the code under test writes to the program log, as "L [source] message" lines.

#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_test_util.h"

namespace Wickstart::testing_support {

class LogCapture {
 public:
  LogCapture() : sink_(new tsln::log::CaptureSink()) { tsln::log::AddSink(sink_); }
  ~LogCapture() { tsln::log::ShutdownSinks(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const tsln::log::Entry& e : sink_->entries()) {
      lines.push_back(std::string(1, "NDIWEF"[e.level % 6]) + " [" + e.source + "] " + e.message);
    }
    return lines;
  }

 private:
  tsln::log::CaptureSink* sink_;  // owned by the sink list
};

}  // namespace Wickstart::testing_support
