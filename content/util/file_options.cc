#include "content/util/file_options.h"

#include <atomic>
#include <map>
#include <string>

#include "net/base/diag_log.h"

namespace quarn {

namespace {

// Constant-initialised, so it is usable from any static constructor; the map itself is built
// once under the spin flag and destroyed through the library's at-exit list.
struct Registry {
  tzl::LazyMutex mutex;
  std::atomic<bool> spin{false};
  std::atomic<bool> exists{false};
  std::map<std::string, uint32_t>* map = nullptr;
  uint32_t next = 1;
};
constinit Registry g_registry;

void DestroyRegistry(void*) {
  tzl::LazyMutexLock lock(g_registry.mutex);
  g_registry.exists.store(false, std::memory_order_release);
  delete g_registry.map;
  g_registry.map = nullptr;
}

void BuildRegistry() {
  while (g_registry.spin.exchange(true, std::memory_order_acquire)) {
  }
  if (!g_registry.map && !g_registry.exists.load(std::memory_order_relaxed)) {
    g_registry.map = new std::map<std::string, uint32_t>;
    g_registry.exists.store(true, std::memory_order_release);
    tzl_atexit(DestroyRegistry, nullptr);
  }
  g_registry.spin.store(false, std::memory_order_release);
}

// The registry is built before the named sets below (same file, earlier definition).
struct RegistryBuilder {
  RegistryBuilder() { BuildRegistry(); }
} g_registryBuilder;

}  // namespace

FileOptions::FileOptions(const char* name) {
  tzl::LazyMutexLock lock(g_registry.mutex);
  if (!g_registry.exists.load(std::memory_order_acquire) || !g_registry.map || !name) return;
  auto it = g_registry.map->find(name);
  uint32_t index;
  if (it != g_registry.map->end()) {
    index = it->second;
  } else {
    if (!TZL_CHECK(g_registry.next < 64)) return;
    index = g_registry.next++;
    g_registry.map->emplace(name, index);
  }
  *this = FromBits(uint64_t{1} << index);
}

const FileOptions kFileOptionRandomAccess("random-access");
const FileOptions kFileOptionShortRead("short-read");
const FileOptions kFileOptionResidentOnly("resident-only");

}  // namespace quarn
