/*
 * Works out the proxies for one URL from the current user's configuration. DiscoverProxiesForUrl
 * reads the configuration afresh on each call and takes the first route that applies: the script,
 * then detection, then the static list after the bypass check. Proxy text from any route goes
 * through ParseProxyList, which limits and splits it, and AddProxyListEntry, which picks the
 * usable pieces. A true result with an empty list means a direct connection, while false also
 * covers a failed automatic lookup.
 */
#include "analytics/http/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "net/proxy/pac_resolver.h"
#include "net/proxy/user_proxy_config.h"

namespace tza::analytics::http {
namespace {

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // The flag lets URLs with a scheme that libcurl does not support parse as well. Any failure
  // gives an empty host.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "";
  std::string out = host;
  curl_free(host);
  // libcurl returns an IPv6 host in brackets; they are removed, so "[::1]" is matched as "::1".
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

// One lookup by the configuration script or by detection; false when it fails.
bool AutomaticLookup(const std::string& url, tzl::AutoProxyOptions options, std::vector<std::string>* proxies) {
  // One resolver serves the whole process. It is created on the first automatic lookup, so users
  // with a static list never pay for it.
  static const std::shared_ptr<tzl::AutoProxyResolver> resolver =
      tzl::CreatePacAutoProxyResolver(tzl::PacResolverParams());
  options.autoLogonIfChallenged = true;
  tzl::AutoProxyAnswer answer;
  if (resolver->GetProxyForUrl(url, options, &answer) != tzl::AUTOPROXY_OK) return false;
  // Any other successful answer leaves the list as the caller cleared it and still returns true,
  // which means going direct.
  if (answer.access == tzl::AutoProxyAnswer::kNamedProxy && !answer.proxy.empty())
    ParseProxyList(proxies, answer.proxy);
  return true;
}

}  // namespace

bool ReadUserProxyConfiguration(ProxyConfiguration* config) {
  *config = {};
  tzl::UserProxyConfig user;
  if (!tzl::ReadUserProxyConfig(&user)) return false;
  config->proxy_list = user.proxy;
  config->bypass_list = user.proxyBypass;
  config->auto_config_url = user.autoConfigUrl;
  config->auto_detect = user.autoDetect;
  return true;
}

bool DiscoverProxiesForUrl(const std::string& url, std::vector<std::string>* proxies) {
  proxies->clear();
  if (url.empty()) return false;
  ProxyConfiguration config;
  if (!ReadUserProxyConfiguration(&config)) return false;
  // The script's answer is final: when its lookup fails, neither detection nor the static list is
  // tried.
  if (!config.auto_config_url.empty()) {
    tzl::AutoProxyOptions options;
    options.configUrl = config.auto_config_url;
    return AutomaticLookup(url, options, proxies);
  }
  if (config.auto_detect) {
    tzl::AutoProxyOptions options;
    options.autoDetect = true;
    return AutomaticLookup(url, options, proxies);
  }
  // The bypass list applies to the static list only; the automatic routes above return before
  // reaching it.
  if (IsProxyBypassed(HostOf(url), config.bypass_list)) return true;
  if (!config.proxy_list.empty()) ParseProxyList(proxies, config.proxy_list);
  return true;
}

void ParseProxyList(std::vector<std::string>* proxies, const std::string& text) {
  proxies->clear();
  if (text.empty()) return;
  // The list is taken into a fixed buffer: text that does not fit is cut after the last whole
  // UTF-8 character that leaves room for the terminator.
  std::string taken = text;
  if (taken.size() > kProxyTextBufferSize - 1) {
    // Looks at the first byte to be dropped. If it continues a character, the cut moves back to
    // that character's lead byte: with a two-byte character at 258 and 259, the cut goes from 259
    // to 258.
    size_t cut = kProxyTextBufferSize - 1;
    while (cut > 0 && (static_cast<unsigned char>(taken[cut]) & 0xC0) == 0x80) --cut;
    taken.resize(cut);
  }
  size_t pos = 0;
  for (;;) {
    size_t semi = taken.find(';', pos);
    AddProxyListEntry(proxies, taken.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
}

void AddProxyListEntry(std::vector<std::string>* proxies, const std::string& entry) {
  if (entry.empty()) return;
  // Only the first "=" separates the scheme, so a proxy address may contain more of them, for
  // instance in a password.
  size_t eq = entry.find('=');
  if (eq == std::string::npos) {
    proxies->push_back(entry);
    return;
  }
  if (Lower(entry.substr(0, eq)) == "http") proxies->push_back(entry.substr(eq + 1));
}

bool IsProxyBypassed(const std::string& host, const std::string& bypass_list) {
  return tzl::ProxyBypassMatches(host, tzl::NoProxyToBypassList(bypass_list));
}

}  // namespace tza::analytics::http
