// The archive module's state: the option block, the module lock, the 256 archive slots and the
// worker-thread list, made on first use by whichever thread comes first. Making it registers the
// module "Halvorn::Zendra" with the module registry (it uses "Halvorn::Memory",
// "Halvorn::File", "Halvorn::ThreadLocalStorage" and "System_Zendra::IOStackManager"); the setup
// core turns repair on demand off under the module lock at start-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread/thread.h"
#include "platform/critical_section.h"

namespace Zendra {

struct Archive;

// Called by the checksum layer with the member's file name and a report when a member fails
// verification.
using VerifyFailureHook = void (*)(const char* file_name, const char* report);

struct ModuleOptions {
  uint32_t reserved = 0;
  // Loose files are looked up relative to it: the running module's folder (empty when it cannot
  // be determined).
  char baseDirectory[260] = {};
  char secondPath[260] = {};
  uint32_t verifyWithAttributes = 0;
  VerifyFailureHook verifyFailureHook = nullptr;
  uint8_t skipAttributes = 0;
  uint8_t noLastChanceRead = 0;
  // Nonzero: no repair on demand; table digest mismatches fail.
  uint8_t noRepair = 0;
};

// Slot n serves the ids whose low byte is n.
struct ArchiveSlot {
  std::atomic<uint64_t> id{0};  // 0 when free
  std::atomic<Archive*> archive{nullptr};
  std::atomic<int32_t> count{0};
  uint32_t extra = 0;
  uint32_t reserved = 0;
};
inline constexpr int kArchiveSlotCount = 256;
// The count of a slot whose archive is being destroyed.
inline constexpr int32_t kDestructionMark = static_cast<int32_t>(0xDEAD8000);

// A worker thread the module joins at shutdown (started by code outside this library).
struct WorkerThreadRecord {
  Halvorn::Thread::ThreadRecord* thread = nullptr;
  Halvorn::Thread::EventHandle stopEvent = nullptr;
  void* secondHandle = nullptr;
  std::atomic<uint32_t> run{1};
  uint32_t word = 0;
};

// The process-wide option block; read and written under the module lock.
ModuleOptions& GetOptions();
// The module lock.
platform::CriticalSection& GetModuleLock();
// The 256 slots.
ArchiveSlot* GetArchiveSlots();
// Hands a worker record to the module, which stops and joins it at shutdown.
void AddWorkerThread(WorkerThreadRecord* record);
// The module's shutdown (run by the registry when the module's last use goes): every worker is
// told to stop, joined and released; the state is marked as not created. Nothing happens when
// the state was never created.
void ShutdownModule();
// Whether the state exists now (for tests).
bool ModuleStateCreated();

}  // namespace Zendra

namespace Halvorn::Zendra {
// The depth of archive destruction running on the calling thread (created 0 on first use). A
// plain int needs no destructor, so a C++ thread_local serves on every thread, whoever started
// it.
int32_t& ThreadFlag();
}  // namespace Halvorn::Zendra
