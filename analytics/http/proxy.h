// Which proxy an analytics transfer goes through.
//
// The current user's proxy configuration is the one the network library reads
// (tzl::ReadUserProxyConfig: the settings store's Internet Settings, else the conventional
// environment variables). On top of it the transport's own rule: a configuration script, when
// one is named, decides; otherwise, without automatic detection, the static list; otherwise
// detection decides. Of a list only an "http=" entry or an entry without a scheme is used, for
// every URL; hosts the bypass list names go direct.
#pragma once

#include <string>
#include <vector>

namespace tza::analytics::http {

// The longest proxy list text taken, terminator included; longer text is cut at a character.
inline constexpr size_t kProxyTextBufferSize = 260;

// The current user's proxy configuration.
struct ProxyConfiguration {
  std::string proxy_list;       // "scheme=host:port;..." or "host:port"; empty: none
  std::string bypass_list;      // host names that go direct (commas or ";" between them); "*" for all
  std::string auto_config_url;  // a configuration script; empty: none
  bool auto_detect = false;     // look for a script on the local network
};

// Reads the configuration. Returns false when it cannot be read.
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

// True when `host` matches the bypass list: a name covers itself and the names below it.
bool IsProxyBypassed(const std::string& host, const std::string& bypass_list);

}  // namespace tza::analytics::http
