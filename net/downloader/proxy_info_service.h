// Which proxy, if any, the system's settings prescribe for a URL: the interface the server sets
// ask before they resolve a server's own name. Answers are fetch results: FETCH_OK (with the
// proxies' addresses, none meaning a direct connection), FETCH_CANCELED after Shutdown,
// FETCH_ERR_INVALID_ARGUMENT, FETCH_ERR_NAME (a proxy that cannot be used or resolved) and
// FETCH_ERR_FAILURE.
#pragma once

#include <vector>

#include "net/async/action.h"
#include "net/fetcher/fetch_types.h"
#include "net/net/network_address.h"
#include "net/net/url.h"

namespace tzl {

struct ProxyInfo {
  URL url;                              // the URL that was looked up
  std::vector<NetworkAddress> proxies;  // empty: connect directly
};

// Asynchronous lookups: the result and the info are written, then the Action is posted to the
// network's dispatcher.
class ProxyInfoService {
 public:
  virtual ~ProxyInfoService() = default;
  virtual void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action action) = 0;
  // Later lookups complete with FETCH_CANCELED.
  virtual void Shutdown() = 0;
  // Shutdown, then waits until no lookup is in flight.
  virtual void ShutdownAndWait() = 0;
};

// The synchronous lookup an asynchronous service runs on its threads.
class SyncProxyInfoService {
 public:
  virtual ~SyncProxyInfoService() = default;
  virtual FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) = 0;
};

}  // namespace tzl
