/*
 * Asks a web service for the user's region and keeps the answer in a RegionCache. LookupRegion
 * takes the cache lock, returns a cached region if there is one, and otherwise runs a request
 * whose headers libcurl passes to ParseRegionResponse, which writes straight into the cache. The
 * status is known only afterwards, so a failed exchange has to wipe what its headers stored.
 */
#include "setup/locator/region_lookup.h"

#include <algorithm>

#include "analytics/http/transport.h"
#include "setup/main_log.h"
#include "setup/service_settings.h"

namespace Wickstart {
namespace {

// Works on ASCII only, so the result does not change with the C locale.
std::string TrimUpper(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  std::string out = text.substr(begin, end - begin);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void ReadHeaderLine(const std::string& line, RegionCache& cache) {
  const size_t colon = line.find(':');
  if (line.empty() || colon == std::string::npos) return;
  const std::string name = line.substr(0, colon);
  if (name != kCountryHeader && name != kRegionHeader) return;
  const std::string value = TrimUpper(line.substr(colon + 1));
  if (!IsPlausibleRegion(value)) {
    // The log names the header but leaves out the value, which came from the network.
    MainLog(3, "Ignoring a malformed " + name + " header from the region lookup");
    return;
  }
  if (name == kCountryHeader) {
    cache.country = value;
    // The country CN overrides a region already stored, and a region header that comes later finds
    // the region set. The order of the two headers therefore does not matter.
    if (value == "CN") cache.region = "CN";
  } else if (cache.region.empty()) {
    cache.region = value == "SEA" ? "SG" : value;
  }
}

}  // namespace

RegionCache& GetRegionCache() {
  // Never deleted, so the reference stays valid while other static objects are destroyed at exit.
  static RegionCache* cache = new RegionCache();
  return *cache;
}

bool IsPlausibleRegion(const std::string& value) {
  if (value.size() < 2 || value.size() > 3) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

size_t ParseRegionResponse(char* data, size_t size, size_t count, void* cache) {
  const size_t length = size * count;
  // libcurl does not end header data with a zero byte, so the length alone bounds the copy.
  const std::string block(data, length);
  if (block.find('\0') != std::string::npos) return 0;
  auto& target = *static_cast<RegionCache*>(cache);
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ReadHeaderLine(line, target);
    start = end + 1;
  }
  return length;
}

RegionAnswer LookupRegion(RegionCache& cache, const std::string& url, long timeout_ms) {
  // Held through the whole transfer, so the callback can write to the cache without locking it
  // again.
  std::lock_guard<std::mutex> lock(cache.lock);
  if (!cache.region.empty()) return {cache.region, cache.country};
  auto hook = [&cache, timeout_ms](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ParseRegionResponse);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &cache);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  };
  const tza::analytics::http::TransferResult result =
      tza::analytics::http::PerformAnalyticsRequest(url, hook, "GET", {}, "", kRegionLookupRedirects, nullptr, 0);
  if (result.result != 0 || result.status != 204) {
    cache.region.clear();
    cache.country.clear();
    return {kFallbackRegion, std::string()};
  }
  // A country without a region is kept, yet the next call asks again because only the region
  // counts as cached.
  if (cache.region.empty()) return {kFallbackRegion, cache.country};
  return {cache.region, cache.country};
}

RegionAnswer LookupRegion() {
  const ServiceSettings settings = GetServiceSettings();
  return LookupRegion(GetRegionCache(), settings.redirect_service_url + kRegionLookupPath,
                      settings.region_lookup_timeout_ms);
}

}  // namespace Wickstart
