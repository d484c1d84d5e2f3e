/*
 * Runs fetches of upcoming ranges on worker threads and hands their results to readers. Take
 * queues entries in both m_entries, where reads look them up, and m_queue, where RunWorker picks
 * them up; a worker moves an entry from kQueued through kRunning to kDone or kFailed and signals
 * m_ended. Shared state changes under m_lock, while fetching, copying to the reader and joining
 * happen outside it. Buffers circulate through m_spare, and Stop resets everything so that a later
 * Take can begin afresh.
 */
#include "archive/http_transport/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "base/time/time.h"

namespace Halvorn::Streaming::Transport {

// Workers use this object's members, so they must be joined before those are destroyed.
ReadAhead::~ReadAhead() { Stop(true); }

void ReadAhead::SetDepth(int32_t depth) { m_depth.store(std::clamp(depth, 0, kMaxReadAheadDepth)); }

// Only an exact range matches: with 1000 bytes held at 2000, a read of 500 at 2000 finds nothing.
std::shared_ptr<ReadAhead::Entry> ReadAhead::FindLocked(const std::string& key, uint64_t offset, uint32_t length) {
  for (const auto& e : m_entries) {
    if (e->offset == offset && e->length == length && e->key == key) return e;
  }
  return nullptr;
}

// Leaves m_queue alone, so a queued entry taken by a reader is still fetched.
void ReadAhead::DropLocked(const std::shared_ptr<Entry>& entry) {
  auto it = std::find(m_entries.begin(), m_entries.end(), entry);
  if (it != m_entries.end()) m_entries.erase(it);
}

void ReadAhead::Recycle(Entry& entry) {
  if (entry.data && m_spare.size() < kReadAheadEntries) m_spare.emplace_back(std::move(entry.data), entry.capacity);
  entry.data.reset();
  entry.capacity = 0;
}

// The subtraction is unsigned, so nowMs must not precede endedMs; both come from the monotonic
// clock under m_lock. An entry ended at 5000 survives at 7000 and goes at 7001.
void ReadAhead::ExpireLocked(uint64_t nowMs) {
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    Entry& e = **it;
    if ((e.state == State::kDone || e.state == State::kFailed) && nowMs - e.endedMs > kReadAheadKeepMs) {
      Recycle(e);
      it = m_entries.erase(it);
    } else {
      ++it;
    }
  }
}

// Evicts the oldest entry that is not running, since a worker is still writing into a running
// one's buffer. False means all are running.
bool ReadAhead::MakeRoomLocked() {
  if (m_entries.size() < kReadAheadEntries) return true;
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    Entry& e = **it;
    if (e.state == State::kRunning) continue;
    if (e.state == State::kQueued) {
      // Left in the queue, it would be fetched although no read could find it any more.
      m_queue.erase(std::find(m_queue.begin(), m_queue.end(), *it));
      e.state = State::kFailed;
    }
    Recycle(e);
    m_entries.erase(it);
    return true;
  }
  return false;
}

bool ReadAhead::Take(const std::string& key, uint64_t fileSize, uint64_t offset, uint32_t length, void* buffer,
                     const Fetch& fetch, uint64_t* nanoseconds) {
  // The offset is tested first so that fileSize - offset cannot wrap around.
  if (length == 0 || length > kMaxReadAheadBytes || offset >= fileSize || length > fileSize - offset) return false;
  std::shared_ptr<Entry> hit;
  {
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_stoppedForGood) return false;
    ExpireLocked(Halvorn::Time::MonotonicMilliseconds());
    hit = FindLocked(key, offset, length);
    bool sequential = hit != nullptr;
    for (auto it = m_ends.begin(); it != m_ends.end(); ++it) {
      if (it->end == offset && it->key == key) {
        sequential = true;
        // The stream's old end is replaced by a new one at the back, so the front is the least
        // recently read.
        m_ends.erase(it);
        break;
      }
    }
    m_ends.push_back({key, offset + length});
    if (m_ends.size() > kReadAheadEntries) m_ends.pop_front();
    if (hit) {
      // Taken by this read alone (a fetch still queued is the oldest of its stream: it runs next).
      DropLocked(hit);
      hit->taken = true;
    }
    const int32_t depth = m_depth.load();
    if (sequential && depth > 0 && !m_stopping) {
      uint64_t at = offset + length;
      bool queued = false;
      for (int32_t i = 0; i < depth && at < fileSize; ++i) {
        // With fileSize 10500, depth 3 and a 1000-byte read at 7000, this queues 8000 and 9000 in
        // full, then 10000 with 500 bytes.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, fileSize - at));
        if (!FindLocked(key, at, n)) {
          if (!MakeRoomLocked()) break;
          auto e = std::make_shared<Entry>();
          e->key = key;
          e->offset = at;
          e->length = n;
          e->fetch = fetch;
          m_entries.push_back(e);
          m_queue.push_back(e);
          queued = true;
        }
        at += n;
      }
      while (queued && m_workers.size() < static_cast<size_t>(depth)) {
        auto worker = std::make_unique<platform::Thread>();
        if (!worker->Start([this] { RunWorker(); }, "Halvorn Read-Ahead")) break;
        m_workers.push_back(std::move(worker));
      }
      if (queued) m_work.notify_all();
    }
    // A miss returns only after the following ranges are queued, so they overlap the caller's own
    // fetch.
    if (!hit) return false;
    m_ended.wait(guard, [&] { return hit->state == State::kDone || hit->state == State::kFailed; });
  }
  // Read without the lock: a taken entry that has ended is in neither container, and its worker is
  // finished with it.
  const bool ok = hit->state == State::kDone;
  if (ok) {
    std::memcpy(buffer, hit->data.get(), length);
    *nanoseconds = hit->nanoseconds;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  Recycle(*hit);
  return ok;
}

void ReadAhead::RunWorker() {
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    m_work.wait(guard, [&] { return m_stopping || !m_queue.empty(); });
    if (m_stopping) break;
    std::shared_ptr<Entry> e = std::move(m_queue.front());
    m_queue.pop_front();
    e->state = State::kRunning;
    // A buffer of an earlier fetch when one is large enough (no fresh pages per range).
    for (auto it = m_spare.begin(); it != m_spare.end(); ++it) {
      if (it->second >= e->length) {
        e->data = std::move(it->first);
        e->capacity = it->second;
        m_spare.erase(it);
        break;
      }
    }
    if (!e->data) {
      e->data.reset(new uint8_t[e->length]);
      e->capacity = e->length;
    }
    Fetch fetch = std::move(e->fetch);
    guard.unlock();
    const uint64_t t0 = Halvorn::Time::MonotonicNanoseconds();
    // Runs unlocked so that other reads and workers proceed; kRunning keeps eviction and expiry
    // off the buffer meanwhile.
    const bool ok = fetch(e->data.get(), e->offset, e->length, m_cancel);
    const uint64_t t1 = Halvorn::Time::MonotonicNanoseconds();
    fetch = nullptr;  // what it holds (the request, its server list) goes outside the lock
    guard.lock();
    // A fetch that succeeds during a stop still counts as failed.
    e->state = ok && !m_cancel.load() ? State::kDone : State::kFailed;
    e->nanoseconds = t1 - t0;
    e->endedMs = Halvorn::Time::MonotonicMilliseconds();
    // A taken entry's buffer is left for its reader to recycle in Take.
    if (!e->taken && e->state == State::kFailed) {
      DropLocked(e);
      Recycle(*e);
    }
    m_ended.notify_all();
  }
}

void ReadAhead::Stop(bool forGood) {
  // Without this, a second Stop could clear m_stopping while the first still waits for workers
  // that have not seen it.
  std::lock_guard<std::mutex> serial(m_stopLock);
  std::vector<std::unique_ptr<platform::Thread>> workers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (forGood) m_stoppedForGood = true;
    m_stopping = true;
    m_cancel.store(true);
    // No worker will run these now, so a reader waiting on one needs the final state to wake.
    for (const auto& e : m_queue) e->state = State::kFailed;
    m_queue.clear();
    workers.swap(m_workers);
    m_work.notify_all();
    m_ended.notify_all();
  }
  // Joined without m_lock, which workers need to record their result and leave.
  for (auto& worker : workers) worker->Join();
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& e : m_entries) Recycle(*e);
  m_entries.clear();
  m_ends.clear();
  m_spare.clear();
  // Cleared only after the joins, so that every old worker sees the stop.
  m_stopping = false;
  m_cancel.store(false);
}

size_t ReadAhead::EntryCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_entries.size();
}

size_t ReadAhead::WorkerCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_workers.size();
}

}  // namespace Halvorn::Streaming::Transport
