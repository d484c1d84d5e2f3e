// Native threads: start with a stack size, join, ids, names, scheduling, processors.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The kernel's thread id (gettid), unique among the threads alive in the system.
using ThreadId = uint32_t;
ThreadId CurrentThreadId();

// Thread names. The kernel keeps at most 15 bytes; the whole name stays with the thread
// (CurrentThreadName) and only the kernel's copy is cut, never inside a UTF-8 character.
inline constexpr size_t kKernelThreadNameMax = 15;
std::string KernelThreadName(std::string_view name);
void SetCurrentThreadName(std::string_view name);
const std::string& CurrentThreadName();
// The kernel's name of a thread of this process ("" when it cannot be read).
std::string ReadKernelThreadName(ThreadId tid);

// A function every thread started by Thread runs first, on its own stack (the crash handlers give
// each thread its alternate signal stack this way). Null for none.
void SetThreadStartHook(void (*hook)());

// A started thread. Join or Detach it; the destructor joins a thread still joinable.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `body` on a new thread named `name` (empty: unnamed) with `stack_size` bytes of
  // stack (0: the system default). Returns once the thread runs and its id is known.
  bool Start(std::function<void()> body, std::string_view name = {}, size_t stack_size = 0);
  bool Join();
  bool Detach();
  bool joinable() const { return started_; }
  ThreadId id() const { return id_; }
  pthread_t native_handle() const { return handle_; }

 private:
  pthread_t handle_{};
  ThreadId id_ = 0;
  bool started_ = false;
};

// Scheduling of one thread of this process. Nice values follow setpriority (-20..19; lowering
// below the current value needs privilege). "Idle" is the SCHED_IDLE policy.
bool SetThreadNice(ThreadId tid, int nice);
bool GetThreadNice(ThreadId tid, int* nice);
bool SetThreadIdle(ThreadId tid, bool idle);
bool IsThreadIdle(ThreadId tid, bool* idle);
// Pins the thread to the listed processors (indices below OnlineProcessorCount()).
bool SetThreadAffinity(ThreadId tid, const std::vector<int>& processors);

// Processors online (at least 1).
int OnlineProcessorCount();

// What /sys says about the processors: logical processors, cores and packages (each 0 when
// it cannot be read).
struct ProcessorTopology {
  int logical = 0;
  int cores = 0;
  int packages = 0;
};
bool ReadProcessorTopology(ProcessorTopology* out);

// Whether a tracer (debugger) is attached to this process.
bool IsDebuggerPresent();

}  // namespace platform
