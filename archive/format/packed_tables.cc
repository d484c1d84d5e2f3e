/*
 * Packs member entries into bit fields sized for the largest values, and maps 64-bit name hashes
 * to member indices by open addressing. A block table is built in order: ScanMaxima, SizeFields,
 * then SetEntry for the members. A masked name hash is split between the two tables:
 * HashEntryTable keeps the top byte in its slot and PackedBlockTable keeps the rest under the
 * member index. Insert and Find therefore need both tables, set to the same hash width. The save
 * and load methods use little-endian bodies whose sizes must add up exactly.
 */
#include "archive/format/packed_tables.h"

#include <algorithm>
#include <cstring>

#include "archive/common/little_endian.h"
#include "archive/format/archive_flags.h"
#include "archive/format/archive_header.h"
#include "archive/hash/lookup3.h"

namespace Zendra {
namespace {

uint32_t Bits32(uint32_t v) { return BitLength64(v); }

// Rounds up to whole bytes: 3 entries of 13 bits are 39 bits, so 5 bytes. The 64-bit parameters
// keep a large count times a width from wrapping.
uint64_t BytesFor(uint64_t count, uint64_t bitsEach) { return (count * bitsEach + 7) / 8; }

// The layout takes 44 bytes: the total, five positions from offset 4 and five widths from offset
// 24. In the block table body it starts at 12 and so ends at 56, where the single hash layout
// begins.
void ReadLayout(const uint8_t* p, FieldLayout* l) {
  l->total = ReadLe32(p);
  for (int i = 0; i < 5; ++i) l->position[i] = ReadLe32(p + 4 + 4 * i);
  for (int i = 0; i < 5; ++i) l->width[i] = ReadLe32(p + 24 + 4 * i);
}

void WriteLayout(uint8_t* p, const FieldLayout& l) {
  WriteLe32(p, l.total);
  for (int i = 0; i < 5; ++i) WriteLe32(p + 4 + 4 * i, l.position[i]);
  for (int i = 0; i < 5; ++i) WriteLe32(p + 24 + 4 * i, l.width[i]);
}

void ReadSingle(const uint8_t* p, SingleFieldLayout* l) {
  l->total = ReadLe32(p);
  l->position = ReadLe32(p + 4);
  l->width = ReadLe32(p + 8);
}

void WriteSingle(uint8_t* p, const SingleFieldLayout& l) {
  WriteLe32(p, l.total);
  WriteLe32(p + 4, l.position);
  WriteLe32(p + 8, l.width);
}

// A stored layout is accepted only when it is what SetWidth makes of its widths, each at most 64.
bool LayoutConsistent(const FieldLayout& l) {
  FieldLayout made;
  for (int i = 0; i < 5; ++i) {
    // The bound keeps the total at or below 320 bits and keeps the shifts in BitArray::Get and Set
    // below 64.
    if (l.width[i] > 64) return false;
    made.SetWidth(i, l.width[i]);
  }
  return made.total == l.total && made.position == l.position;
}

bool SingleConsistent(const SingleFieldLayout& l, uint32_t maxWidth) {
  return l.width <= maxWidth && l.total == l.width && l.position == 0;
}

}  // namespace

// Collects the value in pieces that each stay within one byte. For 6 bits at position 5, it takes
// 3 bits from the top of byte 0, then 3 from the bottom of byte 1 and places them at value bit 3.
// A width of 0 reads no byte and returns 0.
uint64_t BitArray::Get(uint64_t position, uint32_t n) const {
  uint64_t value = 0;
  for (uint32_t done = 0; done < n;) {
    const uint64_t bit = position + done;
    const uint32_t shift = bit & 7;
    const uint32_t take = std::min<uint32_t>(8 - shift, n - done);
    const uint64_t part = (m_bytes[bit >> 3] >> shift) & ((1u << take) - 1);
    value |= part << done;
    done += take;
  }
  return value;
}

void BitArray::Set(uint64_t position, uint32_t n, uint64_t value) {
  for (uint32_t done = 0; done < n;) {
    const uint64_t bit = position + done;
    const uint32_t shift = bit & 7;
    const uint32_t take = std::min<uint32_t>(8 - shift, n - done);
    // The mask confines the write to this field, so neighbours sharing the byte survive. For 6
    // bits at position 5 the masks are 0xE0 in byte 0 and 0x07 in byte 1. Value bits beyond n are
    // dropped.
    const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
    const uint8_t part = static_cast<uint8_t>(((value >> done) << shift) & mask);
    uint8_t& byte = m_bytes[bit >> 3];
    byte = static_cast<uint8_t>((byte & ~mask) | part);
    done += take;
  }
}

void BitArray::GetBits(uint64_t position, uint32_t n, uint8_t* out) const {
  std::memset(out, 0, (n + 7) / 8);
  for (uint32_t done = 0; done < n; done += 8) {
    const uint32_t take = std::min<uint32_t>(8, n - done);
    out[done / 8] = static_cast<uint8_t>(Get(position + done, take));
  }
}

// A final partial byte supplies just its low bits: 12 bits use all of in[0] and the low 4 bits of
// in[1].
void BitArray::SetBits(uint64_t position, uint32_t n, const uint8_t* in) {
  for (uint32_t done = 0; done < n; done += 8) {
    const uint32_t take = std::min<uint32_t>(8, n - done);
    Set(position + done, take, in[done / 8]);
  }
}

uint32_t BitLength64(uint64_t v) {
  uint32_t n = 0;
  while (v) ++n, v >>= 1;
  return n;
}

// Changing one width moves the fields behind it, so positions are rebuilt from the front. Widths
// 20, 16 and 12 give positions 0, 20 and 36 and a total of 48. Entries already packed are not
// moved, so widths must be final before packing starts.
void FieldLayout::SetWidth(int field, uint32_t bits) {
  width[field] = bits;
  total = 0;
  for (int k = 0; k < 5; ++k) {
    position[k] = k == 0 ? 0 : position[k - 1] + width[k - 1];
    total += width[k];
  }
}

std::unique_ptr<PackedBlockTable> PackedBlockTable::Create(uint32_t n, uint32_t archiveFlags) {
  auto t = std::make_unique<PackedBlockTable>();
  t->count = n;
  t->flags = archiveFlags;
  // The optional per-member arrays stay empty unless their flag is set, so code must test the flag
  // or the size before indexing them.
  if (archiveFlags & ARCHIVE_KEEP_TIME) t->times.assign(n, 0);
  if (archiveFlags & ARCHIVE_KEEP_CRC) t->crcs.assign(n, 0);
  if (archiveFlags & ARCHIVE_KEEP_MD5) t->md5s.assign(n, {});
  if (archiveFlags & ARCHIVE_KEEP_DELTA) t->deltaFlags.assign((uint64_t{n} + 7) / 8, 0);
  return t;
}

void PackedBlockTable::ScanMaxima(const std::vector<MemberEntry>& members) {
  m_maxPosition = m_maxStored = m_maxFile = 0;
  flagValues.clear();
  for (const MemberEntry& e : members) {
    m_maxPosition = std::max(m_maxPosition, e.position);
    m_maxStored = std::max(m_maxStored, e.storedSize);
    m_maxFile = std::max(m_maxFile, e.fileSize);
    // Distinct flag words are kept in order of first appearance. A word's place in this list is
    // the index that SetEntry packs, so the list must not be reordered afterwards.
    if (std::find(flagValues.begin(), flagValues.end(), e.flags) == flagValues.end()) flagValues.push_back(e.flags);
  }
}

void PackedBlockTable::SizeFields() {
  layout.Clear();
  layout.SetWidth(FIELD_POSITION, BitLength64(m_maxPosition));
  layout.SetWidth(FIELD_FILE_SIZE, BitLength64(m_maxFile));
  layout.SetWidth(FIELD_STORED_SIZE, BitLength64(m_maxStored));
  // With a single distinct flag word the index field keeps width 0, and GetEntry takes the word
  // straight from the list. The width comes from the number of words, so 4 words get 3 bits.
  if (flagValues.size() >= 2) layout.SetWidth(FIELD_FLAG_INDEX, Bits32(static_cast<uint32_t>(flagValues.size())));
  if (flags & ARCHIVE_KEEP_VERIFY) {
    verifyLayout.SetWidth(1);
    verifyBits = std::make_unique<BitArray>(count, 0);
  }
}

bool PackedBlockTable::SetEntry(uint32_t i, const MemberEntry& e) {
  // The first call allocates the bits from the current layout, so SizeFields has to run before it.
  if (!entryBits) entryBits = std::make_unique<BitArray>(uint64_t{count} * layout.total, 0);
  const uint64_t base = uint64_t{i} * layout.total;
  const uint64_t values[3] = {e.position, e.fileSize, e.storedSize};
  for (int f = 0; f < 3; ++f) {
    const uint32_t w = layout.width[f];
    // A value too wide for its field is refused, since Set would cut it off. The test on 64 comes
    // first because shifting a 64-bit value by 64 is undefined. Fields before a failing one have
    // already been written.
    if (w < 64 && (values[f] >> w) != 0) return false;
    if (!entryBits->Fits(base + layout.position[f], w)) return false;
    entryBits->Set(base + layout.position[f], w, values[f]);
  }
  if (flagValues.size() >= 2) {
    const auto it = std::find(flagValues.begin(), flagValues.end(), e.flags);
    if (it == flagValues.end()) return false;
    const uint32_t w = layout.width[FIELD_FLAG_INDEX];
    if (!entryBits->Fits(base + layout.position[FIELD_FLAG_INDEX], w)) return false;
    entryBits->Set(base + layout.position[FIELD_FLAG_INDEX], w, static_cast<uint64_t>(it - flagValues.begin()));
  } else if (flagValues.empty() || flagValues[0] != e.flags) {
    // No index is stored for a single flag word, so an entry with other flags could not be
    // represented.
    return false;
  }
  return true;
}

bool PackedBlockTable::GetEntry(uint32_t i, MemberEntry* e) const {
  *e = MemberEntry();
  if (!entryBits || flagValues.empty() || i >= count) return false;
  const uint64_t base = uint64_t{i} * layout.total;
  uint64_t values[4] = {};
  for (int f = 0; f < 4; ++f) {
    if (!entryBits->Fits(base + layout.position[f], layout.width[f])) return false;
    values[f] = entryBits->Get(base + layout.position[f], layout.width[f]);
  }
  e->position = values[FIELD_POSITION];
  e->fileSize = values[FIELD_FILE_SIZE];
  e->storedSize = values[FIELD_STORED_SIZE];
  if (flagValues.size() == 1) {
    e->flags = flagValues[0];
  } else {
    // The field can hold more than the list does: with 3 words, a 2-bit index can still read 3.
    if (values[FIELD_FLAG_INDEX] >= flagValues.size()) return false;
    e->flags = flagValues[values[FIELD_FLAG_INDEX]];
  }
  if ((flags & ARCHIVE_KEEP_VERIFY) && verifyBits && verifyBits->Fits(i, 1)) {
    e->verify = static_cast<uint8_t>(verifyBits->Get(i, 1));
  }
  return true;
}

// The result is the part of the masked hash below its top byte, which HashEntryTable compares as
// the remainder.
bool PackedBlockTable::GetNameHash(uint32_t i, uint64_t* hash) const {
  const uint64_t at = uint64_t{i} * hashLayout.total;
  if (!hashBits || i >= count || !hashBits->Fits(at, hashLayout.width)) return false;
  *hash = hashBits->Get(at, hashLayout.width);
  return true;
}

bool PackedBlockTable::SetNameHash(uint32_t i, uint64_t hash) {
  const uint64_t at = uint64_t{i} * hashLayout.total;
  if (!hashBits || i >= count || !hashBits->Fits(at, hashLayout.width)) return false;
  hashBits->Set(at, hashLayout.width, hash);
  return true;
}

void PackedBlockTable::SetHashBits(uint32_t h) {
  // A call with the width already in use returns early and keeps the stored remainders. Otherwise
  // the array is replaced by zeros; for example, h = 48 gives 40-bit remainders.
  if (h == hashLayout.width + 8 && hashBits) return;
  if (h >= 9) hashLayout.SetWidth(h - 8);
  hashBits = std::make_unique<BitArray>(uint64_t{count} * hashLayout.total, 0);
}

size_t PackedBlockTable::SerializedSize() const {
  return kBodyHeaderSize + 4 * flagValues.size() + (entryBits ? entryBits->bytes().size() : 0) +
         BytesFor(count, hashLayout.total);
}

bool PackedBlockTable::SaveBlockTableToBuffer(uint8_t* buffer, size_t size) const {
  const size_t total = SerializedSize();
  if (!buffer || size < total) return false;
  const uint64_t hashBytes = BytesFor(count, hashLayout.total);
  // Clearing first gives zeros in the hash section when no hash bits exist, because SerializedSize
  // counts that section from the layout alone.
  std::memset(buffer, 0, total);
  WriteLe32(buffer, static_cast<uint32_t>(total));
  WriteLe32(buffer + 4, count);
  WriteLe32(buffer + 8, flags);
  WriteLayout(buffer + 12, layout);
  WriteSingle(buffer + 56, hashLayout);
  WriteLe32(buffer + 68, static_cast<uint32_t>(hashBytes));
  WriteLe32(buffer + 72, static_cast<uint32_t>(flagValues.size()));
  uint8_t* p = buffer + kBodyHeaderSize;
  for (uint32_t v : flagValues) WriteLe32(p, v), p += 4;
  if (entryBits && !entryBits->bytes().empty()) {
    std::memcpy(p, entryBits->bytes().data(), entryBits->bytes().size());
    p += entryBits->bytes().size();
  }
  if (hashBits && hashBytes)
    std::memcpy(p, hashBits->bytes().data(), std::min<uint64_t>(hashBytes, hashBits->bytes().size()));
  return true;
}

std::unique_ptr<PackedBlockTable> PackedBlockTable::Load(const uint8_t* body, size_t length, uint32_t archiveFlags) {
  if (!body || length < kBodyHeaderSize) return nullptr;
  const uint32_t total = ReadLe32(body), count = ReadLe32(body + 4);
  if (length < total || total < kBodyHeaderSize || count > kMaxTableEntries) return nullptr;
  FieldLayout layout;
  SingleFieldLayout hashLayout;
  ReadLayout(body + 12, &layout);
  ReadSingle(body + 56, &hashLayout);
  if (!LayoutConsistent(layout) || !SingleConsistent(hashLayout, 64)) return nullptr;
  const uint32_t hashBytes = ReadLe32(body + 68), flagCount = ReadLe32(body + 72);
  const uint64_t entryBytes = BytesFor(count, layout.total);
  if (hashBytes != BytesFor(count, hashLayout.total)) return nullptr;
  // The sections must add up to the total exactly, which keeps the copies below inside the body.
  // The 64-bit sum stops a large flag count from wrapping to a plausible size.
  if (kBodyHeaderSize + 4 * uint64_t{flagCount} + entryBytes + hashBytes != total) return nullptr;
  // Without an index field, all entries would read as having the first flag word.
  if (flagCount >= 2 && layout.width[FIELD_FLAG_INDEX] == 0) return nullptr;
  auto t = Create(count, archiveFlags);
  t->layout = layout;
  const uint8_t* p = body + kBodyHeaderSize;
  t->flagValues.resize(flagCount);
  for (uint32_t& v : t->flagValues) v = ReadLe32(p), p += 4;
  t->entryBits = std::make_unique<BitArray>(uint64_t{count} * layout.total, 0);
  if (entryBytes) std::memcpy(t->entryBits->bytes().data(), p, entryBytes);
  p += entryBytes;
  t->hashLayout = hashLayout;
  t->hashBits = std::make_unique<BitArray>(uint64_t{count} * hashLayout.total, 0);
  if (hashBytes) std::memcpy(t->hashBits->bytes().data(), p, hashBytes);
  // Verify bits are not part of the body, so they start at 0 after loading.
  if (archiveFlags & ARCHIVE_KEEP_VERIFY) {
    t->verifyLayout.SetWidth(1);
    t->verifyBits = std::make_unique<BitArray>(count, 0);
  }
  return t;
}

std::unique_ptr<HashEntryTable> HashEntryTable::Create(uint32_t u, uint32_t h) {
  auto t = std::make_unique<HashEntryTable>();
  t->usedCount = u;
  // Makes the table a third larger than the member count, rounded down: 75 members get 100 slots
  // and 4 get 5. Load repeats this expression to check the stored size, so both must change
  // together.
  t->tableSize = static_cast<uint32_t>(u * 100u / 75u);
  t->indexLayout.SetWidth(Bits32(u));
  t->nameBytes.assign(t->tableSize, 0);
  t->SetHashBits(h);
  return t;
}

void HashEntryTable::SetHashBits(uint32_t h) {
  hashBits = h;
  andMask = h >= 64 ? ~uint64_t{0} : (uint64_t{1} << h) - 1;
  // Setting the top bit of the masked hash makes the name byte at least 0x80, so 0 can mark a free
  // slot.
  orMask = h == 0 ? 0 : uint64_t{1} << (h - 1);
}

// Keeps the table size and hash width. The remainders in the PackedBlockTable are not touched, and
// the next Insert allocates the index bits again.
void HashEntryTable::Clear() {
  std::fill(nameBytes.begin(), nameBytes.end(), 0);
  indexBits.reset();
}

// Needs hashBits from 8 to 64. With 16 bits, hash 0x1234 becomes 0x9234 after masking, giving name
// byte 0x92 and remainder 0x34; in a table of 5 slots the probe starts at 37428 % 5 = 3.
HashEntryTable::SlotKey HashEntryTable::KeyOf(uint64_t h) const {
  const uint64_t m = (h & andMask) | orMask;
  SlotKey k;
  k.start = tableSize ? m % tableSize : 0;
  k.nameByte = static_cast<uint8_t>(m >> (hashBits - 8));
  k.remainder = m & (andMask >> 8);
  return k;
}

int64_t HashEntryTable::Find(uint64_t nameHash, const PackedBlockTable& packed) const {
  if (tableSize == 0 || !indexBits) return -1;
  const SlotKey k = KeyOf(nameHash);
  uint64_t slot = k.start;
  do {
    if (nameBytes[slot] == 0) break;
    // The byte is a quick filter, since different hashes can share it. A match counts once the
    // remainder stored under the slot's member index agrees; otherwise the probe moves on.
    if (nameBytes[slot] == k.nameByte) {
      const uint64_t at = slot * indexLayout.total;
      if (indexBits->Fits(at, indexLayout.width)) {
        const uint64_t index = indexBits->Get(at, indexLayout.width);
        uint64_t stored = 0;
        if (index <= 0xFFFFFFFFu && packed.GetNameHash(static_cast<uint32_t>(index), &stored) &&
            stored == k.remainder) {
          return static_cast<int64_t>(index);
        }
      }
    }
    slot = (slot + 1) % tableSize;
  } while (slot != k.start);
  return -1;
}

bool HashEntryTable::Insert(const char* name, uint32_t memberIndex, PackedBlockTable* packed) {
  if (tableSize == 0) return false;
  if (!indexBits) indexBits = std::make_unique<BitArray>(uint64_t{tableSize} * indexLayout.total, 0xFF);
  const SlotKey k = KeyOf(NameHash64(name));
  uint64_t slot = k.start;
  do {
    if (nameBytes[slot] == 0) {
      const uint64_t at = slot * indexLayout.total;
      if (!indexBits->Fits(at, indexLayout.width) || (indexLayout.width < 64 && memberIndex >> indexLayout.width)) {
        return false;
      }
      // The remainder is stored first and the name byte last, so a refused member index leaves the
      // slot free.
      if (!packed->SetNameHash(memberIndex, k.remainder)) return false;
      indexBits->Set(at, indexLayout.width, memberIndex);
      nameBytes[slot] = k.nameByte;
      return true;
    }
    // Equal masked hashes start at the same slot, so a duplicate is met before the first free
    // slot.
    if (nameBytes[slot] == k.nameByte) {
      const uint64_t at = slot * indexLayout.total;
      uint64_t stored = 0;
      if (indexBits->Fits(at, indexLayout.width)) {
        const uint64_t index = indexBits->Get(at, indexLayout.width);
        if (index <= 0xFFFFFFFFu && packed->GetNameHash(static_cast<uint32_t>(index), &stored) &&
            stored == k.remainder) {
          return false;  // a duplicate masked hash
        }
      }
    }
    slot = (slot + 1) % tableSize;
  } while (slot != k.start);
  return false;
}

size_t HashEntryTable::SerializedSize() const {
  return kBodyHeaderSize + tableSize + BytesFor(tableSize, indexLayout.total);
}

bool HashEntryTable::SaveHashEntryTableToBuffer(uint8_t* buffer, size_t size) const {
  const size_t total = SerializedSize();
  if (!buffer || size < total) return false;
  const uint64_t indexBytes = BytesFor(tableSize, indexLayout.total);
  WriteLe32(buffer, static_cast<uint32_t>(total));
  WriteLe32(buffer + 4, usedCount);
  WriteLe32(buffer + 8, tableSize);
  WriteLe32(buffer + 12, hashBits);
  WriteSingle(buffer + 16, indexLayout);
  WriteLe32(buffer + 28, static_cast<uint32_t>(indexBytes));
  if (tableSize) std::memcpy(buffer + kBodyHeaderSize, nameBytes.data(), tableSize);
  uint8_t* p = buffer + kBodyHeaderSize + tableSize;
  if (indexBits) {
    std::memcpy(p, indexBits->bytes().data(), indexBytes);
  } else {
    // Writes the same filler that Insert gives a fresh index array, so a table without entries has
    // a defined image.
    std::memset(p, 0xFF, indexBytes);
  }
  return true;
}

std::unique_ptr<HashEntryTable> HashEntryTable::Load(const uint8_t* body, size_t length) {
  if (!body || length < kBodyHeaderSize) return nullptr;
  const uint32_t total = ReadLe32(body), used = ReadLe32(body + 4), tableSize = ReadLe32(body + 8);
  const uint32_t h = ReadLe32(body + 12), indexBytes = ReadLe32(body + 28);
  // KeyOf shifts by h - 8, so a width below 8 would wrap around and one above 64 would shift too
  // far.
  if (length < total || used > kMaxTableEntries || h < 8 || h > 64) return nullptr;
  if (tableSize != static_cast<uint32_t>(used * 100u / 75u)) return nullptr;
  SingleFieldLayout indexLayout;
  ReadSingle(body + 16, &indexLayout);
  if (!SingleConsistent(indexLayout, 32) || indexBytes != BytesFor(tableSize, indexLayout.total)) return nullptr;
  if (kBodyHeaderSize + uint64_t{tableSize} + indexBytes != total) return nullptr;
  // Create derives the masks from h and sizes the name bytes; the stored index layout then
  // replaces the one it computed.
  auto t = Create(used, h);
  t->indexLayout = indexLayout;
  std::memcpy(t->nameBytes.data(), body + kBodyHeaderSize, tableSize);
  t->indexBits = std::make_unique<BitArray>(uint64_t{tableSize} * indexLayout.total, 0xFF);
  if (indexBytes) std::memcpy(t->indexBits->bytes().data(), body + kBodyHeaderSize + tableSize, indexBytes);
  return t;
}

}  // namespace Zendra
