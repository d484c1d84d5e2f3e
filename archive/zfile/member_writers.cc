// The writable kinds of members stored as they are, what every writer shares, and the factory.
#include "archive/zfile/member_writers.h"

#include <algorithm>

#include "archive/format/archive_flags.h"
#include "archive/io/md5_block_layer.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/space.h"

namespace Zendra {

using System_Zendra::ArchiveFile;
using System_Zendra::HandlerContext;
using System_Zendra::HandlerKind;
using System_Zendra::IOHandler;

namespace {
// Zero can't mark an unplaced member, since an empty member is placed at position 0.
constexpr uint64_t kUnplaced = ~uint64_t{0};
}  // namespace

// A prefixed view shares its parent's file but has its own member vector, so space and entries are
// handled on the parent. The result can be null.
Archive* DataArchiveOf(const ArchiveFile* file) {
  Archive* a = file->archive;
  if (a && a->parentId) return GetArchivePtr(false, a->parentId);
  return a;
}

void StoreMemberEntry(Archive* archive, int32_t index, const MemberEntry& entry) {
  if (!archive || index < 0) return;
  platform::CriticalSectionGuard guard(archive->lock);
  if (static_cast<size_t>(index) < archive->members.size()) archive->members[index] = entry;
}

// For 10000 bytes in 4096-byte sectors the count is 3, so the bound is 10000 + 5 * 4 for the table
// + 3 * 4 for the checksums = 10032. A single sector or a sector size of zero adds nothing.
uint64_t WorstStoredSize(uint64_t fileSize, uint32_t sectorSize) {
  if (sectorSize == 0) return fileSize;
  const uint64_t count = (fileSize + sectorSize - 1) / sectorSize;
  if (count < 2) return fileSize;
  return fileSize + (count + 2) * 4 + count * 4;
}

// Position and extent are captured now because Place later overwrites the entry's position. The
// old extent includes the chunk digests, so that a later release covers them too.
WriterState::WriterState(ArchiveFile* file) : m_file(file), m_archive(DataArchiveOf(file)) {
  const MemberEntry& e = file->entry;
  // A member ZFileCreateFile made (not placed yet) carries the promise made for its size.
  const bool created = e.position == kUnplaced;
  m_promise = created ? e.fileSize : 0;
  m_oldPosition = created ? kUnplaced : e.position;
  m_oldExtent = created || !m_archive ? 0 : SizeWithChunkDigests(m_archive->rawChunkSize(), e.storedSize);
}

// The entry's position is relative to the archive's start, while handler and companion get a file
// offset: with archiveStart 512 and position 2048 the base is 2560. All three must move together.
void WriterState::Place(IOHandler* handler, uint64_t position) {
  m_file->entry.position = position;
  const uint64_t base = (m_archive ? m_archive->archiveStart : 0) + position;
  handler->SetBase(base);
  System_Zendra::PlaceCompanion(handler->context().archiveFile, base);
}

void WriterState::ReleasePromise() {
  if (m_promise && m_archive) ReleaseReservation(m_archive, m_promise);
  m_promise = 0;
}

ZendraReadWriteHandler::ZendraReadWriteHandler(ArchiveFile* file, HandlerContext context)
    : ZendraReadHandler(file, std::move(context)), m_state(file) {}

// Until completion, m_allocated is nonzero only for space this writer took itself, so abandoning a
// rewrite of an existing member leaves its old extent alone.
ZendraReadWriteHandler::~ZendraReadWriteHandler() {
  if (!m_completed && m_allocated && m_state.archive()) {
    // Never completed: the bytes placed for it are free again.
    ReleaseExtent(m_state.archive(), m_file->entry.position, m_allocated);
  }
  m_state.ReleasePromise();
}

// Data is stored raw, so the stored size equals fileSize, which must have its final value before
// this call. Afterwards writes are refused and the destructor keeps the extent.
void ZendraReadWriteHandler::Complete() {
  MemberEntry& e = m_file->entry;
  e.storedSize = e.fileSize;
  e.flags |= MEMBER_EXISTS;
  StoreMemberEntry(m_state.archive(), m_file->index, e);
  m_state.ReleasePromise();
  m_completed = true;
}

// Writes must be gapless: each offset has to equal the bytes written so far. The call that reaches
// the entry's fileSize completes the member, leaving Finish nothing to do.
bool ZendraReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  MemberEntry& e = m_file->entry;
  Archive* a = m_state.archive();
  if (!a || m_completed || offset != m_written || offset + count > std::max(e.storedSize, e.fileSize)) return false;
  // Placed by now unless a layer above (the delta layer) placed it.
  if (e.position == kUnplaced) {
    const uint64_t size = std::max(e.storedSize, e.fileSize);
    m_allocated = SizeWithChunkDigests(a->rawChunkSize(), size);
    m_state.Place(this, size ? AllocateSpace(a, size, true, false) : 0);
    StoreMemberEntry(a, m_file->index, e);
  }
  if (count && !m_context.archiveFile.Write(buffer, m_context.base + offset, count)) return false;
  m_written += count;
  if (m_written == e.fileSize) Complete();
  return true;
}

bool ZendraReadWriteHandler::Finish() {
  if (m_completed) return true;
  MemberEntry& e = m_file->entry;
  if (m_expected && m_expected == m_written) return true;
  if (m_written == 0) {
    // Nothing written: an empty member at position 0 (it claims no bytes).
    if (m_allocated) ReleaseExtent(m_state.archive(), e.position, m_allocated);
    m_allocated = 0;
    e.position = 0;
    e.fileSize = 0;
    Complete();
    return true;
  }
  // Some write has succeeded by now, so the archive isn't null. The used size is recomputed with
  // its digests, because the trailer's size depends on how much data it covers.
  Archive* a = m_state.archive();
  const uint64_t used = SizeWithChunkDigests(a->rawChunkSize(), m_written);
  if (m_allocated > used) ReleaseExtent(a, e.position + used, m_allocated - used);
  m_allocated = used;
  e.fileSize = m_written;
  Complete();
  return true;
}

bool ZendraInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  MemberEntry& e = m_file->entry;
  Archive* a = m_state.archive();
  if (!a || m_completed || m_written != 0 || offset != 0 || count > e.fileSize) return false;
  if (e.position == kUnplaced) {
    m_allocated = SizeWithChunkDigests(a->rawChunkSize(), count);
    m_state.Place(this, count ? AllocateSpace(a, count, false, false) : 0);
  } else if (e.storedSize < count) {
    return false;  // beyond the member's extent
  }
  // A fresh placement is exactly as large as needed and releases nothing. Otherwise the old tail
  // is freed, but only after the write succeeded: leaving digests aside, 600 bytes over a stored
  // 1000 give back 400.
  const uint64_t oldExtent = m_allocated ? m_allocated : m_state.oldExtent();
  if (count && !m_context.archiveFile.Write(buffer, m_context.base, count)) return false;
  m_written = count;
  e.fileSize = count;
  const uint64_t used = SizeWithChunkDigests(a->rawChunkSize(), count);
  if (oldExtent > used) ReleaseExtent(a, e.position + used, oldExtent - used);
  m_allocated = used;
  Complete();
  return true;
}

// A successful WriteData has already completed and trimmed the member. Without any write the entry
// stays as it was, where the base class would make it empty.
bool ZendraInPlaceReadWriteHandler::Finish() { return true; }

IOHandler* MakeWriteHandler(HandlerKind kind, bool sectored, ArchiveFile* file, HandlerContext context) {
  if (kind == HandlerKind::InPlace) {
    if (sectored) return new SectorInPlaceReadWriteHandler(file, std::move(context));
    return new ZendraInPlaceReadWriteHandler(file, std::move(context));
  }
  if (kind == HandlerKind::ReadWrite) {
    if (sectored) return new SectorReadWriteHandler(file, std::move(context));
    return new ZendraReadWriteHandler(file, std::move(context));
  }
  return nullptr;
}

}  // namespace Zendra
