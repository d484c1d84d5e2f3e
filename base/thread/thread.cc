/*
 * Runs threads through reference-counted records and adds priority, affinity, events and one-time
 * calls on top of the platform layer. Create registers a record, starts the thread and holds it
 * back until the id and handle are filled in; the thread then runs its entry and its thread-local
 * destructors and marks the record finished, which is what Join waits for. A record's state is 0
 * before the start, 1 while running and -1 when finished. Initialize makes the main thread's
 * record, and Shutdown ends it before records left in the registry are reported as leaks.
 */
#include "base/thread/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/live_objects/live_objects.h"
#include "base/module/using.h"
#include "base/thread/thread_pool.h"
#include "base/thread/tls.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace Halvorn::Thread {

namespace {

// Null on threads that Create did not start, apart from the main thread once it has its record.
thread_local ThreadRecord* t_current = nullptr;
// Set once the thread has asked whether it is the process's main thread.
thread_local bool t_main_checked = false;

std::once_flag g_init_once;
// The record of the process's main thread (its kernel id is the process id), whichever thread
// started the module.
std::atomic<ThreadRecord*> g_main_record{nullptr};
// The main thread's handle, taken while the program starts (static initialisation runs on the
// main thread); 0 when this library was loaded later on another thread.
const uint64_t g_main_handle = platform::CurrentThreadId() == static_cast<platform::ThreadId>(getpid())
                                   ? static_cast<uint64_t>(pthread_self())
                                   : 0;

bool OnMainThread() { return platform::CurrentThreadId() == static_cast<platform::ThreadId>(getpid()); }
std::atomic<size_t> g_default_stack_size{0};

// The live-thread registry: made on first use, freed when it becomes empty.
std::mutex g_registry_mutex;
std::set<ThreadRecord*>* g_registry = nullptr;

void RegistryAdd(ThreadRecord* record) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (!g_registry) g_registry = new std::set<ThreadRecord*>;
  g_registry->insert(record);
}

void RegistryRemove(ThreadRecord* record) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (!g_registry) return;
  g_registry->erase(record);
  if (g_registry->empty()) {
    delete g_registry;
    g_registry = nullptr;
  }
}

void ReleaseThreadModule() { Halvorn::Using::Release("Halvorn::Thread"); }

void InitializeOnce() {
  Halvorn::Using::StaticModule("Halvorn::Thread", &Shutdown, {"Halvorn::Memory"});
  std::atexit(ReleaseThreadModule);
  // The record is the main thread's even when another thread gets here first: that thread is
  // unmanaged, and its thread-local values are destroyed when it ends.
  bool on_main = OnMainThread();
  auto* record = new ThreadRecord;
  record->handle = on_main ? static_cast<uint64_t>(pthread_self()) : g_main_handle;
  record->thread_id = static_cast<uint32_t>(getpid());
  record->state.store(1);
  record->references.store(1);
  RegistryAdd(record);
  g_main_record.store(record, std::memory_order_release);
  if (on_main) {
    t_current = record;
    t_main_checked = true;
  }
}

// The main thread takes its record on its first question when another thread started the module.
ThreadRecord* AttachMainThread() {
  // Asked once per thread, so an unmanaged thread makes the kernel id query below only the first
  // time.
  if (t_main_checked) return nullptr;
  t_main_checked = true;
  ThreadRecord* main = g_main_record.load(std::memory_order_acquire);
  if (!main || !OnMainThread()) return nullptr;
  t_current = main;
  return main;
}

// Wakes every waiter in Join, so it must run while a reference still keeps the record alive.
void FinishRecord(ThreadRecord* record) {
  record->state.store(-1, std::memory_order_release);
  record->state.notify_all();
}

struct PriorityRow {
  int32_t level;
  int nice;
};
constexpr PriorityRow kNiceOfLevel[] = {{1, 10}, {2, 5}, {3, 0}, {4, -5}, {5, -10}, {6, -20}};

// Levels are relative to the process's own priority, as thread priorities are relative to the
// process's priority class: "normal" is the nice value the process started with (say under
// `nice`), the others are offsets from it, kept within the kernel's range -20..19.
int ProcessNice() {
  // -1 is a valid nice value as well as the error return, so errno is cleared first and decides
  // between them. The base is read once and kept.
  static const int base = [] {
    errno = 0;
    int n = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? n : 0;
  }();
  return base;
}

// With a base of 15, level 1 gives 25 and level 2 gives 20, and both are held at 19.
int NiceOfRow(const PriorityRow& row) { return std::clamp(ProcessNice() + row.nice, -20, 19); }

}  // namespace

void Initialize() { std::call_once(g_init_once, InitializeOnce); }

void SetDefaultStackSize(size_t stack_size) { g_default_stack_size.store(stack_size); }

bool Create(EntryFunction entry, void* user_data, ThreadRecord** out, const char* name, void*, size_t stack_size) {
  if (out) *out = nullptr;
  if (!out) return false;
  Initialize();
  auto* record = new ThreadRecord;
  record->entry = entry;
  record->user_data = user_data;
  record->name = name ? name : "";
  RegistryAdd(record);
  if (stack_size == 0) stack_size = g_default_stack_size.load();
  platform::Thread thread;
  bool started = thread.Start(
      [record] {
        t_current = record;
        // The creator fills in the id and handle, then lets the thread run.
        for (int32_t s = record->state.load(std::memory_order_acquire); s == 0;
             s = record->state.load(std::memory_order_acquire))
          record->state.wait(0, std::memory_order_acquire);
        record->result = record->entry ? record->entry(record->user_data) : 0;
        // Runs before FinishRecord, so Join returns only after these destructors are done, and
        // before t_current is cleared, so they can still call GetCurrent.
        Halvorn::ThreadLocalStorage::RunDestructors();
        FinishRecord(record);
        t_current = nullptr;
        // The thread's own reference goes last, since this call may delete the record.
        Release(record);
      },
      record->name, stack_size);
  if (!started) {
    RegistryRemove(record);
    delete record;
    return false;
  }
  // Written before state becomes 1: the release store there pairs with the thread's acquire load,
  // so the entry sees both fields filled in.
  record->thread_id = thread.id();
  record->handle = static_cast<uint64_t>(thread.native_handle());
  thread.Detach();
  *out = record;
  record->state.store(1, std::memory_order_release);
  record->state.notify_all();
  return true;
}

// The wait ends on any change of state, so going from 0 to 1 only repeats the loop. Join drops no
// reference, so the caller must still call Release. A thread that joins its own record from its
// entry waits forever.
bool Join(ThreadRecord* record) {
  if (!record) return true;
  for (int32_t s = record->state.load(std::memory_order_acquire); s != -1;
       s = record->state.load(std::memory_order_acquire))
    record->state.wait(s, std::memory_order_acquire);
  return true;
}

void Release(ThreadRecord* record) {
  if (!record) return;
  // fetch_sub gives the count before the change, so only the caller that took it from 1 to 0 goes
  // on. The record leaves the registry before it is deleted, so ReportLeakedThreads cannot meet a
  // dead pointer.
  if (record->references.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  RegistryRemove(record);
  delete record;
}

bool IsActive(const ThreadRecord* record) { return record && record->state.load() >= 0; }

ThreadRecord* GetCurrent() {
  Initialize();
  ThreadRecord* record = t_current;
  if (!record) record = AttachMainThread();
  // On a pool worker the answer is the current task's record when there is one, else the worker's
  // own.
  if (record && record->pool_worker) {
    ThreadRecord* task = ThreadPool::CurrentTask(record->pool_worker);
    if (task) return task;
  }
  return record;
}

bool SetPriority(ThreadRecord* record, int32_t level) {
  if (!record || level < kIdle || level > kTimeCritical) return false;
  if (level == kIdle) return platform::SetThreadIdle(record->thread_id, true);
  bool idle = false;
  // An idle thread must leave that mode before it gets a nice value; otherwise GetPriority would
  // go on answering kIdle.
  if (platform::IsThreadIdle(record->thread_id, &idle) && idle && !platform::SetThreadIdle(record->thread_id, false))
    return false;
  for (const PriorityRow& row : kNiceOfLevel)
    if (row.level == level) return platform::SetThreadNice(record->thread_id, NiceOfRow(row));
  return false;
}

bool GetPriority(ThreadRecord* record, int32_t* level) {
  if (!record || !level) return false;
  bool idle = false;
  if (!platform::IsThreadIdle(record->thread_id, &idle)) return false;
  if (idle) {
    *level = kIdle;
    return true;
  }
  int nice = 0;
  if (!platform::GetThreadNice(record->thread_id, &nice)) return false;
  // Near the ends of the range several levels share one nice value: answer the one nearest normal.
  const PriorityRow* best = nullptr;
  for (const PriorityRow& row : kNiceOfLevel) {
    // With a base of 15, a nice value of 19 fits levels 1 and 2; level 2 wins, since its offset 5
    // is nearer 0 than 10.
    if (NiceOfRow(row) == nice && (!best || std::abs(row.nice) < std::abs(best->nice))) best = &row;
  }
  if (!best) return false;
  *level = best->level;
  return true;
}

bool SetAffinity(ThreadRecord* record, const Affinity& affinity) {
  if (!record) return false;
  int32_t count = GetProcessorCount();
  std::vector<int> processors;
  if (affinity.kind == Affinity::kAll) {
    for (int i = 0; i < count; ++i) processors.push_back(i);
  } else if (affinity.kind == Affinity::kOne && affinity.index >= 0 && affinity.index < count) {
    processors.push_back(affinity.index);
  } else {
    return false;
  }
  if (!platform::SetThreadAffinity(record->thread_id, processors)) return false;
  // Stored only after the platform accepts the change, because GetAffinity answers from the record
  // and does not ask the kernel.
  record->affinity = affinity;
  return true;
}

bool GetAffinity(ThreadRecord* record, Affinity* out) {
  if (!record || !out) return false;
  const Affinity& a = record->affinity;
  bool valid = a.kind == Affinity::kAll || (a.kind == Affinity::kOne && a.index >= 0 && a.index < GetProcessorCount());
  if (!valid) return false;
  *out = a;
  return true;
}

namespace {
std::once_flag g_topology_once;
std::atomic<int32_t> g_logical_processors{0};
}  // namespace

void QueryProcessorTopology() {
  std::call_once(g_topology_once, [] {
    platform::ProcessorTopology topology;
    if (platform::ReadProcessorTopology(&topology)) g_logical_processors.store(topology.logical);
  });
}

// The larger of two counts: 6 online and 8 logical processors give 8. If the topology could not be
// read, the second is 0 and the online count stands.
int32_t GetProcessorCount() {
  QueryProcessorTopology();
  int32_t system = platform::OnlineProcessorCount();
  int32_t logical = g_logical_processors.load();
  return system > logical ? system : logical;
}

bool CreateEvent(EventHandle* out) {
  if (!out) return false;
  *out = new platform::Event(platform::Event::Reset::kAuto, false);
  return true;
}

bool WaitEvent(EventHandle event, uint32_t milliseconds) { return event && event->Wait(milliseconds); }

void SetEvent(EventHandle event) {
  if (event) event->Set();
}

// Clearing the caller's handle turns a second call through it into a delete of null, which does
// nothing. Other copies of the handle must not be used afterwards.
void CloseEvent(EventHandle* event) {
  if (!event) return;
  delete *event;
  *event = nullptr;
}

void RunOnce(OnceGuard* guard, void (*function)(void*), void* argument) {
  if (!guard) return;
  if (guard->done.load(std::memory_order_acquire)) return;
  // Only the first caller gets 1 and runs the function; later ones wait for done below. The
  // function must not call RunOnce on the same guard, because it would wait for itself.
  if (guard->counter.fetch_add(1, std::memory_order_acq_rel) + 1 == 1) {
    if (function) function(argument);
    guard->done.store(1, std::memory_order_release);
    guard->done.notify_all();
    return;
  }
  while (!guard->done.load(std::memory_order_acquire)) guard->done.wait(0, std::memory_order_acquire);
}

bool TryEnterCriticalSection(platform::CriticalSection* section) { return section && section->TryEnter(); }

int32_t AtomicIncrement(int32_t* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
int32_t AtomicDecrement(int32_t* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

size_t LiveThreadCount() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return g_registry ? g_registry->size() : 0;
}

bool ReportLeakedThreads() {
  std::vector<std::pair<const void*, std::string>> leaks;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (!g_registry || g_registry->empty()) return true;
    // Details are copied to text under the lock, so the report below reads no record field after
    // the lock is dropped. Text beyond 1023 characters is cut.
    for (ThreadRecord* r : *g_registry) {
      char details[1024];
      std::snprintf(details, sizeof(details),
                    "threadHandle=%016" PRIX64 ", threadId=%u, threadFunc=%016" PRIXPTR ", threadParam=%016" PRIXPTR
                    ", name=\"%s\"",
                    r->handle, r->thread_id, reinterpret_cast<uintptr_t>(r->entry),
                    reinterpret_cast<uintptr_t>(r->user_data), r->name.c_str());
      leaks.emplace_back(r, details);
    }
  }
  for (const auto& [record, details] : leaks)
    Halvorn::LiveObjects::WriteLeak("struct Halvorn::Thread::ThreadRecord", record, details.c_str());
  return false;
}

void Shutdown() {
  // The default pool first: its workers are not leaks.
  ThreadPool::ShutdownDefault();
  if (g_main_record.load()) {
    Halvorn::ThreadLocalStorage::RunDestructors();
    // The exchange leaves null behind, so a later Shutdown skips this block. The module's
    // reference is dropped before the leak report, which would otherwise list the main thread each
    // time.
    ThreadRecord* main = g_main_record.exchange(nullptr);
    if (t_current == main) t_current = nullptr;
    t_main_checked = true;
    FinishRecord(main);
    Release(main);
  }
  ReportLeakedThreads();
}

}  // namespace Halvorn::Thread
