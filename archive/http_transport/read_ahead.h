// Read-ahead of sequential range reads: while a reader works on one range of a file, the next
// ranges of the same length are already being fetched on worker threads, so that the time a
// range request waits on the server (and its checks) overlaps with the reader's own work instead
// of adding to it.
//
// A read is sequential when it starts where the previous read of the same stream ended, or when
// it was read ahead. Each sequential read starts the fetches of the next `depth` ranges (never
// past the file's end). A read finds its bytes when a fetch of exactly its range was started
// and succeeded; it waits for a fetch still queued or running. Otherwise, and after any failure of the
// fetch ahead, the caller fetches the range itself, exactly as without read-ahead: a fetch ahead
// never logs, never records an error and never fails a read.
//
// Bytes fetched ahead are taken once and kept at most kReadAheadKeepMs after their fetch ended
// (a reader that stopped does not hold them); at most kReadAheadEntries ranges are held or in
// flight. Stop cancels the fetches (their callbacks are told to stop) and joins the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace Halvorn::Streaming::Transport {

inline constexpr int32_t kDefaultReadAheadDepth = 4;
inline constexpr int32_t kMaxReadAheadDepth = 8;
inline constexpr size_t kReadAheadEntries = 16;
// Reads longer than this are not read ahead.
inline constexpr uint32_t kMaxReadAheadBytes = 8u << 20;
inline constexpr uint64_t kReadAheadKeepMs = 2000;

class ReadAhead {
 public:
  // Fetches [offset, offset + length) of the stream into buffer; true when every byte arrived
  // and was checked. `cancel` becomes true when the read-ahead stops: the fetch should end soon.
  using Fetch = std::function<bool(void* buffer, uint64_t offset, uint32_t length, const std::atomic<bool>& cancel)>;

  ReadAhead() = default;
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // A read of [offset, offset + length) of the stream `key`, a file of fileSize bytes. True when
  // its bytes were fetched ahead: they are in buffer and *nanoseconds is how long their fetch
  // took. False: the caller fetches them. A sequential read starts the fetches of the ranges
  // after it with `fetch` (copied for each).
  bool Take(const std::string& key, uint64_t fileSize, uint64_t offset, uint32_t length, void* buffer,
            const Fetch& fetch, uint64_t* nanoseconds);

  // Ranges fetched ahead of each sequential read (0: none). Lowering it stops nothing running.
  void SetDepth(int32_t depth);
  int32_t depth() const { return m_depth.load(); }

  // Cancels every fetch ahead, waits for the running ones and drops what was fetched. The next
  // Take starts again, unless forGood.
  void Stop(bool forGood = false);

  // Ranges held or in flight, and workers running (for tests).
  size_t EntryCount();
  size_t WorkerCount();

 private:
  enum class State { kQueued, kRunning, kDone, kFailed };
  struct Entry {
    std::string key;
    uint64_t offset = 0;
    uint32_t length = 0;
    Fetch fetch;
    State state = State::kQueued;
    bool taken = false;  // a reader waits for it or has it; no longer in m_entries
    std::unique_ptr<uint8_t[]> data;
    uint32_t capacity = 0;
    uint64_t nanoseconds = 0;
    uint64_t endedMs = 0;
  };
  struct StreamEnd {
    std::string key;
    uint64_t end = 0;
  };

  void RunWorker();
  // Under m_lock.
  std::shared_ptr<Entry> FindLocked(const std::string& key, uint64_t offset, uint32_t length);
  void DropLocked(const std::shared_ptr<Entry>& entry);
  void ExpireLocked(uint64_t nowMs);
  bool MakeRoomLocked();
  void Recycle(Entry& entry);

  std::atomic<int32_t> m_depth{kDefaultReadAheadDepth};
  std::mutex m_stopLock;  // one Stop at a time
  std::mutex m_lock;
  std::condition_variable m_work;                // a fetch queued, or stopping
  std::condition_variable m_ended;               // a fetch ended
  std::deque<std::shared_ptr<Entry>> m_entries;  // in the order they were started
  std::deque<std::shared_ptr<Entry>> m_queue;
  std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint32_t>> m_spare;  // buffers for the next fetches
  std::deque<StreamEnd> m_ends;                                          // where the last reads of recent streams ended
  std::vector<std::unique_ptr<platform::Thread>> m_workers;
  std::atomic<bool> m_cancel{false};
  bool m_stopping = false;
  bool m_stoppedForGood = false;
};

}  // namespace Halvorn::Streaming::Transport
