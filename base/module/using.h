// The module registry: lazy start-up and ordered shutdown of the base library's modules.
//
// A module announces itself by name, lists the modules it depends on (each dependency holds one
// use of that module) and sets a shutdown callback. Users hold uses. When a use is released the
// registry runs, pass after pass until nothing changes, the callback of every module left without
// users and then drops that module's uses of its dependencies, so dependents stop before what
// they depend on. A dependency that would close a cycle is refused.
//
// Tables are fixed: 64 modules, 1,024 bytes of names, 256 dependency links; registrations beyond
// them fail. All operations are guarded by one lock; callbacks run without it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>

namespace Halvorn::Using {

using ShutdownCallback = void (*)();

inline constexpr int kMaxModules = 64;
inline constexpr int kNamePoolSize = 1024;
inline constexpr int kMaxDependencies = 256;

// The 32-bit name hash of the registry (0 is never produced).
uint32_t HashName(const char* name);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Get-or-create: the module's id, or -1 when the tables are full (or for a null name).
  int16_t GetModule(const char* name);
  // One more use of the module.
  bool AddUse(const char* name);
  // The module depends on the dependency (one use of it), unless already listed. False when the
  // tables are full or the link would make a cycle (then nothing changes).
  bool Depend(const char* module, const char* dependency);
  // The callback run at the module's shutdown (null: none, but its uses still drop).
  bool SetShutdown(const char* name, ShutdownCallback callback);
  // One use less, then a shutdown pass.
  void Release(const char* name);
  // True when no cycle is reachable from the module (the text of a cycle is in LastCycleText).
  bool CheckCycles(int16_t id);
  // Runs shutdown passes until one runs no callback.
  void ShutdownUnused();

  int16_t UseCount(const char* name);
  bool IsShutDown(const char* name);  // its callback has run
  const char* LastCycleText();

 private:
  struct Module {
    const char* name = nullptr;
    int16_t id = -1;
    int16_t uses = 0;
    bool pending = false;  // the shutdown is still to run
    ShutdownCallback callback = nullptr;
    int16_t dependency_count = 0;
    int16_t first_dependency = -1;  // index into nodes_
  };
  struct Node {
    int16_t module = -1;
    int16_t next = -1;
  };
  struct HashSlot {
    uint32_t hash = 0;
    int16_t id = -1;
  };

  int16_t FindOrCreateLocked(const char* name);
  bool CycleFrom(int16_t id, bool* visited, bool* on_path);
  bool CheckCyclesLocked(int16_t id);

  std::recursive_mutex mutex_;
  HashSlot slots_[kMaxModules];
  char names_[kNamePoolSize] = {};
  int name_used_ = 0;
  Module modules_[kMaxModules];
  int16_t module_count_ = 0;
  Node nodes_[kMaxDependencies];
  int16_t node_count_ = 0;
  int16_t free_node_ = -1;
  char cycle_text_[160] = {};
};

// The process-wide registry.
Registry& Process();

// The process registry's operations.
int16_t GetModule(const char* name);
bool AddUse(const char* name);
bool Depend(const char* module, const char* dependency);
void Release(const char* name);
void ShutdownUnused();
bool CheckCycles(int16_t id);

// What a module's static initialiser does: one use of its own name, its callback, its
// dependencies. The caller arranges the matching Release at exit (for example with atexit).
void StaticModule(const char* name, ShutdownCallback callback, std::initializer_list<const char*> dependencies);

struct NamedModule {
  static void Release(const char* name) { Halvorn::Using::Release(name); }
};

}  // namespace Halvorn::Using
