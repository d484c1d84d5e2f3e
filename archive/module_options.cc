#include "archive/module_options.h"

#include <mutex>

#include "base/process/process.h"

namespace Zendra {
namespace {

struct ModuleState {
  ModuleState() {
    if (!Halvorn::System::GetModuleDirectory(options.baseDirectory, sizeof options.baseDirectory)) {
      options.baseDirectory[0] = '\0';
    }
  }
  ModuleOptions options;
  platform::CriticalSection lock;
};

// Made once, by whichever thread comes first, and kept for the life of the process: threads may
// still take the lock while static objects are destroyed.
ModuleState& State() {
  static ModuleState* state = new ModuleState();
  return *state;
}

}  // namespace

ModuleOptions& GetOptions() { return State().options; }

platform::CriticalSection& GetModuleLock() { return State().lock; }

}  // namespace Zendra
