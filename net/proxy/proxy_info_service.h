// Proxy discovery: which proxy, if any, the system's settings prescribe for a URL.
//
// A SyncProxyInfoService answers one lookup on the calling thread. The StandardProxyInfoService
// runs each lookup on a thread of its own, calls its synchronous service there and posts the
// caller's completion to the network's dispatcher, so the network thread never waits on a
// settings store, a configuration script or a name server.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/async/action.h"
#include "net/fetcher/fetch_types.h"
#include "net/net/network.h"
#include "net/net/network_address.h"
#include "net/net/url.h"

namespace tzl {

// The answer of one lookup.
struct ProxyInfo {
  URL url;                                     // the URL that was looked up
  std::vector<NetworkAddress> proxyAddresses;  // the proxy's addresses; empty: connect directly
};

class SyncProxyInfoService {
 public:
  virtual ~SyncProxyInfoService() = default;
  // FETCH_OK with the proxy addresses (none: direct), or FETCH_ERR_NAME when the chosen proxy
  // is unusable or cannot be resolved.
  virtual FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) = 0;
};

// Always answers "connect directly".
std::shared_ptr<SyncProxyInfoService> CreateDirectSyncProxyInfoService();
// The system's proxy settings for the current user (see system_proxy_info.h); none when it
// cannot be made.
std::shared_ptr<SyncProxyInfoService> CreateSystemSyncProxyInfoService();

class ProxyInfoService {
 public:
  virtual ~ProxyInfoService() = default;
  // Looks up the proxy for url. info and result must stay valid until the Action has run; the
  // Action is posted to the network's dispatcher (FETCH_CANCELED once shut down).
  virtual void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action action) = 0;
  // Refuses later lookups; lookups in flight still finish.
  virtual void Shutdown() = 0;
  // Shutdown, then waits until no lookup is in flight. Not from inside a lookup.
  virtual void ShutdownAndWait() = 0;
};

struct StandardProxyInfoServiceParams {
  std::shared_ptr<Network> network;  // required: its dispatcher receives the completions
  uint32_t reserved = 0;
  // The synchronous service the lookups call; none: the system's (CreateSystemSyncProxyInfoService).
  std::shared_ptr<SyncProxyInfoService> syncService;
};

class StandardProxyInfoServiceImpl;

class StandardProxyInfoService : public ProxyInfoService {
 public:
  // FETCH_ERR_INVALID_ARGUMENT without a network or dispatcher, FETCH_ERR_FAILURE when the
  // system's service cannot be made, else FETCH_OK and the service.
  static FetchResult Create(std::shared_ptr<ProxyInfoService>* out, const StandardProxyInfoServiceParams& params);

  ~StandardProxyInfoService() override;
  void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action action) override;
  void Shutdown() override;
  void ShutdownAndWait() override;

  // Lookups whose threads have not finished yet (for tests).
  uint32_t InFlightCount() const;

 private:
  StandardProxyInfoService() = default;
  hvz::intrusive_ptr<StandardProxyInfoServiceImpl> m_impl;
};

}  // namespace tzl
