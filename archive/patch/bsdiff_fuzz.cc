// "BSDIFF40" data and its "BSD0" packing on arbitrary input, against a fixed old buffer
// (1,024 bytes, byte i = i * 31 + i / 32). The first byte chooses: bit 0 unpack "BSD0" first,
// bit 1 its legacy form; the rest is the data. The new buffer takes the header's new size
// (capped at 1 MiB).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/patch/bsdiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = [] {
    std::vector<uint8_t> v(1024);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 5));
    return v;
  }();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* body = data + 1;
  uint32_t length = static_cast<uint32_t>(size - 1);
  Halvorn::Patch::UnpackedBuffer unpacked;
  if (mode & 1) {
    if (!Halvorn::Patch::UnpackBsd0(body, length, (mode & 2) != 0, &unpacked, &length)) return 0;
    body = unpacked.get();
  }
  if (length < 32) return 0;
  const int64_t newSize = Halvorn::Patch::ReadSignMagnitude(body + 24);
  const uint32_t n = newSize < 0 ? 0 : newSize > (1 << 20) ? 1u << 20 : static_cast<uint32_t>(newSize);
  std::vector<uint8_t> out(n);
  Halvorn::Patch::ApplyBsdiff(body, length, old.data(), static_cast<uint32_t>(old.size()), out.data(), n);
  return 0;
}
