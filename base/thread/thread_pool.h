// A small pool of worker threads ("Halvorn Thread Pool Worker").
//
// Submit hands a task to an idle worker, or starts a new one while the pool is below its
// maximum; it never queues. The task record it returns is joined and released like a thread
// record. Shutdown lets every running task finish, then stops and joins the workers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/thread/thread.h"
#include "platform/critical_section.h"
#include "platform/event.h"

namespace Halvorn::Thread {

class ThreadPoolWorker;

class ThreadPool {
 public:
  // `initial_workers` are started now; `max_workers` 0 means no limit.
  ThreadPool(int32_t initial_workers, int32_t max_workers, Affinity default_affinity = Affinity());
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs entry(user_data) on a worker of `pool` (null: the default pool of one worker and no
  // maximum, made on first use). False when the pool is shut or every worker is busy at the
  // maximum. *out_task (optional) gets the task record with the caller's reference.
  static bool Submit(ThreadPool* pool, EntryFunction entry, void* user_data, ThreadRecord** out_task);

  // Waits for running tasks, stops every worker. Later Submits fail.
  void Shutdown();

  int32_t WorkerCount();
  // Workers waiting for a task. A worker returns to the idle list just after its task record
  // finishes, so right after Join it may not be counted yet.
  int32_t IdleCount();

  // The task the worker runs now (for GetCurrent), or null.
  static ThreadRecord* CurrentTask(ThreadPoolWorker* worker);
  // Shuts down and frees the default pool when it was made.
  static void ShutdownDefault();

 private:
  friend class ThreadPoolWorker;
  ThreadPoolWorker* AcquireWorker();
  ThreadPoolWorker* StartWorker();

  bool open_ = true;
  int32_t max_workers_;
  platform::CriticalSection lock_;
  std::vector<ThreadPoolWorker*> idle_;
  std::vector<ThreadPoolWorker*> all_;
  Affinity default_affinity_;
};

}  // namespace Halvorn::Thread
