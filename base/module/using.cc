/*
 * Keeps named modules, their use counts and their dependency links in fixed arrays, and shuts a
 * module down once nothing uses it. A name leads through an open-addressed hash table to a module
 * record; links are index-chained nodes, with freed ones kept on a free list. Releasing a use
 * starts shutdown passes, in which a finished module gives back its uses and so may free the next.
 * The Locked methods and CycleFrom expect the caller to hold the mutex.
 */
#include "base/module/using.h"

#include <cstdio>
#include <cstring>

namespace Halvorn::Using {

namespace {
void NoShutdown() {}
}  // namespace

uint32_t HashName(const char* name) {
  uint32_t h = 16777619u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = (h ^ *p) * 16777619u;
  // Hash 0 marks an empty slot in the table, so a name that hashes to 0 is given 1.
  return h == 0 ? 1 : h;
}

int16_t Registry::FindOrCreateLocked(const char* name) {
  if (!name) return -1;
  uint32_t h = HashName(name);
  uint32_t slot = h % kMaxModules;
  // Linear probing with wrap-around: hash 130 starts at slot 2, then tries 3, and after 63 comes
  // 0. Slots are not emptied again, so the first empty one ends the search as not found.
  for (int probes = 0; probes < kMaxModules; ++probes, slot = (slot + 1) % kMaxModules) {
    if (slots_[slot].hash == h) return slots_[slot].id;
    if (slots_[slot].hash != 0) continue;
    size_t len = std::strlen(name) + 1;
    // The length counts the terminator: with 1,020 bytes used, a 3-letter name still fits and a
    // 4-letter one fails. The check comes before any write, so a failure leaves the tables as they
    // were.
    if (module_count_ >= kMaxModules || name_used_ + static_cast<int>(len) > kNamePoolSize) return -1;
    char* stored = names_ + name_used_;
    std::memcpy(stored, name, len);
    name_used_ += static_cast<int>(len);
    int16_t id = module_count_++;
    Module& m = modules_[id];
    m = Module{};
    m.name = stored;
    m.id = id;
    // Set nowhere else, so a module shuts down at most once in the registry's life.
    m.pending = true;
    m.callback = &NoShutdown;
    slots_[slot].hash = h;
    slots_[slot].id = id;
    return id;
  }
  return -1;  // every slot taken
}

int16_t Registry::GetModule(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return FindOrCreateLocked(name);
}

bool Registry::AddUse(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int16_t id = FindOrCreateLocked(name);
  if (id < 0) return false;
  ++modules_[id].uses;
  return CheckCyclesLocked(id);
}

bool Registry::Depend(const char* module, const char* dependency) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int16_t id = FindOrCreateLocked(module);
  int16_t dep = FindOrCreateLocked(dependency);
  if (id < 0 || dep < 0) return false;
  Module& m = modules_[id];
  // Points at the link itself, not at a node, so the append below is the same for an empty list
  // and for a list's tail.
  int16_t* link = &m.first_dependency;
  while (*link >= 0) {
    if (nodes_[*link].module == dep) return true;  // already listed: no second use
    link = &nodes_[*link].next;
  }
  int16_t node;
  if (free_node_ >= 0) {
    node = free_node_;
    free_node_ = nodes_[node].next;
  } else if (node_count_ < kMaxDependencies) {
    node = node_count_++;
  } else {
    return false;
  }
  nodes_[node] = Node{dep, -1};
  *link = node;
  ++m.dependency_count;
  ++modules_[dep].uses;
  // The link is added first and tested afterwards: a cycle it closes has to pass through this
  // module, so a search from here is enough.
  if (CheckCyclesLocked(id)) return true;
  // Refused: a cycle would keep every module on it alive past exit.
  *link = -1;
  nodes_[node].next = free_node_;
  free_node_ = node;
  --m.dependency_count;
  --modules_[dep].uses;
  std::fputs(cycle_text_, stderr);
  return false;
}

bool Registry::SetShutdown(const char* name, ShutdownCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int16_t id = FindOrCreateLocked(name);
  if (id < 0) return false;
  if (modules_[id].pending) modules_[id].callback = callback ? callback : &NoShutdown;
  return true;
}

void Registry::Release(const char* name) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int16_t id = FindOrCreateLocked(name);
    if (id < 0) return;
    --modules_[id].uses;
  }
  ShutdownUnused();
}

bool Registry::CycleFrom(int16_t id, bool* visited, bool* on_path) {
  // Tested before visited, since a module on the path is also visited and a cycle would otherwise
  // go unseen.
  if (on_path[id]) {
    std::snprintf(cycle_text_, sizeof(cycle_text_), "Cycle involving %s\n", modules_[id].name);
    return true;
  }
  if (visited[id]) return false;
  visited[id] = true;
  on_path[id] = true;
  for (int16_t n = modules_[id].first_dependency; n >= 0; n = nodes_[n].next) {
    if (CycleFrom(nodes_[n].module, visited, on_path)) return true;
  }
  // Off the path but still visited: with A linked to B and C, and both to D, the second arrival at
  // D is no cycle.
  on_path[id] = false;
  return false;
}

bool Registry::CheckCyclesLocked(int16_t id) {
  if (id < 0 || id >= module_count_) return true;
  bool visited[kMaxModules] = {};
  bool on_path[kMaxModules] = {};
  return !CycleFrom(id, visited, on_path);
}

bool Registry::CheckCycles(int16_t id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return CheckCyclesLocked(id);
}

void Registry::ShutdownUnused() {
  for (;;) {
    bool ran = false;
    for (int slot = 0; slot < kMaxModules; ++slot) {
      ShutdownCallback callback = nullptr;
      int16_t id = -1;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (slots_[slot].hash == 0) continue;
        id = slots_[slot].id;
        Module& m = modules_[id];
        if (!m.pending || m.uses >= 1) continue;
        // Claimed under the lock before the callback runs, so a nested or parallel pass skips this
        // module.
        m.pending = false;
        callback = m.callback;
        m.callback = nullptr;
      }
      // The callback may use the registry (or other modules) itself: run it without the lock.
      if (callback) callback();
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Module& m = modules_[id];
        // Uses are given back only after the callback, so until it returns they still hold the
        // dependencies up.
        int16_t n = m.first_dependency;
        while (n >= 0) {
          --modules_[nodes_[n].module].uses;
          int16_t next = nodes_[n].next;
          nodes_[n].next = free_node_;
          free_node_ = n;
          n = next;
        }
        m.first_dependency = -1;
        m.dependency_count = 0;
      }
      ran = true;
    }
    if (!ran) return;
  }
}

int16_t Registry::UseCount(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int16_t id = FindOrCreateLocked(name);
  return id < 0 ? 0 : modules_[id].uses;
}

bool Registry::IsShutDown(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int16_t id = FindOrCreateLocked(name);
  return id >= 0 && !modules_[id].pending;
}

const char* Registry::LastCycleText() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cycle_text_;
}

Registry& Process() {
  // Never destroyed: static destructors release their uses into it until the very end.
  static Registry* registry = new Registry;
  return *registry;
}

int16_t GetModule(const char* name) { return Process().GetModule(name); }
bool AddUse(const char* name) { return Process().AddUse(name); }
bool Depend(const char* module, const char* dependency) { return Process().Depend(module, dependency); }
void Release(const char* name) { Process().Release(name); }
void ShutdownUnused() { Process().ShutdownUnused(); }
bool CheckCycles(int16_t id) { return Process().CheckCycles(id); }

void StaticModule(const char* name, ShutdownCallback callback, std::initializer_list<const char*> dependencies) {
  Registry& r = Process();
  // The use comes first: at zero uses, a Release elsewhere could shut the module down before its
  // callback is set, and SetShutdown would then ignore the callback.
  r.AddUse(name);
  r.SetShutdown(name, callback);
  for (const char* dependency : dependencies) r.Depend(name, dependency);
}

}  // namespace Halvorn::Using
