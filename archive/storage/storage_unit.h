// Storage units: one per streamed file, serving reads of any range from the local partial file
// where its chunks are present and from the remote source where they are not. Fetched bytes go
// to the caller at once and are written back into the partial file by the tracker's worker,
// the "Streaming Storage Thread", from the shared staging buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "archive/partial/partial_file_base.h"
#include "archive/partial/storage_source.h"
#include "archive/storage/staging_slots.h"
#include "base/thread/ref_counted.h"
#include "base/thread/thread.h"
#include "platform/critical_section.h"
#include "platform/event.h"

namespace Halvorn::Storage {

// Error source of the storage unit's records.
inline constexpr int kStorageErrorSource = 4;
inline constexpr uint32_t kWorkerTurnBytes = 1048576;

class StorageUnit;
struct WriteCompletion;

// A source that holds nothing (kind 4).
class CacheSource final : public StorageSource {
 public:
  int32_t kind() const { return 4; }
  bool Read(void*, uint64_t, uint32_t) override { return false; }
  bool SkipPresent(MissingRange*) override { return false; }
  bool MeasureMissing(MissingRange*) override { return false; }
  void AlignToChunks(MissingRange*) override {}
};

// What the next piece of a read is.
enum PieceState : int32_t { PIECE_LOCAL = 1, PIECE_REMOTE_ALIGNED = 2, PIECE_REMOTE_UNALIGNED = 3 };

// Owns the units (one per file id), the staging buffer and the worker. Counted: the manifest
// holds it, and every unit holds it while the unit lives.
class StorageTracker : public Halvorn::Lock::RefCounted {
 public:
  StorageTracker();
  ~StorageTracker() override;

  // Starts the worker when there is none (and the tracker was not stopped); whether one exists.
  bool Start();
  // Stops and joins the worker and empties the registry of incomplete chunks.
  void Stop();
  // The unit of the id, made when absent; with one reference for the caller (StorageUnit::Release).
  StorageUnit* GetUnit(int32_t id);
  void RemoveUnit(StorageUnit* unit);
  void Wake() { m_wake.Set(); }
  StagingSlots& slots() { return m_slots; }
  size_t UnitCount();

 private:
  friend class StorageUnit;
  static int32_t WorkerEntry(void* tracker);
  void RunWorker();
  // The next unit with queued writes after the one served last (round robin by id), counted.
  StorageUnit* NextUnitWithWork();

  std::atomic<bool> m_stop{false};
  std::map<int32_t, StorageUnit*> m_units;
  platform::Event m_wake;
  platform::CriticalSection m_lock;
  Halvorn::Thread::ThreadRecord* m_worker = nullptr;
  StagingSlots m_slots;
  int32_t m_lastServed = -1;
  bool m_servedAny = false;
};

struct PendingWrite {
  WriteCompletion* completion = nullptr;
  SlotHandle handle = 0;
  uint64_t offset = 0;
  int32_t size = 0;
  int32_t spare = 0;
};

class StorageUnit {
 public:
  StorageUnit(StorageTracker* tracker, int32_t id);
  ~StorageUnit();
  StorageUnit(const StorageUnit&) = delete;
  StorageUnit& operator=(const StorageUnit&) = delete;

  // Reads *size bytes at offset (cut to the file's end; the cut count is written back).
  bool FetchData(uint64_t offset, uint32_t* size, void* buffer);
  // Queues a write-back of size bytes at offset from the slots of the handle (the queue takes a
  // reference of its own) and wakes the worker.
  bool QueueWrite(WriteCompletion* completion, uint64_t offset, uint32_t size, SlotHandle handle);
  // Writes queued data for about one turn (1 MiB); whether the queue is empty afterwards.
  bool DrainQueue();
  // Writes every queued write and flushes the bitfield (a flush or close of the streamed file).
  bool Flush();
  bool IsRangePresent(uint64_t offset, uint64_t size);
  // A write into the backing store from outside the worker, serialised with it.
  bool WriteBacking(const void* data, uint64_t offset, uint32_t size, bool markOnly);
  bool InvalidateRange(uint64_t offset, uint64_t size);

  void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  // One reference less; the last removes the unit from the tracker and destroys it.
  void Release();
  int32_t refCount() const { return m_refCount.load(); }

  // Replaces the backing store and the sources (the old ones are deleted); under the unit lock.
  void ReplaceStorage(PartialFileBase* backing, StorageSource* cache, StorageSource* remote, uint64_t size);
  PartialFileBase* backing() const { return m_backing; }
  int32_t id() const { return m_id; }
  uint64_t size() const { return m_size; }
  int32_t chunkSize() const { return m_chunkSize; }
  size_t PendingCount() const { return m_pendingCount.load(std::memory_order_relaxed); }

 private:
  friend class StorageTracker;
  // Finds the run of missing bytes at the start of [offset, offset + size) over the sources;
  // whether it reaches the range's end.
  bool FindMissingRun(uint64_t offset, uint64_t size, MissingRange* missing);
  bool FetchUnaligned(uint8_t* buffer, uint64_t offset, uint32_t size);
  bool FetchAligned(uint8_t* buffer, uint64_t offset, uint32_t size);
  bool DrainLocked(uint64_t budget);

  uint64_t m_size = 0;
  int32_t m_chunkSize = kDefaultChunkSize;
  std::atomic<int32_t> m_refCount{0};
  PartialFileBase* m_backing = nullptr;
  StorageSource* m_cache = nullptr;
  StorageSource* m_remote = nullptr;
  std::deque<PendingWrite> m_pendingWrites;
  std::atomic<size_t> m_pendingCount{0};
  Halvorn::Lock::RefCountedPtr<StorageTracker> m_tracker;
  platform::CriticalSection m_lock;
  int32_t m_id;
};

// Told when queued writes of a range are on disk (result 1) or one of them failed (5).
struct WriteCompletion {
  // With one reference for the creator.
  WriteCompletion(StorageUnit* unit, uint64_t offset, uint64_t size);
  // Called per queued write; the last one signals the event.
  void WriteDone(bool failed);
  // Waits for the event (at most `milliseconds`).
  bool Wait(uint32_t milliseconds) { return event.Wait(milliseconds); }
  void AddRef() { references.fetch_add(1); }
  void Release();

  StorageUnit* unit;
  uint64_t offset;
  uint64_t size;
  platform::Event event{platform::Event::Reset::kManual};
  std::atomic<int32_t> result{0};
  std::atomic<int32_t> references{1};
  std::atomic<int32_t> pending{0};

 private:
  ~WriteCompletion();
};

}  // namespace Halvorn::Storage
