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
  // Touch every byte, so that ASan sees a read outside the input.
  uint8_t sum = 0;
  for (uint32_t i = 0; i < b.headerLength; ++i) sum ^= b.header[i];
  for (uint32_t i = 0; i < b.tailLength; ++i) sum ^= b.tailBytes[i];
  volatile uint8_t sink = sum;
  (void)sink;
  return 0;
}
