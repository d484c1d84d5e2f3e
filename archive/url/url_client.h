// The URL client of the streaming storage: one asynchronous HTTP(S) request per call, run by
// libcurl on one IO thread (one multi handle: every transfer and every time-out in one place).
// The body streams into the callback; the callback learns the outcome exactly once through
// OnComplete, on the IO thread.
//
// A request that asks for a byte range must be answered 206 with that range in Content-Range
// (a shorter end only where the file ends); any other answer fails the request with
// URL_FAILURE before a byte reaches the callback, so bytes from elsewhere in the file are never
// taken for the range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/url/url_callback.h"

namespace Halvorn::URL {

inline constexpr char kUserAgent[] = "Halvorn Web Client";
// Used when a callback gives no time-out of its own (0 or below).
inline constexpr int32_t kDefaultTimeoutMs = 30000;

struct UrlClientSettings {
  std::string caFile;        // the authorities https servers are checked against (empty: the system's)
  int32_t maxRedirects = 5;  // redirects followed (http and https only)
};
void SetUrlClientSettings(const UrlClientSettings& settings);
UrlClientSettings GetUrlClientSettings();

// Sends one request to an absolute "http://" or "https://" URL. False, with no OnComplete, when
// the request cannot be sent (no URL, another scheme, a host or path over 1,023 characters, a
// range whose end is below its start, a blocking request from the IO thread itself); otherwise
// true, and when the callback IsBlocking, after its Wait.
bool SendRequest(const std::string& url, std::shared_ptr<IUrlCallback> callback);

// The result of a response status (2xx: URL_SUCCESS).
int32_t ResultForHttpStatus(int32_t status);
// The result of a libcurl transfer code (a CURLcode) that ended a transfer.
int32_t ResultForTransferCode(int code);

// Stops the IO thread: requests in flight complete with URL_FAILURE. The next request starts it
// again. (At process exit the same runs once, for good.)
void ShutdownUrlClient();

}  // namespace Halvorn::URL
