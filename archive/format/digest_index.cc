/*
 * Maps member names to MD5 digests through an open-addressed table with linear probing. KeyOf
 * folds a name to a key that cannot be 0, so a zero key marks a free slot. FindSlot serves both
 * lookup and insertion, and its masking needs a power-of-two slot count, which Insert keeps by
 * starting at 16 and doubling.
 */
#include "archive/format/digest_index.h"

#include <cstring>

#include "archive/hash/lookup3.h"

namespace Zendra {

uint64_t DigestIndex::KeyOf(const char* name) {
  char folded[kMaxHashedNameLength + 1];
  size_t n = 0;
  for (; name && name[n] && n < kMaxHashedNameLength; ++n) {
    const char c = name[n];
    folded[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return Lookup3Hash64(folded, n) | 0x3F;
}

int64_t DigestIndex::FindSlot(uint64_t key) const {
  const uint32_t count = slotCount();
  if (count == 0) return -1;
  const uint32_t mask = count - 1;
  uint32_t i = static_cast<uint32_t>(key) & mask;
  for (uint32_t step = 0; step < count; ++step, i = (i + 1) & mask) {
    if (m_slots[i].key == 0 || m_slots[i].key == key) return i;
  }
  return -1;
}

bool DigestIndex::Find(const char* name, uint8_t digest[16]) const {
  if (m_slots.empty() || !name) return false;
  const uint64_t key = KeyOf(name);
  const int64_t slot = FindSlot(key);
  if (slot < 0 || m_slots[slot].key != key) return false;
  std::memcpy(digest, m_slots[slot].digest, 16);
  return true;
}

void DigestIndex::Insert(const char* name, const uint8_t digest[16]) {
  if (!name) return;
  // Growth comes before the probe, so FindSlot has a free slot to return. With 8 of 16 slots used,
  // (8 + 1) * 2 = 18 exceeds 16 and the array becomes 32.
  if ((m_used + 1) * 2 > slotCount()) {
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.resize(old.empty() ? 16 : old.size() * 2);
    m_used = 0;
    for (const Slot& s : old) {
      if (s.key == 0) continue;
      const int64_t at = FindSlot(s.key);
      m_slots[at] = s;
      ++m_used;
    }
  }
  const uint64_t key = KeyOf(name);
  const int64_t at = FindSlot(key);
  if (m_slots[at].key == 0) ++m_used;
  m_slots[at].key = key;
  std::memcpy(m_slots[at].digest, digest, 16);
}

void DigestIndex::Clear() {
  for (Slot& s : m_slots) s.key = 0;
  std::vector<Slot>().swap(m_slots);
  m_used = 0;
}

}  // namespace Zendra
