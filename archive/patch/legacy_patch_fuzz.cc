// Opening and applying arbitrary patch blobs (legacy and chunked alike; the seeds are legacy
// patches) against a fixed old buffer: 1,024 bytes, byte i = i * 31 + i / 32. The destination
// is the target size, capped at 1 MiB; nothing may read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = [] {
    std::vector<uint8_t> v(1024);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 5));
    return v;
  }();
  std::string reason;
  auto patch = Halvorn::Patch::OpenPatch(data, static_cast<uint32_t>(size), &reason);
  if (!patch) return 0;
  std::string text;
  patch->VerifySource(old.data(), static_cast<uint32_t>(old.size()), &text);
  uint32_t length = 0;
  patch->TransformData(&length);
  const uint32_t target = patch->TargetSize() < (1u << 20) ? patch->TargetSize() : 1u << 20;
  std::vector<uint8_t> out(target);
  patch->Apply(old.data(), static_cast<uint32_t>(old.size()), out.data(), target);
  return 0;
}
