// The writable kinds of sector-compressed members.
#include <zlib.h>

#include <algorithm>

#include "archive/common/little_endian.h"
#include "archive/compression/zcomp.h"
#include "archive/format/archive_flags.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/member_writers.h"
#include "archive/zfile/space.h"

namespace Zendra {

using System_Zendra::ArchiveFile;
using System_Zendra::HandlerContext;

namespace {

// Marks an entry that has no place in the archive yet. Position 0 cannot serve for this, because
// CompleteWrite gives it to members that store nothing.
constexpr uint64_t kUnplaced = ~uint64_t{0};
// Whole sectors are compressed this many bytes at a time at most.
constexpr uint64_t kWorkLimit = uint64_t{4} << 20;

// Never returns 0, since a 0 in m_checksums stands for a sector without a checksum. With the seed
// 0, a sector of zero bytes sums to 0 and is recorded as 0xFFFFFFFF.
uint32_t SectorChecksum(const uint8_t* data, uint32_t length) {
  const uint32_t value = static_cast<uint32_t>(adler32(0, data, length));
  return value == 0 ? 0xFFFFFFFF : value;
}

}  // namespace

// The context has been moved into the base by the time the body runs, so the list is taken from
// m_context. An empty list falls back to zlib alone.
SectorReadWriteHandler::SectorReadWriteHandler(ArchiveFile* file, HandlerContext context)
    : SectorReadHandler(file, std::move(context)), m_state(file) {
  m_list = m_context.compressionList;
  if (m_list.empty()) m_list.push_back(System_ZComp::ListEntry(System_ZComp::TYPE_ZLIB));
}

// A member dropped before CompleteWrite still holds its worst-case claim; committing it with 0
// bytes written gives the whole extent back.
SectorReadWriteHandler::~SectorReadWriteHandler() {
  if (m_extentReserved && m_state.archive()) {
    CommitReservation(m_state.archive(), m_file->entry.position, m_claimed, 0, 0);
  }
  m_state.ReleasePromise();
}

// Between the first write and completion the table is only partly filled, so reads are refused.
bool SectorReadWriteHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  if (m_started && !m_completed) return false;
  return SectorReadHandler::ReadData(buffer, offset, count);
}

// Lays out the table for the current fileSize, which callers must set first. Entry i is the offset
// of sector i, entry n the end of the data and entry n + 1 the end of the checksum block, hence
// count + 2 entries.
void SectorReadWriteHandler::ResetTable() {
  MemberEntry& e = m_file->entry;
  // Written members are stored plainly and compressed by the multiplexer.
  e.flags = (e.flags & ~(MEMBER_COMPRESSION_MASK | MEMBER_ENCIPHERED_MASK | MEMBER_SINGLE_UNIT)) | 0x200;
  m_enciphered = false;
  m_fileKey = 0;
  m_zcomp = true;
  m_invalidSingleUnit = false;
  m_checksums.clear();
  m_cachedSector = -1;
  const uint32_t sector = m_context.sectorSize;
  const uint64_t count = sector ? (e.fileSize + sector - 1) / sector : 0;
  m_sectorCount = static_cast<uint32_t>(count);
  m_table.assign(count + 2, 0);
  // No sector table is stored for fewer than two sectors: the content is one unit that starts at
  // offset 0. With 4096-byte sectors, 10000 bytes give 3 sectors and 5 entries, so the first
  // sector starts at byte 20, behind the room kept for the table.
  if (count < 2) {
    e.flags = (e.flags | MEMBER_SINGLE_UNIT) & ~MEMBER_CREATED;
    m_singleUnit = true;
    m_sectorSize = static_cast<uint32_t>(e.fileSize);
  } else {
    m_singleUnit = false;
    m_sectorSize = sector;
    m_table[0] = static_cast<uint32_t>((count + 2) * 4);
  }
  m_file->readEntry = &System_Zendra::ReadThroughData;
}

uint32_t SectorReadWriteHandler::UnitSize() const { return m_sectorSize; }

// Compresses consecutive sectors back to back into m_work without writing them. Each end offset is
// built on the previous one, so m_table[first] must already be final and sectors must come in
// ascending order.
bool SectorReadWriteHandler::CompressSectors(const uint8_t* data, uint32_t first, uint32_t count) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += ExpectedLength(first + i);
  m_work.resize(total);
  uint32_t out = 0, in = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t sector = first + i;
    const uint32_t length = ExpectedLength(sector);
    uint32_t stored = length;
    uint8_t needsChecksum = 0;
    if (!System_ZComp::Compress(m_work.data() + out, &stored, &needsChecksum, data + in, length,
                                static_cast<int>(m_list.size()), m_list.data())) {
      return false;
    }
    m_table[sector + 1] = m_table[sector] + stored;
    if (needsChecksum && m_sectorCount > 1) {
      // Allocated at the first sector that needs a checksum; the others keep 0.
      if (m_checksums.empty()) m_checksums.assign(m_sectorCount, 0);
      m_checksums[sector] = SectorChecksum(m_work.data() + out, stored);
    }
    out += stored;
    in += length;
  }
  m_work.resize(out);
  return true;
}

bool SectorReadWriteHandler::CompressAndWriteSectors(const uint8_t* data, uint32_t first, uint32_t count) {
  if (!CompressSectors(data, first, count)) return false;
  return m_work.empty() || WriteRaw(m_work.data(), m_table[first], static_cast<uint32_t>(m_work.size()));
}

// The first write claims the extent, so a member that stores nothing takes no room. Offsets are
// relative to the member's start.
bool SectorReadWriteHandler::WriteRaw(const void* buffer, uint64_t offset, uint32_t count) {
  if (!m_rawWritten) {
    if (!PlaceExtent()) return false;
    m_rawWritten = true;
  }
  return m_context.archiveFile.Write(buffer, m_context.base + offset, count);
}

bool SectorReadWriteHandler::PlaceExtent() {
  Archive* a = m_state.archive();
  if (!a) return false;
  // The compressed size is not known yet, so room for the worst case is claimed at the end of the
  // data; CompleteWrite returns what is left over.
  m_claimed = WorstStoredSize(m_file->entry.fileSize, m_context.sectorSize);
  m_state.Place(this, AllocateSpace(a, m_claimed, false, false));
  m_extentReserved = true;
  return true;
}

// Packs one little-endian 32-bit checksum per sector, zero-run compressed, or raw if that fails.
// Without checksums the block is empty and the last two table entries are equal.
void SectorReadWriteHandler::BuildChecksumBlock(std::vector<uint8_t>* block) {
  const uint32_t n = m_sectorCount;
  block->clear();
  if (n > 1 && !m_checksums.empty()) {
    std::vector<uint8_t> raw(uint64_t{n} * 4);
    for (uint32_t i = 0; i < n; ++i) WriteLe32(raw.data() + 4 * i, m_checksums[i]);
    block->resize(raw.size());
    uint32_t length = static_cast<uint32_t>(raw.size());
    uint8_t needsChecksum = 0;
    const uint16_t zeroRun = System_ZComp::ListEntry(System_ZComp::TYPE_ZERO_RUN);
    if (!System_ZComp::Compress(block->data(), &length, &needsChecksum, raw.data(), length, 1, &zeroRun)) {
      *block = raw;
    } else {
      block->resize(length);
    }
  }
  m_table[n + 1] = m_table[n] + static_cast<uint32_t>(block->size());
}

bool SectorReadWriteHandler::WriteChecksumTable() {
  std::vector<uint8_t> block;
  BuildChecksumBlock(&block);
  return block.empty() || WriteRaw(block.data(), m_table[m_sectorCount], static_cast<uint32_t>(block.size()));
}

// Writes the checksum block and then the sector table, whose offsets are final only now, and
// publishes the entry after both have succeeded. Extents are settled last.
bool SectorReadWriteHandler::CompleteWrite() {
  const bool inPlace = dynamic_cast<SectorInPlaceReadWriteHandler*>(this) != nullptr;
  Archive* a = m_state.archive();
  MemberEntry& e = m_file->entry;
  const uint32_t n = m_sectorCount;
  bool ok = WriteChecksumTable();
  if (ok && !m_singleUnit) {
    std::vector<uint8_t> bytes(uint64_t{n + 2} * 4);
    for (uint32_t i = 0; i < n + 2; ++i) WriteLe32(bytes.data() + 4 * i, m_table[i]);
    ok = WriteRaw(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
  }
  const uint64_t stored = m_table[n + 1];
  if (!m_rawWritten && e.position == kUnplaced) e.position = 0;  // nothing stored: an empty member
  if (ok) {
    e.storedSize = stored;
    e.flags |= MEMBER_EXISTS;
    StoreMemberEntry(a, m_file->index, e);
  } else if (!inPlace) {
    // A member whose checksum block or sector table did not reach the archive is no member.
    e.storedSize = 0;
    e.flags &= ~MEMBER_EXISTS;
    StoreMemberEntry(a, m_file->index, e);
  }
  if (m_extentReserved) {
    // Returns the unused tail of the worst-case claim, or all of it when the write failed.
    CommitReservation(a, e.position, m_claimed, ok ? stored : 0, 0);
    m_extentReserved = false;
  }
  // The previous content's room is freed only once the new content is stored. If the member moved,
  // the whole old extent goes; if it stayed, only the part beyond the new data and its digests
  // does.
  if (ok && a && m_state.oldExtent()) {
    const uint64_t used = SizeWithChunkDigests(a->rawChunkSize(), stored);
    if (e.position != m_state.oldPosition()) {
      ReleaseExtent(a, m_state.oldPosition(), m_state.oldExtent());
    } else if (m_state.oldExtent() > used) {
      ReleaseExtent(a, e.position + used, m_state.oldExtent() - used);
    }
  }
  m_state.ReleasePromise();
  m_completed = true;
  m_loaded = ok;
  m_cachedSector = -1;
  if (!m_singleUnit) m_checksums.resize(n > 1 ? n : 0);
  return ok;
}

// Accepts strictly sequential data. With fileSize 10000 and 4096-byte sectors, a write of 6000
// stores sector 0 and keeps 1904 bytes pending; the next 4000 first add 2192 to finish sector 1,
// then the last 1808 go out directly as sector 2 and complete the member.
bool SectorReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  MemberEntry& e = m_file->entry;
  if (m_completed || offset != m_written || offset + count > e.fileSize) return false;
  if (!m_started) {
    ResetTable();
    m_started = true;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint64_t at = offset, left = count;
  const uint32_t unit = UnitSize();
  while (left > 0) {
    const uint32_t sector = static_cast<uint32_t>(at / unit);
    const uint32_t expected = ExpectedLength(sector);
    if (!m_pending.empty() || left < expected) {
      const uint64_t n = std::min<uint64_t>(left, expected - m_pending.size());
      m_pending.insert(m_pending.end(), p, p + n);
      at += n, p += n, left -= n;
      if (m_pending.size() == expected) {
        if (!CompressAndWriteSectors(m_pending.data(), sector, 1)) return false;
        m_pending.clear();
      }
      continue;
    }
    uint32_t k = 0;
    uint64_t bytes = 0;
    // Batches whole sectors straight from the caller's buffer. The k == 0 case lets a single
    // sector larger than kWorkLimit through; otherwise the loop would make no progress.
    while (sector + k < m_sectorCount && bytes + ExpectedLength(sector + k) <= left &&
           (k == 0 || bytes + ExpectedLength(sector + k) <= kWorkLimit)) {
      bytes += ExpectedLength(sector + k++);
    }
    if (!CompressAndWriteSectors(p, sector, k)) return false;
    at += bytes, p += bytes, left -= bytes;
  }
  m_written += count;
  if (m_written == e.fileSize) return CompleteWrite();
  return true;
}

// Ends a member that received less than its declared size, shrinking fileSize to what was written.
bool SectorReadWriteHandler::Finish() {
  if (m_completed) return true;
  MemberEntry& e = m_file->entry;
  if (m_expected && m_expected == m_written) return true;
  if (m_written == 0) {
    e.fileSize = 0;
    ResetTable();
    m_started = true;
    m_pending.clear();
    return CompleteWrite();
  }
  e.fileSize = m_written;
  // For example, 3000 of 10000 declared bytes never filled a 4096-byte sector, so the layout can
  // still be redone as a single unit.
  if (!m_rawWritten) {
    // Everything is in the pending sector: the member becomes one unit.
    const std::vector<uint8_t> pending = std::move(m_pending);
    m_pending.clear();
    ResetTable();
    if (!CompressAndWriteSectors(pending.data(), 0, 1)) return false;
    return CompleteWrite();
  }
  // Sectors are already in the archive, so their offsets stay and only the count and the table's
  // length shrink. The pending bytes become the short last sector.
  const uint32_t n = static_cast<uint32_t>((m_written + m_sectorSize - 1) / m_sectorSize);
  m_sectorCount = n;
  m_table.resize(n + 2);
  if (!m_checksums.empty()) m_checksums.resize(n);
  if (!m_pending.empty()) {
    if (!CompressAndWriteSectors(m_pending.data(), n - 1, 1)) return false;
    m_pending.clear();
  }
  return CompleteWrite();
}

SectorInPlaceReadWriteHandler::SectorInPlaceReadWriteHandler(ArchiveFile* file, HandlerContext context)
    : SectorReadWriteHandler(file, std::move(context)) {}

// Replaces the whole content in one call, at offset 0 and no longer than before. Everything is
// compressed in memory first, because writing over the old bytes cannot be undone once it starts.
bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  MemberEntry& e = m_file->entry;
  if (m_started || m_completed || offset != 0 || count > e.fileSize || e.position == kUnplaced) return false;
  const MemberEntry saved = e;
  e.fileSize = count;
  ResetTable();
  std::vector<uint8_t> block;
  bool fits = CompressSectors(static_cast<const uint8_t*>(buffer), 0, m_sectorCount);
  if (fits) {
    BuildChecksumBlock(&block);
    // The last table entry covers table, sectors and checksum block, so this compares the complete
    // new size with the old one.
    fits = m_table[m_sectorCount + 1] <= saved.storedSize;
  }
  if (!fits) {
    // Nothing was written: the member stays as it was.
    e = saved;
    m_checksums.clear();
    return false;
  }
  m_started = true;
  // Keeps WriteRaw from claiming a new extent when CompleteWrite stores the checksum block and the
  // table.
  m_rawWritten = true;
  if (!m_work.empty() &&
      !m_context.archiveFile.Write(m_work.data(), m_context.base + m_table[0], static_cast<uint32_t>(m_work.size()))) {
    return false;
  }
  m_written = count;
  return CompleteWrite();
}

// Nothing is left to do, as a successful WriteData has already completed the member.
bool SectorInPlaceReadWriteHandler::Finish() { return true; }

}  // namespace Zendra
