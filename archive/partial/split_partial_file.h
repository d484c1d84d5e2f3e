// The split form of a partial file: the data file holds exactly the file's bytes (an ordinary
// file once complete), and the bitfield lives in a ".meta" companion: "PARTIAL1", the size, the
// tag, the chunk size, then the bitfield. Every chunk write rewrites the whole ".meta", after a
// flush of the data.
//
// The ".meta" is taken only when it describes this file: its size and tag must be the caller's
// and its length must be what its own chunk size implies; otherwise it is written anew with
// every chunk absent.
#pragma once

#include <cstdint>
#include <string>

#include "archive/partial/partial_file_base.h"
#include "base/file/file.h"

namespace Halvorn::Storage {

class SplitPartialFile final : public PartialFileBase {
 public:
  ~SplitPartialFile() override;

  bool WriteChunks(const void* data, uint64_t offset, uint32_t size) override;
  bool FlushBitfield() override;
  // Flushes, closes both files and releases the lock; true when the flush and the closes worked.
  bool Close() override;

 private:
  friend SplitPartialFile* OpenSplitPartialFile(Halvorn::File::Stack*, const char*, uint64_t, int32_t,
                                                Halvorn::File::PreallocateRequest*);
  SplitPartialFile(Halvorn::File::StreamRecord* dataFile, Halvorn::File::StreamRecord* metaFile, const Locking& lock,
                   uint64_t size, int32_t tag);

  Halvorn::File::StreamRecord* m_metaFile;
};

SplitPartialFile* OpenSplitPartialFile(Halvorn::File::Stack* stack, const char* path, uint64_t size, int32_t tag,
                                       Halvorn::File::PreallocateRequest* preallocation);

// Writes the header and the bitfield and sets the ".meta" length, when the lock is held (taking
// over a stale one); without it nothing is written and the answer is true.
bool WriteMetaFile(PartialFileBase::Locking* locking, Halvorn::File::StreamRecord* metaFile, uint64_t size,
                   uint32_t chunkSize, int32_t tag, const Bitfield& bitfield);

}  // namespace Halvorn::Storage
