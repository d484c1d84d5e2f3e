/*
 * Builds each table in memory, compresses and enciphers it, writes it at the data end and notes
 * its position, size and digest in the archive's header structure. The file's own header changes
 * only when WriteArchiveHeader runs, so that call belongs after all the table writers. Among the
 * classic tables the order is hash, block, extended, each directly behind the one before, because
 * the loader works out their stored sizes from the distance between positions. The block table, or
 * the extended one when it follows, sets the archive size. A writer that returns false may already
 * have moved the data end or changed header fields, so its caller must give up the whole write.
 */
#include "archive/zfile/table_writers.h"

#include <cstring>
#include <vector>

#include "archive/common/little_endian.h"
#include "archive/compression/zcomp.h"
#include "archive/hash/format_hash.h"
#include "archive/hash/md5.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/space.h"

namespace Zendra {
namespace {

// File writes take a 32-bit length; anything longer would be cut by the cast.
constexpr uint64_t kMaxWrite = 0xFFFFFFFFu;

// Position counts from the archive's start. A zero length succeeds without a write.
bool WriteAt(Archive* a, uint64_t position, const uint8_t* bytes, uint64_t length) {
  if (length > kMaxWrite) return false;
  return length == 0 || a->file.Write(bytes, a->archiveStart + position, static_cast<uint32_t>(length));
}

// Compressed with the multiplexer's zlib (method mask 2) when the archive keeps compressed
// tables; a table that does not shrink stays as it is.
void CompressTable(const Archive* a, std::vector<uint8_t>* bytes) {
  if (!a->compressTables || bytes->empty() || bytes->size() > kMaxWrite) return;
  std::vector<uint8_t> out(bytes->size());
  // The output may be no larger than the input: a table of 1,600 bytes has 1,600 bytes to fit
  // into. When Compress fails, the table's bytes have not been touched.
  uint32_t length = static_cast<uint32_t>(out.size());
  uint8_t needsChecksum = 0;
  const uint16_t zlib = System_ZComp::ListEntry(System_ZComp::TYPE_ZLIB);
  if (!System_ZComp::Compress(out.data(), &length, &needsChecksum, bytes->data(), length, 1, &zlib)) return;
  out.resize(length);
  bytes->swap(out);
}

// Shared by both packed tables. The position and size fields are set before the write, so after a
// failure they may name bytes that never reached the file.
template <class Table>
bool WritePacked(Archive* a, const Table& table, uint32_t magic, uint32_t key, uint64_t* positionField,
                 uint64_t* sizeField, uint8_t* md5Field, const char* saveFailed, const char* writeFailed) {
  const size_t bodySize = table.SerializedSize();
  std::vector<uint8_t> body(bodySize);
  bool ok = true;
  bool saved;
  if constexpr (std::is_same_v<Table, HashEntryTable>) {
    saved = table.SaveHashEntryTableToBuffer(body.data(), body.size());
  } else {
    saved = table.SaveBlockTableToBuffer(body.data(), body.size());
  }
  if (!saved) {
    DebugText("%s", saveFailed);
    // A failed save is remembered rather than returned: the table is still placed and written, and
    // the false result at the end stops WriteArchiveChanges.
    ok = false;
  }
  // Compression comes first, since enciphered bytes hardly shrink.
  CompressTable(a, &body);
  EncipherTable(body.data(), body.size(), key);
  std::vector<uint8_t> stored(kPackedWrapperSize + body.size());
  WriteLe32(stored.data(), magic);
  WriteLe32(stored.data() + 4, 1);
  // This is the body size before compression, which ReadPackedTable needs to size its buffer.
  WriteLe32(stored.data() + 8, static_cast<uint32_t>(bodySize));
  std::memcpy(stored.data() + kPackedWrapperSize, body.data(), body.size());
  // Not final, so the space claimed includes the chunk digests that are written right behind the
  // table below.
  const uint64_t position = AllocateSpace(a, stored.size(), false, false);
  *positionField = position;
  *sizeField = stored.size();
  if (!WriteAt(a, position, stored.data(), stored.size())) {
    DebugText("%s", writeFailed);
    return false;
  }
  // The digest of the whole table has to be taken before WriteChunkDigests, which overwrites the
  // start of the same buffer.
  Md5Digest(md5Field, stored.data(), stored.size());
  if (ok && a->rawChunkSize() > 0) {
    ok = WriteChunkDigests(a->file, stored.data(), a->archiveStart + position + stored.size(), stored.size(),
                           a->rawChunkSize());
  }
  return ok;
}

}  // namespace

// Destroys the start of the buffer, so the data must have been written and hashed before the call.
// The buffer needs room for 16 bytes per chunk, and position is absolute in the file, unlike the
// one WriteAt takes.
bool WriteChunkDigests(const System_Zendra::ArchiveFileHandle& file, uint8_t* buffer, uint64_t position,
                       uint64_t length, int32_t chunkSize) {
  if (chunkSize <= 0 || length == 0) return true;
  const uint64_t c = static_cast<uint64_t>(chunkSize);
  // Rounds up without adding to length: 40,000 bytes in chunks of 16,384 give 39,999 / 16,384 + 1
  // = 3 digests, the last over the remaining 7,232 bytes. Exactly 32,768 bytes give 2.
  const uint64_t n = (length - 1) / c + 1;
  // Chunk k's digest overwrites bytes before chunk k, which were hashed already.
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t at = k * c;
    Md5Digest(buffer + 16 * k, buffer + at, std::min(c, length - at));
  }
  return file.Write(buffer, position, static_cast<uint32_t>(16 * n));
}

bool WritePackedTables(Archive* a, const std::string& text) {
  ArchiveHeader& h = a->header;
  // Nothing of earlier packed tables may stay in the header.
  h.packedBlockTablePos = h.hashEntryTablePos = 0;
  h.packedBlockTableStoredSize = h.hashEntryTableStoredSize = 0;
  std::memset(h.packedBlockTableMd5, 0, 16);
  std::memset(h.hashEntryTableMd5, 0, 16);
  // The zeroed positions make LoadStoredPackedTables give up at once, so a reader falls back to
  // the classic tables.
  if (h.version < 2 || text.empty()) return true;
  // The build's result is not consulted: without both tables the classic ones serve alone.
  BuildPackedTables(a, text.data(), text.size(), false);
  bool ok = true;
  if (a->packedHashes) ok = WriteNewHashTable(a);
  if (ok && a->packedBlocks) ok = WriteNewBlockTable(a);
  return ok;
}

// Needs packedHashes to be set, as it is used without a test; WritePackedTables checks first. The
// same holds for packedBlocks in the block table's writer.
bool WriteNewHashTable(Archive* a) {
  ArchiveHeader& h = a->header;
  return WritePacked(a, *a->packedHashes, kHashEntryTableMagic, kHashTableKey, &h.hashEntryTablePos,
                     &h.hashEntryTableStoredSize, h.hashEntryTableMd5,
                     "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n",
                     "*** WriteArchiveChangesNew: writing hash table failed\n");
}

bool WriteNewBlockTable(Archive* a) {
  ArchiveHeader& h = a->header;
  return WritePacked(a, *a->packedBlocks, kPackedBlockTableMagic, kBlockTableKey, &h.packedBlockTablePos,
                     &h.packedBlockTableStoredSize, h.packedBlockTableMd5,
                     "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n",
                     "*** WriteArchiveChangesNew: writing block table failed\n");
}

bool WriteHashTable(Archive* a) {
  const uint64_t raw = uint64_t{a->hashEntries.size()} * kTableRowSize;
  // Room is claimed for the uncompressed table, since its compressed size is not known yet.
  // AdjustDataEnd then returns the rest: 1,600 bytes claimed at 5,000 and 900 stored move the data
  // end from 6,600 to 5,900, where the block table follows.
  const uint64_t position = AllocateSpace(a, raw, false, true);
  std::vector<uint8_t> bytes(raw);
  EncodeHashEntries(a->hashEntries.data(), a->hashEntries.size(), bytes.data());
  CompressTable(a, &bytes);
  EncipherTable(bytes.data(), bytes.size(), kHashTableKey);
  if (!WriteAt(a, position, bytes.data(), bytes.size())) {
    DebugText("*** WriteArchiveChanges: writing hash table failed\n");
    return false;
  }
  ArchiveHeader& h = a->header;
  // Taken over the compressed and enciphered bytes, because ReadStoredBytes compares it before
  // anything is decoded.
  Md5Digest(h.hashTableMd5, bytes.data(), bytes.size());
  AdjustDataEnd(a, position, raw, bytes.size(), true);
  h.hashTablePosLow = static_cast<uint32_t>(position);
  h.hashTablePosHigh = static_cast<uint16_t>(position >> 32);
  h.hashEntryCount = static_cast<uint32_t>(a->hashEntries.size());
  h.hashTableStoredSize = bytes.size();
  return true;
}

bool WriteBlockTable(Archive* a, bool* wide) {
  *wide = false;
  // Every member is checked before space is claimed, so a refusal here leaves the data end and the
  // header as they were.
  for (const MemberEntry& e : a->members) {
    // Rows keep 32-bit sizes: a larger member would be stored truncated.
    if (e.storedSize > 0xFFFFFFFFu || e.fileSize > 0xFFFFFFFFu) {
      DebugText("*** WriteBlockTable: member size does not fit the block table\n");
      return false;
    }
    if (e.position > 0xFFFFFFFFu) *wide = true;
  }
  ArchiveHeader& h = a->header;
  if (*wide && h.version == 0) {
    DebugText("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
    return false;
  }
  const uint64_t raw = uint64_t{a->members.size()} * kTableRowSize;
  const uint64_t position = AllocateSpace(a, raw, false, true);
  std::vector<uint8_t> bytes(raw);
  EncodeBlockRows(a->members.data(), a->members.size(), bytes.data());
  CompressTable(a, &bytes);
  EncipherTable(bytes.data(), bytes.size(), kBlockTableKey);
  if (!WriteAt(a, position, bytes.data(), bytes.size())) {
    DebugText("*** WriteArchiveChanges: writing block table failed\n");
    return false;
  }
  Md5Digest(h.blockTableMd5, bytes.data(), bytes.size());
  AdjustDataEnd(a, position, raw, bytes.size(), true);
  // The position is split into 32 low and 16 high bits: 0x123456789 is kept as 0x23456789 and 1.
  h.blockTablePosLow = static_cast<uint32_t>(position);
  h.blockTablePosHigh = static_cast<uint16_t>(position >> 32);
  h.blockEntryCount = static_cast<uint32_t>(a->members.size());
  h.blockTableStoredSize = bytes.size();
  // The archive ends with this table unless the extended one follows and moves the end on. Without
  // an extended table the loader takes everything up to the archive's end as the block table.
  h.archiveSize = position + bytes.size();
  if (!*wide) {
    // A table of an earlier write must not be applied on the next load.
    h.extBlockTablePos = 0;
    h.extBlockTableSize = 0;
    std::memset(h.extBlockTableMd5, 0, 16);
  }
  return true;
}

// Holds bits 32 to 47 of each member's position, two bytes per member in the order of the block
// rows. It is neither compressed nor enciphered, and the loader reads it that way.
bool WriteExtendedBlockTable(Archive* a) {
  const uint64_t size = uint64_t{a->members.size()} * 2;
  const uint64_t position = AllocateSpace(a, size, false, true);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < a->members.size(); ++i) {
    WriteLe16(bytes.data() + 2 * i, static_cast<uint16_t>(a->members[i].position >> 32));
  }
  ArchiveHeader& h = a->header;
  h.extBlockTablePos = position;
  if (!WriteAt(a, position, bytes.data(), bytes.size())) {
    DebugText("*** WriteArchiveChanges: writing extended block table failed\n");
    return false;
  }
  Md5Digest(h.extBlockTableMd5, bytes.data(), bytes.size());
  h.extBlockTableSize = size;
  h.archiveSize = position + size;
  return true;
}

// Puts back the magic that PrepareForWrite zeroed, so everything the header points to must be
// written before this.
bool WriteArchiveHeader(Archive* a) {
  uint8_t image[kMaxHeaderSize];
  const uint32_t size = BuildHeaderImage(a->header, a->sectorSize, image);
  std::memcpy(a->headerImage, image, sizeof image);
  return a->file.Write(image, a->archiveStart, size);
}

}  // namespace Zendra
