// Parses any text as a URL; a parsed URL written back must parse to the same components and
// write the same text again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/net/url.h"

namespace {
bool Same(const char* a, const char* b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tzl::URL first(text.c_str());
  for (uint32_t mask : {127u, 63u, 48u, 268u, 1u, 2u}) {
    size_t n = first.Write(nullptr, 0, mask);
    std::string out(n, '\0');
    if (first.Write(out.data(), n + 1, mask) != n) std::abort();
  }
  if (first.IsEmpty()) return 0;
  const std::string written = first.ToString();
  tzl::URL second(written.c_str());
  if (second.IsEmpty()) std::abort();
  if (!Same(first.scheme(), second.scheme()) || !Same(first.userinfo(), second.userinfo()) ||
      !Same(first.host(), second.host()) || first.port() != second.port() || !Same(first.path(), second.path()) ||
      !Same(first.fragment(), second.fragment()) || (first.query() == nullptr) != (second.query() == nullptr)) {
    std::abort();
  }
  if (second.ToString() != written) std::abort();
  tzl::URL merged(first);
  merged.Resolve(second);
  merged.AppendPath("x/y");
  (void)merged.ToString();
  return 0;
}
