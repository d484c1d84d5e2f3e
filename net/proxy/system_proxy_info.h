// The system's proxy settings for the current user, as the downloader asks for them: a
// configuration script (by its URL, or found on the local network), then the static proxy
// with its bypass list, then a direct connection; the chosen proxy's host is resolved to its
// addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/net/network.h"
#include "net/proxy/proxy_info_service.h"
#include "net/proxy/user_proxy_config.h"

namespace tzl {

// Results of an automatic lookup, numbered as the system's automatic proxy service numbers them.
enum AutoProxyStatus : uint32_t {
  AUTOPROXY_OK = 0,
  AUTOPROXY_ERR_LOGIN_FAILURE = 12015,
  AUTOPROXY_ERR_SCRIPT_FAILED = 12166,
  AUTOPROXY_ERR_SCRIPT_DOWNLOAD_FAILED = 12167,
  AUTOPROXY_ERR_DETECTION_FAILED = 12180,
};

struct AutoProxyOptions {
  bool autoDetect = false;  // find the script on the local network
  std::string configUrl;    // else the script at this URL
  bool autoLogonIfChallenged = false;
};

struct AutoProxyAnswer {
  enum Access { kNoProxy, kNamedProxy, kOther };
  Access access = kOther;
  std::string proxy;   // kNamedProxy: the proxy list, "host:port;..."
  std::string bypass;  // kNamedProxy: a bypass list (usually empty)
};

// One automatic lookup for a URL: the stand-in of the system's automatic proxy service.
class AutoProxyResolver {
 public:
  virtual ~AutoProxyResolver() = default;
  virtual uint32_t GetProxyForUrl(const std::string& url, const AutoProxyOptions& options, AutoProxyAnswer* answer) = 0;
};

struct SystemProxyInfoParams {
  // Reads the user's configuration; default ReadUserProxyConfig.
  std::function<bool(UserProxyConfig*)> readConfig;
  // Automatic lookups; default: configuration scripts run by the PAC runner (pac_resolver.h).
  std::shared_ptr<AutoProxyResolver> autoProxy;
  // Resolves the chosen proxy's host; default SystemResolve.
  ResolveFunction resolve;
};

std::shared_ptr<SyncProxyInfoService> CreateSystemSyncProxyInfoService(const SystemProxyInfoParams& params);

// Automatic detection that failed once is not tried again in this process; tests start over.
void ResetAutoProxyDetectionForTesting();

}  // namespace tzl
