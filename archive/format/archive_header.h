// The archive header (versions 0 to 3): decoding, the checks an opener makes before it trusts
// any field, and the image the writer stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zendra {

inline constexpr uint32_t kArchiveMagic = 0x1A444E5A;  // "ZND" 0x1A, little-endian
inline constexpr size_t kMaxHeaderSize = 208;
inline constexpr int kMaxFormatVersion = 3;
// Sector sizes from 512 bytes (shift 0) to 4 MiB (shift 13) are accepted.
inline constexpr int kMaxSectorShift = 13;
// Entry counts above this are refused (the tables of such an archive would not fit in memory).
inline constexpr uint32_t kMaxTableEntries = 1u << 24;

// Header size stored for a version (a version above 3 writes 68, as the writer does).
uint32_t HeaderSizeForVersion(int version);

// All fields, whatever the version; fields the stored version lacks are 0.
struct ArchiveHeader {
  uint32_t magic = 0;
  uint32_t headerSize = 0;
  uint32_t archiveSizeLow = 0;
  uint16_t version = 0;
  uint16_t sectorShift = 0;
  uint32_t hashTablePosLow = 0;
  uint32_t blockTablePosLow = 0;
  uint32_t hashEntryCount = 0;
  uint32_t blockEntryCount = 0;
  uint64_t extBlockTablePos = 0;  // v1
  uint16_t hashTablePosHigh = 0;
  uint16_t blockTablePosHigh = 0;
  uint64_t archiveSize = 0;  // v2
  uint64_t packedBlockTablePos = 0;
  uint64_t hashEntryTablePos = 0;
  uint64_t hashTableStoredSize = 0;  // v3
  uint64_t blockTableStoredSize = 0;
  uint64_t extBlockTableSize = 0;
  uint64_t hashEntryTableStoredSize = 0;
  uint64_t packedBlockTableStoredSize = 0;
  int32_t rawChunkSize = 0;
  uint8_t blockTableMd5[16] = {};
  uint8_t hashTableMd5[16] = {};
  uint8_t extBlockTableMd5[16] = {};
  uint8_t packedBlockTableMd5[16] = {};
  uint8_t hashEntryTableMd5[16] = {};
  uint8_t headerMd5[16] = {};

  uint64_t HashTablePosition() const { return hashTablePosLow | uint64_t{hashTablePosHigh} << 32; }
  uint64_t BlockTablePosition() const { return blockTablePosLow | uint64_t{blockTablePosHigh} << 32; }
  uint32_t SectorSize() const { return 512u << sectorShift; }
};

// Decodes the first `length` bytes (at most 208); fields beyond them stay 0.
void DecodeArchiveHeader(const uint8_t* bytes, size_t length, ArchiveHeader* header);
// The full 208-byte image of every field.
void EncodeArchiveHeader(const ArchiveHeader& header, uint8_t image[kMaxHeaderSize]);

// The header image as the writer stores it: magic and header size for the version, field 8 the
// low half of the archive size, the sector shift recomputed from the sector size (the significant
// bits of sectorSize >> 10), and for version 2 and above the MD5 of bytes 0-191 at 192. Returns
// the number of bytes to write.
uint32_t BuildHeaderImage(const ArchiveHeader& header, uint32_t sectorSize, uint8_t image[kMaxHeaderSize]);

// Stored table sizes derived from the positions, as the reader takes them: the hash table runs to
// the block table, the block table to the extended table (or the archive's end).
struct DerivedTableSizes {
  uint64_t hashTable = 0;
  uint64_t blockTable = 0;
};

// Checks every field before anything trusts it: magic, header size of the version, version,
// sector shift, hash entry count a power of two (or 0), entry counts within bounds, table
// positions and derived sizes inside the region, the extended table inside the region, the
// packed tables inside it, and for version 3 the header MD5. `regionSize` is archiveEnd −
// archiveStart. False with the reason in *why.
bool ValidateArchiveHeader(const ArchiveHeader& header, const uint8_t* image, uint64_t regionSize,
                           DerivedTableSizes* sizes, std::string* why);

}  // namespace Zendra
