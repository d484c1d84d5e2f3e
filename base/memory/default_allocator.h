// The template library's allocator table and its process-wide default: aligned blocks on the
// C heap.
#pragma once

#include <cstddef>

namespace hvz {

// Operations in table order.
struct allocator {
  void (*destroy)(allocator* self);  // nothing for the default
  void* (*allocate)(allocator* self, size_t size, size_t alignment);
  // null block: allocate; size 0: free and null; on failure null with the old block kept.
  void* (*reallocate)(allocator* self, void* block, size_t size, size_t alignment);
  size_t (*query)(allocator* self);                           // 0
  void (*free)(allocator* self, void* block);                 // null is ignored
  size_t (*usable_size)(allocator* self, const void* block);  // 0 for null
};

// The default allocator (made on first use). Blocks are aligned to the requested alignment,
// at least 16 (rounded up to a power of two); the heap address and size are kept ahead of
// each block.
allocator* default_allocator();

}  // namespace hvz
