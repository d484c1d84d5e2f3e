// The remote source of a storage unit: reads a range of the streamed file from the server the
// manifest selects, through the streaming transport. A failed read switches off the servers
// that match its url and may be switched off.
#pragma once

#include <cstdint>

#include "archive/partial/storage_source.h"

namespace Halvorn::Storage {

class HttpSource final : public StorageSource {
 public:
  HttpSource(int32_t entryId, uint64_t size) : m_entryId(entryId), m_size(size) {}

  bool Read(void* buffer, uint64_t offset, uint32_t size) override;
  bool SkipPresent(MissingRange*) override { return false; }
  bool MeasureMissing(MissingRange*) override { return false; }
  void AlignToChunks(MissingRange*) override {}

  int32_t entryId() const { return m_entryId; }

 private:
  int32_t m_entryId;
  uint64_t m_size;
};

}  // namespace Halvorn::Storage
