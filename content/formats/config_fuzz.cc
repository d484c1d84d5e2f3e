// Any text as a build and as a CDN configuration.
#include <cstddef>
#include <cstdint>

#include "content/formats/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  quarn::BuildConfig build;
  build.Parse(text, size, quarn::Key());
  quarn::CdnConfig cdn;
  cdn.Parse(text, size);
  return 0;
}
