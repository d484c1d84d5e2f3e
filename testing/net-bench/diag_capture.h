// Captures what the network library's diagnostics log hands to its sinks (lines of level info
// and above, and the analytic records) while a test runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/base/diag_log.h"

namespace netbench {

struct DiagLine {
  tzl::DiagLevel level;
  std::string channel;  // "analytic" for analytic records
  std::string text;     // the whole line as the sink received it
};

class DiagCapture {
 public:
  // Every channel, or only `channel` ("analytic" for the analytic records).
  explicit DiagCapture(const char* channel = nullptr);
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::vector<DiagLine> Lines() const;
  // Lines whose text contains `part`.
  std::vector<DiagLine> Matching(const std::string& part) const;
  size_t Count(const std::string& part) const { return Matching(part).size(); }
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  // Waits until at least n lines contain `part`.
  bool WaitFor(const std::string& part, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  void Clear();

 private:
  static void Sink(void* self, tzl::DiagLevel level, const char* channel, const char* text);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<DiagLine> lines_;
};

}  // namespace netbench
