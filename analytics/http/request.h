// The requests the analytics sinks fill on the caller's thread and the worker performs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/http/transport.h"

namespace tza::analytics::http {

enum Method : int32_t {
  GET = 0,
  POST = 1,
};

// "GET", "POST", or "Unknown HTTP Request" for any other value.
std::string MethodText(int32_t method);

class Response {
 public:
  virtual int32_t GetStatusCode() const = 0;
  virtual ~Response() = default;
};

class AnalyticsResponse : public Response {
 public:
  explicit AnalyticsResponse(int32_t status) : status_(status) {}
  int32_t GetStatusCode() const override { return status_; }

 private:
  int32_t status_;
};

using ResponseCallback = std::function<void(std::shared_ptr<Response>)>;

class Request {
 public:
  virtual void Prepare() {}
  virtual void DisableRedirects() = 0;
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  // Copies the bytes, replacing an earlier body, and adds "Content-Type" (`content_type`, or
  // "text/plain" when it is empty).
  virtual void SetBody(const void* data, size_t length, const std::string& content_type) = 0;
  // Performs the transfer on the calling thread; then calls `callback`, when set, with the
  // HTTP status (0 when no response arrived).
  virtual void Perform(const ResponseCallback& callback) = 0;
  virtual ~Request() = default;
};

class AnalyticsRequest : public Request {
 public:
  // `canceller` (may be null) bounds the transfer at shutdown.
  AnalyticsRequest(std::string url, int32_t method, std::shared_ptr<TransferCanceller> canceller);

  void DisableRedirects() override { follow_redirects_ = false; }
  void AddHeader(const std::string& name, const std::string& value) override;
  void SetBody(const void* data, size_t length, const std::string& content_type) override;
  void Perform(const ResponseCallback& callback) override;

  const std::string& url() const { return url_; }
  const std::string& method_text() const { return method_text_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  bool follow_redirects() const { return follow_redirects_; }

 private:
  static constexpr int32_t kMaxRedirects = 5;

  bool follow_redirects_ = false;
  std::string url_;
  std::string method_text_;
  Headers headers_;
  std::string body_;
  std::shared_ptr<TransferCanceller> canceller_;
};

}  // namespace tza::analytics::http
