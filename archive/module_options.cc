#include "archive/module_options.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "archive/io/io_stack.h"
#include "base/module/using.h"
#include "base/process/process.h"

namespace Zendra {
namespace {

constexpr char kModuleName[] = "Halvorn::Zendra";

struct ModuleState {
  ModuleState() {
    if (!Halvorn::System::GetModuleDirectory(options.baseDirectory, sizeof options.baseDirectory)) {
      options.baseDirectory[0] = '\0';
    }
    processorCount = Halvorn::Thread::GetProcessorCount();
  }
  ArchiveSlot slots[kArchiveSlotCount];
  uint32_t cleared[2] = {};
  ModuleOptions options;
  platform::CriticalSection lock;
  platform::CriticalSection workerLock;
  std::vector<WorkerThreadRecord*> workers;
  int32_t processorCount = 0;
};

std::mutex g_creation;
std::atomic<ModuleState*> g_state{nullptr};
// States that were shut down: kept (and reachable) for threads that may still hold their lock.
std::vector<ModuleState*>* g_retired = nullptr;

void ReleaseModule() { Halvorn::Using::Release(kModuleName); }

void RegisterModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    System_Zendra::IOStackManager::Initialize();
    Halvorn::Using::StaticModule(
        kModuleName, &ShutdownModule,
        {"Halvorn::Memory", "Halvorn::File", "Halvorn::ThreadLocalStorage", "System_Zendra::IOStackManager"});
    Halvorn::Using::Depend("Halvorn::ThreadLocalStorage", "Halvorn::Memory");
    std::atexit(ReleaseModule);
  });
}

// Made once, by whichever thread comes first.
ModuleState& State() {
  ModuleState* s = g_state.load(std::memory_order_acquire);
  if (s) return *s;
  std::lock_guard<std::mutex> guard(g_creation);
  s = g_state.load(std::memory_order_relaxed);
  if (!s) {
    s = new ModuleState();
    g_state.store(s, std::memory_order_release);
    RegisterModule();
  }
  return *s;
}

}  // namespace

ModuleOptions& GetOptions() { return State().options; }

platform::CriticalSection& GetModuleLock() { return State().lock; }

ArchiveSlot* GetArchiveSlots() { return State().slots; }

void AddWorkerThread(WorkerThreadRecord* record) {
  ModuleState& s = State();
  platform::CriticalSectionGuard guard(s.workerLock);
  s.workers.push_back(record);
}

void ShutdownModule() {
  std::lock_guard<std::mutex> guard(g_creation);
  ModuleState* s = g_state.load(std::memory_order_acquire);
  if (!s) return;
  std::vector<WorkerThreadRecord*> workers;
  {
    platform::CriticalSectionGuard lock(s->workerLock);
    workers.swap(s->workers);
  }
  for (WorkerThreadRecord* w : workers) {
    w->run.store(0);
    if (w->stopEvent) Halvorn::Thread::SetEvent(w->stopEvent);
    if (w->thread) {
      Halvorn::Thread::Join(w->thread);
      Halvorn::Thread::Release(w->thread);
    }
    if (w->stopEvent) Halvorn::Thread::CloseEvent(&w->stopEvent);
    delete w;
  }
  // The state itself is kept: other threads may still hold the lock or the option block while
  // the process ends. It counts as not created, so the next use starts from the defaults.
  if (!g_retired) g_retired = new std::vector<ModuleState*>();
  g_retired->push_back(s);
  g_state.store(nullptr, std::memory_order_release);
}

bool ModuleStateCreated() { return g_state.load(std::memory_order_acquire) != nullptr; }

}  // namespace Zendra

namespace Halvorn::Zendra {

int32_t& ThreadFlag() {
  thread_local int32_t flag = 0;
  return flag;
}

}  // namespace Halvorn::Zendra
