// Feeds arbitrary response-header blocks to the region lookup's header receiver, split where
// the input has form feeds (one call per piece), and checks that only region-shaped values
// reach the cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setup/locator/region_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Wickstart::RegionCache cache;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\f', start);
    if (end == std::string::npos) end = input.size();
    std::string piece = input.substr(start, end - start);
    Wickstart::ParseRegionResponse(piece.data(), 1, piece.size(), &cache);
    start = end + 1;
  }
  if (!cache.region.empty() && !Wickstart::IsPlausibleRegion(cache.region)) std::abort();
  if (!cache.country.empty() && !Wickstart::IsPlausibleRegion(cache.country)) std::abort();
  return 0;
}
