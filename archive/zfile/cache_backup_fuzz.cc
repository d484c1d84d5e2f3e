// Fuzz target: a ".writeCacheBackup" file, as restore-backup reads it before it writes anything
// back into an archive.
#include <cstdint>
#include <cstdlib>

#include "archive/zfile/write_changes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Zendra::CacheBackup b;
  if (!Zendra::ParseCacheBackup(data, size, &b)) return 0;
  // What a restore would write must lie inside the bytes given.
  const uint8_t* end = data + size;
  if (b.header < data || b.header + b.headerLength > end || b.tailBytes + b.tailLength > end || b.tail < b.start) {
    std::abort();
  }
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < b.headerLength; ++i) sink ^= b.header[i];
  for (uint32_t i = 0; i < b.tailLength; ++i) sink ^= b.tailBytes[i];
  return 0;
}
