#pragma once

// Where the user is, as the redirect service answers "GET /geoip" (status 204 with the headers
// "X-Geoip-Region" and "X-Geoip-Country"), so that downloads use the regional patch service.
// The answer is cached for the process; a failed lookup answers "US" and is asked again next time.

#include <cstddef>
#include <mutex>
#include <string>

namespace Wickstart {

inline constexpr char kRegionLookupPath[] = "/geoip";
inline constexpr char kRegionHeader[] = "X-Geoip-Region";
inline constexpr char kCountryHeader[] = "X-Geoip-Country";
inline constexpr char kFallbackRegion[] = "US";
inline constexpr int kRegionLookupRedirects = 5;

struct RegionAnswer {
  std::string region;
  std::string country;
};

// The detected region and country. One caller performs the lookup while others wait on the lock,
// and all then see the same cache.
struct RegionCache {
  std::mutex lock;
  std::string region;
  std::string country;
};

// The process-wide cache.
RegionCache& GetRegionCache();

// Whether a header value can be a region or a country: two or three letters. The value goes into
// a host name, and the lookup runs over plain HTTP, so nothing else is taken from it.
bool IsPlausibleRegion(const std::string& value);

// The response-header receiver (libcurl's header callback form; `cache` is a RegionCache whose
// lock the caller holds). A header block with a zero byte answers 0, which ends the transfer as
// failed; otherwise every "name: value" line is read: "X-Geoip-Country" sets the country (and
// the region "CN" for the country CN), "X-Geoip-Region" sets the region while none is set
// ("SEA" is "SG"). Names match with case; values are trimmed and upper-cased; values that are no
// region are ignored. Answers size * count.
size_t ParseRegionResponse(char* data, size_t size, size_t count, void* cache);

// Asks `url` (GET, at most five redirects, `timeout_ms` for the whole exchange) unless the cache
// holds a region. A failed transfer, any status but 204 or no usable region answers "US" and
// leaves the region uncached.
RegionAnswer LookupRegion(RegionCache& cache, const std::string& url, long timeout_ms);

// The lookup at the redirect service of the service settings, with their region-lookup time-out,
// over the process-wide cache.
RegionAnswer LookupRegion();

}  // namespace Wickstart
