/*
 * Opens a partial file, loads or builds its bitfield and trailer, and keeps them in step with the
 * chunks written. Opening runs attempts that each build a PartialFile and either load the existing
 * trailer or lay out a new one. After that, writes set bits in memory and widen one dirty range,
 * which a flush turns into a bitfield write. The metadata lock passes from the open loop to the
 * file, and the file's destructor releases it.
 */
#include "archive/partial/partial_file.h"

#include <cstring>
#include <vector>

#include "archive/common/archive_error.h"
#include "archive/partial/storage_clock.h"

namespace Halvorn::Storage {
namespace File = Halvorn::File;

PartialFile::PartialFile(uint64_t size, int32_t tag, File::StreamRecord* dataFile,
                         const File::PreallocateRequest& preallocation, const Locking& lock)
    : PartialFileBase(size, tag, dataFile), m_preallocation(preallocation), m_lastFlush(ClockMonotonicMilliseconds()) {
  m_lock = lock;
}

PartialFile::~PartialFile() {
  // Close comes first because it may still write the bitfield, which needs both the bits and the
  // lock.
  if (m_ownsClose && m_dataFile) Close();
  DestroyBitfield();
  ReleaseLock(&m_lock);
}

bool PartialFile::WriteChunks(const void* data, uint64_t offset, uint32_t size) {
  if (!IsChunkWrite(offset, size)) return false;
  if (size == 0) return true;
  // The bits are set only after the data write succeeds, so a failed write leaves its chunks
  // absent.
  if (!File::WriteAt(m_dataFile, data, offset, size)) return false;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  const int32_t first = static_cast<int32_t>(offset / c);
  // The - 1 keeps a write that ends on a boundary out of the next chunk: with chunks of 100,
  // offset 200 and size 100 give 299 / 100 = 2. Size 0 has already returned.
  const int32_t last = static_cast<int32_t>((offset + size - 1) / c);
  MarkChunksPresent(first, last);
  MarkDirty(first, last);
  // The low 12 bits of the offset add 0 to 4095 ms to the wait. A failed flush does not fail the
  // write: the range stays dirty and is tried again.
  if (ClockMonotonicMilliseconds() - m_lastFlush >= kFlushThrottleMilliseconds + (offset & 0xFFF)) FlushBitfield();
  return true;
}

void PartialFile::MarkDirty(int32_t first, int32_t last) {
  // One span covers all changes, with -1 for none: marking 3..4 and then 9..9 gives 3..9. The
  // chunks between are rewritten with their current bits.
  if (m_dirtyFirst < 0 || first < m_dirtyFirst) m_dirtyFirst = first;
  if (m_dirtyLast < 0 || last > m_dirtyLast) m_dirtyLast = last;
}

bool PartialFile::FlushBitfield() {
  if (m_dirtyFirst < 0) return true;
  // Without the lock the range stays dirty, for the flush after a takeover.
  if (!CanWriteMetadata()) return true;
  // The data the bits describe reaches the disk before the bits do.
  if (!File::Flush(m_dataFile)) return false;
  if (!WriteBitfieldRange(m_dirtyFirst, m_dirtyLast)) return false;
  m_dirtyFirst = m_dirtyLast = -1;
  m_lastFlush = ClockMonotonicMilliseconds();
  return true;
}

bool PartialFile::WriteBitfieldRange(int32_t first, int32_t last) {
  if (!CanWriteMetadata()) return true;
  if (!m_bitfield || !m_dataFile) return false;
  first = std::max(first, 0);
  last = std::min(last, m_bitfield->bitCount - 1);
  if (first > last) return true;
  // Whole bytes are written, so neighbouring bits go along with their current values: chunks 5..17
  // give firstByte 0 and count 3.
  const int32_t firstByte = first / 8, count = last / 8 - first / 8 + 1;
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  Bits::CopyBytes(*m_bitfield, firstByte, count, bytes.data());
  const bool ok =
      File::WriteAt(m_dataFile, bytes.data(), m_size + static_cast<uint64_t>(firstByte), static_cast<uint32_t>(count));
  Heartbeat();
  return ok;
}

bool PartialFile::Close() {
  bool ok = true;
  // A file whose open failed skips this step, so its unfinished bitfield is not written.
  if (m_opened && m_bitfield) {
    uint8_t digest[16];
    Bits::Digest(*m_bitfield, digest);
    if (std::memcmp(digest, m_loadDigest, 16) != 0 && m_bitfield->bitCount > 0) {
      // The whole field is marked, so that the flush writes every byte and not just the range
      // gathered so far.
      MarkDirty(0, m_bitfield->bitCount - 1);
      ok = FlushBitfield();
    }
  }
  if (m_dataFile) {
    // Close stands before && ok so that the file is closed even when the flush failed.
    ok = File::Close(m_dataFile) && ok;
    m_dataFile = nullptr;
  }
  m_opened = false;
  return ok;
}

bool PartialFile::LoadTrailer(uint64_t fileLength) {
  // Keeps the subtraction below from wrapping.
  if (fileLength < kTrailerSize) return false;
  uint8_t tail[kTrailerSize];
  TrailerFields t;
  if (!File::ReadAt(m_dataFile, tail, fileLength - kTrailerSize, kTrailerSize) ||
      !DecodeTrailer(tail, fileLength, &t) || t.size != m_size || !TagsMatch(t.tag, m_tag)) {
    return false;
  }
  const uint64_t chunks = ChunkCount(t.size, t.chunkSize);
  // The bit count follows the chunk size stored in the trailer, not the default one.
  Bitfield* b = GetLocalBitfieldFactory().Create(static_cast<int32_t>(chunks));
  if (!b) return false;
  if (b->byteCount > 0 && !File::ReadAt(m_dataFile, b->data, t.size, static_cast<uint32_t>(b->byteCount))) {
    GetLocalBitfieldFactory().Destroy(b);
    return false;
  }
  // Must precede the digest and the search. Close digests the cleaned bytes too, so a field that
  // did not change compares equal.
  Bits::ClearPadding(*b);
  AdoptBitfield(b);
  Bits::Digest(*b, m_loadDigest);
  m_chunkSize = static_cast<int32_t>(t.chunkSize);
  // FindClear answers its end argument when no bit is clear, so a match means that every chunk is
  // present.
  m_complete.store(Bits::FindClear(*b, 0, b->bitCount) == b->bitCount, std::memory_order_relaxed);
  return true;
}

bool PartialFile::LoadOrInitialise() {
  File::FileInfo info;
  if (m_opened || !File::GetFileInfo(m_dataFile, &info)) return false;
  const uint64_t length = info.size;
  const int32_t chunks = static_cast<int32_t>(ChunkCount(m_size, kDefaultChunkSize));
  if (length == m_size) {
    // A finished file: every chunk present; it gains its trailer below.
    Bitfield* b = GetLocalBitfieldFactory().Create(chunks);
    if (!b) return false;
    Bits::SetRange(*b, 0, chunks - 1);
    AdoptBitfield(b);
    m_chunkSize = kDefaultChunkSize;
    m_complete.store(true, std::memory_order_relaxed);
    m_createdComplete = true;
    return RebuildHeader();
  }
  if (LoadTrailer(length)) return true;
  // No usable trailer: the file starts again with every chunk absent.
  Bitfield* b = GetLocalBitfieldFactory().Create(chunks);
  if (!b) return false;
  AdoptBitfield(b);
  std::memset(m_loadDigest, 0, sizeof m_loadDigest);
  m_chunkSize = kDefaultChunkSize;
  m_complete.store(false, std::memory_order_relaxed);
  // A new layout may be written only by the holder of the lock.
  if (!m_lock.handle) return false;
  m_preallocation.target_size = m_size + static_cast<uint64_t>(b->byteCount) + kTrailerSize;
  if (!m_preallocation.sparse && !File::Preallocate(m_dataFile, &m_preallocation)) return false;
  return RebuildHeader();
}

bool PartialFile::RebuildHeader() {
  if (!m_lock.handle || !m_bitfield) return false;
  const uint64_t bytes = static_cast<uint64_t>(m_bitfield->byteCount);
  const uint64_t want = m_size + bytes + kTrailerSize;
  bool ok = true;
  File::FileInfo info;
  if (!File::GetFileInfo(m_dataFile, &info)) ok = false;
  // Bits that say "present" are written only over data that is on the disk.
  if (ok && m_createdComplete) ok = File::Flush(m_dataFile);
  // A finished file grows here from its bare data size to make room for the bitfield and trailer.
  if (ok && info.size != want) ok = File::SetSize(m_dataFile, want);
  if (ok && m_bitfield->bitCount > 0) ok = WriteBitfieldRange(0, m_bitfield->bitCount - 1);
  if (ok) {
    uint8_t trailer[kTrailerSize];
    TrailerFields t;
    t.tag = m_tag;
    t.size = m_size;
    t.chunkSize = static_cast<uint32_t>(m_chunkSize);
    EncodeTrailer(t, trailer);
    // Written only once the size and the bitfield have succeeded.
    ok = File::WriteAt(m_dataFile, trailer, m_size + bytes, kTrailerSize);
  }
  if (ok) ok = File::Flush(m_dataFile);
  if (ok) return true;
  if (File::GetLastError() == File::kErrDiskFull) {
    Zendra::SetSourceError(kPartialFileErrorSource, File::kErrDiskFull,
                           "Failed to create data archive - Insufficient disk space");
  }
  // This error source also makes the open loop give up instead of trying again.
  Zendra::SetSourceError(kPartialFileErrorSource, 0, "Storage::PartialFile::RebuildHeader - Failed to write to disk");
  return false;
}

void PartialFile::PunchHoles() {
  File::FileInfo info;
  if (!File::GetFileInfo(m_dataFile, &info)) return;
  if (info.size > 0 && info.compressed_size < info.size) return;  // already sparse
  // The volume of the data file itself.
  if (!File::VolumeSupportsSparseFiles(m_dataFile->path.c_str())) return;
  if (!File::MakeSparse(m_dataFile, false)) return;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  uint64_t position = 0;
  while (position < m_size) {
    MissingRange run;
    if (FindMissingRun(position, m_size - position, &run)) break;  // a run reaching the end stays
    File::ZeroRange(m_dataFile, run.offset, run.length);
    // The chunk right after a run is present, so it is skipped: with chunks of 100, a run of 300
    // at offset 200 continues at 600.
    position = run.offset + run.length + c;
  }
}

PartialFile* OpenPartialFile(File::Stack* stack, const char* path, uint64_t size, int32_t tag,
                             File::PreallocateRequest* preallocation) {
  File::Stack defaultStack;
  PartialFileBase::Locking lock;
  if (!PrepareOpen("OpenPartialFile", path, size, &stack, &defaultStack, &lock)) return nullptr;
  const File::PreallocateRequest defaults;
  PartialFile* file = nullptr;
  const bool opened = RunOpenAttempts(preallocation, [&] {
    File::StreamRecord* data = nullptr;
    if (!File::Open(stack, path, kDataFileMode, nullptr, &data)) return AttemptResult::kRetry;
    auto* f = new PartialFile(size, tag, data, preallocation ? *preallocation : defaults, lock);
    f->m_ownsClose = true;
    f->m_preallocation.target_size = size + kTrailerSize;
    // Taken before loading, so that only errors raised by this attempt decide whether to retry.
    const int depth = ErrorChainDepth();
    File::FileInfo info;
    if (f->m_preallocation.sparse && lock.handle && File::GetFileInfo(data, &info) && info.compressed_size == 0) {
      File::MakeSparse(data, true);
    }
    if (f->LoadOrInitialise()) {
      f->m_opened = true;
      file = f;
      return AttemptResult::kDone;
    }
    // Handed back so that the next attempt, which copies the request again, starts from this
    // state.
    if (preallocation) preallocation->state = f->m_preallocation.state;
    lock.handle = f->m_lock.handle;  // the lock stays with this loop
    // Cleared before the delete, whose destructor would otherwise release the lock that the next
    // attempt needs.
    f->m_lock.handle = nullptr;
    delete f;
    return ErrorSinceHasSource(depth, kPartialFileErrorSource) ? AttemptResult::kGiveUp : AttemptResult::kRetry;
  });
  if (!opened) {
    // No file took the lock over, so it is released here.
    ReleaseLock(&lock);
    return nullptr;
  }
  if (file->m_preallocation.sparse && file->m_lock.handle) file->PunchHoles();
  return file;
}

}  // namespace Halvorn::Storage
