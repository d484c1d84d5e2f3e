// What a storage unit reads from: a source answers reads and, over a range record, which of its
// bytes it holds. A backing store is the source that also keeps fetched bytes: the partial file.
#pragma once

#include <cstdint>

namespace Halvorn::Storage {

// A byte range with its chunk count, and whether a missing run reaches the end of the range
// asked about.
struct MissingRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t count = 0;
  uint8_t reachesEnd = 0;
};

class StorageSource {
 public:
  virtual ~StorageSource() = default;
  virtual bool Read(void* buffer, uint64_t offset, uint32_t size) = 0;
  // Moves the range's start past the bytes the source holds; false when none of the range is
  // missing (the range is then empty at its old end).
  virtual bool SkipPresent(MissingRange* range) = 0;
  // Sets the range's length to the run of missing bytes at its start (to a chunk boundary);
  // false when that run is empty.
  virtual bool MeasureMissing(MissingRange* range) = 0;
  // Widens the range to whole chunks (at most to the end of the file) and sets its count.
  virtual void AlignToChunks(MissingRange* range) = 0;
};

class BackingStore : public StorageSource {
 public:
  virtual int32_t GetChunkSize() = 0;
  virtual uint64_t GetPresentBytes() = 0;
  // Whole chunks (or the file's last bytes) written and marked present.
  virtual bool WriteChunks(const void* data, uint64_t offset, uint32_t size) = 0;
  virtual bool FlushBitfield() = 0;
  virtual bool Close() = 0;
  // Any range: written, then marked as far as it completes chunks.
  virtual bool Write(const void* data, uint64_t offset, uint32_t size) = 0;
  virtual bool MarkWritten(uint64_t offset, uint64_t size) = 0;
  virtual bool IsRangePresent(uint64_t offset, uint64_t size) = 0;
  virtual uint64_t CountPresentBytes(uint64_t offset, uint64_t size) = 0;
  virtual bool InvalidateRange(uint64_t offset, uint64_t size) = 0;
  virtual bool IsAllPresent() = 0;
  virtual bool IsLockMissing() = 0;
  // The first run of missing chunks in the range; true when nothing present follows the run
  // inside the range.
  virtual bool FindMissingRun(uint64_t offset, uint64_t size, MissingRange* out) = 0;
  virtual bool Matches(const char* path, uint64_t size, int32_t tag) = 0;
  virtual bool HasTag(int32_t tag) = 0;
  virtual void MarkDirty(int32_t firstChunk, int32_t lastChunk) = 0;
};

}  // namespace Halvorn::Storage
