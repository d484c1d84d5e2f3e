// The one-file form of a partial file: the data, then the bitfield, then the "ptv3" trailer.
// A data file of exactly the file's size (no trailer) is a finished file: every chunk counts as
// present.
//
// Fetched chunks reach the bitfield in memory at once and the file at a throttled flush (every
// 28 seconds of writing) or at close. Present bits describe data that must survive a power
// loss, so every bitfield write is preceded by a flush of the data it describes.
#pragma once

#include <cstdint>
#include <string>

#include "archive/partial/partial_file_base.h"
#include "base/file/file.h"

namespace Halvorn::Storage {

inline constexpr uint32_t kFlushThrottleMilliseconds = 28000;

class PartialFile final : public PartialFileBase {
 public:
  ~PartialFile() override;

  bool WriteChunks(const void* data, uint64_t offset, uint32_t size) override;
  bool FlushBitfield() override;
  // Writes the bitfield when it changed since it was loaded, then closes the data file; true
  // when both worked.
  bool Close() override;
  void MarkDirty(int32_t firstChunk, int32_t lastChunk) override;

  // Writes bitfield bytes first / 8 .. last / 8 (chunks) behind the data, when this process
  // holds the lock (taking over a stale one); without it nothing is written and the answer is
  // true.
  bool WriteBitfieldRange(int32_t first, int32_t last);

  bool createdComplete() const { return m_createdComplete; }

 private:
  friend PartialFile* OpenPartialFile(Halvorn::File::Stack*, const char*, uint64_t, int32_t,
                                      Halvorn::File::PreallocateRequest*);
  PartialFile(uint64_t size, int32_t tag, Halvorn::File::StreamRecord* dataFile,
              const Halvorn::File::PreallocateRequest& preallocation, const Locking& lock);
  bool LoadOrInitialise();
  bool LoadTrailer(uint64_t fileLength);
  bool RebuildHeader();
  void PunchHoles();

  Halvorn::File::PreallocateRequest m_preallocation;
  int32_t m_dirtyFirst = -1;
  int32_t m_dirtyLast = -1;
  uint64_t m_lastFlush;
  uint8_t m_loadDigest[16] = {};
  bool m_opened = false;
  bool m_ownsClose = false;
  bool m_createdComplete = false;
};

// Opens or creates the partial file at path on the stack (null: the default stack), for a
// remote file of `size` bytes and the caller's tag. Null when it cannot be opened within the
// attempts, when the request is cancelled, or when the open failed with a partial-file error.
PartialFile* OpenPartialFile(Halvorn::File::Stack* stack, const char* path, uint64_t size, int32_t tag,
                             Halvorn::File::PreallocateRequest* preallocation);

}  // namespace Halvorn::Storage
