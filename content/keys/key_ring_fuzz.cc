// Any text as a keyring, then a lookup of the first key id it names.
#include <cstddef>
#include <cstdint>

#include "content/keys/key_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::KeyRing ring;
  ring.Parse(reinterpret_cast<const char*>(data), size);
  uint8_t out[16];
  if (size >= 8) ring.GetKey(data, 8, out, sizeof out, 0);
  return 0;
}
