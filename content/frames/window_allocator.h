// The allocator handed to zlib's inflater: its 32 KiB windows (and 64 KiB buffers) come from a
// few static slots, so decoding block after block does not allocate a window each time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

// zlib's allocation callbacks (opaque is unused).
void* WindowAlloc(void* opaque, unsigned items, unsigned size);
void WindowFree(void* opaque, void* address);

// Slots of each size currently taken (for tests).
unsigned WindowSlotsInUse(size_t slotSize);

}  // namespace quarn
