/*
 * Wraps pthreads with a start handshake and adds per-thread settings and processor queries for
 * Linux. Thread::Start places the body and name in a block on its own stack frame's ownership, and
 * the new thread takes them, publishes its id and signals before running the body. Start returns
 * only after that signal, so the id is known by then. The scheduling functions take kernel thread
 * ids, as CurrentThreadId returns, not pthread handles.
 */
#include "platform/thread.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include "platform/event.h"

namespace platform {

namespace {

// The full name; the kernel's copy may be shortened.
thread_local std::string t_thread_name;
std::atomic<void (*)()> g_start_hook{nullptr};

struct StartBlock {
  std::function<void()> body;
  std::string name;
  ThreadId id = 0;
  Event started{Event::Reset::kManual};
};

void* ThreadMain(void* arg) {
  // The starter waits on `started` and owns the block until then; take what is needed first.
  auto* block = static_cast<StartBlock*>(arg);
  // Runs on the new thread before the starter is released, so a hook that waits for the starter
  // would deadlock.
  if (void (*hook)() = g_start_hook.load()) hook();
  std::function<void()> body = std::move(block->body);
  if (!block->name.empty()) SetCurrentThreadName(block->name);
  block->id = CurrentThreadId();
  // The last use of block: once the starter wakes it may destroy it, which is why body was moved
  // to a local.
  block->started.Set();
  body();
  return nullptr;
}

}  // namespace

void SetThreadStartHook(void (*hook)()) { g_start_hook.store(hook); }

ThreadId CurrentThreadId() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

std::string KernelThreadName(std::string_view name) {
  if (name.size() <= kKernelThreadNameMax) return std::string(name);
  // The name is longer than the limit here, so name[cut] is in range. If that byte continues a
  // character, the cut moves back to the character's first byte and drops it whole.
  size_t cut = kKernelThreadNameMax;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void SetCurrentThreadName(std::string_view name) {
  t_thread_name.assign(name);
  pthread_setname_np(pthread_self(), KernelThreadName(name).c_str());
}

const std::string& CurrentThreadName() { return t_thread_name; }

std::string ReadKernelThreadName(ThreadId tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  if (!std::getline(in, name)) return "";
  return name;
}

// Blocks until the body returns, unless the thread was joined or detached before.
Thread::~Thread() {
  if (started_) Join();
}

bool Thread::Start(std::function<void()> body, std::string_view name, size_t stack_size) {
  if (started_) return false;
  auto block = std::make_unique<StartBlock>();
  block->body = std::move(body);
  block->name.assign(name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 100000 becomes 25 pages, or 102400 bytes.
    size_t size = (stack_size + page - 1) / page * page;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
  }
  int rc = pthread_create(&handle_, &attr, ThreadMain, block.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error code instead of setting errno.
    errno = rc;
    return false;
  }
  block->started.Wait();
  id_ = block->id;
  started_ = true;
  return true;
}

bool Thread::Join() {
  if (!started_) return false;
  // Cleared first, so neither a second call nor the destructor uses the handle again.
  started_ = false;
  return pthread_join(handle_, nullptr) == 0;
}

bool Thread::Detach() {
  if (!started_) return false;
  started_ = false;
  return pthread_detach(handle_) == 0;
}

bool SetThreadNice(ThreadId tid, int nice) { return setpriority(PRIO_PROCESS, tid, nice) == 0; }

bool GetThreadNice(ThreadId tid, int* nice) {
  // -1 is also a valid nice value, so only errno tells it from a failure, and it must be cleared
  // beforehand.
  errno = 0;
  int value = getpriority(PRIO_PROCESS, tid);
  if (value == -1 && errno != 0) return false;
  *nice = value;
  return true;
}

bool SetThreadIdle(ThreadId tid, bool idle) {
  sched_param param{};
  // Both policies used here require a static priority of 0.
  param.sched_priority = 0;
  return sched_setscheduler(static_cast<pid_t>(tid), idle ? SCHED_IDLE : SCHED_OTHER, &param) == 0;
}

bool IsThreadIdle(ThreadId tid, bool* idle) {
  int policy = sched_getscheduler(static_cast<pid_t>(tid));
  if (policy < 0) return false;
  *idle = policy == SCHED_IDLE;
  return true;
}

bool SetThreadAffinity(ThreadId tid, const std::vector<int>& processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int p : processors) {
    if (p < 0 || p >= CPU_SETSIZE) return false;
    CPU_SET(p, &set);
  }
  return sched_setaffinity(static_cast<pid_t>(tid), sizeof(set), &set) == 0;
}

int OnlineProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

bool ReadProcessorTopology(ProcessorTopology* out) {
  *out = ProcessorTopology{};
  DIR* dir = opendir("/sys/devices/system/cpu");
  if (!dir) return false;
  // Core ids can repeat between packages, so a core is counted by its pair. One package with four
  // cores of two threads each gives 8 logical, 4 cores and 1 package.
  std::set<std::pair<int, int>> cores;  // (package, core)
  std::set<int> packages;
  while (dirent* entry = readdir(dir)) {
    const char* n = entry->d_name;
    // Requires a digit after "cpu", which skips neighbours such as "cpufreq" and "cpuidle".
    if (std::strncmp(n, "cpu", 3) != 0 || n[3] < '0' || n[3] > '9') continue;
    std::string base = std::string("/sys/devices/system/cpu/") + n + "/topology/";
    std::ifstream pkg_in(base + "physical_package_id");
    std::ifstream core_in(base + "core_id");
    int pkg = 0, core = 0;
    if (!(pkg_in >> pkg) || !(core_in >> core)) continue;  // offline processors have no topology
    ++out->logical;
    cores.insert({pkg, core});
    packages.insert(pkg);
  }
  closedir(dir);
  out->cores = static_cast<int>(cores.size());
  out->packages = static_cast<int>(packages.size());
  return out->logical > 0;
}

bool IsDebuggerPresent() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 10 characters of the label; atoi passes over the tab. The kernel reports 0 when no
    // process is tracing this one.
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

}  // namespace platform
