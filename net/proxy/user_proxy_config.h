// The current user's proxy configuration, and the rules every reader of it shares.
//
// Where it comes from: the per-user settings store (the registry store's current-user hive)
// when it holds the key "Software\Tessaline\Internet Settings", with the values
//   "ProxyEnable"   REG_DWORD  1: use "ProxyServer"
//   "ProxyServer"   REG_SZ     the proxy list, "host:port" or "scheme=host:port;..."
//   "ProxyOverride" REG_SZ     the bypass list, patterns separated by ";" ("<local>", "*.corp")
//   "AutoConfigURL" REG_SZ     the URL of a proxy auto-configuration script
//   "AutoDetect"    REG_DWORD  1: look for a script on the local network
// and otherwise from the environment: http_proxy, https_proxy and no_proxy (the upper-case
// forms when the lower-case one is unset), as the proxy list "http=...;https=..." and the
// bypass list made from no_proxy.
#pragma once

#include <string>
#include <string_view>

namespace tzl {

struct UserProxyConfig {
  bool autoDetect = false;
  std::string autoConfigUrl;  // empty: no script
  std::string proxy;          // empty: no static proxy
  std::string proxyBypass;    // patterns separated by ";"
  bool fromEnvironment = false;
};

// The settings store's key of the configuration, in the current user's hive.
inline constexpr const char* kInternetSettingsKey = "Software\\Tessaline\\Internet Settings";

// False only when the settings store holds the key but it cannot be read.
bool ReadUserProxyConfig(UserProxyConfig* out);

// no_proxy ("a.example,.b.example,*", commas or blanks between entries) as a bypass list: a
// name covers itself and every name below it, "*" every host, brackets around an address go.
// Entries that are patterns already ("<local>", anything with "*") are kept as they are.
std::string NoProxyToBypassList(const std::string& noProxy);

// True when host matches the bypass list: entries separated by tabs, line ends, blanks and
// ";", compared without case; "<local>" matches a host without a dot and "127.0.0.1"; "*" in
// an entry matches any run of characters; every other character matches itself.
bool ProxyBypassMatches(const std::string& host, const std::string& bypassList);

// The proxy of the list for a URL's scheme (empty scheme: "http"): the first entry that is
// "scheme=proxy" for that scheme, or has no "=", and whose proxy is usable: without "://", or
// starting with "http://" (which is dropped). Empty when none is.
std::string ChooseProxyForScheme(const std::string& scheme, const std::string& proxyList);

// The whole of text against pattern: "*" matches any run of characters (also none), "?" one
// character when questionMark is set, every other character itself.
bool WildcardMatch(std::string_view text, std::string_view pattern, bool questionMark);

// A proxy text for a log line: a user name and password in it are replaced by "***".
std::string MaskProxyCredentials(const std::string& proxyText);

}  // namespace tzl
