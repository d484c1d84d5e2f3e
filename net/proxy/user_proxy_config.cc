/*
 * Reads the current user's proxy settings and holds the text rules for applying them. The settings
 * come from the registry store when its key can be opened, otherwise from the environment
 * variables, which are rewritten into the same list forms. The matching functions therefore handle
 * both sources alike: one tests a host against a bypass list, another picks the entry for a URL's
 * scheme. They are pure functions of their arguments and keep no state between calls.
 */
#include "net/proxy/user_proxy_config.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/registry_store/registry_store.h"

namespace tzl {

namespace {

using platform::registry::Hive;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Empty pieces are dropped, so "a;;b;" gives "a" and "b". A piece is not trimmed unless blanks are
// among the separators.
std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(separators, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The lower-case variable wins over the upper-case one, as with other programs here.
std::string Environment(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  // A variable that is set but empty counts as unset and lets the other spelling apply.
  if (!v || !*v) v = std::getenv(upper);
  return v ? Trim(v) : "";
}

// "http://proxy:3128/" names the same proxy as "http://proxy:3128".
std::string ProxyValue(std::string v) {
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

bool ReadDword(const char* name, uint32_t* value) {
  uint32_t type = 0, size = 0;
  uint32_t v = 0;
  // False for a missing value, another type or another size, with *value left as it was; callers
  // set their default beforehand.
  if (platform::registry::QueryValue(Hive::kCurrentUser, kInternetSettingsKey, name, &type, &v, sizeof v, &size) != 0)
    return false;
  if (type != platform::registry::kRegDword || size != 4) return false;
  *value = v;
  return true;
}

// A value that cannot be read and an empty one both give "", which callers take as "not set".
std::string ReadString(const char* name) {
  std::string v;
  if (platform::registry::GetString(Hive::kCurrentUser, kInternetSettingsKey, name, &v) != 0) return "";
  return Trim(v);
}

}  // namespace

bool ReadUserProxyConfig(UserProxyConfig* out) {
  *out = UserProxyConfig();
  // If the key opens, the environment is not consulted, even when the key holds no proxy.
  if (platform::registry::OpenKey(Hive::kCurrentUser, kInternetSettingsKey) == 0) {
    uint32_t enable = 0, detect = 0;
    ReadDword("ProxyEnable", &enable);
    ReadDword("AutoDetect", &detect);
    out->autoDetect = detect != 0;
    out->autoConfigUrl = ReadString("AutoConfigURL");
    // The static proxy and its bypass list count only while enabled. The script URL and detection
    // are independent of this switch.
    if (enable != 0) {
      out->proxy = ReadString("ProxyServer");
      out->proxyBypass = ReadString("ProxyOverride");
    }
    return true;
  }
  out->fromEnvironment = true;
  const std::string http = ProxyValue(Environment("http_proxy", "HTTP_PROXY"));
  const std::string https = ProxyValue(Environment("https_proxy", "HTTPS_PROXY"));
  // Each value is tagged with its scheme: "a:1" for http and "b:2" for https give
  // "http=a:1;https=b:2". URLs of other schemes then find no entry and go direct.
  if (!http.empty()) out->proxy = "http=" + http;
  if (!https.empty()) out->proxy += (out->proxy.empty() ? "https=" : ";https=") + https;
  out->proxyBypass = NoProxyToBypassList(Environment("no_proxy", "NO_PROXY"));
  return true;
}

// A plain name covers the host and its subdomains, so it becomes two entries: ".Corp.test" gives
// "corp.test;*.corp.test".
std::string NoProxyToBypassList(const std::string& noProxy) {
  std::string out;
  auto add = [&out](const std::string& e) {
    if (!out.empty()) out += ';';
    out += e;
  };
  for (std::string e : Split(noProxy, ", \t\r\n;")) {
    e = Lower(e);
    // Entries that are already patterns are kept as they are; adding "*." to them would change
    // what they match.
    if (e == "*" || e.find('*') != std::string::npos || e == "<local>") {
      add(e);
      continue;
    }
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    // An entry of dots alone ends up empty here; without this check it would add the pattern "*.".
    if (e.empty()) continue;
    add(e);
    add("*." + e);
  }
  return out;
}

bool ProxyBypassMatches(const std::string& host, const std::string& bypassList) {
  if (host.empty()) return false;
  std::string h = Lower(host);
  // Bypass entries are compared with the bare address, so the brackets of an IPv6 host are removed
  // first.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  for (const std::string& entry : Split(Lower(bypassList), "\t\r\n ;")) {
    if (entry == "<local>") {
      // "Local" is judged by the text alone: a name without a dot, or exactly 127.0.0.1. Nothing
      // is resolved.
      if (h.find('.') == std::string::npos || h == "127.0.0.1") return true;
      continue;
    }
    if (WildcardMatch(h, entry, false)) return true;
  }
  return false;
}

// The first usable entry wins, and one without a scheme fits any URL. From "https=a:1;b:2" an http
// URL gets "b:2" and an https URL "a:1"; with the entries swapped, both would get "b:2".
std::string ChooseProxyForScheme(const std::string& scheme, const std::string& proxyList) {
  const std::string want = scheme.empty() ? "http" : Lower(scheme);
  for (const std::string& entry : Split(proxyList, "\t\r\n ;")) {
    std::string proxy = entry;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      if (Lower(entry.substr(0, eq)) != want) continue;
      proxy = entry.substr(eq + 1);
    }
    if (proxy.empty()) continue;
    if (proxy.find("://") != std::string::npos) {
      // Only plain HTTP proxies are spoken to; SOCKS and TLS proxies are skipped.
      if (Lower(proxy.substr(0, 7)) != "http://") continue;
      proxy = proxy.substr(7);
    }
    if (!proxy.empty()) return proxy;
  }
  return "";
}

// Must match the whole text. Only the last '*' is remembered: on a mismatch it takes in one more
// character and matching resumes behind it. For "a.corp.corp" and "*.corp" the first ".corp" uses
// up the pattern too early, so the star grows from "a" to "a.corp" and the second one matches to
// the end.
bool WildcardMatch(std::string_view text, std::string_view pattern, bool questionMark) {
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == text[t] || (questionMark && pattern[p] == '?'))) {
      ++p;
      // Trailing stars may match nothing, so they are passed over before the check that the
      // pattern is used up.
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string MaskProxyCredentials(const std::string& proxyText) {
  const size_t schemeEnd = proxyText.find("://");
  const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const size_t at = proxyText.find('@', start);
  if (at == std::string::npos) return proxyText;
  const size_t slash = proxyText.find('/', start);
  if (slash != std::string::npos && slash < at) return proxyText;
  return proxyText.substr(0, start) + "***" + proxyText.substr(at);
}

}  // namespace tzl
