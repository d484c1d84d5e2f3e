// Fuzzes the proxy list and bypass rules: no crash, and every proxy taken is one piece of the
// list, within the list buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "analytics/http/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\n');
  std::string list = input.substr(0, split);
  std::string host = split == std::string::npos ? "" : input.substr(split + 1);

  std::vector<std::string> proxies;
  tza::analytics::http::ParseProxyList(&proxies, list);
  for (const std::string& p : proxies) {
    if (p.size() >= tza::analytics::http::kProxyTextBufferSize) std::abort();
    if (p.find(';') != std::string::npos) std::abort();
  }
  tza::analytics::http::IsProxyBypassed(host, list);
  return 0;
}
