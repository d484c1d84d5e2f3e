// The shared staging buffer of the storage tracker: 2 MiB in 128 slots of 16 KiB, each with a
// reference count. Fetched data waits in slots until the worker has written it back; a slot is
// free again when both the fetching call and the queued write have released it.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace Halvorn::Storage {

inline constexpr int kStagingSlotCount = 128;
inline constexpr uint32_t kStagingSlotSize = 16384;
inline constexpr uint32_t kStagingBufferSize = kStagingSlotCount * kStagingSlotSize;

// A run of slots: bits 0-6 the first slot, bits 7-13 the count; a count of 0 names nothing.
using SlotHandle = uint32_t;
inline constexpr uint32_t SlotFirst(SlotHandle h) { return h & 0x7F; }
inline constexpr uint32_t SlotCount(SlotHandle h) { return (h & 0x3F80) >> 7; }
inline constexpr SlotHandle MakeSlotHandle(uint32_t first, uint32_t count) {
  return (first & 0x7F) | (count & 0x7F) << 7;
}

class StagingSlots {
 public:
  struct Statistics {
    int32_t highestEnd = 0;   // largest first slot + count handed out
    int32_t largestRun = 0;   // largest count handed out
    int32_t totalHanded = 0;  // sum of all counts handed out
    int32_t inUse = 0;        // slots referenced now
    int32_t peakInUse = 0;
  };

  StagingSlots();
  ~StagingSlots();
  StagingSlots(const StagingSlots&) = delete;
  StagingSlots& operator=(const StagingSlots&) = delete;

  // The first free slot at or after `from` and how many free slots follow it (at most `wanted`
  // and 127); an empty handle when none is free.
  SlotHandle FindFreeRun(int wanted, int from);
  // A run of exactly n free slots (reference count 1 each), or 0.
  SlotHandle AllocateExact(int n);
  // The longest free run of at most n slots (the first of exactly n ends the search), or 0.
  SlotHandle AllocateUpTo(int n);
  // One more reference on the ceil(bytes / 16 KiB) slots from `first`; the empty handle for 0.
  SlotHandle AddReference(uint32_t first, uint64_t bytes);
  // One reference less on every slot of the handle.
  void Release(SlotHandle handle);

  uint8_t* Data(SlotHandle handle) const { return m_buffer + SlotFirst(handle) * kStagingSlotSize; }
  bool valid() const { return m_buffer != nullptr; }
  Statistics statistics();

 private:
  SlotHandle FindFreeRunLocked(int wanted, int from) const;
  void Take(SlotHandle handle);

  platform::CriticalSection m_lock;
  uint8_t* m_buffer = nullptr;
  uint8_t m_useCounts[kStagingSlotCount] = {};
  int32_t m_slotCount = kStagingSlotCount;
  Statistics m_statistics;
};

}  // namespace Halvorn::Storage
