// What both forms of partial file share: the file's size and chunk size, the bitfield of
// present chunks and every range question in chunk arithmetic, the bytes received of
// incomplete chunks, and the lock file that lets one process at a time write the metadata.
//
// Chunk i covers bytes [i * C, min((i + 1) * C, S)); there are N = ceil(S / C) chunks. While the
// complete flag is set every range question answers "present" without looking at bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/partial/bitfield.h"
#include "archive/partial/chunk_tracker.h"
#include "archive/partial/partial_format.h"
#include "archive/partial/storage_source.h"
#include "base/file/file.h"

namespace Halvorn::Storage {

// Error source tags of the partial-file code.
inline constexpr int kLockErrorSource = 2;
inline constexpr int kPartialFileErrorSource = 22;

// A lock file older than this (by its last-write time) is stale.
inline constexpr int64_t kLockStaleNanoseconds = 50'000'000'000;
// The delays between open attempts (at most eleven attempts).
inline constexpr uint32_t kOpenRetryDelays[10] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000};

// File-layer open modes.
inline constexpr uint32_t kDataFileMode = 0x620F;  // read, write, share both, at end, both preallocation ways
inline constexpr uint32_t kMetaFileMode = 0x20F;

// The lock of one partial file (PartialFileBase::Locking). The file layer has no share modes
// here: the lock is a kernel lock (flock) on the open lock file, so it goes with its holder's
// descriptor, also when the holder dies.
struct PartialFileLocking {
  Halvorn::File::StreamRecord* handle = nullptr;  // null: this process does not hold the lock
  std::string path;                               // the file's path + ".lock"

  // Opens the lock file (on the stack below the streaming file system) and takes its lock;
  // null, with "... - Fail to create lock: ..." recorded, when another holder has it.
  static Halvorn::File::StreamRecord* CreateLockFile(const std::string& lockPath);
};

// Whether this process holds the lock, taking over a stale one on the way: the rule every
// metadata write follows.
bool CanWriteMetadata(PartialFileLocking* locking);
// The lock's heartbeat after a metadata write: its last-write time set to now.
void Heartbeat(const PartialFileLocking& locking);

class PartialFileBase : public BackingStore {
 public:
  using Locking = PartialFileLocking;

  ~PartialFileBase() override;

  // Reads from the data file; refused past the end or where a chunk is absent.
  bool Read(void* buffer, uint64_t offset, uint32_t size) override;
  // Writes any range within the file and marks what it completes.
  bool Write(const void* data, uint64_t offset, uint32_t size) override;
  // Same tag, size and (full) path as the data file.
  bool Matches(const char* path, uint64_t size, int32_t tag) override;
  bool HasTag(int32_t tag) override { return tag == m_tag; }
  bool SkipPresent(MissingRange* range) override;
  bool MeasureMissing(MissingRange* range) override;
  void AlignToChunks(MissingRange* range) override;
  int32_t GetChunkSize() override { return m_chunkSize; }
  uint64_t GetPresentBytes() override;
  bool MarkWritten(uint64_t offset, uint64_t size) override;
  bool IsRangePresent(uint64_t offset, uint64_t size) override;
  uint64_t CountPresentBytes(uint64_t offset, uint64_t size) override;
  bool InvalidateRange(uint64_t offset, uint64_t size) override;
  bool IsAllPresent() override { return m_complete.load(std::memory_order_relaxed); }
  bool IsLockMissing() override { return m_lock.handle == nullptr; }
  bool FindMissingRun(uint64_t offset, uint64_t size, MissingRange* out) override;
  void MarkDirty(int32_t, int32_t) override {}

  uint64_t size() const { return m_size; }
  int32_t tag() const { return m_tag; }
  int32_t Chunks() const { return m_bitfield ? m_bitfield->bitCount : 0; }
  const Locking& lock() const { return m_lock; }
  // Whether chunk i is present (the complete flag included).
  bool IsChunkPresent(int32_t chunk) const;
  // Bytes received of an incomplete chunk (tests).
  uint32_t ReceivedOfChunk(int32_t chunk) const;

 protected:
  PartialFileBase(uint64_t size, int32_t tag, Halvorn::File::StreamRecord* dataFile);
  // The rule of WriteChunks: the offset a multiple of C, and whole chunks within the file or a
  // write that ends exactly at its end.
  bool IsChunkWrite(uint64_t offset, uint32_t size) const;
  // Replaces the bitfield (the old one is destroyed through the factory).
  void AdoptBitfield(Bitfield* bitfield);
  void DestroyBitfield();
  // The last chunk of a range that is not empty and starts inside the file.
  int32_t LastChunkOf(uint64_t offset, uint64_t size) const;
  bool CanWriteMetadata() { return Storage::CanWriteMetadata(&m_lock); }
  void Heartbeat() { Storage::Heartbeat(m_lock); }
  // Sets bits of chunks first..last and forgets their partial bytes.
  void MarkChunksPresent(int32_t first, int32_t last);

  int32_t m_version = 3;
  uint64_t m_size;
  int32_t m_chunkSize = kDefaultChunkSize;
  int32_t m_tag;
  Bitfield* m_bitfield = nullptr;
  std::atomic<bool> m_complete{false};
  Locking m_lock;
  std::unique_ptr<PartialChunkTracker> m_partialChunks;
  Halvorn::File::StreamRecord* m_dataFile;
  std::string m_fullPath;  // of the data file

 private:
  // Records bytes of one chunk; true when that completes it (its bit is then set).
  bool AddPartial(int32_t chunk, uint32_t begin, uint32_t bytes);
};

// Closes a held lock and deletes its file (below the streaming file system); the delete's
// result (true when no lock was held).
bool ReleaseLock(PartialFileBase::Locking* locking);
// False while the lock is held; else true when the lock file is gone or its last write lies
// more than 50 seconds before now.
bool IsLockStale(const PartialFileBase::Locking& locking);
// True when the lock is held; else one attempt to create it.
bool TryTakeLock(PartialFileBase::Locking* locking);

// What both open operations do first: refuse a size whose chunks do not fit a bitfield (a
// partial-file error), make the parent folders, take the default stack when none is given
// (into *defaultStack) and try once to create the lock. False when the open cannot go on.
bool PrepareOpen(const char* operation, const char* path, uint64_t size, Halvorn::File::Stack** stack,
                 Halvorn::File::Stack* defaultStack, PartialFileLocking* lock);

// The attempt loop of both open operations: at most eleven attempts with the delays between
// them, stopping ahead of an attempt when the preallocation request is cancelled (state 5).
enum class AttemptResult { kDone, kRetry, kGiveUp };
template <class Attempt>
bool RunOpenAttempts(const Halvorn::File::PreallocateRequest* request, Attempt attempt);

// Whether any record that joined the calling thread's error chain after `depthBefore` (the
// head's depth then, -1 for none) carries the source tag.
bool ErrorSinceHasSource(int depthBefore, int source);
int ErrorChainDepth();
// The path made full by the file layer (the text itself when it cannot be).
std::string FullPathOf(const char* path);

}  // namespace Halvorn::Storage

#include "archive/partial/partial_file_base_inl.h"
