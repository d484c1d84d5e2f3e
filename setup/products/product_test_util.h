#pragma once

// Helpers for the product driver's tests: content network trees made by the builder program
// (setup's tests cannot link the builder's library), served by nginx (the content network) and
// the patch-service stand-in; an update engine of the test's own; the driver's reported errors.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "setup/products/quarn_product.h"
#include "setup/text_compiler_test_support.h"

namespace Wickstart::testing_support {

inline std::string ContentNetworkTool() {
  const char* dir = std::getenv("CORVALE_BINARY_DIR");
  return std::string(dir ? dir : "") + "/testing/content-network/content-network";
}

// Runs the builder: `arguments` after "--out TREE --input FOLDER". Its summary (or its
// complaint) comes back; the test fails when it does.
inline std::string BuildTree(const std::string& tree, const std::string& input, const std::string& arguments) {
  const std::string command =
      ContentNetworkTool() + " --out '" + tree + "' --input '" + input + "' " + arguments + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// The value of a "name = value" line of a summary ("" when absent).
inline std::string SummaryValue(const std::string& summary, const std::string& name) {
  const std::string marker = name + " = ";
  for (size_t at = summary.find(marker); at != std::string::npos; at = summary.find(marker, at + 1)) {
    if (at != 0 && summary[at - 1] != '\n') continue;
    const size_t end = summary.find('\n', at);
    return summary.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
  }
  return "";
}

// The product driver's reports, kept instead of raised.
class ReportedErrors {
 public:
  ProductDriver::ErrorCallback Callback() {
    return [this](int code, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.emplace_back(code, text);
    };
  }
  std::vector<std::pair<int, std::string>> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // The only report's code; -1 without a report, -2 with several.
  int code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_.empty() ? -1 : errors_.size() > 1 ? -2 : errors_[0].first;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> errors_;
};

// An engine that plays reporter calls on a thread of its own: each step is a call (an error, or
// a progress event whose answer it notes); then it ends, or with `until_cancelled` it waits for
// Cancel. It notes its parameters and a copy of the installation row.
class FakeEngine final : public quarn::IContainerLessClientUpdate {
 public:
  struct Step {
    bool error = false;
    int code = 0;
    std::string name;  // progress: empty means none
    uint64_t done = 0, total = 0;
    std::string text;  // error

    static Step Progress(int code, std::string name = "", uint64_t done = 0, uint64_t total = 0) {
      Step s;
      s.code = code;
      s.name = std::move(name);
      s.done = done;
      s.total = total;
      return s;
    }
    static Step Error(int code, std::string text) {
      Step s;
      s.error = true;
      s.code = code;
      s.text = std::move(text);
      return s;
    }
  };
  struct Script {
    std::vector<Step> steps;
    bool until_cancelled = false;
    bool succeeds = true;
    bool start_fails = false;
  };
  struct Record {
    std::mutex mutex;
    quarn::ContainerlessUpdateParams params;
    quarn::InstallInfoEntry row;
    bool row_found = false;
    int cancels = 0;
    int made = 0;
    std::vector<bool> answers;  // what OnProgress answered, in order
    bool played = false;        // every step has been played
    std::condition_variable changed;
    std::atomic<bool> cancelled{false};

    // Waits until an engine has played its steps.
    bool WaitUntilPlayed(std::chrono::milliseconds timeout) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, timeout, [this] { return played; });
    }
  };

  FakeEngine(const quarn::ContainerlessUpdateParams& params, Script script, std::shared_ptr<Record> record)
      : params_(params), script_(std::move(script)), record_(std::move(record)) {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->params = params;
    ++record_->made;
    if (params.installationInfo != nullptr) {
      if (const quarn::InstallInfoEntry* row = params.installationInfo->FindByBranch(params.branch)) {
        record_->row = *row;
        record_->row_found = true;
      }
    }
  }
  ~FakeEngine() override {
    if (thread_.joinable()) thread_.join();
  }

  bool Start() override {
    if (script_.start_fails) return false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Cancel() override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      ++record_->cancels;
    }
    record_->cancelled = true;
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  bool IsRunning(bool* succeeded) override {
    *succeeded = succeeded_.load();
    return running_.load();
  }
  bool Check() override { return true; }
  void Stop() override { Cancel(); }
  tzl::Downloader* GetDownloader() override { return nullptr; }

  // A factory that makes fake engines with the script and notes into the record.
  static UpdateEngineFactory Factory(Script script, std::shared_ptr<Record> record) {
    return [script, record](
               const quarn::ContainerlessUpdateParams& params) -> std::unique_ptr<quarn::IContainerLessClientUpdate> {
      return std::make_unique<FakeEngine>(params, script, record);
    };
  }

 private:
  void Run() {
    for (const Step& step : script_.steps) {
      if (step.error) {
        params_.reporter->OnError(static_cast<quarn::clupdater::ErrorCode>(step.code), step.text.c_str());
      } else {
        const bool answer = params_.reporter->OnProgress(step.code, step.name.empty() ? nullptr : step.name.c_str(),
                                                         step.done, step.total, 0, 0, 1);
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->answers.push_back(answer);
      }
    }
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->played = true;
      record_->changed.notify_all();
    }
    if (script_.until_cancelled) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return record_->cancelled.load(); });
    }
    succeeded_ = script_.succeeds && !record_->cancelled;
    running_ = false;
  }

  quarn::ContainerlessUpdateParams params_;
  Script script_;
  std::shared_ptr<Record> record_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> succeeded_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace Wickstart::testing_support
