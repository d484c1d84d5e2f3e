// What the URL client's tests share: a GET callback that records its events (and on which
// thread they came) and keeps the body, and a blocking fetch through it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "archive/url/url_callback.h"
#include "archive/url/url_client.h"
#include "platform/event.h"

namespace Halvorn::URL::testing_util {

class RecordingCallback : public HttpCallback {
 public:
  explicit RecordingCallback(int32_t timeout = 5000) : HttpCallback(timeout) {
    SetBuffer(std::make_shared<StringBuffer>());
  }
  void OnComplete(int32_t result) override {
    completions.fetch_add(1);
    completeThread = std::this_thread::get_id();
    HttpCallback::OnComplete(result);
  }
  void OnResponseStarted() override { responseStarts.fetch_add(1); }
  void OnContentLength(uint64_t length) override {
    announced = static_cast<int64_t>(length);
    HttpCallback::OnContentLength(length);
  }
  bool OnData(const void* data, uint64_t length) override {
    if (refuseData) return false;
    const bool ok = HttpCallback::OnData(data, length);
    dataSeen.Set();
    return ok;
  }
  bool ShouldStop() override { return stop.load() || HttpCallback::ShouldStop(); }

  std::string Body() const { return static_cast<StringBuffer&>(*buffer()).text(); }

  std::atomic<int> completions{0};
  std::atomic<int> responseStarts{0};
  std::atomic<int64_t> announced{-1};
  std::atomic<bool> stop{false};
  platform::Event dataSeen{platform::Event::Reset::kManual};  // set at the first body bytes
  bool refuseData = false;
  std::thread::id completeThread;
};

// A blocking request through a fresh recording callback; the callback is returned for its
// result, status and body (null when the request could not be sent).
inline std::shared_ptr<RecordingCallback> Fetch(const std::string& url, int32_t timeout = 5000, int64_t start = -1,
                                                int64_t end = -1) {
  auto callback = std::make_shared<RecordingCallback>(timeout);
  callback->SetRange(start, end);
  if (!SendRequest(url, callback)) return nullptr;
  return callback;
}

}  // namespace Halvorn::URL::testing_util
