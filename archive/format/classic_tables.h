// The classic hash and block tables, the in-memory member entry, the rules of lookup, insertion
// and deletion marking, and the arithmetic of digest trailers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zendra {

inline constexpr uint32_t kSlotUnused = 0xFFFFFFFF;
inline constexpr uint32_t kSlotDeleted = 0xFFFFFFFE;
inline constexpr size_t kTableRowSize = 16;

// One row of the classic hash table (16 bytes on disk).
struct HashEntry {
  uint32_t checkA = kSlotUnused;
  uint32_t checkB = kSlotUnused;
  uint16_t locale = 0xFFFF;
  uint8_t platform = 0xFF;
  uint8_t reserved = 0xFF;
  uint32_t memberIndex = kSlotUnused;
};

// The in-memory form of a member.
struct MemberEntry {
  uint64_t position = 0;  // relative to the archive start; all ones while not yet placed
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  uint64_t fileTime = 0;
  uint32_t crc32 = 0;
  uint8_t md5[16] = {};
  uint8_t verify = 0;
  uint8_t deltaFlag = 0;
};

// Rows from their stored bytes (count rows of 16 bytes) and back.
void DecodeHashEntries(const uint8_t* bytes, size_t count, HashEntry* out);
void EncodeHashEntries(const HashEntry* entries, size_t count, uint8_t* out);
// A block row fills position (low 32 bits), storedSize, fileSize and flags; the rest is 0.
void DecodeBlockRows(const uint8_t* bytes, size_t count, MemberEntry* out);
void EncodeBlockRows(const MemberEntry* entries, size_t count, uint8_t* out);

// The classic lookup: the slot of the name or -1. allowNeutral false: only an entry with exactly
// the locale and platform; true: neutral entries (locale 0, platform 0) are candidates, and an
// exact match still wins.
int64_t FindHashSlot(const HashEntry* table, uint32_t count, const char* name, uint16_t locale, uint8_t platform,
                     bool allowNeutral);
// Insertion from the name's start slot into the first unused or deleted slot; -1 when full.
int64_t InsertHashSlot(HashEntry* table, uint32_t count, const char* name, uint16_t locale, uint8_t platform,
                       uint32_t memberIndex);
// A slot that loses its member: unused when the next slot is unused, else deleted.
void MarkHashSlotDeleted(HashEntry* table, uint32_t count, uint32_t slot);

// After a load: reserved bytes to 0; false when a used slot's member index is not below the
// member count (deleted slots too, as this library never writes them).
bool ValidateHashEntries(HashEntry* table, uint32_t count, uint32_t memberCount);

// The entry count of a hash table rebuilt for m members.
uint32_t HashTableSizeFor(uint32_t members);

// Digest trailers: one 16-byte MD5 per chunk of C bytes.
uint64_t SizeWithChunkDigests(int32_t chunkSize, uint64_t size);
// Splits a total into digest bytes and data bytes; valid when the data size gives the total back.
uint64_t SplitChunkDigests(uint64_t total, int32_t chunkSize, bool* valid);
uint64_t DigestBytesFor(int32_t chunkSize, int64_t size);
uint64_t DigestOffsetOf(int32_t chunkSize, uint64_t offset);

// A compressed table never expands more than this (real tables of mostly unused slots compress
// about a thousandfold); a larger claim is refused before anything is allocated for it.
inline constexpr uint64_t kMaxTableExpansion = 4096;

// Deciphers stored table bytes in place and, when they are not `expectedSize` bytes, decompresses
// them (a compressed block of the multiplexer) into `out`, which must hold expectedSize bytes.
// *compressed tells which. False when the block does not decode to exactly expectedSize bytes.
bool DecodeStoredTable(uint8_t* stored, uint64_t storedSize, uint32_t key, uint8_t* out, uint64_t expectedSize,
                       bool* compressed);

}  // namespace Zendra
