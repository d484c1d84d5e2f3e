// Loading an archive's tables on first use: the packed tables of versions 2 and 3 when the
// archive asks for them, else the classic tables (and the packed ones built from them), then
// "(attributes)".
#include <atomic>
#include <cstring>

#include "archive/common/archive_error.h"
#include "archive/common/little_endian.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/format_hash.h"
#include "archive/hash/md5.h"
#include "archive/io/locality.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/listfile.h"

namespace Zendra {
namespace {

// The code NotLocal records when ARCHIVE_REQUIRE_LOCAL is set and a table's stored range is not
// local.
constexpr int kErrorNotLocal = 2100;
// A packed table body larger than this is refused before it is allocated.
constexpr uint64_t kMaxPackedBodySize = uint64_t{1} << 30;

// While this is null a digest mismatch is final. The release store and the acquire load make
// whatever the setting thread prepared visible to the thread that calls the function.
std::atomic<TableRepairFunction> g_tableRepair{nullptr};

bool AllZero(const uint8_t* digest) {
  for (int i = 0; i < 16; ++i) {
    if (digest[i]) return false;
  }
  return true;
}

// Steps 1 and 2 of every table read: the stored bytes, and their digest when the archive keeps
// digests (raw chunk size above 0).
bool ReadStoredBytes(Archive* a, uint64_t position, uint64_t size, const uint8_t* expectedMd5,
                     std::vector<uint8_t>* out) {
  // Size 0 with an all-zero digest stands for a table the header does not record, so it fails here
  // instead of passing as an empty one.
  if (size == 0 && AllZero(expectedMd5)) return false;
  // The size is compared with the room left behind position, because position + size could wrap;
  // testing position first keeps that subtraction from wrapping too. In a region of 1,000 bytes,
  // position 900 allows size 100 and refuses 101.
  if (size > 0xFFFFFFFFu || position > a->archiveEnd - a->archiveStart ||
      size > a->archiveEnd - a->archiveStart - position) {
    return false;
  }
  out->resize(size);
  uint32_t done = 0;
  if (!a->file.Read(out->data(), a->archiveStart + position, static_cast<uint32_t>(size), &done) || done != size) {
    return false;
  }
  if (a->rawChunkSize() <= 0) return true;
  uint8_t digest[16];
  Md5Digest(digest, out->data(), out->size());
  if (std::memcmp(digest, expectedMd5, 16) == 0) return true;
  // The option is copied under the module lock, which is released before the repair runs, so a
  // long repair does not hold it.
  uint8_t noRepair;
  {
    platform::CriticalSectionGuard guard(GetModuleLock());
    noRepair = GetOptions().noRepair;
  }
  TableRepairFunction repair = g_tableRepair.load(std::memory_order_acquire);
  if (noRepair || !repair) return false;
  // The repair works on the buffer in place and gets the absolute file position; its result is
  // final, as the digest is not computed again here.
  return repair(a->file, out->data(), a->archiveStart + position, static_cast<uint32_t>(size), expectedMd5);
}

// The header's row count, not the stored size, decides the decoded length: count rows of
// kTableRowSize bytes each. DecodeStoredTable must produce exactly that many.
bool ReadClassicTable(Archive* a, uint64_t position, uint64_t storedSize, uint32_t count, uint32_t key,
                      const uint8_t* md5, std::vector<uint8_t>* plain, bool* compressed) {
  std::vector<uint8_t> stored;
  if (!ReadStoredBytes(a, position, storedSize, md5, &stored)) return false;
  const uint64_t expected = uint64_t{count} * kTableRowSize;
  // Checked before the allocation, so a huge row count in the header cannot claim memory that the
  // few stored bytes could not expand to fill.
  if (expected / kMaxTableExpansion > stored.size()) return false;
  plain->resize(expected);
  return DecodeStoredTable(stored.data(), stored.size(), key, plain->data(), expected, compressed);
}

// The wrapper in front of the body is neither compressed nor enciphered: the magic at 0 and the
// decoded body size at 8 are read straight from the stored bytes. The digest covers wrapper and
// body together.
bool ReadPackedTable(Archive* a, uint64_t position, uint64_t storedSize, uint32_t magic, uint32_t key,
                     const uint8_t* md5, std::vector<uint8_t>* body, bool* compressed) {
  std::vector<uint8_t> stored;
  if (!ReadStoredBytes(a, position, storedSize, md5, &stored)) return false;
  if (stored.size() < kPackedWrapperSize) return false;
  if (ReadLe32(stored.data()) != magic) return false;
  const uint64_t bodySize = ReadLe32(stored.data() + 8);
  if (bodySize > kMaxPackedBodySize || bodySize / kMaxTableExpansion > stored.size()) return false;
  body->resize(bodySize);
  return DecodeStoredTable(stored.data() + kPackedWrapperSize, stored.size() - kPackedWrapperSize, key, body->data(),
                           bodySize, compressed);
}

// Table positions count from the archive's start, which need not be the start of the file, hence
// the added archiveStart.
bool RangeLocal(Archive* a, uint64_t position, uint64_t size) {
  return System_Zendra::IsRangeLocal(a->file.GetFileStream(), a->archiveStart + position, size);
}

// Step 6: the packed tables as stored. False (nothing kept) when either is missing or broken.
bool LoadStoredPackedTables(Archive* a) {
  const ArchiveHeader& h = a->header;
  if (h.packedBlockTablePos == 0 || h.hashEntryTablePos == 0) return false;
  std::vector<uint8_t> body;
  bool compressed = false;
  if (!ReadPackedTable(a, h.packedBlockTablePos, h.packedBlockTableStoredSize, kPackedBlockTableMagic, kBlockTableKey,
                       h.packedBlockTableMd5, &body, &compressed)) {
    return false;
  }
  // Both tables are loaded into locals and move into the archive only when both are good. The body
  // buffer is used again for the hash entries, so a loaded block table must not point into it.
  auto blocks = PackedBlockTable::Load(body.data(), body.size(), a->flags);
  if (!blocks) return false;
  if (!ReadPackedTable(a, h.hashEntryTablePos, h.hashEntryTableStoredSize, kHashEntryTableMagic, kHashTableKey,
                       h.hashEntryTableMd5, &body, &compressed)) {
    return false;
  }
  auto hashes = HashEntryTable::Load(body.data(), body.size());
  if (!hashes) return false;
  // Remembered for writing: CompressTable consults this flag when tables are stored again.
  if (compressed) a->compressTables = 1;
  a->packedBlocks = std::move(blocks);
  a->packedHashes = std::move(hashes);
  return true;
}

bool NotLocal(Archive* a) {
  ResetTables(a);
  SetArchiveError(kErrorNotLocal, "InitializeTables - not local");
  return false;
}

// Unreadable attributes are only logged; the tables stay usable without them. The attributes are
// read before tablesLoaded is set, so that flag announces a finished load.
bool Finish(Archive* a) {
  if (!GetOptions().skipAttributes && !ReadAttributes(a, (a->flags & ARCHIVE_REQUIRE_LOCAL) != 0)) {
    DebugText("Unable to read extra attributes: \"%s\"\n", a->name.c_str());
  }
  a->tablesReset = 0;
  a->tablesLoaded = 1;
  return true;
}

}  // namespace

void SetTableRepairFunction(TableRepairFunction function) { g_tableRepair.store(function, std::memory_order_release); }

// Leaves an archive without members: one default hash entry, with the header's counts set to
// match. Because tablesLoaded is set as well, a later InitializeTables returns true at once
// without reading the file; tablesReset tells these tables from loaded ones.
void ResetTables(Archive* a) {
  std::vector<MemberEntry>().swap(a->members);
  a->packedBlocks.reset();
  a->packedHashes.reset();
  a->header.blockEntryCount = 0;
  a->hashEntries.assign(1, HashEntry());
  a->header.hashEntryCount = 1;
  a->ioTree.clear();
  a->tablesReset = 1;
  a->tablesLoaded = 1;
}

// Tries the packed tables first when they are wanted, then the classic ones. Each failure while
// reading the classic tables goes through ResetTables, so no half-loaded table stays behind.
bool InitializeTables(Archive* archive) {
  if (archive->tablesLoaded) return true;
  ArchiveLock guard(archive->id);
  Archive* a = guard.get();
  if (!a) return false;
  // Tested again because another thread may have loaded the tables while this one waited for the
  // lock.
  if (a->tablesLoaded) return true;
  // An archive with a parent reads no tables itself; it has the parent load them and copies the
  // result into its own flag.
  if (a->parentId) {
    Archive* parent = GetArchivePtr(false, a->parentId);
    const bool ok = parent && InitializeTables(parent);
    a->tablesLoaded = ok;
    return ok;
  }
  if (!a->hashEntries.empty() || a->packedBlocks) return true;
  const ArchiveHeader& h = a->header;
  // A zero count also returns false, though the reset tables are usable; PrepareForWrite therefore
  // looks at the counts before it calls this.
  if (h.hashEntryCount == 0 || h.blockEntryCount == 0) {
    DebugText("Unable to read archive hash/block table: \"%s\"\n", a->name.c_str());
    ResetTables(a);
    return false;
  }
  // True only with the packed flag set and the writable flag clear. With both set the masked value
  // differs from ARCHIVE_PACKED_TABLES, so a writable archive gets the classic rows its writers
  // change.
  const bool wantPacked = (a->flags & (ARCHIVE_PACKED_TABLES | ARCHIVE_WRITABLE)) == ARCHIVE_PACKED_TABLES;
  if (h.version >= 2 && wantPacked) {
    if ((a->flags & ARCHIVE_REQUIRE_LOCAL) && (!RangeLocal(a, h.packedBlockTablePos, h.packedBlockTableStoredSize) ||
                                               !RangeLocal(a, h.hashEntryTablePos, h.hashEntryTableStoredSize))) {
      return NotLocal(a);
    }
    // A failed packed load is no error, since nothing was kept: control goes on to the classic
    // tables.
    if (LoadStoredPackedTables(a)) return Finish(a);
  }
  const uint64_t region = a->archiveEnd - a->archiveStart;
  const uint64_t hashPos = h.HashTablePosition(), blockPos = h.BlockTablePosition();
  const uint64_t blockEnd = h.extBlockTablePos ? h.extBlockTablePos : region;
  // Checked before the subtractions below, which are unsigned and would wrap if the tables were
  // out of order.
  if (hashPos > blockPos || blockPos > blockEnd) {
    DebugText("Unable to read archive hash table: \"%s\"\n", a->name.c_str());
    ResetTables(a);
    return false;
  }
  // Classic sizes come from the gaps between positions: hash table at 1,000, block table at 1,600
  // and extended table at 2,000 give 600 and 400 bytes. The writers must therefore keep this order
  // and put nothing in between.
  const uint64_t hashStored = blockPos - hashPos, blockStored = blockEnd - blockPos;
  if ((a->flags & ARCHIVE_REQUIRE_LOCAL) &&
      (!RangeLocal(a, hashPos, hashStored) || !RangeLocal(a, blockPos, blockStored) ||
       (h.extBlockTablePos && !RangeLocal(a, h.extBlockTablePos, uint64_t{h.blockEntryCount} * 2)))) {
    return NotLocal(a);
  }
  std::vector<uint8_t> plain;
  bool compressed = false;
  if (!ReadClassicTable(a, hashPos, hashStored, h.hashEntryCount, kHashTableKey, h.hashTableMd5, &plain, &compressed)) {
    DebugText("Unable to read archive hash table: \"%s\"\n", a->name.c_str());
    ResetTables(a);
    return false;
  }
  if (compressed) a->compressTables = 1;
  a->hashEntries.resize(h.hashEntryCount);
  DecodeHashEntries(plain.data(), h.hashEntryCount, a->hashEntries.data());
  bool blockCompressed = false;
  if (!ReadClassicTable(a, blockPos, blockStored, h.blockEntryCount, kBlockTableKey, h.blockTableMd5, &plain,
                        &blockCompressed) ||
      !ValidateHashEntries(a->hashEntries.data(), h.hashEntryCount, h.blockEntryCount)) {
    DebugText("Unable to read archive block table: \"%s\"\n", a->name.c_str());
    ResetTables(a);
    return false;
  }
  a->members.resize(h.blockEntryCount);
  DecodeBlockRows(plain.data(), h.blockEntryCount, a->members.data());
  if (h.extBlockTablePos) {
    std::vector<uint8_t> high;
    if (!ReadStoredBytes(a, h.extBlockTablePos, uint64_t{h.blockEntryCount} * 2, h.extBlockTableMd5, &high)) {
      DebugText("Unable to read extended block table: \"%s\"\n", a->name.c_str());
      ResetTables(a);
      return false;
    }
    for (uint32_t i = 0; i < h.blockEntryCount; ++i) {
      // The block row holds the low 32 bits and this table the next 16: row value 0x23456789 and
      // high value 1 give position 0x123456789.
      a->members[i].position |= uint64_t{ReadLe16(high.data() + 2 * i)} << 32;
    }
  }
  // If the packed form cannot be built, both halves are dropped and the classic tables serve
  // alone.
  if (wantPacked && !BuildPackedTables(a, nullptr, 0, true)) {
    a->packedBlocks.reset();
    a->packedHashes.reset();
  }
  return Finish(a);
}

}  // namespace Zendra
