#pragma once

// What the update engine reports back to the product driver, on the engine's threads: the
// reporter that forwards errors and progress to two functions, and the status of one download
// that they write (done, total, the fraction read every poll, the error code and the name of the
// last file).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "content/update/reporter.h"

namespace Wickstart {

class UpdateEventHandler : public quarn::ContainerlessReporter {
 public:
  using ErrorFunction = std::function<void(quarn::clupdater::ErrorCode code, const char* text)>;
  using ProgressFunction = std::function<bool(int code, const char* name, uint64_t done, uint64_t total)>;

  UpdateEventHandler(ErrorFunction on_error, ProgressFunction on_progress)
      : on_error_(std::move(on_error)), on_progress_(std::move(on_progress)) {}

  void OnError(quarn::clupdater::ErrorCode code, const char* text) override {
    if (on_error_) on_error_(code, text);
  }
  bool OnProgress(int code, const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int count) override {
    (void)c, (void)d, (void)count;
    return on_progress_ ? on_progress_(code, name, a, b) : true;
  }

 private:
  ErrorFunction on_error_;
  ProgressFunction on_progress_;
};

// One download's state. The engine's threads write it through the reporter; the driver reads
// the fraction while the engine runs and the rest once it has stopped (the lock keeps those
// reads well defined whichever thread wrote last).
class UpdateStatus {
 public:
  float fraction() const { return fraction_.load(); }
  int code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  std::string message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
  }
  void set_code(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = code;
  }

  // Code 10 (a file) sets the name, done and total and makes done the base of code 11 (bytes
  // of the file data downloads), which counts from it. The fraction follows unless the total is
  // 0. False for a code the engine does not send (0 to 12 are its codes).
  bool Apply(int code, const char* name, uint64_t done, uint64_t total);

 private:
  mutable std::mutex mutex_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  uint64_t base_ = 0;
  std::atomic<float> fraction_{0.0f};
  int code_ = 0;
  std::string message_;
};

}  // namespace Wickstart
