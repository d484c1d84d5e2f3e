/*
 * Answers a lookup from the user's settings by trying the sources in a fixed order: the script at
 * a configured URL, a detected script, then the static proxy list. The first source that decides
 * ends the search, and an empty proxy text means a direct connection. A chosen proxy is then
 * parsed and resolved to addresses. Automatic lookups in the whole process share one mutex and one
 * flag that remembers a failed detection, while the settings are read anew for each lookup.
 */
#include "net/proxy/system_proxy_info.h"

#include <mutex>

#include "net/base/diag_log.h"
#include "net/proxy/pac_resolver.h"

namespace tzl {

namespace {

constexpr const char* kChannel = "Downloader";
// Longest URL handed to an automatic lookup, and longest proxy or bypass list taken.
constexpr size_t kMaxLookupUrl = 511;
// Applies to the static lists and to those of an automatic answer, but with different outcomes:
// overlong static lists give a direct connection, an overlong answer leaves the lookup undecided.
constexpr size_t kMaxListText = 1023;

// Automatic lookups of every thread are serialised; detection that failed stays failed.
std::mutex g_autoProxyMutex;
bool g_detectionFailed = false;

// m_params is completed in the constructor and not changed afterwards, so lookups on several
// threads read it without a lock.
class SystemSyncProxyInfoService : public SyncProxyInfoService {
 public:
  explicit SystemSyncProxyInfoService(const SystemProxyInfoParams& params) : m_params(params) {
    if (!m_params.readConfig) m_params.readConfig = &ReadUserProxyConfig;
    if (!m_params.resolve) m_params.resolve = &SystemResolve;
    if (!m_params.autoProxy) m_params.autoProxy = CreatePacAutoProxyResolver(PacResolverParams());
  }

  FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) override {
    info->url = url;
    info->proxyAddresses.clear();
    // Without a host there is nothing to match against a bypass list, so the answer is direct
    // before the settings are read.
    if (url.IsEmpty() || !url.host()) return FETCH_OK;
    UserProxyConfig config;
    if (!m_params.readConfig(&config)) return FETCH_OK;
    const std::string scheme = url.scheme() ? url.scheme() : "";
    const std::string host = url.host();
    std::string proxy;
    bool decided = false;
    if (!config.autoConfigUrl.empty()) {
      AutoProxyOptions o;
      o.configUrl = config.autoConfigUrl;
      decided = AskAutomatic(url, o, scheme, host, &proxy);
    }
    // Also reached when a script URL is configured but its lookup did not decide.
    if (!decided && config.autoDetect) {
      AutoProxyOptions o;
      o.autoDetect = true;
      decided = AskAutomatic(url, o, scheme, host, &proxy);
    }
    // The test is on decided, not on an empty proxy: a script that answered "direct" must not be
    // overruled by the static proxy.
    if (!decided && !config.proxy.empty()) {
      if (config.proxy.size() > kMaxListText || config.proxyBypass.size() > kMaxListText) {
        TZL_LOG(DIAG_WARNING, kChannel, "proxy settings too long, connecting directly");
      } else if (!ProxyBypassMatches(host, config.proxyBypass)) {
        proxy = ChooseProxyForScheme(scheme, config.proxy);
      }
    }
    // Direct by whichever route: the host was bypassed, no list entry fits the scheme, or no
    // source decided.
    if (proxy.empty()) return FETCH_OK;
    return ResolveProxy(proxy, info);
  }

 private:
  // One automatic lookup; true when it decided (proxy empty: direct).
  bool AskAutomatic(const URL& url, AutoProxyOptions options, const std::string& scheme, const std::string& host,
                    std::string* proxy) {
    AutoProxyAnswer answer;
    uint32_t status;
    {
      std::lock_guard<std::mutex> lock(g_autoProxyMutex);
      // Read under the mutex, so a thread that waited while another's detection failed sees the
      // flag and skips its own. Lookups with a script URL are not held back by it.
      if (options.autoDetect && g_detectionFailed) return false;
      const std::string text = url.ToString(URL::kAll);
      // A URL of 511 characters is still asked about; one of 512 leaves the lookup undecided and
      // the next source is tried.
      if (text.size() > kMaxLookupUrl) return false;
      status = m_params.autoProxy->GetProxyForUrl(text, options, &answer);
      if (status == AUTOPROXY_ERR_DETECTION_FAILED) g_detectionFailed = true;
      // The first attempt goes without automatic logon, and only a login failure permits it, for
      // one more attempt. The answer is reset so nothing from the first attempt remains in it.
      if (status == AUTOPROXY_ERR_LOGIN_FAILURE) {
        options.autoLogonIfChallenged = true;
        answer = AutoProxyAnswer();
        status = m_params.autoProxy->GetProxyForUrl(text, options, &answer);
      }
    }
    if (status != AUTOPROXY_OK) return false;
    if (answer.access == AutoProxyAnswer::kNoProxy) return true;
    if (answer.access != AutoProxyAnswer::kNamedProxy) return false;
    if (answer.proxy.size() > kMaxListText || answer.bypass.size() > kMaxListText) return false;
    // A bypassed host leaves the proxy empty but still returns true, so the answer is direct and
    // later sources are not asked.
    if (!ProxyBypassMatches(host, answer.bypass)) *proxy = ChooseProxyForScheme(scheme, answer.proxy);
    return true;
  }

  FetchResult ResolveProxy(const std::string& proxy, ProxyInfo* info) {
    // Proxy text may carry a password, so log lines use this masked form and not proxy itself.
    const std::string shown = MaskProxyCredentials(proxy);
    // A proxy is "host:port", perhaps with credentials before an "@": read it as an http URL.
    URL parsed(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    if (!parsed.IsValid() || !parsed.host() || !*parsed.host()) {
      TZL_LOG(DIAG_WARNING, kChannel, "invalid url for proxy '%s'", shown);
      return FETCH_ERR_NAME;
    }
    ResolveRequest request;
    request.family = NET_ADDR_NONE;
    request.hostName = parsed.host();
    // The resolver gets an IPv6 literal without its URL brackets: "[::1]" becomes "::1".
    if (request.hostName.size() >= 2 && request.hostName.front() == '[')
      request.hostName = request.hostName.substr(1, request.hostName.size() - 2);
    // A parsed port of 0 is replaced by 80, so "proxy.test" is resolved with service "80".
    request.service = std::to_string(parsed.port() != 0 ? parsed.port() : 80);
    std::vector<ResolvedAddress> list;
    NetworkResult r = m_params.resolve(request, &list);
    // Success with an empty list is treated as a failure; otherwise the empty address list would
    // read as "connect directly".
    if (r != NET_OK || list.empty()) {
      TZL_LOG(DIAG_ERROR, kChannel, "error resolving proxy URL '%s': %s", shown, r != NET_OK ? r : NET_ERR_NOT_FOUND);
      return FETCH_ERR_NAME;
    }
    for (const ResolvedAddress& a : list) {
      if (a.address.family != NET_ADDR_INET4 && a.address.family != NET_ADDR_INET6) {
        TZL_LOG(DIAG_WARNING, kChannel, "error converting network address for proxy URL '%s'", shown);
        continue;
      }
      info->proxyAddresses.push_back(a.address);
    }
    return FETCH_OK;
  }

  SystemProxyInfoParams m_params;
};

}  // namespace

std::shared_ptr<SyncProxyInfoService> CreateSystemSyncProxyInfoService(const SystemProxyInfoParams& params) {
  return std::make_shared<SystemSyncProxyInfoService>(params);
}

std::shared_ptr<SyncProxyInfoService> CreateSystemSyncProxyInfoService() {
  return CreateSystemSyncProxyInfoService(SystemProxyInfoParams());
}

// Takes the same mutex as the lookups, so the flag is not cleared in the middle of one.
void ResetAutoProxyDetectionForTesting() {
  std::lock_guard<std::mutex> lock(g_autoProxyMutex);
  g_detectionFailed = false;
}

}  // namespace tzl
