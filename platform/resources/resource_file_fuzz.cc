// Resource directories of ELF files come from outside (downloaded executables): every input must
// be refused or read within its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/resources/resource_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  platform::resources::Directory dir;
  if (dir.ParseImage(image)) {
    for (const auto& e : dir.entries()) {
      if (e.offset > size || e.size > size - e.offset) __builtin_trap();
    }
    if (const auto* v = dir.Find("VERSION", "1")) {
      platform::resources::FixedVersion fv;
      platform::resources::ParseFixedVersion(image.substr(v->offset, v->size), &fv);
    }
  }
  return 0;
}
