/*
 * Converts the archive header between its little-endian bytes and a struct, and decides whether a
 * header read from disk can be used. A reader decodes first, then validates the struct together
 * with the raw image, and takes the table sizes from the validation. A writer goes through the
 * image builder, which fills in the dependent fields before encoding and adds the digest last.
 * Decoder and encoder share one fixed layout, so an offset changed in one must change in the
 * other.
 */
#include "archive/format/archive_header.h"

#include <cstring>

#include "archive/common/little_endian.h"
#include "archive/hash/md5.h"

namespace Zendra {
namespace {

// Lets each check be a single return; why may be null when the caller doesn't want the reason.
bool Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// [position, position + size) inside [0, region) without overflow.
bool Inside(uint64_t position, uint64_t size, uint64_t region) {
  // Subtracting after the first comparison avoids position + size, which could wrap: 2^64 - 1 plus
  // 2 gives 1 and would seem to fit.
  return position <= region && size <= region - position;
}

}  // namespace

// Version 2 takes the default, as does a number outside the known range; the validator refuses
// versions above 3 before it compares sizes.
uint32_t HeaderSizeForVersion(int version) {
  switch (version) {
    case 0:
      return 32;
    case 1:
      return 44;
    case 3:
      return 208;
    default:
      return 68;
  }
}

// The version is not consulted here: length alone decides which fields are filled. Given 32 bytes,
// everything from offset 32 on stays 0, which later checks read as an absent table.
void DecodeArchiveHeader(const uint8_t* bytes, size_t length, ArchiveHeader* h) {
  // The zeroed full-size copy lets the reads below use fixed offsets without passing the end of a
  // short input.
  uint8_t image[kMaxHeaderSize] = {};
  std::memcpy(image, bytes, length < kMaxHeaderSize ? length : kMaxHeaderSize);
  const uint8_t* p = image;
  h->magic = ReadLe32(p);
  h->headerSize = ReadLe32(p + 4);
  h->archiveSizeLow = ReadLe32(p + 8);
  h->version = ReadLe16(p + 12);
  h->sectorShift = ReadLe16(p + 14);
  h->hashTablePosLow = ReadLe32(p + 16);
  h->blockTablePosLow = ReadLe32(p + 20);
  h->hashEntryCount = ReadLe32(p + 24);
  h->blockEntryCount = ReadLe32(p + 28);
  h->extBlockTablePos = ReadLe64(p + 32);
  h->hashTablePosHigh = ReadLe16(p + 40);
  h->blockTablePosHigh = ReadLe16(p + 42);
  h->archiveSize = ReadLe64(p + 44);
  h->packedBlockTablePos = ReadLe64(p + 52);
  h->hashEntryTablePos = ReadLe64(p + 60);
  h->hashTableStoredSize = ReadLe64(p + 68);
  h->blockTableStoredSize = ReadLe64(p + 76);
  h->extBlockTableSize = ReadLe64(p + 84);
  h->hashEntryTableStoredSize = ReadLe64(p + 92);
  h->packedBlockTableStoredSize = ReadLe64(p + 100);
  // The chunk size is signed; the digest arithmetic treats zero and negative values as no chunk
  // digests.
  h->rawChunkSize = static_cast<int32_t>(ReadLe32(p + 108));
  std::memcpy(h->blockTableMd5, p + 112, 16);
  std::memcpy(h->hashTableMd5, p + 128, 16);
  std::memcpy(h->extBlockTableMd5, p + 144, 16);
  std::memcpy(h->packedBlockTableMd5, p + 160, 16);
  std::memcpy(h->hashEntryTableMd5, p + 176, 16);
  std::memcpy(h->headerMd5, p + 192, 16);
}

void EncodeArchiveHeader(const ArchiveHeader& h, uint8_t p[kMaxHeaderSize]) {
  std::memset(p, 0, kMaxHeaderSize);
  WriteLe32(p, h.magic);
  WriteLe32(p + 4, h.headerSize);
  WriteLe32(p + 8, h.archiveSizeLow);
  WriteLe16(p + 12, h.version);
  WriteLe16(p + 14, h.sectorShift);
  WriteLe32(p + 16, h.hashTablePosLow);
  WriteLe32(p + 20, h.blockTablePosLow);
  WriteLe32(p + 24, h.hashEntryCount);
  WriteLe32(p + 28, h.blockEntryCount);
  WriteLe64(p + 32, h.extBlockTablePos);
  WriteLe16(p + 40, h.hashTablePosHigh);
  WriteLe16(p + 42, h.blockTablePosHigh);
  WriteLe64(p + 44, h.archiveSize);
  WriteLe64(p + 52, h.packedBlockTablePos);
  WriteLe64(p + 60, h.hashEntryTablePos);
  WriteLe64(p + 68, h.hashTableStoredSize);
  WriteLe64(p + 76, h.blockTableStoredSize);
  WriteLe64(p + 84, h.extBlockTableSize);
  WriteLe64(p + 92, h.hashEntryTableStoredSize);
  WriteLe64(p + 100, h.packedBlockTableStoredSize);
  WriteLe32(p + 108, static_cast<uint32_t>(h.rawChunkSize));
  std::memcpy(p + 112, h.blockTableMd5, 16);
  std::memcpy(p + 128, h.hashTableMd5, 16);
  std::memcpy(p + 144, h.extBlockTableMd5, 16);
  std::memcpy(p + 160, h.packedBlockTableMd5, 16);
  std::memcpy(p + 176, h.hashEntryTableMd5, 16);
  std::memcpy(p + 192, h.headerMd5, 16);
}

// Works on a copy, so the caller's header keeps its old magic, sizes and shift. The image buffer
// must hold all 208 bytes even when fewer are to be written.
uint32_t BuildHeaderImage(const ArchiveHeader& header, uint32_t sectorSize, uint8_t image[kMaxHeaderSize]) {
  ArchiveHeader h = header;
  h.magic = kArchiveMagic;
  h.headerSize = HeaderSizeForVersion(h.version);
  // Keeps the low 32 bits: a size of 0x100000200 is stored here as 0x200, while the 64-bit field
  // holds it whole.
  h.archiveSizeLow = static_cast<uint32_t>(h.archiveSize);
  uint16_t shift = 0;
  // Counts the significant bits: 512 >> 10 is 0 and gives shift 0; 4096 >> 10 is 4, three bits, so
  // shift 3, and 512 << 3 is 4096 again.
  for (uint32_t v = sectorSize >> 10; v != 0; v >>= 1) ++shift;
  h.sectorShift = shift;
  EncodeArchiveHeader(h, image);
  // Must follow the encoding, which writes the old headerMd5 at 192 and settles the 192 bytes
  // being hashed.
  if (h.version >= 2) Md5Digest(image + 192, image, 192);
  return h.headerSize;
}

// For version 3, image must hold at least the first 192 stored bytes. Both sizes and why may be
// null, and sizes is written only on success.
bool ValidateArchiveHeader(const ArchiveHeader& h, const uint8_t* image, uint64_t region, DerivedTableSizes* sizes,
                           std::string* why) {
  if (h.magic != kArchiveMagic) return Fail(why, "bad magic");
  if (h.version > kMaxFormatVersion) return Fail(why, "unknown format version " + std::to_string(h.version));
  if (h.headerSize != HeaderSizeForVersion(h.version)) {
    return Fail(why,
                "header size " + std::to_string(h.headerSize) + " does not match version " + std::to_string(h.version));
  }
  if (h.headerSize > region) return Fail(why, "header passes the archive's end");
  if (h.sectorShift > kMaxSectorShift) return Fail(why, "sector shift " + std::to_string(h.sectorShift));
  // Lookups wrap with count - 1 as a mask, which needs a power of two: 12 & 11 is 8 and is
  // refused, 16 & 15 is 0 and passes. Zero passes too.
  if (h.hashEntryCount & (h.hashEntryCount - 1)) return Fail(why, "hash entry count is not a power of two");
  if (h.hashEntryCount > kMaxTableEntries || h.blockEntryCount > kMaxTableEntries) {
    return Fail(why, "entry count too large");
  }
  if (h.version >= 3) {
    uint8_t digest[16];
    // The digest is taken over the stored bytes, not over a re-encoded struct.
    Md5Digest(digest, image, 192);
    if (std::memcmp(digest, h.headerMd5, 16) != 0) return Fail(why, "header digest mismatch");
  }
  const uint64_t hashPos = h.HashTablePosition(), blockPos = h.BlockTablePosition();
  DerivedTableSizes d;
  // With either count at 0 there are no classic tables to place: their positions go unchecked and
  // both derived sizes stay 0.
  if (h.hashEntryCount != 0 && h.blockEntryCount != 0) {
    const uint64_t blockEnd = h.extBlockTablePos != 0 ? h.extBlockTablePos : region;
    // This order makes the unsigned subtractions below meaningful. With the hash table at 0x2000,
    // the block table at 0x3000, no extended table and a region of 0x3800, the sizes are 0x1000
    // and 0x800.
    if (hashPos > blockPos || blockPos > blockEnd || blockEnd > region) {
      return Fail(why, "table positions out of order or outside the archive");
    }
    if (hashPos < h.headerSize) return Fail(why, "hash table overlaps the header");
    d.hashTable = blockPos - hashPos;
    d.blockTable = blockEnd - blockPos;
    if (d.hashTable == 0 || d.blockTable == 0) return Fail(why, "empty stored table");
    // The extended table takes two bytes per block entry.
    if (h.extBlockTablePos != 0 && !Inside(h.extBlockTablePos, uint64_t{h.blockEntryCount} * 2, region)) {
      return Fail(why, "extended block table outside the archive");
    }
  }
  if (h.version >= 2) {
    // Position 0 means the table is absent, so its stored size is not looked at.
    if (h.packedBlockTablePos != 0 && !Inside(h.packedBlockTablePos, h.packedBlockTableStoredSize, region)) {
      return Fail(why, "packed block table outside the archive");
    }
    if (h.hashEntryTablePos != 0 && !Inside(h.hashEntryTablePos, h.hashEntryTableStoredSize, region)) {
      return Fail(why, "hash entry table outside the archive");
    }
  }
  if (sizes) *sizes = d;
  return true;
}

}  // namespace Zendra
