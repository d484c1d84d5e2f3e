/*
 * Runs tasks on reusable threads, each steered by two auto-reset events: idle says the worker may
 * be given work, start says its fields are filled in. Submit takes a worker from the idle list or
 * starts one, waits for idle, fills in the task and sets start. The worker runs the entry, marks
 * the task record finished, then clears its fields and lists itself as idle under the pool's lock.
 * A start without an entry tells the worker to leave its loop, which is how Shutdown stops it.
 */
#include "base/thread/thread_pool.h"

#include <atomic>
#include <mutex>

namespace Halvorn::Thread {

class ThreadPoolWorker {
 public:
  ThreadRecord* record = nullptr;
  ThreadPool* pool = nullptr;
  platform::Event start{platform::Event::Reset::kAuto};
  platform::Event idle{platform::Event::Reset::kAuto};
  platform::Event ready{platform::Event::Reset::kManual};  // record and links are filled in
  std::atomic<ThreadRecord*> task{nullptr};
  EntryFunction entry = nullptr;
  void* user_data = nullptr;
  // Stays -1 when the priority could not be read; then none is restored after a task.
  int32_t saved_priority = -1;
  Affinity saved_affinity;
  bool affinity_saved = false;

  static int32_t Main(void* arg) {
    auto* self = static_cast<ThreadPoolWorker*>(arg);
    // The thread can run before StartWorker has stored the record that Create returned.
    self->ready.Wait();
    ThreadRecord* me = self->record;
    if (self->pool->default_affinity_.kind != Affinity::kAll) SetAffinity(me, self->pool->default_affinity_);
    int32_t level;
    if (GetPriority(me, &level)) self->saved_priority = level;
    self->affinity_saved = GetAffinity(me, &self->saved_affinity);
    for (;;) {
      self->idle.Set();
      self->start.Wait();
      if (!self->entry) break;
      ThreadRecord* task = self->task.load();
      task->result = self->entry(self->user_data);
      // A task may change its thread's priority or affinity. Both are put back before the task
      // counts as finished.
      if (self->saved_priority >= 0) {
        int32_t now;
        if (!GetPriority(me, &now) || now != self->saved_priority) SetPriority(me, self->saved_priority);
      }
      if (self->affinity_saved) SetAffinity(me, self->saved_affinity);
      // Publishes result to a joiner. The worker's reference keeps the record alive through
      // notify_all even if the joiner releases at once.
      task->state.store(-1, std::memory_order_release);
      task->state.notify_all();
      {
        platform::CriticalSectionGuard guard(self->pool->lock_);
        self->task.store(nullptr);
        self->entry = nullptr;
        self->user_data = nullptr;
        self->pool->idle_.push_back(self);
      }
      Release(task);  // the worker's reference
    }
    self->idle.Set();
    return 0;
  }
};

namespace {
std::mutex g_default_mutex;
ThreadPool* g_default_pool = nullptr;
}  // namespace

ThreadPool::ThreadPool(int32_t initial_workers, int32_t max_workers, Affinity default_affinity)
    : max_workers_(max_workers), default_affinity_(default_affinity) {
  platform::CriticalSectionGuard guard(lock_);
  for (int32_t i = 0; i < initial_workers; ++i) {
    ThreadPoolWorker* worker = StartWorker();
    if (!worker) break;
    idle_.push_back(worker);
  }
}

ThreadPool::~ThreadPool() { Shutdown(); }

// Both callers hold lock_. The new worker is not listed as idle here: the constructor does that,
// while AcquireWorker hands it straight to its caller.
ThreadPoolWorker* ThreadPool::StartWorker() {
  auto* worker = new ThreadPoolWorker;
  worker->pool = this;
  ThreadRecord* record = nullptr;
  if (!Create(&ThreadPoolWorker::Main, worker, &record, "Halvorn Thread Pool Worker")) {
    delete worker;
    return nullptr;
  }
  worker->record = record;
  record->pool_worker = worker;
  worker->ready.Set();
  all_.push_back(worker);
  return worker;
}

ThreadPoolWorker* ThreadPool::AcquireWorker() {
  platform::CriticalSectionGuard guard(lock_);
  if (!open_) return nullptr;
  if (!idle_.empty()) {
    ThreadPoolWorker* worker = idle_.back();
    idle_.pop_back();
    return worker;
  }
  if (max_workers_ > 0 && static_cast<int32_t>(all_.size()) >= max_workers_) return nullptr;
  return StartWorker();
}

bool ThreadPool::Submit(ThreadPool* pool, EntryFunction entry, void* user_data, ThreadRecord** out_task) {
  if (out_task) *out_task = nullptr;
  if (!entry) return false;
  if (!pool) {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    if (!g_default_pool) g_default_pool = new ThreadPool(1, 0);
    pool = g_default_pool;
  }
  ThreadPoolWorker* worker = pool->AcquireWorker();
  if (!worker) return false;
  // A worker lists itself before it loops round and sets idle, so one taken from the list may
  // still be releasing its last task.
  worker->idle.Wait();
  auto* task = new ThreadRecord;
  task->entry = entry;
  task->user_data = user_data;
  task->thread_id = worker->record->thread_id;
  task->handle = worker->record->handle;
  task->pool_worker = worker;
  task->state.store(1);
  task->references.store(out_task ? 2 : 1);
  worker->task.store(task);
  worker->entry = entry;
  worker->user_data = user_data;
  if (out_task) *out_task = task;
  worker->start.Set();
  return true;
}

void ThreadPool::Shutdown() {
  std::vector<ThreadPoolWorker*> workers;
  {
    platform::CriticalSectionGuard guard(lock_);
    if (!open_) return;
    open_ = false;
    idle_.clear();
    workers.swap(all_);
  }
  // Runs without lock_, because a busy worker needs that lock to clear its entry.
  for (ThreadPoolWorker* worker : workers) {
    // A busy worker sees the start after its task, with no entry, and leaves its loop.
    worker->start.Set();
    worker->idle.Wait();
    // If Submit's start was still pending, the first Set merged with it and the task used up both;
    // this one then ends the loop.
    worker->start.Set();
    Join(worker->record);
    Release(worker->record);
    delete worker;
  }
}

int32_t ThreadPool::WorkerCount() {
  platform::CriticalSectionGuard guard(lock_);
  return static_cast<int32_t>(all_.size());
}

int32_t ThreadPool::IdleCount() {
  platform::CriticalSectionGuard guard(lock_);
  return static_cast<int32_t>(idle_.size());
}

ThreadRecord* ThreadPool::CurrentTask(ThreadPoolWorker* worker) { return worker ? worker->task.load() : nullptr; }

void ThreadPool::ShutdownDefault() {
  ThreadPool* pool;
  {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    pool = g_default_pool;
    g_default_pool = nullptr;
  }
  // Deleted outside the mutex, since draining waits for tasks and one of them may itself submit to
  // the default pool.
  delete pool;
}

}  // namespace Halvorn::Thread
