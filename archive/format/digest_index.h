// The per-archive digest index: expected MD5s by member name, consulted by the checksum layer.
#pragma once

#include <cstdint>
#include <vector>

namespace Zendra {

class DigestIndex {
 public:
  // Lookup3Hash64 of the name (at most 259 characters, lower case) with its low 6 bits set.
  static uint64_t KeyOf(const char* name);

  // Finds the name's digest. A probe ends at an empty slot, a match, or after one full round
  // (an index with every slot used would otherwise never end a search for an absent name).
  bool Find(const char* name, uint8_t digest[16]) const;
  // Adds or replaces a name's digest; the slot array doubles when it is more than half full.
  void Insert(const char* name, const uint8_t digest[16]);
  // Halvorn::Zendra::ClearSlots: every key zeroed, the array freed, both counts 0.
  void Clear();

  uint32_t usedCount() const { return m_used; }
  uint32_t slotCount() const { return static_cast<uint32_t>(m_slots.size()); }

 private:
  struct Slot {
    uint64_t key = 0;
    uint8_t digest[16] = {};
  };
  // Halvorn::Zendra::FindHashSlot: the slot holding the key, or the empty slot that ends the
  // probe, or -1 after a full round.
  int64_t FindSlot(uint64_t key) const;

  std::vector<Slot> m_slots;
  uint32_t m_used = 0;
};

}  // namespace Zendra
