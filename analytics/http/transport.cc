#include "analytics/http/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "analytics/http/proxy.h"
#include "analytics/settings.h"
#include "corvale/version.h"

namespace tza::analytics::http {
namespace {

// Response bodies are not read; without a receiver libcurl would write them to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

int CheckCancelled(void* canceller, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferCanceller*>(canceller)->cancelled() ? 1 : 0;
}

curl_socket_t OpenSocketCallback(void* canceller, curlsocktype, curl_sockaddr* address) {
  return static_cast<TransferCanceller*>(canceller)->OpenSocket(*address);
}

int CloseSocketCallback(void* canceller, curl_socket_t fd) {
  static_cast<TransferCanceller*>(canceller)->CloseSocket(fd);
  return 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

const std::string& DefaultUserAgent() {
  static const std::string agent = std::string("Wickstart/") + corvale::kProgramVersion;
  return agent;
}

void TransferCanceller::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_.store(true, std::memory_order_release);
  // Wakes a transfer blocked on its socket; the descriptor stays open until libcurl closes it.
  for (curl_socket_t fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

curl_socket_t TransferCanceller::OpenSocket(const curl_sockaddr& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd != CURL_SOCKET_BAD) sockets_.insert(fd);
  return fd;
}

void TransferCanceller::CloseSocket(curl_socket_t fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.erase(fd);
  }
  ::close(fd);
}

TransferResult PerformAnalyticsRequest(const std::string& url, const CurlHook& hook, const std::string& method,
                                       const Headers& headers, const std::string& user_agent_override,
                                       int32_t max_redirects, const void* body, size_t body_length) {
  return PerformAnalyticsRequest(url, hook, method, headers, user_agent_override, max_redirects, body, body_length,
                                 nullptr);
}

TransferResult PerformAnalyticsRequest(const std::string& url, const CurlHook& hook, const std::string& method,
                                       const Headers& headers, const std::string& user_agent_override,
                                       int32_t max_redirects, const void* body, size_t body_length,
                                       TransferCanceller* canceller) {
  // libcurl's global state is set up once, before the first handle, whichever thread comes first.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return {CURLE_FAILED_INIT, 0};
  const std::string& default_agent = DefaultUserAgent();
  const AnalyticsSettings settings = GetAnalyticsSettings();

  CURL* curl = curl_easy_init();
  if (!curl) return {CURLE_FAILED_INIT, 0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());

  HeaderList header_list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    header_list.list = curl_slist_append(header_list.list, line.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);

  curl_easy_setopt(curl, CURLOPT_USERAGENT,
                   user_agent_override.empty() ? default_agent.c_str() : user_agent_override.c_str());

  // The proxy rule is applied here alone: when the configuration was read, the first usable
  // entry is the proxy and an empty list means a direct connection (libcurl does not apply
  // rules of its own to the same environment on top).
  std::vector<std::string> proxies;
  if (DiscoverProxiesForUrl(url, &proxies)) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxies.empty() ? "" : proxies.front().c_str());
  }

  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);

  if (body_length > 0) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
  }

  // A worker thread must not take signals for libcurl, nor wait without end on a collector,
  // nor write a response to standard output.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.total_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (canceller) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, canceller);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCallback);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, canceller);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocketCallback);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, canceller);
  }

  if (hook) hook(curl);

  TransferResult out;
  out.result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int32_t>(status);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace tza::analytics::http
