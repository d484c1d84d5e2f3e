/*
 * Hands out runs of neighbouring slots from one buffer and tracks their users with a count per
 * slot. The allocating methods search with FindFreeRunLocked and mark the result with Take under a
 * single hold of m_lock, so two threads cannot get the same slot. AddReference and Release then
 * move the counts, and a slot can be found again once its count is back at 0.
 */
#include "archive/storage/staging_slots.h"

#include <algorithm>

#include "base/memory/memory.h"

namespace Halvorn::Storage {

// A failed allocation leaves m_buffer null; both Allocate methods then return the empty handle.
StagingSlots::StagingSlots() {
  void* p = nullptr;
  if (Halvorn::Memory::AllocateTagged(&p, kStagingBufferSize, "Storage::StagingSlots"))
    m_buffer = static_cast<uint8_t*>(p);
}

StagingSlots::~StagingSlots() { Halvorn::Memory::Free(m_buffer); }

SlotHandle StagingSlots::FindFreeRunLocked(int wanted, int from) const {
  // The count has seven bits in a handle, so 128 would be stored as 0.
  wanted = std::min(wanted, 127);
  int first = std::max(from, 0);
  while (first < m_slotCount && m_useCounts[first] != 0) ++first;
  if (first >= m_slotCount || wanted <= 0) return 0;
  int count = 0;
  while (first + count < m_slotCount && m_useCounts[first + count] == 0 && count < wanted) ++count;
  return MakeSlotHandle(static_cast<uint32_t>(first), static_cast<uint32_t>(count));
}

// Only looks: another thread may take the run before the caller acts on it.
SlotHandle StagingSlots::FindFreeRun(int wanted, int from) {
  platform::CriticalSectionGuard guard(m_lock);
  return FindFreeRunLocked(wanted, from);
}

// Needs m_lock held and a free run, because it sets the counts to 1 instead of raising them.
void StagingSlots::Take(SlotHandle h) {
  const int first = static_cast<int>(SlotFirst(h)), count = static_cast<int>(SlotCount(h));
  for (int i = first; i < first + count; ++i) m_useCounts[i] = 1;
  m_statistics.inUse += count;
  m_statistics.peakInUse = std::max(m_statistics.peakInUse, m_statistics.inUse);
  m_statistics.highestEnd = std::max(m_statistics.highestEnd, first + count);
  m_statistics.largestRun = std::max(m_statistics.largestRun, count);
  m_statistics.totalHanded += count;
}

SlotHandle StagingSlots::AllocateExact(int n) {
  if (n <= 0 || n > 127 || !m_buffer) return 0;
  platform::CriticalSectionGuard guard(m_lock);
  for (int from = 0; from < m_slotCount;) {
    const SlotHandle run = FindFreeRunLocked(n, from);
    if (SlotCount(run) == 0) return 0;
    if (static_cast<int>(SlotCount(run)) == n) {
      Take(run);
      return run;
    }
    // A run shorter than n ended at a used slot or at the end, so that slot is skipped too: slots
    // 0 and 1 free, 2 used, n = 3 continues at 3.
    from = static_cast<int>(SlotFirst(run) + SlotCount(run)) + 1;
  }
  return 0;
}

SlotHandle StagingSlots::AllocateUpTo(int n) {
  if (n <= 0 || !m_buffer) return 0;
  platform::CriticalSectionGuard guard(m_lock);
  SlotHandle best = 0;
  for (int from = 0; from < m_slotCount;) {
    const SlotHandle run = FindFreeRunLocked(n, from);
    if (SlotCount(run) == 0) break;
    // Strictly greater, so the first of equally long runs wins.
    if (SlotCount(run) > SlotCount(best)) best = run;
    if (static_cast<int>(SlotCount(run)) >= std::min(n, 127)) break;
    from = static_cast<int>(SlotFirst(run) + SlotCount(run)) + 1;
  }
  if (SlotCount(best) == 0) return 0;
  Take(best);
  return best;
}

SlotHandle StagingSlots::AddReference(uint32_t first, uint64_t bytes) {
  if (bytes == 0) return 0;
  // Rounded up: 20000 bytes take 2 slots.
  const uint32_t n = static_cast<uint32_t>((bytes + kStagingSlotSize - 1) / kStagingSlotSize);
  platform::CriticalSectionGuard guard(m_lock);
  for (uint32_t i = first; i < first + n && i < static_cast<uint32_t>(m_slotCount); ++i) {
    if (m_useCounts[i]++ == 0) ++m_statistics.inUse;
  }
  return MakeSlotHandle(first, n);
}

void StagingSlots::Release(SlotHandle h) {
  const uint32_t first = SlotFirst(h), count = SlotCount(h);
  platform::CriticalSectionGuard guard(m_lock);
  for (uint32_t i = first; i < first + count && i < static_cast<uint32_t>(m_slotCount); ++i) {
    // Slots at 0 stay there, and inUse falls only when the last reference goes.
    if (m_useCounts[i] > 0 && --m_useCounts[i] == 0) --m_statistics.inUse;
  }
}

StagingSlots::Statistics StagingSlots::statistics() {
  platform::CriticalSectionGuard guard(m_lock);
  return m_statistics;
}

}  // namespace Halvorn::Storage
