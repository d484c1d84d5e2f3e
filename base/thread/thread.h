// The thread module: named threads described by reference-counted records, the record of the
// calling thread, priorities, processor affinity and count, events, run-once, atomics.
//
// A record starts with two references, one for the thread and one for its creator. The creator
// joins (Join) and then releases (Release); releasing without joining leaves the thread running
// on its own, and the record goes when the thread ends. Every record is in the live-thread
// registry until it is freed; threads still registered at module shutdown are reported as
// leaked. The module registers as "Halvorn::Thread" (it depends on "Halvorn::Memory").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/critical_section.h"
#include "platform/event.h"

namespace Halvorn::Thread {

using EntryFunction = int32_t (*)(void* user_data);

struct Affinity {
  enum Kind : int32_t { kOne = 0, kAll = 1 };
  int32_t kind = kAll;
  int32_t index = 0;  // the processor for kOne
};

class ThreadPoolWorker;

struct ThreadRecord {
  uint64_t handle = 0;     // the native thread (pthread_t); 0 for none
  uint32_t thread_id = 0;  // kernel thread id
  Affinity affinity;       // last affinity applied through this record
  void* user_data = nullptr;
  EntryFunction entry = nullptr;
  std::atomic<int32_t> state{0};  // 0 created, 1 running (or allowed to), -1 finished
  std::atomic<int32_t> references{2};
  int32_t result = 0;  // the entry's return value once finished
  ThreadPoolWorker* pool_worker = nullptr;
  std::string name;  // whole; the kernel gets at most 15 bytes of it
};

// Priority levels.
enum Priority : int32_t {
  kIdle = 0,
  kLowest = 1,
  kBelowNormal = 2,
  kNormal = 3,
  kAboveNormal = 4,
  kHighest = 5,
  kTimeCritical = 6,
};

// Module start (run once; also done by the first Create, GetCurrent or TLS allocation): the
// process's main thread gets a record of its own, whichever thread calls first.
void Initialize();

// Starts `entry(user_data)` on a new thread named `name`; `stack_size` 0 takes the module's
// default (the system's unless SetDefaultStackSize). `reserved` is ignored. On success *out
// holds the creator's reference; on failure it is null and the result false.
bool Create(EntryFunction entry, void* user_data, ThreadRecord** out, const char* name, void* reserved = nullptr,
            size_t stack_size = 0);
void SetDefaultStackSize(size_t stack_size);

// Waits without a time limit for the thread (or pool task) to finish. A finished or null
// record returns true at once.
bool Join(ThreadRecord* record);
// Drops one reference; the last frees the record.
void Release(ThreadRecord* record);
bool IsActive(const ThreadRecord* record);
// The calling thread's record (for a pool worker, the record of the task it runs); null for a
// thread the module did not start, apart from the process's main thread.
ThreadRecord* GetCurrent();

// Levels 0-6 (idle is the idle scheduling class, 1-6 nice +10, +5, 0, -5, -10, -20; raising
// needs privilege). GetPriority is false, *level untouched, for a nice value off the table.
bool SetPriority(ThreadRecord* record, int32_t level);
bool GetPriority(ThreadRecord* record, int32_t* level);
// An invalid affinity (kind kOne with an index outside the processors) is false.
bool SetAffinity(ThreadRecord* record, const Affinity& affinity);
bool GetAffinity(ThreadRecord* record, Affinity* out);

// Processors: the larger of the system's count and the logical processors of the topology.
int32_t GetProcessorCount();
// Reads the topology once and keeps it module-wide (GetProcessorCount calls it).
void QueryProcessorTopology();

// Events (auto-reset, created unsignalled).
using EventHandle = platform::Event*;
bool CreateEvent(EventHandle* out);
// True when the event was signalled within the time (platform::kInfinite: no limit).
bool WaitEvent(EventHandle event, uint32_t milliseconds);
void SetEvent(EventHandle event);
void CloseEvent(EventHandle* event);  // frees it and clears the handle

// Runs function(argument) exactly once over all threads; every caller returns after it ran.
struct OnceGuard {
  std::atomic<int32_t> done{0};
  std::atomic<int32_t> counter{0};
};
void RunOnce(OnceGuard* guard, void (*function)(void*), void* argument);

bool TryEnterCriticalSection(platform::CriticalSection* section);

// Full-barrier increment and decrement; return the new value.
int32_t AtomicIncrement(int32_t* value);
int32_t AtomicDecrement(int32_t* value);

// The leak report of the live-thread registry: true when no record is left.
bool ReportLeakedThreads();
// Number of records alive (the live-thread registry's size).
size_t LiveThreadCount();

// The module's shutdown: the default pool stops, the calling thread's TLS destructors run, the
// initial record goes and leaked threads are reported.
void Shutdown();

}  // namespace Halvorn::Thread
