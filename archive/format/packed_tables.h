// The packed tables of format versions 2 and 3: the bit-packed member table (PackedBlockTable,
// stored behind the "BET" 0x1A wrapper) and the name table keyed by a 64-bit name hash
// (HashEntryTable, behind "HET" 0x1A).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/format/classic_tables.h"

namespace Zendra {

inline constexpr uint32_t kHashEntryTableMagic = 0x1A544548;    // "HET" 0x1A
inline constexpr uint32_t kPackedBlockTableMagic = 0x1A544542;  // "BET" 0x1A
inline constexpr size_t kPackedWrapperSize = 12;

// Bit k is bit (k & 7) of byte k / 8.
class BitArray {
 public:
  BitArray() = default;
  BitArray(uint64_t bits, uint8_t fill) : m_bits(bits), m_bytes((bits + 7) / 8, fill) {}
  uint64_t bitCount() const { return m_bits; }
  std::vector<uint8_t>& bytes() { return m_bytes; }
  const std::vector<uint8_t>& bytes() const { return m_bytes; }
  bool Fits(uint64_t position, uint32_t n) const { return position <= m_bits && n <= m_bits - position; }
  // n (at most 64) bits at the position, LSB first; the caller checks Fits.
  uint64_t Get(uint64_t position, uint32_t n) const;
  void Set(uint64_t position, uint32_t n, uint64_t value);
  // The byte-buffer forms: the n bits into ceil(n / 8) bytes (high bits of the last cleared).
  void GetBits(uint64_t position, uint32_t n, uint8_t* out) const;
  void SetBits(uint64_t position, uint32_t n, const uint8_t* in);

 private:
  uint64_t m_bits = 0;
  std::vector<uint8_t> m_bytes;
};

// The number of significant bits (0 for 0).
uint32_t BitLength64(uint64_t value);

struct FieldLayout {
  uint32_t total = 0;
  std::array<uint32_t, 5> position{};
  std::array<uint32_t, 5> width{};
  void Clear() { *this = FieldLayout(); }
  void SetWidth(int field, uint32_t bits);
};

struct SingleFieldLayout {
  uint32_t total = 0;
  uint32_t position = 0;
  uint32_t width = 0;
  void Clear() { *this = SingleFieldLayout(); }
  void SetWidth(uint32_t bits) { total = width = bits, position = 0; }
};

class PackedBlockTable {
 public:
  enum Field { FIELD_POSITION = 0, FIELD_FILE_SIZE = 1, FIELD_STORED_SIZE = 2, FIELD_FLAG_INDEX = 3 };
  static constexpr size_t kBodyHeaderSize = 76;

  static std::unique_ptr<PackedBlockTable> Create(uint32_t count, uint32_t archiveFlags);
  void ScanMaxima(const std::vector<MemberEntry>& members);
  void SizeFields();
  bool SetEntry(uint32_t index, const MemberEntry& entry);
  bool GetEntry(uint32_t index, MemberEntry* entry) const;
  bool GetNameHash(uint32_t index, uint64_t* hash) const;
  bool SetNameHash(uint32_t index, uint64_t hash);
  // The remainder width becomes h - 8 for h of 9 or more; the hash bits are cleared.
  void SetHashBits(uint32_t h);
  size_t SerializedSize() const;
  bool SaveBlockTableToBuffer(uint8_t* buffer, size_t size) const;
  // Null for a body that is short or inconsistent: every stored size and width is checked
  // against what the body holds.
  static std::unique_ptr<PackedBlockTable> Load(const uint8_t* body, size_t length, uint32_t archiveFlags);

  std::vector<uint32_t> flagValues;
  FieldLayout layout;
  SingleFieldLayout hashLayout;
  SingleFieldLayout verifyLayout;
  std::unique_ptr<BitArray> verifyBits;
  std::unique_ptr<BitArray> hashBits;
  std::unique_ptr<BitArray> entryBits;
  uint32_t count = 0;
  std::vector<uint64_t> times;
  std::vector<uint32_t> crcs;
  std::vector<std::array<uint8_t, 16>> md5s;
  std::vector<uint8_t> deltaFlags;  // MSB first
  uint32_t flags = 0;

 private:
  uint64_t m_maxPosition = 0, m_maxStored = 0, m_maxFile = 0;
};

class HashEntryTable {
 public:
  static constexpr size_t kBodyHeaderSize = 32;

  static std::unique_ptr<HashEntryTable> Create(uint32_t usedCount, uint32_t hashBits);
  void SetHashBits(uint32_t h);
  void Clear();
  // False for a duplicate masked hash or a full table.
  bool Insert(const char* name, uint32_t memberIndex, PackedBlockTable* packed);
  // The member index of the 64-bit name hash, or -1.
  int64_t Find(uint64_t nameHash, const PackedBlockTable& packed) const;
  size_t SerializedSize() const;
  bool SaveHashEntryTableToBuffer(uint8_t* buffer, size_t size) const;
  static std::unique_ptr<HashEntryTable> Load(const uint8_t* body, size_t length);

  SingleFieldLayout indexLayout;
  std::vector<uint8_t> nameBytes;
  std::unique_ptr<BitArray> indexBits;
  uint32_t usedCount = 0;
  uint32_t tableSize = 0;
  uint32_t hashBits = 0;
  uint64_t andMask = 0;
  uint64_t orMask = 0;

 private:
  struct SlotKey {
    uint64_t start, remainder;
    uint8_t nameByte;
  };
  SlotKey KeyOf(uint64_t nameHash) const;
};

}  // namespace Zendra
