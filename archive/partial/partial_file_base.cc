/*
 * Tracks which chunks of a partly received file are held, guards its reads and writes with that
 * record, and arbitrates who may write metadata through a lock file. A write goes to the data file
 * first and then through MarkWritten, which sets bits for whole chunks and hands chunk fragments
 * to a tracker until they add up to a chunk. The range questions read the same bitfield, and the
 * complete flag overrides it. The free functions serve opening and metadata writes: PrepareOpen
 * sets the lock path that the later lock calls rely on, and the error-chain helpers tell what
 * failed since a remembered depth.
 */
#include "archive/partial/partial_file_base.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include "archive/common/archive_error.h"
#include "archive/partial/storage_clock.h"

namespace Halvorn::Storage {
namespace File = Halvorn::File;

// The data file record is dereferenced for its path, so it must not be null here. The bitfield is
// still null afterwards and has to be adopted before any chunk can be marked.
PartialFileBase::PartialFileBase(uint64_t size, int32_t tag, File::StreamRecord* dataFile)
    : m_size(size), m_tag(tag), m_dataFile(dataFile), m_fullPath(FullPathOf(dataFile->path.c_str())) {}

std::string FullPathOf(const char* path) {
  char buffer[1024];
  if (!path || !File::GetFullPath(path, buffer, sizeof buffer)) return path ? path : "";
  return buffer;
}

// The offset is compared with the size before the subtraction, so m_size - offset cannot wrap. A
// read of zero bytes within the file succeeds without touching the buffer or the data file.
bool PartialFileBase::Read(void* buffer, uint64_t offset, uint32_t size) {
  if (static_cast<int64_t>(offset) < 0 || offset > m_size || size > m_size - offset) return false;
  if (!IsAllPresent() && !IsRangePresent(offset, size)) return false;
  if (size == 0) return true;
  return m_dataFile && File::ReadAt(m_dataFile, buffer, offset, size);
}

bool PartialFileBase::Write(const void* data, uint64_t offset, uint32_t size) {
  if (offset > m_size || size > m_size - offset || !m_dataFile) return false;
  if (size == 0) return true;
  // The bytes must be written before they are marked: a failed write then leaves the bitfield as
  // it was, and no bit claims data that never arrived.
  if (!File::WriteAt(m_dataFile, data, offset, size)) return false;
  MarkWritten(offset, size);
  return true;
}

bool PartialFileBase::Matches(const char* path, uint64_t size, int32_t tag) {
  if (tag != m_tag || size != m_size || !path) return false;
  // Both sides went through FullPathOf, so a relative and an absolute spelling of one path can
  // compare equal.
  return FullPathOf(path) == m_fullPath;
}

bool PartialFileBase::IsChunkWrite(uint64_t offset, uint32_t size) const {
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  if (static_cast<int64_t>(offset) < 0 || offset % c != 0 || offset > m_size || !m_dataFile) return false;
  // With a size of 2 * C + 10, a write of C + 10 bytes at C passes because it ends at the file's
  // end, while 9 bytes at 2 * C fail.
  return size % c == 0 ? size <= m_size - offset : size == m_size - offset;
}

// Frees the tracker and the bitfield. The data file record and the lock handle are plain pointers
// that this destructor leaves alone.
PartialFileBase::~PartialFileBase() {
  m_partialChunks.reset();
  DestroyBitfield();
}

// Takes ownership. The argument must not be the bitfield already held, since that one is destroyed
// before the new pointer is stored.
void PartialFileBase::AdoptBitfield(Bitfield* bitfield) {
  DestroyBitfield();
  m_bitfield = bitfield;
}

void PartialFileBase::DestroyBitfield() {
  GetLocalBitfieldFactory().Destroy(m_bitfield);
  m_bitfield = nullptr;
}

bool PartialFileBase::IsChunkPresent(int32_t chunk) const {
  if (m_complete.load(std::memory_order_relaxed)) return true;
  return m_bitfield && Bits::Test(*m_bitfield, chunk);
}

uint32_t PartialFileBase::ReceivedOfChunk(int32_t chunk) const {
  return m_partialChunks ? m_partialChunks->Received(chunk) : 0;
}

// An empty range at offset 0 would make end - 1 wrap, hence the precondition; callers test for it
// first. A range running past the file is cut at its end.
int32_t PartialFileBase::LastChunkOf(uint64_t offset, uint64_t size) const {
  const uint64_t end = std::min(offset + size, m_size);
  return static_cast<int32_t>((end - 1) / static_cast<uint64_t>(m_chunkSize));
}

// Moves the start forward to the first missing byte and keeps the end. With C = 1024, chunk 0 held
// and chunk 1 missing, offset 500 and length 2000 become offset 1024 and length 1476. False means
// nothing is missing, with the range left empty at its old end.
bool PartialFileBase::SkipPresent(MissingRange* range) {
  if (range->length == 0) return false;
  const uint64_t end = range->offset + range->length;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  auto nothingMissing = [&] {
    range->offset = end;
    range->length = 0;
    return false;
  };
  // Bytes past the file's end are never fetched: they count as held.
  if (m_complete.load(std::memory_order_relaxed) || range->offset >= m_size) return nothingMissing();
  const int32_t first = static_cast<int32_t>(range->offset / c);
  const int32_t last = LastChunkOf(range->offset, range->length);
  const int32_t j = m_bitfield ? Bits::FindClear(*m_bitfield, first, last + 1) : first;
  if (j > last) return nothingMissing();
  const uint64_t start = std::max(range->offset, static_cast<uint64_t>(j) * c);
  range->offset = start;
  range->length = end - start;
  return true;
}

// Expects a range that starts in a missing chunk, as SkipPresent leaves it; if the first chunk is
// held, the length becomes 0 and the answer is false. With C = 1024, offset 1024, length 1476 and
// chunk 2 held, the search stops at 2 and the length becomes 1024.
bool PartialFileBase::MeasureMissing(MissingRange* range) {
  const uint64_t length = range->length;
  range->length = 0;
  if (length == 0 || m_complete.load(std::memory_order_relaxed) || range->offset >= m_size) return false;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  const int32_t first = static_cast<int32_t>(range->offset / c);
  const int32_t last = LastChunkOf(range->offset, length);
  const int32_t j = m_bitfield ? Bits::FindSet(*m_bitfield, first, last + 1) : last + 1;
  if (j == first) return false;
  // Up to the boundary of the last missing chunk (which may lie past the range's end).
  range->length = static_cast<uint64_t>(j) * c - range->offset;
  return true;
}

// Widens the range to chunk boundaries, cut at the file's end. With C = 1024 and a size of 2500,
// offset 1500 and length 900 become offset 1024, length 1476 and count 2, the short last chunk
// counting as one.
void PartialFileBase::AlignToChunks(MissingRange* range) {
  if (range->length == 0) {
    range->count = 0;
    return;
  }
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  const uint64_t start = range->offset / c * c;
  uint64_t end = (range->offset + range->length + c - 1) / c * c;
  end = std::min(end, m_size);
  range->offset = start;
  range->length = end > start ? end - start : 0;
  range->count = static_cast<uint32_t>((range->length + c - 1) / c);
}

uint64_t PartialFileBase::GetPresentBytes() {
  if (m_complete.load(std::memory_order_relaxed)) return m_size;
  if (!m_bitfield) return 0;
  // Each set bit counts for a full chunk, a short last one included, so the sum can exceed the
  // file's size.
  return static_cast<uint64_t>(Bits::Count(*m_bitfield)) * static_cast<uint64_t>(m_chunkSize);
}

bool PartialFileBase::IsRangePresent(uint64_t offset, uint64_t size) {
  if (m_complete.load(std::memory_order_relaxed) || size == 0) return true;
  // A range reaching past the end is refused here, not cut as in CountPresentBytes.
  if (!m_bitfield || offset >= m_size || size > m_size - offset) return false;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  const int32_t first = static_cast<int32_t>(offset / c);
  const int32_t last = static_cast<int32_t>((offset + size - 1) / c);
  return Bits::FindClear(*m_bitfield, first, last + 1) > last;
}

uint64_t PartialFileBase::CountPresentBytes(uint64_t offset, uint64_t size) {
  if (m_complete.load(std::memory_order_relaxed)) return size;
  if (!m_bitfield || size == 0 || offset >= m_size) return 0;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  const uint64_t end = std::min(offset + size, m_size);
  const int32_t last = static_cast<int32_t>((end - 1) / c);
  uint64_t total = 0;
  // Runs of present chunks, each counted over its overlap with the range.
  for (int32_t i = static_cast<int32_t>(offset / c); i <= last;) {
    const int32_t runStart = Bits::FindSet(*m_bitfield, i, last + 1);
    if (runStart > last) break;
    const int32_t runEnd = Bits::FindClear(*m_bitfield, runStart, last + 1);
    // With C = 1024, offset 500, size 2000 and chunks 0 and 2 held, the first run gives 1024 - 500
    // = 524 and the second 2500 - 2048 = 452, together 976.
    const uint64_t from = std::max(offset, static_cast<uint64_t>(runStart) * c);
    const uint64_t to = std::min(end, static_cast<uint64_t>(runEnd) * c);
    total += to - from;
    i = runEnd;
  }
  return total;
}

// Works on whole chunks: invalidating one byte drops its entire chunk, along with any partial
// bytes recorded for it.
bool PartialFileBase::InvalidateRange(uint64_t offset, uint64_t size) {
  if (size == 0 || offset >= m_size || !m_bitfield) return true;
  const int32_t first = static_cast<int32_t>(offset / static_cast<uint64_t>(m_chunkSize));
  const int32_t last = LastChunkOf(offset, size);
  Bits::ClearRange(*m_bitfield, first, last);
  if (m_partialChunks) m_partialChunks->Forget(first, last);
  MarkDirty(first, last);
  // While this flag stays set the range questions ignore the bits, so clearing bits alone would
  // have no effect on them.
  m_complete.store(false, std::memory_order_relaxed);
  return true;
}

// The run starts on a chunk boundary and so may begin before the given offset. False means a held
// chunk follows the run within the range, so more may be missing beyond it; true means the range
// has been searched to its end.
bool PartialFileBase::FindMissingRun(uint64_t offset, uint64_t size, MissingRange* out) {
  *out = MissingRange();
  if (size == 0 || offset >= m_size || m_complete.load(std::memory_order_relaxed) || !m_bitfield) return true;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  const int32_t first = static_cast<int32_t>(offset / c);
  const int32_t last = LastChunkOf(offset, size);
  const int32_t i = Bits::FindClear(*m_bitfield, first, last + 1);
  if (i > last) return true;
  const int32_t j = Bits::FindSet(*m_bitfield, i, last + 1);
  const uint64_t start = static_cast<uint64_t>(i) * c;
  out->offset = start;
  out->count = static_cast<uint32_t>(j - i);
  out->length = std::min(static_cast<uint64_t>(j - i) * c, m_size - start);
  return j > last;
}

void PartialFileBase::MarkChunksPresent(int32_t first, int32_t last) {
  if (!m_bitfield || first > last) return;
  Bits::SetRange(*m_bitfield, first, last);
  if (m_partialChunks) m_partialChunks->Forget(first, last);
}

bool PartialFileBase::AddPartial(int32_t chunk, uint32_t begin, uint32_t bytes) {
  // The tracker is built on the first fragment from the current chunk size, bitfield and lock
  // path, so these must be settled by then.
  if (!m_partialChunks) {
    const uint64_t c = static_cast<uint64_t>(m_chunkSize);
    m_partialChunks =
        std::make_unique<PartialChunkTracker>(static_cast<int32_t>(m_size % c), m_chunkSize, Chunks(), m_lock.path);
  }
  if (!m_partialChunks->Add(chunk, begin, bytes)) return false;
  MarkDirty(chunk, chunk);
  if (m_bitfield) Bits::Set(*m_bitfield, chunk);
  return true;
}

// Splits a write into a head fragment, whole chunks and a tail fragment. With C = 1024, 2100 bytes
// at offset 1000 give 24 bytes to chunk 0, chunks 1 and 2 whole, and 28 bytes to chunk 3.
bool PartialFileBase::MarkWritten(uint64_t offset, uint64_t size) {
  if (size == 0 || offset >= m_size || !m_bitfield) return true;
  size = std::min(size, m_size - offset);
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  int32_t h = static_cast<int32_t>(offset / c);
  const uint64_t chunkEnd = (static_cast<uint64_t>(h) + 1) * c;
  if (offset + size <= chunkEnd) {
    AddPartial(h, static_cast<uint32_t>(offset % c), static_cast<uint32_t>(size));
    return true;
  }
  int32_t first = h;
  uint64_t remaining = size;
  if (offset % c) {
    // A head chunk that is still incomplete is left out of the range reported as dirty at the end.
    if (!AddPartial(h, static_cast<uint32_t>(offset % c), static_cast<uint32_t>(chunkEnd - offset))) first = h + 1;
    ++h;
    remaining -= chunkEnd - offset;
  }
  const int32_t wholeFirst = h;
  while (remaining >= c) {
    ++h;
    remaining -= c;
  }
  // With no whole chunk in the write, h - 1 lies below wholeFirst and the call does nothing.
  MarkChunksPresent(wholeFirst, h - 1);
  int32_t last = h - 1;
  if (remaining && AddPartial(h, 0, static_cast<uint32_t>(remaining))) last = h;
  if (first <= last) MarkDirty(first, last);
  return true;
}

bool CanWriteMetadata(PartialFileBase::Locking* locking) {
  // Staleness only permits an attempt; the kernel lock still decides, so a live holder with an old
  // heartbeat keeps its lock.
  if (!locking->handle && IsLockStale(*locking)) TryTakeLock(locking);
  return locking->handle != nullptr;
}

void Heartbeat(const PartialFileBase::Locking& locking) {
  if (locking.handle) File::SetModificationTime(locking.handle, ClockNow());
}

File::StreamRecord* PartialFileLocking::CreateLockFile(const std::string& lockPath) {
  File::Stack below;
  below.InitBelowStreaming();
  // A holder that releases deletes the file while it still has the lock; an opener that got the
  // deleted file's descriptor finds it no longer named by the path and opens again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    File::StreamRecord* h = nullptr;
    if (!File::Open(&below, lockPath.c_str(), File::kOpenRead | File::kOpenWrite, nullptr, &h)) break;
    // Does not wait: a lock held elsewhere ends the attempts at once, and the loop repeats only
    // for a file that was replaced.
    if (h->handle < 0 || ::flock(h->handle, LOCK_EX | LOCK_NB) != 0) {
      File::Close(h);
      break;
    }
    struct stat held, named;
    // Device and inode together identify a file. The comparison must follow the lock, since the
    // path could otherwise be deleted between the check and the locking.
    if (::fstat(h->handle, &held) == 0 && ::stat(lockPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return h;
    }
    File::Close(h);
  }
  Zendra::SetSourceError(kLockErrorSource, 3, "%s - Fail to create lock: %s",
                         "Halvorn::Storage::PartialFileBase::Locking::CreateLockFile", lockPath.c_str());
  File::SetLastError(3);
  return nullptr;
}

bool ReleaseLock(PartialFileBase::Locking* locking) {
  if (!locking->handle) return true;
  File::Request r;
  r.op = File::kOpDelete;
  r.path = locking->path.c_str();
  File::Stack below;
  below.InitBelowStreaming();
  // Deleting comes before closing. Once the descriptor is closed another process could take the
  // lock, and a later delete would remove the file under it.
  const bool deleted = File::Dispatch(&below, &r);
  File::Close(locking->handle);
  locking->handle = nullptr;
  return deleted;
}

bool IsLockStale(const PartialFileBase::Locking& locking) {
  if (locking.handle) return false;
  File::FileInfo info;
  if (!File::GetFileInfo(locking.path.c_str(), &info)) return true;
  // Exactly 50 seconds is not yet stale, and a write time ahead of the clock gives a negative age,
  // which counts as fresh.
  return ClockNow() - info.modification_time > kLockStaleNanoseconds;
}

bool TryTakeLock(PartialFileBase::Locking* locking) {
  if (locking->handle) return true;
  locking->handle = PartialFileBase::Locking::CreateLockFile(locking->path);
  return locking->handle != nullptr;
}

bool PrepareOpen(const char* operation, const char* path, uint64_t size, File::Stack** stack, File::Stack* defaultStack,
                 PartialFileLocking* lock) {
  if (!path || !FitsBitfield(size, kDefaultChunkSize)) {
    Zendra::SetSourceError(kPartialFileErrorSource, File::kErrInvalid, "%s - size %llu too large: %s", operation,
                           static_cast<unsigned long long>(size), path ? path : "");
    return false;
  }
  if (!File::CreateParentDirectory(path)) return false;
  if (!*stack) {
    // The stack pointer then refers to the caller's storage, which must outlive every use of it.
    defaultStack->InitDefault();
    *stack = defaultStack;
  }
  lock->path = std::string(path) + ".lock";
  // Without the lock the file still opens; this process then writes no metadata.
  lock->handle = PartialFileLocking::CreateLockFile(lock->path);
  return true;
}

int ErrorChainDepth() {
  const File::ErrorRecord* head = File::GetErrorMessages();
  return head ? head->depth : -1;
}

bool ErrorSinceHasSource(int depthBefore, int source) {
  // Depth falls along the chain, so the walk ends at the first older record: with a depth of 2
  // before and 4 now, records 4 and 3 are examined. A depth of -1 lets the walk cover the whole
  // chain.
  for (const File::ErrorRecord* r = File::GetErrorMessages(); r && r->depth > depthBefore; r = r->previous) {
    if (r->extra == source) return true;
  }
  return false;
}

}  // namespace Halvorn::Storage
