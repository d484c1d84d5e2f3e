// An archive index over the input, opened under the key its own tail gives (so the archive key
// check passes), then lookups of keys cut from the input and the entries of a few blocks. An
// odd last byte of the input also sets the footer's hash right, so the layout rules are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "content/formats/archive_index.h"
#include "net/base/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn;
  std::vector<uint8_t> file(data, data + size);
  uint8_t key[16] = {};
  if (size >= 20) {
    uint8_t* footer = file.data() + size - 20;
    if (data[size - 1] & 1) {
      uint8_t zeroed[20], digest[16];
      std::memcpy(zeroed, footer, 20);
      std::memset(zeroed + 12, 0, 8);
      tzl::MD5(digest, zeroed, 20);
      std::memcpy(footer + 12, digest, 8);
    }
    const size_t cs = std::min<size_t>(footer[7], size - 20);
    tzl::MD5(key, footer - cs, cs + 20);
  }
  void* buffer = tzl::Allocate(size ? size : 1);
  if (size) std::memcpy(buffer, file.data(), size);
  StaticArchiveIndexPtr index(new StaticArchiveIndex);
  if (index->OpenFromMemory(buffer, size, KeyRef(key, 16)) != E_SUCCESS) return 0;
  Span span;
  Key full;
  for (size_t at = 0, n = 0; at + 16 <= size && n < 8; at += 97, ++n) {
    index->Find(KeyRef(data + at, 9 + n), &span, &full);
  }
  std::vector<Span> spans(index->entriesPerBlock());
  std::vector<Key> keys(index->entriesPerBlock());
  for (uint32_t b = 0; b < index->blockCount() && b < 4; ++b) {
    const uint32_t n = index->GetBlockEntries(b, spans.data(), keys.data());
    if (n) index->Find(keys[n - 1], &span, &full);
  }
  return 0;
}
