#include "analytics/http/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace tza::analytics::http {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The lower-case variable wins over the upper-case one, as with other Linux programs.
std::string Environment(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v ? Trim(v) : "";
}

// "http://proxy:3128/" names the same proxy as "http://proxy:3128".
std::string ProxyValue(std::string v) {
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "";
  std::string out = host;
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

}  // namespace

bool ReadUserProxyConfiguration(ProxyConfiguration* config) {
  *config = {};
  std::string http = ProxyValue(Environment("http_proxy", "HTTP_PROXY"));
  std::string https = ProxyValue(Environment("https_proxy", "HTTPS_PROXY"));
  if (!http.empty()) config->proxy_list = "http=" + http;
  if (!https.empty()) config->proxy_list += (config->proxy_list.empty() ? "https=" : ";https=") + https;
  config->bypass_list = Environment("no_proxy", "NO_PROXY");
  return true;
}

bool DiscoverProxiesForUrl(const std::string& url, std::vector<std::string>* proxies) {
  proxies->clear();
  if (url.empty()) return false;
  ProxyConfiguration config;
  if (!ReadUserProxyConfiguration(&config)) return false;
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
  size_t eq = entry.find('=');
  if (eq == std::string::npos) {
    proxies->push_back(entry);
    return;
  }
  if (Lower(entry.substr(0, eq)) == "http") proxies->push_back(entry.substr(eq + 1));
}

bool IsProxyBypassed(const std::string& host, const std::string& bypass_list) {
  if (host.empty()) return false;
  const std::string h = Lower(host);
  size_t pos = 0;
  while (pos <= bypass_list.size()) {
    size_t comma = bypass_list.find(',', pos);
    std::string item =
        Lower(Trim(bypass_list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (item == "*") return true;
    while (!item.empty() && item.front() == '.') item.erase(0, 1);
    if (item.size() >= 2 && item.front() == '[' && item.back() == ']') item = item.substr(1, item.size() - 2);
    if (!item.empty() &&
        (h == item || (h.size() > item.size() && h.compare(h.size() - item.size(), item.size(), item) == 0 &&
                       h[h.size() - item.size() - 1] == '.')))
      return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace tza::analytics::http
