// Reading sector-compressed members: lazy loading of the sector and checksum tables, the
// per-sector transform, whole-sector reads decompressed in place in the caller's buffer and a
// one-sector cache for partial sectors.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/common/archive_error.h"
#include "archive/common/little_endian.h"
#include "archive/compression/explode.h"
#include "archive/compression/zcomp.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/format_hash.h"
#include "archive/io/error_handlers.h"
#include "archive/io/io_handlers.h"
#include "archive/io/locality.h"
#include "base/strings/path.h"

namespace System_Zendra {
namespace {

using namespace Zendra;

// Error code shared by the failures in reading or validating the sector and checksum tables, and
// by failed sector reads.
constexpr int kErrorTable = 104;

// Adler-32 started at 0, as the checksum block stores it (a computed 0 is stored as all ones).
uint32_t SectorChecksum(const uint8_t* data, uint32_t length) {
  const uint32_t value = static_cast<uint32_t>(adler32(0, data, length));
  return value == 0 ? 0xFFFFFFFF : value;
}

}  // namespace

// Derives the key and decides how the tables are obtained. A single-unit member gets a synthetic
// two-entry table at once; other members keep only their flags and key here, and LoadTables reads
// the tables on first need.
SectorReadHandler::SectorReadHandler(ArchiveFile* file, HandlerContext context) : IOHandler(file, std::move(context)) {
  const MemberEntry& e = m_file->entry;
  m_sectorSize = m_context.sectorSize;
  m_zcomp = CompressionByte(e.flags) == 2;
  m_enciphered = (e.flags & MEMBER_ENCIPHERED_MASK) != 0;
  if (m_enciphered) {
    // Only the file name part is hashed, so the directory of the member has no effect on the key.
    m_fileKey = NameHash(Halvorn::String::FileNamePart(m_file->name), NAME_HASH_FILE_KEY);
    if (e.flags & MEMBER_KEY_ADJUSTED) {
      // The adjusted key also depends on where the member lies relative to the archive start and
      // on its size, in wrapping 32-bit arithmetic. With key 0x10, base 0x300, archive start 0x200
      // and size 0x1000 it is (0x10 + 0x100) ^ 0x1000 = 0x1110.
      m_fileKey = (m_fileKey + static_cast<uint32_t>(m_context.base) - static_cast<uint32_t>(m_context.archiveStart)) ^
                  static_cast<uint32_t>(e.fileSize);
    }
  }
  if (e.flags & MEMBER_SINGLE_UNIT) {
    // One sector as large as the file: writers make these only of one-sector members, so a
    // larger claim is refused rather than allocated (the table is then invalid).
    m_singleUnit = true;
    // Stored bytes above the file size are refused for the same reason as in ValidateSectorTable:
    // the in-place read puts them at the end of a buffer that is only fileSize long.
    if (e.fileSize > kMaxSingleUnitSize || e.storedSize > e.fileSize) {
      m_file->readEntry = &ReadThroughInitialize;
      m_singleUnit = false;
      m_invalidSingleUnit = true;
      return;
    }
    // With offsets 0 and storedSize, sector 0 spans the whole stored member, so the common read
    // path works without a table on disk. There is no checksum entry, and m_checksums stays empty.
    m_table = {0, static_cast<uint32_t>(e.storedSize)};
    m_sectorCount = 1;
    m_sectorSize = static_cast<uint32_t>(e.fileSize);
    m_loaded = true;
  } else {
    m_file->readEntry = &ReadThroughInitialize;
  }
}

// Relies on m_sectorCount being set. Each sector but the last yields the full sector size: 10000
// bytes in 4096-byte sectors give 4096, 4096 and 10000 % 4096 = 1808. A remainder of 0 means that
// the last sector is full.
uint32_t SectorReadHandler::ExpectedLength(uint32_t sector) const {
  if (m_singleUnit) return static_cast<uint32_t>(m_file->entry.fileSize);
  if (sector + 1 < m_sectorCount) return m_sectorSize;
  const uint32_t rest = static_cast<uint32_t>(m_file->entry.fileSize % m_sectorSize);
  return rest == 0 ? m_sectorSize : rest;
}

// Reads n + 1 sector offsets, plus one for the end of the checksum block when there is room, then
// deciphers and validates them. The offsets count from the start of the member's stored bytes,
// where the table itself begins. LoadTables calls this with m_lock held.
bool SectorReadHandler::InitializeSectorTable() {
  const MemberEntry& e = m_file->entry;
  const uint64_t count = m_sectorSize ? (e.fileSize + m_sectorSize - 1) / m_sectorSize : 0;
  // The table lies inside the member's stored bytes, which bounds the count before anything is
  // allocated from it.
  if (count == 0 || (count + 1) * 4 > e.storedSize || count > 0xFFFFFFF0u) {
    SetArchiveError(kErrorTable, "%s - fail to read sector table of size:%u, streaming:%d", m_file->name,
                    static_cast<uint32_t>((count + 2) * 4), IsStreamedFile(m_context.archiveFile.GetFileStream()));
    return false;
  }
  m_sectorCount = static_cast<uint32_t>(count);
  uint32_t words = m_sectorCount + 2;
  if (uint64_t{words} * 4 > e.storedSize) words = m_sectorCount + 1;  // only the older form fits
  // The vector has n + 2 entries in both forms, so later code can read m_table[n + 1] without
  // asking which form was stored.
  m_table.assign(m_sectorCount + 2, 0);
  std::vector<uint8_t> bytes(uint64_t{words} * 4);
  const bool streamed = IsStreamedFile(m_context.archiveFile.GetFileStream());
  if (!PerformRead(bytes.data(), 0, static_cast<uint32_t>(bytes.size()))) {
    SetArchiveError(kErrorTable, "%s - fail to read sector table of size:%u, streaming:%d", m_file->name,
                    static_cast<uint32_t>(bytes.size()), streamed);
    // Only a streamed file gets a second chance. If its handler returns true, the contents of the
    // same buffer are parsed as the table, and they still have to pass validation.
    if (!streamed || !m_file->errorHandler ||
        !m_file->errorHandler->HandleInitSectorTableError(m_file, bytes.data(), 0,
                                                          static_cast<uint32_t>(bytes.size()))) {
      return false;
    }
  }
  // The table uses the key just below that of sector 0; sector i uses m_fileKey + i.
  if (m_enciphered) DecipherTable(bytes.data(), bytes.size(), m_fileKey - 1);
  for (uint32_t i = 0; i < words; ++i) m_table[i] = ReadLe32(bytes.data() + 4 * i);
  // Equal last entries make the checksum block zero bytes long, which InitializeChecksumTable
  // takes as "none".
  if (words == m_sectorCount + 1) m_table[m_sectorCount + 1] = m_table[m_sectorCount];
  return ValidateSectorTable();
}

// Checks everything that the read path later takes for granted: the offsets start behind the
// table, rise strictly, stay within the stored bytes and never give a sector more bytes than it
// yields. The subtractions of neighbouring entries elsewhere depend on this.
bool SectorReadHandler::ValidateSectorTable() {
  const MemberEntry& e = m_file->entry;
  const uint32_t n = m_sectorCount;
  auto fail = [&](uint32_t index) {
    SetArchiveError(kErrorTable, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d", m_file->name, index,
                    m_table[index], n, static_cast<long long>(e.position),
                    static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize), e.flags,
                    m_file->index);
    return false;
  };
  // A 32-bit entry cannot exceed a stored size of 4 GiB or more, so the end check matters only
  // below that.
  const bool small = e.storedSize < (uint64_t{1} << 32);
  if (m_table[0] < uint64_t{n + 1} * 4) return fail(0);
  for (uint32_t i = 0; i <= n; ++i) {
    if (i > 0 && m_table[i] <= m_table[i - 1]) return fail(i);
    if (small && m_table[i] > e.storedSize) return fail(i);
    // A sector never stores more bytes than it yields: a longer one would be read before the
    // start of the caller's buffer when sectors are decompressed in place.
    if (i > 0 && m_table[i] - m_table[i - 1] > ExpectedLength(i - 1)) return fail(i);
  }
  // The older form has no checksum block (entry 0 just past n + 1 words).
  const bool olderForm = m_table[0] < uint64_t{n + 1} * 4 + 4;
  // With n = 3 the older table takes 16 bytes and the newer one 20, so a first offset of 16 to 19
  // means the older form. The extra word read in that case belongs to sector 0's data and is
  // replaced here.
  if (olderForm) {
    m_table[n + 1] = m_table[n];
  } else if (m_table[n + 1] < m_table[n] || (small && m_table[n + 1] > e.storedSize)) {
    return fail(n + 1);
  }
  return true;
}

// Loads one 32-bit checksum per sector from the block behind the last sector. On each failure the
// error handler may accept the loss; m_checksums then stays empty and sectors are read without
// verification.
bool SectorReadHandler::InitializeChecksumTable() {
  const uint32_t n = m_sectorCount;
  const uint32_t length = m_table[n + 1] - m_table[n];
  if (length == 0) return true;
  // The unpacked block is n * 4 bytes, and the packed one is read into a buffer of that size, so a
  // longer one would not fit.
  if (length > uint64_t{n} * 4) {
    SetArchiveError(kErrorTable, "%s - fail to validate checksum %u %u", m_file->name, length, n);
    return m_file->errorHandler && m_file->errorHandler->HandleReadChecksumError(m_file, n, length);
  }
  std::vector<uint8_t> block(uint64_t{n} * 4);
  if (!PerformRead(block.data(), m_table[n], length)) {
    SetArchiveError(kErrorTable, "%s - fail to read checksum %u %u", m_file->name, length, n);
    return m_file->errorHandler && m_file->errorHandler->HandleReadChecksumError(m_file, n, length);
  }
  // Decompression runs in place and must yield exactly n words; a shorter result would leave some
  // sectors without their own checksum.
  uint32_t out = n * 4;
  if (!System_ZComp::Decompress(block.data(), &out, block.data(), length) || out != n * 4) {
    SetArchiveError(ERROR_TRANSFORM, "%s - fail to decompress checksum %u", m_file->name, length);
    return m_file->errorHandler && m_file->errorHandler->HandleReadChecksumError(m_file, n, length);
  }
  m_checksums.resize(n);
  for (uint32_t i = 0; i < n; ++i) m_checksums[i] = ReadLe32(block.data() + 4 * i);
  return true;
}

// Loads both tables once under m_lock. A failure leaves m_loaded false, so the next call starts
// over. With localOnly it returns false rather than read ranges that are not local yet.
bool SectorReadHandler::LoadTables(bool localOnly) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_loaded) return true;
  if (m_invalidSingleUnit) {
    const MemberEntry& e = m_file->entry;
    SetArchiveError(kErrorTable, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d", m_file->name, 0u,
                    static_cast<uint32_t>(e.storedSize), 1u, static_cast<long long>(e.position),
                    static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize), e.flags,
                    m_file->index);
    return false;
  }
  Halvorn::File::StreamRecord* stream = m_context.archiveFile.GetFileStream();
  const MemberEntry& e = m_file->entry;
  // Sized for the larger form of n + 2 words: three sectors need 20 bytes.
  const uint64_t tableBytes = (m_sectorSize ? (e.fileSize + m_sectorSize - 1) / m_sectorSize + 2 : 2) * 4;
  if (localOnly) {
    const uint64_t digests = e.storedSize + DigestOffsetOf(m_context.rawChunkSize, 0);
    if (!IsRangeLocal(stream, m_context.base, tableBytes) ||
        !IsRangeLocal(stream, m_context.base + digests, DigestBytesFor(m_context.rawChunkSize, int64_t(tableBytes)))) {
      return false;
    }
  }
  if (!InitializeSectorTable()) return false;
  const uint32_t n = m_sectorCount;
  // The position of the checksum block is known only from the validated table, hence this second
  // locality check.
  if (localOnly && !IsRangeLocal(stream, m_context.base + m_table[n], m_table[n + 1] - m_table[n])) return false;
  if (!InitializeChecksumTable()) return false;
  // Set only after both tables are in place, because ReadData refuses to work before that. Later
  // reads then enter through ReadThroughData and skip the initialization.
  m_loaded = true;
  m_file->readEntry = &ReadThroughData;
  return true;
}

// Deciphers s in place, verifies the checksum over the deciphered but still compressed bytes, then
// decompresses into out. The order matters, since the checksum describes neither the enciphered
// nor the expanded data.
bool SectorReadHandler::TransformSector(uint32_t i, uint8_t* s, uint32_t length, uint8_t* out) {
  // Only whole 32-bit words are deciphered: of 1003 bytes the first 1000 change and the last 3 are
  // used as stored.
  if (m_enciphered) DecipherTable(s, length & ~3u, m_fileKey + i);
  if (!m_checksums.empty() && m_checksums[i] != 0 && m_checksums[i] != SectorChecksum(s, length)) return false;
  const uint32_t expected = ExpectedLength(i);
  uint32_t produced = expected;
  const bool ok = m_zcomp ? System_ZComp::Decompress(out, &produced, s, length)
                          : System_ZComp::ExplodeDecompress(out, &produced, s, length);
  // A short result counts as failure even if the decompressor succeeded, since the next sector is
  // placed by its expected length.
  return ok && produced == expected;
}

// Reads the stored bytes of sectors first to last into the tail of out and expands them towards
// the front, needing no second buffer. The tables must be loaded, last must be below
// m_sectorCount, and out must hold the expected lengths of all these sectors.
bool SectorReadHandler::ReadAndDecompressData(uint32_t first, uint32_t last, uint8_t* out) {
  const MemberEntry& e = m_file->entry;
  uint64_t total = 0;
  for (uint32_t i = first; i <= last; ++i) total += ExpectedLength(i);
  const uint32_t stored = m_table[last + 1] - m_table[first];
  if (stored > total) return false;
  // Sectors storing 2500, 2500 and 1000 bytes and yielding 10000 are read at offset 4000. Sector 0
  // writes up to 4096 while sector 1 waits at 6500; sector 1 writes up to 8192 while sector 2
  // waits at 9000. As no sector stores more than it yields, output never reaches the input of a
  // later sector.
  uint8_t* storedAt = out + (total - stored);
  if (!PerformRead(storedAt, m_table[first], stored)) {
    SetArchiveError(kErrorTable, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d", m_file->name, first,
                    last, m_table[first], stored, static_cast<long long>(e.position),
                    static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize), e.flags,
                    m_file->index);
    return false;
  }
  uint8_t* place = out;
  for (uint32_t i = first; i <= last; ++i) {
    const uint32_t length = m_table[i + 1] - m_table[i];
    uint8_t* s = storedAt + (m_table[i] - m_table[first]);
    if (!TransformSector(i, s, length, place)) {
      SetArchiveError(ERROR_TRANSFORM, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d", m_file->name, i,
                      length, ExpectedLength(i), static_cast<long long>(e.position),
                      static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize),
                      e.flags, m_file->index);
      // A handler that returns true lets the loop go on to the next sector; what lies at this
      // sector's place is then left as it is.
      if (!m_file->errorHandler || !m_file->errorHandler->HandleTransformError(static_cast<int32_t>(i))) return false;
    }
    place += ExpectedLength(i);
  }
  return true;
}

// Holds one expanded sector, so that small consecutive reads do not decompress it again.
bool SectorReadHandler::FillCache(uint32_t sector) {
  if (m_cachedSector == sector) return true;
  if (m_cache.size() < m_sectorSize) m_cache.resize(m_sectorSize);
  // Cleared before the buffer is overwritten: after a failed read the old sector number must not
  // vouch for partly replaced bytes.
  m_cachedSector = -1;
  if (!ReadAndDecompressData(sector, sector, m_cache.data())) return false;
  m_cachedSector = sector;
  return true;
}

// Splits the range into partial sectors, copied from the cache, and runs of whole ones. With
// 4096-byte sectors in a 10000-byte member, offset 1000 and count 9000 copy 3096 bytes from sector
// 0; the remaining 5904 are exactly sectors 1 and 2 (4096 + 1808) and go straight to the caller in
// one read.
bool SectorReadHandler::ReadSectors(uint8_t* out, uint64_t offset, uint32_t count) {
  const uint64_t size = m_file->entry.fileSize;
  while (count > 0) {
    const uint32_t sector = static_cast<uint32_t>(offset / m_sectorSize);
    const uint32_t within = static_cast<uint32_t>(offset % m_sectorSize);
    const uint32_t expected = ExpectedLength(sector);
    if (within != 0 || count < expected) {
      if (!FillCache(sector)) return false;
      const uint32_t n = std::min<uint32_t>(count, expected - within);
      std::memcpy(out, m_cache.data() + within, n);
      out += n, offset += n, count -= n;
      continue;
    }
    // A run of whole sectors straight into the caller's buffer.
    uint32_t last = sector;
    uint64_t bytes = expected;
    while (last + 1 < m_sectorCount && bytes + ExpectedLength(last + 1) <= count) bytes += ExpectedLength(++last);
    if (!ReadAndDecompressData(sector, last, out)) return false;
    out += bytes, offset += bytes, count -= static_cast<uint32_t>(bytes);
    if (offset >= size) break;
  }
  return true;
}

bool SectorReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  if (*count == 0) return true;
  // An empty single-unit member has a sector size of 0, which would otherwise be divided by in
  // ReadSectors.
  if (!m_loaded || m_sectorSize == 0) return false;
  if (ReadSectors(static_cast<uint8_t*>(buffer), offset, *count)) return true;
  // Repair is given the original range, not just the part that was still to be read.
  return RepairFailedRead(buffer, offset, *count);
}

bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
  if (LoadTables(false) && ReadData(buffer, offset, count)) return true;
  SetArchiveError(ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", m_file->name,
                  static_cast<long long>(offset), static_cast<int>(*count));
  return false;
}

// Translates a range of expanded bytes into the stored bytes needed for it. The outputs are
// replaced only on success, so a caller still has its request after a failure.
bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, int32_t* length, bool localOnly) {
  const MemberEntry& e = m_file->entry;
  const uint64_t o = *offset;
  const uint64_t c = *length < 0 ? 0 : static_cast<uint64_t>(*length);
  if (o >= e.fileSize) {
    *offset = e.storedSize;
    *length = 0;
    return true;
  }
  // A request for the whole member needs no table, so it can be answered before the tables are
  // loaded.
  if (o == 0 && c >= e.fileSize) {
    *offset = 0;
    *length = static_cast<int32_t>(std::min<uint64_t>(e.storedSize, INT32_MAX));
    return true;
  }
  if (!LoadTables(localOnly)) {
    SetArchiveError(ERROR_INVALID_PARAMETER, "%s - fail to initialize sector table for read offset %lld amount %d",
                    m_file->name, static_cast<long long>(o), static_cast<int>(c));
    return false;
  }
  if (m_singleUnit) {
    *offset = 0;
    *length = static_cast<int32_t>(std::min<uint64_t>(e.storedSize, INT32_MAX));
    return true;
  }
  const uint32_t first = static_cast<uint32_t>(o / m_sectorSize);
  const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>((o + c) / m_sectorSize, m_sectorCount - 1));
  // With table entries 20, 2520, 5020 and 6020, a request for 100 bytes at 5000 falls in sector 1
  // and gives offset 2520 and length 2500, which MapSpan then maps further.
  uint64_t spanOffset = m_table[first];
  int32_t spanLength = static_cast<int32_t>(m_table[last + 1] - m_table[first]);
  if (!m_context.archiveFile.MapSpan(&spanOffset, &spanLength, localOnly)) return false;
  *offset = spanOffset;
  *length = spanLength;
  return true;
}

}  // namespace System_Zendra
