// A patch manifest over the input, parsed under the MD5 of what its own fields give as the
// header (so the key check passes), then walked to its end with a patch lookup.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "content/formats/patch_manifest.h"
#include "net/base/md5.h"

namespace {
size_t HeaderSize(const uint8_t* data, size_t size) {
  if (size < 10) return size;
  size_t pos = 10;
  if (data[9] & 2) {
    const size_t fixed = size_t{data[3]} + data[4] + 9;
    if (size < pos + fixed) return size;
    pos += fixed + data[pos + fixed - 1];
  }
  return std::min(size, pos + (size_t{data[7]} << 8 | data[8]) * (size_t{data[3]} + 20));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn;
  uint8_t key[16];
  tzl::MD5(key, data, HeaderSize(data, size));
  tzl::RefPtr<MemoryBufferHandler> handler = MemoryBufferHandler::MakeCopy(data, size);
  ClientPatchManifestPtr m = ClientPatchManifest::Parse(handler.get(), KeyRef(key, 16));
  if (!m) return 0;
  Key target, source;
  for (auto it = m->Begin(); !it.AtEnd(); ++it) {
    it.targetSize();
    for (uint32_t i = 0; i < it.patchCount(); ++i) source = it.patch(i).sourceKey;
    target = Key(it.targetKey());
  }
  PatchEntry found;
  m->FindPatch(target, source, &found);
  return 0;
}
