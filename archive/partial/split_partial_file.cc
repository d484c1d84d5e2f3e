/*
 * Keeps a partial file as two files: the data at its full size, and a companion holding a header
 * and the bitfield. Opening prepares both, writing the companion anew when it does not describe
 * the data, and the constructor then loads the bits from it. Each chunk write goes to the data
 * file, marks bits in memory and runs a flush, which stores the bits only when the lock allows it.
 * Closing flushes, closes both files and then lets the lock go.
 */
#include "archive/partial/split_partial_file.h"

#include <vector>

#include "archive/common/archive_error.h"

namespace Halvorn::Storage {
namespace File = Halvorn::File;

namespace {

// The ".meta" header when it describes this file (size and tag the caller's, length what the
// header's own chunk size implies).
bool ReadMetaHeader(File::StreamRecord* meta, uint64_t size, int32_t tag, MetaFields* out) {
  File::FileInfo info;
  uint8_t header[kMetaHeaderSize];
  // The length is tested before the read, so an empty or short companion simply counts as having
  // no header.
  if (!File::GetFileInfo(meta, &info) || info.size < kMetaHeaderSize ||
      !File::ReadAt(meta, header, 0, kMetaHeaderSize)) {
    return false;
  }
  MetaFields m;
  if (!DecodeMetaHeader(header, info.size, &m) || m.size != size || !TagsMatch(m.tag, tag)) return false;
  *out = m;
  return true;
}

}  // namespace

bool WriteMetaFile(PartialFileBase::Locking* locking, File::StreamRecord* metaFile, uint64_t size, uint32_t chunkSize,
                   int32_t tag, const Bitfield& bitfield) {
  // Not being allowed to write counts as success, so callers carry on with bits kept only in
  // memory.
  if (!CanWriteMetadata(locking)) return true;
  std::vector<uint8_t> bytes(kMetaHeaderSize + static_cast<size_t>(bitfield.byteCount));
  MetaFields m;
  m.size = size;
  m.tag = tag;
  m.chunkSize = chunkSize;
  EncodeMetaHeader(m, bytes.data());
  Bits::CopyBytes(bitfield, 0, bitfield.byteCount, bytes.data() + kMetaHeaderSize);
  // The resize cuts off what a longer earlier companion left behind, since DecodeMetaHeader
  // accepts only the exact length: 5 chunks need 24 + 1 = 25 bytes.
  const bool ok = File::WriteAt(metaFile, bytes.data(), 0, static_cast<uint32_t>(bytes.size())) &&
                  File::SetSize(metaFile, bytes.size());
  Heartbeat(*locking);
  return ok;
}

SplitPartialFile::SplitPartialFile(File::StreamRecord* dataFile, File::StreamRecord* metaFile, const Locking& lock,
                                   uint64_t size, int32_t tag)
    : PartialFileBase(size, tag, dataFile), m_metaFile(metaFile) {
  m_lock = lock;
  MetaFields m;
  Bitfield* b = nullptr;
  if (ReadMetaHeader(metaFile, size, tag, &m)) {
    b = GetLocalBitfieldFactory().Create(static_cast<int32_t>(ChunkCount(size, m.chunkSize)));
    if (b && b->byteCount > 0 &&
        !File::ReadAt(metaFile, b->data, kMetaHeaderSize, static_cast<uint32_t>(b->byteCount))) {
      GetLocalBitfieldFactory().Destroy(b);
      b = nullptr;
    }
    if (b) {
      Bits::ClearPadding(*b);
      // Taken only together with the bits read, because a bit stands for a byte range only under
      // the chunk size it was stored with.
      m_chunkSize = static_cast<int32_t>(m.chunkSize);
    }
  }
  // Without a header that describes this file: every chunk absent.
  if (!b) b = GetLocalBitfieldFactory().Create(static_cast<int32_t>(ChunkCount(size, kDefaultChunkSize)));
  AdoptBitfield(b);
  m_complete.store(b && Bits::FindClear(*b, 0, b->bitCount) == b->bitCount, std::memory_order_relaxed);
}

SplitPartialFile::~SplitPartialFile() { Close(); }

bool SplitPartialFile::WriteChunks(const void* data, uint64_t offset, uint32_t size) {
  if (!IsChunkWrite(offset, size)) return false;
  // An empty write leaves before the last chunk is computed, where offset + size - 1 would name a
  // byte before offset.
  if (size == 0) return true;
  if (!File::WriteAt(m_dataFile, data, offset, size)) return false;
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  if (m_bitfield) {
    // The last chunk comes from the last byte written, not the end: 32768 bytes at 16384 end with
    // byte 49151, which marks chunks 1 and 2 but not 3.
    MarkChunksPresent(static_cast<int32_t>(offset / c), static_cast<int32_t>((offset + size - 1) / c));
    FlushBitfield();
  }
  return true;
}

bool SplitPartialFile::FlushBitfield() {
  if (!m_bitfield || !m_dataFile) return false;
  // Recomputed before the lock is consulted, so completeness also stays current in a process that
  // may not write metadata.
  m_complete.store(Bits::FindClear(*m_bitfield, 0, m_bitfield->bitCount) == m_bitfield->bitCount,
                   std::memory_order_relaxed);
  if (!CanWriteMetadata()) return true;
  // The data the bits describe reaches the disk before the bits do.
  if (!File::Flush(m_dataFile)) return false;
  return WriteMetaFile(&m_lock, m_metaFile, m_size, static_cast<uint32_t>(m_chunkSize), m_tag, *m_bitfield);
}

bool SplitPartialFile::Close() {
  bool ok = true;
  if (m_dataFile) {
    ok = FlushBitfield();
    // Each close stands before the && so that it runs even after an earlier step failed. The null
    // handles then make a second Close, such as the destructor's, skip this block.
    ok = File::Close(m_metaFile) && ok;
    ok = File::Close(m_dataFile) && ok;
    m_metaFile = m_dataFile = nullptr;
  }
  DestroyBitfield();
  ReleaseLock(&m_lock);
  return ok;
}

SplitPartialFile* OpenSplitPartialFile(File::Stack* stack, const char* path, uint64_t size, int32_t tag,
                                       File::PreallocateRequest* preallocation) {
  File::Stack defaultStack;
  PartialFileBase::Locking lock;
  if (!PrepareOpen("OpenSplitPartialFile", path, size, &stack, &defaultStack, &lock)) return nullptr;
  const std::string metaPath = std::string(path) + ".meta";
  SplitPartialFile* file = nullptr;
  const bool opened = RunOpenAttempts(preallocation, [&] {
    File::StreamRecord* data = nullptr;
    if (!File::Open(stack, path, kDataFileMode, nullptr, &data)) return AttemptResult::kRetry;
    File::FileInfo info;
    if (!File::GetFileInfo(data, &info)) {
      File::Close(data);
      return AttemptResult::kRetry;
    }
    bool needHeader;
    // Stored bits can be kept only if the data file already has the expected size. A file that had
    // to be resized gets a fresh header with every chunk absent, even if the old one still
    // matches.
    if (info.size == size) {
      needHeader = File::Exists(metaPath.c_str()) == 0;
    } else {
      File::PreallocateRequest request;
      // A copy, so that setting the target size does not alter the caller's request and each
      // attempt starts from the same values.
      if (preallocation) request = *preallocation;
      request.target_size = size;
      if ((!request.sparse && !File::Preallocate(data, &request)) || !File::SetSize(data, size)) {
        File::Close(data);
        return AttemptResult::kRetry;
      }
      needHeader = true;
    }
    File::StreamRecord* meta = nullptr;
    if (!File::Open(stack, metaPath.c_str(), kMetaFileMode, nullptr, &meta)) {
      File::Close(data);
      return AttemptResult::kRetry;
    }
    MetaFields m;
    if (!ReadMetaHeader(meta, size, tag, &m)) needHeader = true;
    if (needHeader) {
      Bitfield* zero = GetLocalBitfieldFactory().Create(static_cast<int32_t>(ChunkCount(size, kDefaultChunkSize)));
      // When the lock forbids writing, this still succeeds and the open goes on; the constructor
      // then finds no matching header and starts with every chunk absent.
      const bool written = zero && WriteMetaFile(&lock, meta, size, kDefaultChunkSize, tag, *zero);
      GetLocalBitfieldFactory().Destroy(zero);
      if (!written) {
        File::Close(meta);
        File::Close(data);
        return AttemptResult::kRetry;
      }
    }
    file = new SplitPartialFile(data, meta, lock, size, tag);
    return AttemptResult::kDone;
  });
  // Only a failed open releases the lock here. After success the object holds its own copy, and
  // its Close does the release.
  if (!opened) {
    ReleaseLock(&lock);
    return nullptr;
  }
  return file;
}

}  // namespace Halvorn::Storage
