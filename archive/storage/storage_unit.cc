/*
 * Reads ranges of a file from a local backing store, fetches what is missing from a remote source
 * and stores it locally. FetchData cuts a read into local, whole-chunk and partial-chunk pieces;
 * the remote paths copy their data into staging slots and queue a write, or write at once when no
 * slots are free. One worker thread goes round the units and drains their queues; Flush does the
 * same on the calling thread. A unit's lock may be held while the tracker's lock is taken, so
 * never wait for a unit's lock while holding the tracker's.
 */
#include "archive/storage/storage_unit.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/common/archive_error.h"
#include "archive/partial/chunk_tracker.h"
#include "archive/storage/callback_guard.h"
#include "archive/storage/rate_meter.h"

namespace Halvorn::Storage {

// ---- tracker ----

StorageTracker::StorageTracker() = default;

StorageTracker::~StorageTracker() { Stop(); }

// Called after each queued write, so the worker is created with the first one and a failed
// creation is tried again with the next. After Stop it creates no worker, because m_stop stays
// set.
bool StorageTracker::Start() {
  platform::CriticalSectionGuard guard(m_lock);
  if (!m_worker && !m_stop.load()) {
    if (!Halvorn::Thread::Create(&StorageTracker::WorkerEntry, this, &m_worker, "Streaming Storage Thread")) {
      m_worker = nullptr;
    }
  }
  return m_worker != nullptr;
}

void StorageTracker::Stop() {
  Halvorn::Thread::ThreadRecord* worker;
  {
    platform::CriticalSectionGuard guard(m_lock);
    // Set before the wake-up, so the woken worker sees it and leaves its loop.
    m_stop.store(true);
    m_wake.Set();
    worker = m_worker;
    // Taken over under the lock, so a second Stop finds no worker to join.
    m_worker = nullptr;
  }
  // Joined without the lock: the worker takes m_lock in NextUnitWithWork, and holding it here
  // could leave both waiting for each other.
  if (worker) {
    Halvorn::Thread::Join(worker);
    Halvorn::Thread::Release(worker);
  }
  PartialChunkRegistry::Clear();
}

// The caller gets a reference and gives it back with Release. Lookup and AddRef share the lock
// under which Release counts down, so a unit found here cannot be deleted in between.
StorageUnit* StorageTracker::GetUnit(int32_t id) {
  platform::CriticalSectionGuard guard(m_lock);
  StorageUnit*& unit = m_units[id];
  if (!unit) unit = new StorageUnit(this, id);
  unit->AddRef();
  return unit;
}

// Only the map entry goes; the unit lives on for its holders, and the next GetUnit for its id
// makes a new one.
void StorageTracker::RemoveUnit(StorageUnit* unit) {
  platform::CriticalSectionGuard guard(m_lock);
  for (auto it = m_units.begin(); it != m_units.end(); ++it) {
    if (it->second == unit) {
      m_units.erase(it);
      return;
    }
  }
}

size_t StorageTracker::UnitCount() {
  platform::CriticalSectionGuard guard(m_lock);
  return m_units.size();
}

int32_t StorageTracker::WorkerEntry(void* tracker) {
  static_cast<StorageTracker*>(tracker)->RunWorker();
  return 0;
}

StorageUnit* StorageTracker::NextUnitWithWork() {
  platform::CriticalSectionGuard guard(m_lock);
  auto hasWork = [](const std::pair<const int32_t, StorageUnit*>& e) { return e.second->PendingCount() > 0; };
  // After the unit served last, then from the start: one busy unit cannot starve the others.
  auto it = m_servedAny ? m_units.upper_bound(m_lastServed) : m_units.begin();
  it = std::find_if(it, m_units.end(), hasWork);
  if (it == m_units.end()) it = std::find_if(m_units.begin(), m_units.end(), hasWork);
  if (it == m_units.end()) return nullptr;
  m_lastServed = it->first;
  m_servedAny = true;
  // This reference keeps the unit alive while the worker drains it; RunWorker releases it.
  it->second->AddRef();
  return it->second;
}

void StorageTracker::RunWorker() {
  while (!m_stop.load()) {
    m_wake.Wait();
    while (!m_stop.load()) {
      StorageUnit* unit = NextUnitWithWork();
      if (!unit) break;
      // One turn is limited in bytes; what remains is found again by the next NextUnitWithWork.
      unit->DrainQueue();
      unit->Release();
    }
  }
}

// ---- unit ----

StorageUnit::StorageUnit(StorageTracker* tracker, int32_t id) : m_tracker(tracker), m_id(id) {}

StorageUnit::~StorageUnit() {
  // Writes still queued are dropped (their chunks stay absent and are fetched again); their
  // completions learn that they failed.
  for (PendingWrite& w : m_pendingWrites) {
    if (w.completion) w.completion->WriteDone(true);
    if (w.handle) m_tracker->slots().Release(w.handle);
  }
  m_pendingWrites.clear();
  // The unit owns its three sources.
  delete m_backing;
  delete m_cache;
  delete m_remote;
}

void StorageUnit::Release() {
  StorageTracker* tracker = m_tracker.get();
  {
    platform::CriticalSectionGuard guard(tracker->m_lock);
    if (m_refCount.fetch_sub(1) != 1) return;
    auto it = tracker->m_units.find(m_id);
    // After RemoveUnit the id may already belong to a newer unit, whose entry must stay.
    if (it != tracker->m_units.end() && it->second == this) tracker->m_units.erase(it);
  }
  delete this;
}

// Takes ownership of the new sources and deletes the old ones, so none of the pointers passed may
// be one the unit already holds. Holding m_lock keeps the worker from writing to a store that is
// being deleted.
void StorageUnit::ReplaceStorage(PartialFileBase* backing, StorageSource* cache, StorageSource* remote, uint64_t size) {
  platform::CriticalSectionGuard guard(m_lock);
  // Writes queued for the old backing store belong to another identity of the file.
  for (PendingWrite& w : m_pendingWrites) {
    if (w.completion) w.completion->WriteDone(true);
    if (w.handle) m_tracker->slots().Release(w.handle);
  }
  m_pendingWrites.clear();
  m_pendingCount.store(0);
  delete m_backing;
  delete m_cache;
  delete m_remote;
  m_backing = backing;
  m_cache = cache;
  m_remote = remote;
  m_size = size;
}

// Takes no lock itself; WriteDone reaches it while DrainLocked or ReplaceStorage holds m_lock.
bool StorageUnit::IsRangePresent(uint64_t offset, uint64_t size) {
  return m_backing && m_backing->IsRangePresent(offset, size);
}

bool StorageUnit::InvalidateRange(uint64_t offset, uint64_t size) {
  platform::CriticalSectionGuard guard(m_lock);
  return m_backing && m_backing->InvalidateRange(offset, size);
}

// With markOnly the data pointer is not used; the range is only recorded as written.
bool StorageUnit::WriteBacking(const void* data, uint64_t offset, uint32_t size, bool markOnly) {
  platform::CriticalSectionGuard guard(m_lock);
  if (!m_backing) return false;
  return markOnly ? m_backing->MarkWritten(offset, size) : m_backing->Write(data, offset, size);
}

// Needs a backing store; FetchData returns before calling it when there is none.
bool StorageUnit::FindMissingRun(uint64_t offset, uint64_t size, MissingRange* missing) {
  StorageSource* sources[2] = {m_backing, m_cache};
  const size_t count = m_cache ? 2 : 1;
  MissingRange range;
  range.offset = offset;
  range.length = size;
  for (size_t i = 0; i < count;) i = sources[i]->SkipPresent(&range) ? 1 : i + 1;
  for (size_t i = 0; i < count; ++i) sources[i]->MeasureMissing(&range);
  m_backing->AlignToChunks(&range);
  // Measured after the alignment, so the range may end beyond the bytes asked for: with 0 to 40000
  // wanted and 32768 to 49152 missing, this is true.
  range.reachesEnd = range.offset + range.length >= offset + size;
  *missing = range;
  return range.reachesEnd;
}

// Shortens *size to what the file holds from offset on: 20000 bytes at 90000 of a 100000-byte file
// become 10000. On failure the pieces fetched before the failing one are already in the buffer.
bool StorageUnit::FetchData(uint64_t offset, uint32_t* size, void* buffer) {
  if (!buffer || offset >= m_size) return false;
  uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(*size, m_size - offset));
  *size = length;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!m_backing) return m_remote && m_remote->Read(out, offset, length);
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  MissingRange missing;
  // Marks that no range has been looked up yet.
  missing.offset = ~0ull;
  uint64_t o = offset;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t left = length - done;
    // One missing range can serve several pieces; the search is repeated only once o has passed
    // its end.
    if (missing.offset == ~0ull || o >= missing.offset + missing.length) FindMissingRun(o, left, &missing);
    PieceState state;
    uint32_t piece;
    if (o < missing.offset) {
      state = PIECE_LOCAL;
      piece = static_cast<uint32_t>(std::min<uint64_t>(missing.offset - o, left));
    } else if (o == missing.offset && missing.length == 0) {
      state = PIECE_LOCAL;
      piece = left;
    } else {
      piece = static_cast<uint32_t>(std::min<uint64_t>(missing.offset + missing.length - o, left));
      // With 16384-byte chunks and nothing local, 50000 bytes at 10000 become 6384 unaligned bytes
      // up to the chunk end, 32768 aligned bytes, and a last 10848 that go the unaligned way
      // because they fill no chunk.
      if (o % c != 0 || piece < c) {
        state = PIECE_REMOTE_UNALIGNED;
        // Cut at the chunk's end, since FetchUnaligned handles one chunk per call.
        piece = static_cast<uint32_t>(std::min<uint64_t>(piece, (o / c + 1) * c - o));
      } else {
        state = PIECE_REMOTE_ALIGNED;
        piece = static_cast<uint32_t>(piece / c * c);
      }
    }
    bool ok;
    const char* text;
    switch (state) {
      case PIECE_LOCAL:
        ok = m_backing->Read(out + done, o, piece);
        text = "%s - fail to fetch local data: offset %lld amount %lld";
        break;
      case PIECE_REMOTE_UNALIGNED:
        ok = FetchUnaligned(out + done, o, piece);
        text = "%s - fail to fetch remote unaligned data: offset %lld amount %lld";
        break;
      default:
        ok = FetchAligned(out + done, o, piece);
        text = "%s - fail to fetch remote aligned data: offset %lld amount %lld";
        break;
    }
    if (!ok) {
      Zendra::SetSourceError(kStorageErrorSource, 104, text, "Halvorn::Storage::StorageUnit::FetchData",
                             static_cast<long long>(o), static_cast<long long>(piece));
      return false;
    }
    o += piece;
    done += piece;
  }
  return true;
}

// Fetches the whole chunk around the piece, copies out the part wanted and stores the full chunk,
// so later reads of it can be local.
bool StorageUnit::FetchUnaligned(uint8_t* buffer, uint64_t offset, uint32_t size) {
  if (!m_remote) return false;
  MissingRange range;
  range.offset = offset;
  range.length = size;
  m_backing->AlignToChunks(&range);
  StagingSlots& slots = m_tracker->slots();
  // A chunk fits one slot: the backing store's chunk size is at most 16 KiB.
  if (range.length > kStagingSlotSize) return false;
  const SlotHandle h = slots.AllocateUpTo(1);
  if (SlotCount(h) == 0) {
    // No free slot: the chunk is fetched into a buffer of this call and written now, as an
    // aligned fetch does, so that a read does not fail because write-backs are behind.
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[range.length]);
    if (!m_remote->Read(chunk.get(), range.offset, static_cast<uint32_t>(range.length))) return false;
    std::memcpy(buffer, chunk.get() + (offset - range.offset), size);
    DownloadRateMeter::Add(range.length);
    // Locked only after the remote read, so a slow source does not hold up the unit's queue.
    platform::CriticalSectionGuard guard(m_lock);
    if (m_backing) m_backing->WriteChunks(chunk.get(), range.offset, static_cast<uint32_t>(range.length));
    return true;
  }
  // Gives back this call's reference on each way out, also when the read throws. After QueueWrite
  // the write's own reference keeps the slot in use.
  CallbackGuard release(
      [](void* s, int32_t handle) { static_cast<StagingSlots*>(s)->Release(static_cast<SlotHandle>(handle)); }, &slots,
      static_cast<int32_t>(h));
  uint8_t* slot = slots.Data(h);
  const bool ok = m_remote->Read(slot, range.offset, static_cast<uint32_t>(range.length));
  if (ok) {
    std::memcpy(buffer, slot + (offset - range.offset), size);
    DownloadRateMeter::Add(range.length);
    QueueWrite(nullptr, range.offset, static_cast<uint32_t>(range.length), h);
  }
  return ok;
}

// Reads straight into the caller's buffer and then copies to staging, so the caller may reuse its
// buffer while the write waits.
bool StorageUnit::FetchAligned(uint8_t* buffer, uint64_t offset, uint32_t size) {
  if (!m_remote || !m_remote->Read(buffer, offset, size)) return false;
  DownloadRateMeter::Add(size);
  StagingSlots& slots = m_tracker->slots();
  const uint64_t c = static_cast<uint64_t>(m_chunkSize);
  // One slot per chunk: 32768 bytes in 16384-byte chunks need 2 neighbouring slots.
  const uint64_t wanted = (size + c - 1) / c;
  // A handle counts at most 127 slots; larger pieces are written directly below.
  const SlotHandle h = wanted <= 127 ? slots.AllocateExact(static_cast<int>(wanted)) : 0;
  if (SlotCount(h) != 0 && static_cast<uint64_t>(SlotCount(h)) * kStagingSlotSize >= size) {
    std::memcpy(slots.Data(h), buffer, size);
    QueueWrite(nullptr, offset, size, h);
    // QueueWrite has taken its own reference, so the data stays in place until DrainLocked has
    // written it.
    slots.Release(h);
  } else {
    if (SlotCount(h) != 0) slots.Release(h);
    // No room in the staging buffer: written now, by this thread.
    platform::CriticalSectionGuard guard(m_lock);
    if (m_backing) m_backing->WriteChunks(buffer, offset, size);
  }
  return true;
}

bool StorageUnit::QueueWrite(WriteCompletion* completion, uint64_t offset, uint32_t size, SlotHandle handle) {
  // Counted before the write enters the queue, because the worker may finish it at once; WriteDone
  // undoes both steps.
  if (completion) {
    completion->AddRef();
    completion->pending.fetch_add(1);
  }
  // Taken while the caller still holds its reference, so the slots cannot become free in between.
  const SlotHandle own = m_tracker->slots().AddReference(SlotFirst(handle), size);
  {
    platform::CriticalSectionGuard guard(m_lock);
    PendingWrite w;
    w.completion = completion;
    w.handle = own;
    w.offset = offset;
    w.size = static_cast<int32_t>(size);
    m_pendingWrites.push_back(w);
    m_pendingCount.fetch_add(1);
  }
  // Comes after the push, so a worker that wakes finds the write in the queue.
  m_tracker->Wake();
  m_tracker->Start();
  return true;
}

// Needs m_lock held. The budget is tested before each write, so the last one may exceed it: with a
// budget of 100000, two writes of 65536 are done. A failed write is not repeated; it leaves the
// queue and its completion is told. Returns true once the queue is empty.
bool StorageUnit::DrainLocked(uint64_t budget) {
  uint64_t written = 0;
  StagingSlots& slots = m_tracker->slots();
  while (!m_pendingWrites.empty() && written <= budget) {
    // A copy, since the entry is popped before its completion is told.
    const PendingWrite w = m_pendingWrites.front();
    const bool ok = m_backing && m_backing->WriteChunks(slots.Data(w.handle), w.offset, static_cast<uint32_t>(w.size));
    written += static_cast<uint64_t>(w.size);
    if (w.handle) slots.Release(w.handle);
    m_pendingWrites.pop_front();
    m_pendingCount.fetch_sub(1);
    // Told last: a waiter that wakes finds the write's slots free again.
    if (w.completion) w.completion->WriteDone(!ok);
  }
  return m_pendingWrites.empty();
}

bool StorageUnit::DrainQueue() {
  platform::CriticalSectionGuard guard(m_lock);
  return DrainLocked(kWorkerTurnBytes);
}

// Writes the whole queue first, so the bitfield flush covers those chunks. The result is that of
// the bitfield flush; write failures go to the completions.
bool StorageUnit::Flush() {
  platform::CriticalSectionGuard guard(m_lock);
  DrainLocked(~0ull);
  return !m_backing || m_backing->FlushBitfield();
}

// ---- completion ----

WriteCompletion::WriteCompletion(StorageUnit* u, uint64_t o, uint64_t s) : unit(u), offset(o), size(s) {
  // Held until the destructor, so WriteDone can still ask the unit about the range.
  if (unit) unit->AddRef();
}

WriteCompletion::~WriteCompletion() {
  if (unit) unit->Release();
}

// Ends one queued write. The last one decides: if the whole range is present, result becomes 1
// even after an earlier failure stored 5.
void WriteCompletion::WriteDone(bool failed) {
  if (failed) result.store(5);
  if (pending.fetch_sub(1) == 1) {
    if (unit && unit->IsRangePresent(offset, size)) result.store(1);
    // Set after the result is stored, so a woken waiter reads the final value.
    event.Set();
  }
  // Drops the reference from QueueWrite and may delete this object, so no member may be used
  // afterwards.
  Release();
}

void WriteCompletion::Release() {
  if (references.fetch_sub(1) == 1) delete this;
}

}  // namespace Halvorn::Storage
