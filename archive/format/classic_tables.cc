/*
 * Reads and writes the rows of the hash and block tables, finds and places names in the hash
 * table, and does the size arithmetic for chunk digests. A stored table is first deciphered and
 * unpacked, then its rows are decoded, and hash rows are validated before lookups use them.
 * Lookup, insertion and deletion share one probing rule: start at the name's hash, step forward
 * with wrap-around, and treat an unused slot as the end of the chain. Table counts must be powers
 * of two, since the wrap is a mask.
 */
#include "archive/format/classic_tables.h"

#include <cstring>

#include "archive/common/little_endian.h"
#include "archive/compression/zcomp.h"
#include "archive/hash/format_hash.h"

namespace Zendra {

void DecodeHashEntries(const uint8_t* p, size_t count, HashEntry* out) {
  for (size_t i = 0; i < count; ++i, p += kTableRowSize) {
    out[i].checkA = ReadLe32(p);
    out[i].checkB = ReadLe32(p + 4);
    out[i].locale = ReadLe16(p + 8);
    out[i].platform = p[10];
    out[i].reserved = p[11];
    out[i].memberIndex = ReadLe32(p + 12);
  }
}

void EncodeHashEntries(const HashEntry* entries, size_t count, uint8_t* p) {
  for (size_t i = 0; i < count; ++i, p += kTableRowSize) {
    WriteLe32(p, entries[i].checkA);
    WriteLe32(p + 4, entries[i].checkB);
    WriteLe16(p + 8, entries[i].locale);
    p[10] = entries[i].platform;
    p[11] = entries[i].reserved;
    WriteLe32(p + 12, entries[i].memberIndex);
  }
}

void DecodeBlockRows(const uint8_t* p, size_t count, MemberEntry* out) {
  for (size_t i = 0; i < count; ++i, p += kTableRowSize) {
    // Resets fields a block row doesn't carry, such as times and digests, so a reused array keeps
    // nothing old.
    out[i] = MemberEntry();
    out[i].position = ReadLe32(p);
    out[i].storedSize = ReadLe32(p + 4);
    out[i].fileSize = ReadLe32(p + 8);
    out[i].flags = ReadLe32(p + 12);
  }
}

void EncodeBlockRows(const MemberEntry* entries, size_t count, uint8_t* p) {
  for (size_t i = 0; i < count; ++i, p += kTableRowSize) {
    // Only the low 32 bits of the position fit in a row; the upper part is dropped here.
    WriteLe32(p, static_cast<uint32_t>(entries[i].position));
    WriteLe32(p + 4, static_cast<uint32_t>(entries[i].storedSize));
    WriteLe32(p + 8, static_cast<uint32_t>(entries[i].fileSize));
    WriteLe32(p + 12, entries[i].flags);
  }
}

int64_t FindHashSlot(const HashEntry* table, uint32_t n, const char* name, uint16_t locale, uint8_t platform,
                     bool allowNeutral) {
  if (n == 0 || !table) return -1;
  const uint32_t mask = n - 1;
  const uint32_t start = NameHash(name, NAME_HASH_SLOT) & mask;
  // An unused start slot proves the name absent before the two check hashes are computed.
  if (table[start].memberIndex == kSlotUnused) return -1;
  const uint32_t a = NameHash(name, NAME_HASH_CHECK_A), b = NameHash(name, NAME_HASH_CHECK_B);
  int64_t candidate = -1;
  uint32_t i = start;
  do {
    const HashEntry& e = table[i];
    if (e.memberIndex == kSlotUnused) break;
    // A deleted slot keeps its old check values, so the index must be tested as well; the probe
    // goes on past it.
    if (e.checkA == a && e.checkB == b && e.memberIndex != kSlotDeleted) {
      if (e.locale == locale && e.platform == platform) return i;
      // The search continues after a partial match because an exact one may follow. Without one,
      // the last candidate in probe order wins: a neutral entry in slot 5 loses to one with the
      // wanted locale and neutral platform in slot 7.
      if (allowNeutral && (e.locale == 0 || e.locale == locale) && (e.platform == 0 || e.platform == platform)) {
        candidate = i;
      }
    }
    i = (i + 1) & mask;
  } while (i != start);
  return candidate;
}

// Doesn't look for an existing entry with the same name, locale and platform, so the caller must
// rule out duplicates.
int64_t InsertHashSlot(HashEntry* table, uint32_t n, const char* name, uint16_t locale, uint8_t platform,
                       uint32_t memberIndex) {
  if (n == 0 || !table) return -1;
  const uint32_t mask = n - 1;
  const uint32_t start = NameHash(name, NAME_HASH_SLOT) & mask;
  uint32_t i = start;
  do {
    // The two markers are the highest index values, so one comparison accepts both deleted and
    // unused slots.
    if (table[i].memberIndex >= kSlotDeleted) {
      table[i].checkA = NameHash(name, NAME_HASH_CHECK_A);
      table[i].checkB = NameHash(name, NAME_HASH_CHECK_B);
      table[i].locale = locale;
      table[i].platform = platform;
      table[i].reserved = 0;
      table[i].memberIndex = memberIndex;
      return i;
    }
    i = (i + 1) & mask;
  } while (i != start);
  return -1;
}

void MarkHashSlotDeleted(HashEntry* table, uint32_t n, uint32_t slot) {
  const uint32_t next = (slot + 1) & (n - 1);
  // An unused slot ends a probe, so it may replace the member only if nothing follows. With slots
  // 3 and 4 used and 5 unused, removing 4 leaves it unused, but removing 3 first must leave a
  // deleted mark or names in 4 could be lost.
  table[slot].memberIndex = table[next].memberIndex == kSlotUnused ? kSlotUnused : kSlotDeleted;
}

bool ValidateHashEntries(HashEntry* table, uint32_t n, uint32_t memberCount) {
  for (uint32_t i = 0; i < n; ++i) {
    table[i].reserved = 0;
    // Stops at the first bad row, leaving later reserved bytes as they were.
    if (table[i].memberIndex != kSlotUnused && table[i].memberIndex >= memberCount) return false;
  }
  return true;
}

// Aims at no more than three quarters full: 100 members need 133 slots and get 256. The special
// range is held at 65536 entries, where the general rule would give 0xC001 members 131072.
uint32_t HashTableSizeFor(uint32_t m) {
  if (m >= 0x8000 && m <= 0xFFFF) return 0x10000;
  const uint64_t need = uint64_t{m} * 4 / 3;
  uint64_t size = 4;
  while (size < need) size <<= 1;
  return static_cast<uint32_t>(size);
}

// A partial last chunk gets a digest too: 10000 bytes in chunks of 4096 make 3 chunks, so 10000 +
// 48 = 10048.
uint64_t SizeWithChunkDigests(int32_t c, uint64_t s) {
  if (c <= 0 || s == 0) return s;
  const uint64_t chunk = static_cast<uint64_t>(c);
  return s + 16 * ((s + chunk - 1) / chunk);
}

uint64_t SplitChunkDigests(uint64_t t, int32_t c, bool* valid) {
  if (c <= 0 || t == 0) {
    if (valid) *valid = true;
    return 0;
  }
  const uint64_t unit = static_cast<uint64_t>(c) + 16;
  // Each full chunk occupies c + 16 bytes of the total. For 10048 and 4096 that is 3 units of
  // 4112, so 48 digest bytes and 10000 of data.
  const uint64_t d = 16 * ((t + unit - 1) / unit);
  // Some totals can't arise: 4120 splits into 32 and 4088, but 4088 bytes would total 4104.
  // Testing d <= t first keeps t - d from wrapping.
  if (valid) *valid = d <= t && SizeWithChunkDigests(c, t - d) == t;
  return d;
}

uint64_t DigestBytesFor(int32_t c, int64_t size) {
  if (c <= 0 || size <= 0) return 0;
  return 16 * ((static_cast<uint64_t>(size) + c - 1) / static_cast<uint64_t>(c));
}

// Rounds down, unlike the sizes above: offset 9000 lies in chunk 2 of 4096 bytes, whose digest
// starts at byte 32.
uint64_t DigestOffsetOf(int32_t c, uint64_t offset) { return c <= 0 ? 0 : 16 * (offset / static_cast<uint64_t>(c)); }

// The stored bytes are overwritten by the deciphering, so a second call on the same buffer would
// not see the original data.
bool DecodeStoredTable(uint8_t* stored, uint64_t storedSize, uint32_t key, uint8_t* out, uint64_t expectedSize,
                       bool* compressed) {
  DecipherTable(stored, storedSize, key);
  *compressed = storedSize != expectedSize;
  // Equal sizes are the sole sign of an uncompressed table; no flag is consulted.
  if (!*compressed) {
    if (expectedSize) std::memcpy(out, stored, expectedSize);
    return true;
  }
  // The decompressor takes 32-bit lengths, and a packed table must be smaller than its plain form.
  if (expectedSize > 0xFFFFFFFFu || storedSize > expectedSize || storedSize == 0) return false;
  // A claim of 1 MiB needs at least 256 stored bytes; 255 are refused before decompression starts.
  if (expectedSize / kMaxTableExpansion > storedSize) return false;
  uint32_t length = static_cast<uint32_t>(expectedSize);
  return System_ZComp::Decompress(out, &length, stored, static_cast<uint32_t>(storedSize)) && length == expectedSize;
}

}  // namespace Zendra
