// One HTTP transfer over libcurl's easy interface: the transport of every analytics request and
// of the setup program's region lookup.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tza::analytics::http {

// Request headers, name to value; a name may occur more than once.
using Headers = std::multimap<std::string, std::string>;

// Called with the easy handle after the transport has set its options, before the transfer;
// it may set further options (a response-header receiver, for instance).
using CurlHook = std::function<void(CURL*)>;

struct TransferResult {
  int32_t result = 0;  // libcurl's result code; 0 is success
  int32_t status = 0;  // HTTP status; 0 when no response arrived
};

// "Wickstart/" and the program version.
const std::string& DefaultUserAgent();

// Lets another thread abort the transfers that run under it: a cancelled transfer ends at once
// (its sockets are shut down) and later ones do not start. Used to bound the program's exit.
class TransferCanceller {
 public:
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // For the transport: the sockets of the transfers in flight.
  curl_socket_t OpenSocket(const curl_sockaddr& address);
  void CloseSocket(curl_socket_t fd);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::set<curl_socket_t> sockets_;
};

// Performs one request. `method` is the verb of the request line as it stands; `max_redirects`
// 0 does not follow redirects; `body_length` 0 sends no body. HTTP error statuses are not
// transfer failures. The response body is discarded unless the hook installs a receiver.
// Connect and total time-outs and the trust store come from the analytics settings.
TransferResult PerformAnalyticsRequest(const std::string& url, const CurlHook& hook, const std::string& method,
                                       const Headers& headers, const std::string& user_agent_override,
                                       int32_t max_redirects, const void* body, size_t body_length);

// As above, abortable through `canceller` (may be null).
TransferResult PerformAnalyticsRequest(const std::string& url, const CurlHook& hook, const std::string& method,
                                       const Headers& headers, const std::string& user_agent_override,
                                       int32_t max_redirects, const void* body, size_t body_length,
                                       TransferCanceller* canceller);

}  // namespace tza::analytics::http
