// Feeds arbitrary product configurations (the agent's, from the content network or the patch
// service's blob) to the JSON configuration parser; pieces split at form feeds are parsed one
// after the other into the same parser, and the tags and update method are read after each.
#include <cstddef>
#include <cstdint>
#include <string>

#include "setup/products/product_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Wickstart::JsonProductConfigParser parser;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\f', start);
    if (end == std::string::npos) end = input.size();
    parser.Parse(input.substr(start, end - start));
    size_t total = parser.GetUpdateMethod().size();
    for (const std::string& tag : parser.GetTags()) total += tag.size();
    if (total > input.size()) __builtin_trap();  // nothing read can be longer than the input
    start = end + 1;
  }
  return 0;
}
