/*
 * Serves requests of exactly 32768 or 65536 bytes from fixed static slots, and passes other sizes,
 * or a request that finds its slots taken, to malloc. WindowFree tells the source of a block by
 * its address alone, so nothing is stored beside the block.
 */
#include "content/frames/window_allocator.h"

#include <cstdlib>
#include <mutex>

#include "content/util/bit_array.h"

namespace quarn {

namespace {

// Slots of one size; bit i of the map (the first slot in the most significant bit) marks slot
// i as taken.
template <size_t kSize, unsigned kCount>
struct SlotSet {
  alignas(64) static inline unsigned char storage[kCount][kSize];
  static inline uint8_t taken = 0;
  static inline std::mutex mutex;

  static void* Take() {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t i = BitArrayFind(&taken, 0, kCount, false);
    if (i == kCount) return nullptr;
    BitArraySet(&taken, i, true);
    return storage[i];
  }
  static bool Give(void* address) {
    // The range test runs without the lock because the storage never moves. False means the
    // address is not from this set, so WindowFree can try the next owner.
    const uintptr_t p = reinterpret_cast<uintptr_t>(address);
    const uintptr_t first = reinterpret_cast<uintptr_t>(storage[0]);
    if (p < first || p - first >= sizeof storage) return false;
    std::lock_guard<std::mutex> lock(mutex);
    BitArraySet(&taken, (p - first) / kSize, false);
    return true;
  }
  static unsigned InUse() {
    std::lock_guard<std::mutex> lock(mutex);
    // The map is a single byte, so kCount can be 8 at most.
    return static_cast<unsigned>(__builtin_popcount(taken));
  }
};

using Slots32 = SlotSet<32768, 4>;
using Slots64 = SlotSet<65536, 2>;

}  // namespace

void* WindowAlloc(void*, unsigned items, unsigned size) {
  const size_t bytes = static_cast<size_t>(items) * size;
  void* p = nullptr;
  if (bytes == 32768) p = Slots32::Take();
  if (bytes == 65536) p = Slots64::Take();
  return p ? p : std::malloc(bytes);
}

void WindowFree(void*, void* address) {
  if (!address || Slots32::Give(address) || Slots64::Give(address)) return;
  std::free(address);
}

unsigned WindowSlotsInUse(size_t slotSize) {
  return slotSize == 32768 ? Slots32::InUse() : slotSize == 65536 ? Slots64::InUse() : 0;
}

}  // namespace quarn
