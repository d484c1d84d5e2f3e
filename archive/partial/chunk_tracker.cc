/*
 * Tracks which bytes of half-written chunks have arrived. Each tracker takes its path's saved map
 * out of the shared registry when built and puts back what is still incomplete when destroyed, so
 * in between the map belongs to that tracker alone. The mutex guards only the registry; a
 * tracker's own map has no lock here.
 */
#include "archive/partial/chunk_tracker.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace Halvorn::Storage {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, ReceivedMap> saved;
  // Kept outside the object so that it can still be read after the registry is destroyed.
  static std::atomic<bool> alive;
  Registry() { alive.store(true); }
  ~Registry() { alive.store(false); }
};
std::atomic<bool> Registry::alive{false};

// Made by the first use; emptied and destroyed at exit. Trackers that outlive it (destroyed by
// other exit handlers) keep their maps to themselves.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Adds [begin, end) to the sorted, disjoint ranges; answers the bytes covered afterwards.
uint32_t Merge(ReceivedRanges& ranges, uint32_t begin, uint32_t end) {
  ReceivedRanges out;
  out.reserve(ranges.size() + 1);
  bool placed = false;
  for (const auto& r : ranges) {
    // Strict comparisons make touching ranges join: adding [10, 20) to [0, 10) and [20, 30) widens
    // it to [0, 20), then [0, 30), and 30 bytes are covered.
    if (r.second < begin) {
      out.push_back(r);
    } else if (end < r.first) {
      if (!placed) out.emplace_back(begin, end);
      placed = true;
      out.push_back(r);
    } else {
      begin = std::min(begin, r.first);
      end = std::max(end, r.second);
    }
  }
  if (!placed) out.emplace_back(begin, end);
  ranges.swap(out);
  uint32_t covered = 0;
  for (const auto& r : ranges) covered += r.second - r.first;
  return covered;
}

}  // namespace

PartialChunkTracker::PartialChunkTracker(int32_t lastChunkBytes, int32_t chunkSize, int32_t chunkCount,
                                         std::string path)
    : m_lastChunkBytes(lastChunkBytes), m_chunkSize(chunkSize), m_chunkCount(chunkCount), m_path(std::move(path)) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.saved.find(m_path);
  if (it != r.saved.end()) {
    m_received = std::move(it->second);
    r.saved.erase(it);
  }
}

PartialChunkTracker::~PartialChunkTracker() {
  // Tested before TheRegistry(), which would otherwise hand out a destroyed object.
  if (m_received.empty() || !Registry::alive.load()) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.saved[m_path] = std::move(m_received);
}

uint32_t PartialChunkTracker::Limit(int32_t chunk) const {
  // A last-chunk length of 0 means that the last chunk is full size.
  if (m_lastChunkBytes != 0 && chunk == m_chunkCount - 1) return static_cast<uint32_t>(m_lastChunkBytes);
  return static_cast<uint32_t>(m_chunkSize);
}

bool PartialChunkTracker::Add(int32_t chunk, uint32_t begin, uint32_t bytes) {
  const uint32_t limit = Limit(chunk);
  if (begin >= limit || bytes == 0) return false;
  // Added in 64 bits so that a large count cannot wrap, then cut at the chunk's end.
  const uint32_t end = std::min<uint64_t>(static_cast<uint64_t>(begin) + bytes, limit);
  auto it = m_received.find(chunk);
  if (it == m_received.end()) {
    // A chunk written whole in one go never gets an entry.
    if (begin == 0 && end == limit) return true;
    m_received[chunk].emplace_back(begin, end);
    return false;
  }
  // Merge updates the stored ranges in place. In a 100-byte chunk, [0, 60) then [40, 100) covers
  // 100 bytes, not 120, and completes it.
  if (Merge(it->second, begin, end) < limit) return false;
  m_received.erase(it);
  return true;
}

void PartialChunkTracker::Forget(int32_t first, int32_t last) {
  // A reversed pair would give erase its iterators in the wrong order.
  if (first > last) return;
  m_received.erase(m_received.lower_bound(first), m_received.upper_bound(last));
}

uint32_t PartialChunkTracker::Received(int32_t chunk) const {
  auto it = m_received.find(chunk);
  if (it == m_received.end()) return 0;
  uint32_t n = 0;
  for (const auto& r : it->second) n += r.second - r.first;
  return n;
}

namespace PartialChunkRegistry {

void Clear() {
  if (!Registry::alive.load()) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.saved.clear();
}

size_t Size() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.saved.size();
}

}  // namespace PartialChunkRegistry
}  // namespace Halvorn::Storage
