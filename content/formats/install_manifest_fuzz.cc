// A binary install manifest and a tag query: the first byte gives the query's length (up to
// 63), the query follows, the rest is the manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "content/formats/install_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t q = data[0] % 64;
  if (q > size - 1) q = size - 1;
  std::string_view query(reinterpret_cast<const char*>(data + 1), q);
  quarn::InstallManifest m;
  if (m.ParseBinary(data + 1 + q, size - 1 - q) == 0) return 0;
  std::vector<uint8_t> bits;
  if (m.SelectEntries(&bits, query)) {
    for (uint32_t i = 0; i < m.numEntries() && i < 64; ++i) m.GetEntryTagsText(i);
  }
  return 0;
}
