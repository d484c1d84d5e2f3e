// Chunked patches: the chunk searches over the blob in memory, then the open and the
// transform of the found "XFRM" chunk against a fixed old buffer (1,024 bytes, byte i =
// i * 31 + i / 32) into a destination of the "PTCH" target size (capped at 1 MiB).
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
  Halvorn::Patch::PatchMemory memory(data, size);
  uint64_t at = 0;
  Halvorn::Patch::ChunkHeader header;
  Halvorn::Patch::FindMd5Chunk(memory, 0, &at, &header);
  Halvorn::Patch::FindPatchChunk(memory, 0, &at, &header);
  auto patch = Halvorn::Patch::OpenPatch(data, static_cast<uint32_t>(size));
  if (!patch) return 0;
  const uint32_t target = patch->TargetSize() < (1u << 20) ? patch->TargetSize() : 1u << 20;
  std::vector<uint8_t> out(target);
  patch->Apply(old.data(), static_cast<uint32_t>(old.size()), out.data(), target);
  // COPY needs equal lengths: also try the old data's own length.
  std::vector<uint8_t> same(old.size());
  patch->Apply(old.data(), static_cast<uint32_t>(old.size()), same.data(), static_cast<uint32_t>(same.size()));
  return 0;
}
