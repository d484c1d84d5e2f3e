#include "content/frames/window_allocator.h"

#include <cstdlib>
#include <mutex>

namespace quarn {

namespace {

// Slots of one size; bit 0x80 >> i of the free map marks slot i as taken.
template <size_t kSize, unsigned kCount>
struct SlotSet {
  alignas(64) static inline unsigned char storage[kCount][kSize];
  static inline uint8_t taken = 0;
  static inline std::mutex mutex;

  static void* Take() {
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned i = 0; i < kCount; ++i) {
      const uint8_t bit = static_cast<uint8_t>(0x80u >> i);
      if (!(taken & bit)) {
        taken |= bit;
        return storage[i];
      }
    }
    return nullptr;
  }
  static bool Give(void* address) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(address);
    const uintptr_t first = reinterpret_cast<uintptr_t>(storage[0]);
    if (p < first || p - first >= sizeof storage) return false;
    const unsigned i = static_cast<unsigned>((p - first) / kSize);
    std::lock_guard<std::mutex> lock(mutex);
    taken &= static_cast<uint8_t>(~(0x80u >> i));
    return true;
  }
  static unsigned InUse() {
    std::lock_guard<std::mutex> lock(mutex);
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
