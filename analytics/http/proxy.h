// Which proxy an analytics transfer goes through.
//
// The current user's proxy configuration is read from the conventional environment variables
// (http_proxy, https_proxy and no_proxy; the upper-case forms when the lower-case one is not
// set) and put in the form "http=HOST:PORT;https=HOST:PORT". Of that list only an "http=" entry
// or an entry without a scheme is used, for every URL; no_proxy names hosts that go direct.
#pragma once

#include <string>
#include <vector>

namespace tza::analytics::http {

// The longest proxy list text taken, terminator included; longer text is cut at a character.
inline constexpr size_t kProxyTextBufferSize = 260;

// The current user's proxy configuration.
struct ProxyConfiguration {
  std::string proxy_list;   // "scheme=host:port;..." or "host:port"; empty: none
  std::string bypass_list;  // comma-separated host names that go direct; "*" for all
};

// Reads the configuration from the environment. Returns false when it cannot be read.
bool ReadUserProxyConfiguration(ProxyConfiguration* config);

// Fills `proxies` with the proxies to use for `url`, in order; the first is the one to use.
// Returns true when the configuration was read (the list may still be empty: go direct), false
// otherwise (empty URL, configuration unreadable).
bool DiscoverProxiesForUrl(const std::string& url, std::vector<std::string>* proxies);

// Replaces `proxies` with the usable entries of a ";"-separated proxy list.
void ParseProxyList(std::vector<std::string>* proxies, const std::string& text);

// Appends one list entry when it is usable: "host:port" as it is, "http=host:port" (scheme
// compared without case) as "host:port"; entries for other schemes and empty ones are skipped.
void AddProxyListEntry(std::vector<std::string>* proxies, const std::string& entry);

// True when `host` matches the comma-separated bypass list.
bool IsProxyBypassed(const std::string& host, const std::string& bypass_list);

}  // namespace tza::analytics::http
