// The bytes received of chunks that partial writes have begun but not completed, and the
// process-wide registry that keeps them across a close and reopen of the same file.
//
// A chunk's received bytes are kept as the ranges that were written (not a count), so a range
// written twice is counted once: a chunk is complete only when every one of its bytes was
// written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Halvorn::Storage {

// Disjoint, sorted [begin, end) byte ranges within one chunk.
using ReceivedRanges = std::vector<std::pair<uint32_t, uint32_t>>;
using ReceivedMap = std::map<int32_t, ReceivedRanges>;

class PartialChunkTracker {
 public:
  // Takes over the registry's entry for `path` (the owner's lock path).
  PartialChunkTracker(int32_t lastChunkBytes, int32_t chunkSize, int32_t chunkCount, std::string path);
  // Gives a non-empty map back to the registry.
  ~PartialChunkTracker();
  PartialChunkTracker(const PartialChunkTracker&) = delete;
  PartialChunkTracker& operator=(const PartialChunkTracker&) = delete;

  // Records bytes [begin, begin + bytes) of the chunk as received; true when that completes it
  // (its entry is then gone).
  bool Add(int32_t chunk, uint32_t begin, uint32_t bytes);
  // Drops the entries of chunks first..last (they were written whole or invalidated).
  void Forget(int32_t first, int32_t last);
  // Bytes received of an incomplete chunk (0 when it has no entry).
  uint32_t Received(int32_t chunk) const;
  // The chunk's byte count: C, or the last chunk's shorter length.
  uint32_t Limit(int32_t chunk) const;

 private:
  int32_t m_lastChunkBytes;
  int32_t m_chunkSize;
  int32_t m_chunkCount;
  ReceivedMap m_received;
  std::string m_path;
};

namespace PartialChunkRegistry {
// Empties the registry (storage tracker shutdown).
void Clear();
// Paths with a saved map (tests).
size_t Size();
}  // namespace PartialChunkRegistry

}  // namespace Halvorn::Storage
