/*
 * Serves aligned blocks from the C heap through a table of plain functions. An allocation asks
 * malloc for extra room, rounds the address up to the wanted alignment and keeps the heap address
 * and total size just ahead of the result. Free, usable size and reallocate find their way back
 * through that prefix, so they accept only blocks made here.
 */
#include "base/memory/default_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace hvz {

namespace {

// Ahead of each block: the heap block's address, then its size.
constexpr size_t kPrefix = 2 * sizeof(uintptr_t);

// 48 becomes 64; 0 and 4 stay at 16.
size_t EffectiveAlignment(size_t alignment) {
  size_t a = 16;
  while (a < alignment && a < (size_t{1} << 30)) a <<= 1;
  return a;
}

uintptr_t* Prefix(const void* block) {
  return reinterpret_cast<uintptr_t*>(reinterpret_cast<uintptr_t>(block) - kPrefix);
}

void DefaultDestroy(allocator*) {}

void* DefaultAllocate(allocator*, size_t size, size_t alignment) {
  size_t align = EffectiveAlignment(alignment);
  // Tested by subtraction, since the sum on the next line could wrap to a small heap block.
  if (size > SIZE_MAX - align - kPrefix) return nullptr;
  size_t heap_size = size + align + kPrefix;
  void* heap = std::malloc(heap_size);
  if (!heap) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(heap);
  // Leaves room for the prefix, then rounds up: with a 16-byte prefix, start 0x1010 and align 64
  // give 0x1040. The step is at most kPrefix + align - 1, so size bytes still fit behind it.
  uintptr_t block = (start + kPrefix + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
  uintptr_t* prefix = Prefix(reinterpret_cast<void*>(block));
  prefix[0] = start;
  prefix[1] = heap_size;
  return reinterpret_cast<void*>(block);
}

void DefaultFree(allocator*, void* block) {
  if (!block) return;
  std::free(reinterpret_cast<void*>(Prefix(block)[0]));
}

size_t DefaultUsableSize(allocator*, const void* block) {
  if (!block) return 0;
  const uintptr_t* prefix = Prefix(block);
  return prefix[1] - (reinterpret_cast<uintptr_t>(block) - prefix[0]);
}

void* DefaultReallocate(allocator* self, void* block, size_t size, size_t alignment) {
  if (!block) return DefaultAllocate(self, size, alignment);
  if (size == 0) {
    DefaultFree(self, block);
    return nullptr;
  }
  void* grown = DefaultAllocate(self, size, alignment);
  if (!grown) return nullptr;  // the old block stays valid
  size_t old = DefaultUsableSize(self, block);
  std::memcpy(grown, block, old < size ? old : size);
  DefaultFree(self, block);
  return grown;
}

size_t DefaultQuery(allocator*) { return 0; }

}  // namespace

allocator* default_allocator() {
  static allocator instance = {DefaultDestroy, DefaultAllocate, DefaultReallocate,
                               DefaultQuery,   DefaultFree,     DefaultUsableSize};
  return &instance;
}

}  // namespace hvz
