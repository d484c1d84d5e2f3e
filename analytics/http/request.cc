/*
 * Gathers one request and runs it as a blocking transfer. The constructor fixes the URL and the
 * method text, AddHeader and SetBody fill in the rest, and Perform passes everything to the
 * transport and reports the status. Whatever is to be sent must be set before Perform.
 */
#include "analytics/http/request.h"

#include <utility>

namespace tza::analytics::http {

std::string MethodText(int32_t method) {
  switch (method) {
    case GET:
      return "GET";
    case POST:
      return "POST";
    default:
      return "Unknown HTTP Request";
  }
}

AnalyticsRequest::AnalyticsRequest(std::string url, int32_t method, std::shared_ptr<TransferCanceller> canceller)
    : url_(std::move(url)), method_text_(MethodText(method)), canceller_(std::move(canceller)) {}

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

void AnalyticsRequest::SetBody(const void* data, size_t length, const std::string& content_type) {
  if (length > 0) {
    body_.assign(static_cast<const char*>(data), length);
  } else {
    // With length 0 the data pointer is not read, so it may be null; an earlier body is dropped.
    body_.clear();
  }
  headers_.emplace("Content-Type", content_type.empty() ? "text/plain" : content_type);
}

void AnalyticsRequest::Perform(const ResponseCallback& callback) {
  // No redirect is followed unless follow_redirects_ is set, and it starts out false. The request
  // shares ownership of the canceller, so the raw pointer stays valid throughout the transfer.
  TransferResult r =
      PerformAnalyticsRequest(url_, CurlHook(), method_text_, headers_, std::string(),
                              follow_redirects_ ? kMaxRedirects : 0, body_.data(), body_.size(), canceller_.get());
  if (callback) callback(std::make_shared<AnalyticsResponse>(r.status));
}

}  // namespace tza::analytics::http
