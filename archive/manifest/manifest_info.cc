/*
 * Keeps the servers, transport layouts, time slots and files of a manifest and answers lookups by
 * path, id or name. Paths become ids through the registry, and ids lead to file entries, whose
 * server names feed a weighted random choice when a URL is built. Lookups share m_itemsLock and
 * the Add methods take it exclusively; counters and flags changed under the shared lock are
 * atomic. One reference-counted instance is created on demand and given up by DropManifestInfo.
 */
#include "archive/manifest/manifest_info.h"

#include <algorithm>
#include <ctime>

#include "base/strings/path.h"
#include "base/strings/string_util.h"

namespace Halvorn::Streaming {
namespace {

// Guards the g_manifest pointer itself, not the contents of the manifest.
std::mutex g_manifestLock;
ManifestInfo* g_manifest = nullptr;

// An empty prefix matches nothing; otherwise a server with an empty location would match every
// URL.
bool BeginsWithNoCase(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.size() >= prefix.size() &&
         Halvorn::String::EqualNoCaseN(text.c_str(), prefix.c_str(), prefix.size());
}

// The directory made full, with a trailing '/'.
bool ListingDirectory(const char* directory, std::string* out) {
  if (!StreamingFileRegistry::Normalise(directory, out)) return false;
  if (out->empty() || out->back() != '/') out->push_back('/');
  return true;
}

}  // namespace

ManifestRandomNumberGenerator::ManifestRandomNumberGenerator() : m_engine(static_cast<uint64_t>(std::time(nullptr))) {}

// Returns a value from 0 to n - 1, or 0 when n is not positive, which also avoids a modulo by
// zero. The lock is needed because each draw changes the engine.
int64_t ManifestRandomNumberGenerator::Next(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<int64_t>(m_engine() % static_cast<uint64_t>(n));
}

void ManifestRandomNumberGenerator::Seed(uint32_t seed) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_engine.seed(seed);
}

ManifestInfo::ManifestInfo()
    : m_tracker(new Halvorn::Storage::StorageTracker),
      m_random(std::make_unique<ManifestRandomNumberGenerator>()),
      m_serverList(new Halvorn::URL::ServerList()) {}

ManifestInfo::~ManifestInfo() { m_tracker->Stop(); }

// The caller must hold m_itemsLock: a thread may not lock a std::shared_mutex that it already
// holds. Entries not marked valid count as missing here, whereas HasFile does count them.
const Manifests::FileEntry* ManifestInfo::FindFileByIdLocked(int32_t id) const {
  auto it = m_files.find(id);
  return it != m_files.end() && it->second->valid ? it->second.get() : nullptr;
}

const Manifests::FileEntry* ManifestInfo::FindFileById(int32_t id) {
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  return FindFileByIdLocked(id);
}

// Looking up a path is not free of side effects: the registry gives an unknown path a new id
// unless it is frozen.
const Manifests::FileEntry* ManifestInfo::FindFile(const char* path) { return FindFileById(m_registry.Lookup(path)); }

Halvorn::Storage::StorageUnit* ManifestInfo::GetUnitForPath(const char* path) {
  return m_tracker->GetUnit(m_registry.Lookup(path));
}

std::string ManifestInfo::SelectServer(const std::vector<std::string>& candidates) {
  // The time is taken once, so that all weights in a draw refer to the same moment.
  const Halvorn::Time::Timestamp now = CurrentTimeOfDay();
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  // Every candidate with a weight takes part in the draw.
  std::vector<std::pair<Manifests::ServerItem*, int64_t>> draw;
  int64_t sum = 0;
  auto consider = [&](Manifests::ServerItem* server) {
    const int32_t weight = server->WeightAt(now);
    if (weight <= 0) return;
    sum += weight;
    // Stores the running sum. Weights 3, 0 and 2 give A = 3 and C = 5; a draw of 0 to 2 picks A
    // and 3 or 4 picks C, because the first sum strictly above the draw wins.
    draw.emplace_back(server, sum);
  };
  if (candidates.empty()) {
    for (auto& [name, server] : m_servers) consider(server.get());
  } else {
    // Names without a server are passed over, and a name listed twice enters the draw twice,
    // doubling its share.
    for (const std::string& name : candidates) {
      auto it = m_servers.find(name);
      if (it != m_servers.end()) consider(it->second.get());
    }
  }
  if (sum == 0) return std::string();
  const int64_t r = m_random->Next(sum);
  for (auto& [server, running] : draw) {
    if (running > r) {
      server->selections.fetch_add(1, std::memory_order_relaxed);
      return server->location;
    }
  }
  return std::string();
}

std::string ManifestInfo::GetUrl(int32_t id) {
  const Manifests::FileEntry* entry = FindFileById(id);
  if (!entry) return std::string();
  // SelectServer takes the lock itself, so it must not be held here. If no server has a weight,
  // the result is just the remote directory and name.
  return SelectServer(entry->servers) + entry->remoteDirectory + entry->remoteName;
}

int32_t ManifestInfo::GetMaxRetry(const std::string& url, int32_t id) {
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  if (!FindFileByIdLocked(id)) return 10;
  // The first server in map order whose location begins the URL decides; an unknown file or an
  // unmatched URL gives 10.
  for (auto& [name, server] : m_servers) {
    if (BeginsWithNoCase(url, server->location)) return server->maxRetry;
  }
  return 10;
}

void ManifestInfo::DeactivateServer(const std::string& url, int32_t id) {
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  if (!FindFileByIdLocked(id)) return;
  for (auto& [name, server] : m_servers) {
    // Each matching server that permits it is disabled, not just the first.
    if (server->canDeactivate > 0 && BeginsWithNoCase(url, server->location)) {
      server->enabled.store(0, std::memory_order_relaxed);
    }
  }
}

// Calls visit with the part of each path below the directory: for "/data/" the file
// "/data/maps/a.bin" gives "maps/a.bin". The visitor runs under m_itemsLock and must not call
// methods that take it.
template <class Visit>
void ManifestInfo::ForEachListedFile(const char* directory, Visit visit) {
  std::string dir;
  if (!ListingDirectory(directory, &dir)) return;
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  for (auto& [id, entry] : m_files) {
    const std::string& path = entry->localPath;
    // The trailing '/' in dir keeps "/data2/x" from matching "/data". Invalid and zero-sized
    // entries are not listed, and the comparison respects case.
    if (entry->valid && entry->size != 0 && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0) {
      visit(path.substr(dir.size()));
    }
  }
}

std::vector<std::string> ManifestInfo::ListDirectoryFiles(const char* directory) {
  std::vector<std::string> names;
  ForEachListedFile(directory, [&](const std::string& rest) {
    if (rest.find('/') == std::string::npos) names.push_back(rest);
  });
  return names;
}

std::vector<std::string> ManifestInfo::ListDirectorySubdirectories(const char* directory) {
  std::vector<std::string> names;
  ForEachListedFile(directory, [&](const std::string& rest) {
    // The first component below the directory, when the file lies deeper.
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return;
    // The slash stays in the name, so "maps/a.bin" is listed as "maps/". Many files can share a
    // directory, hence the search for duplicates.
    std::string name = rest.substr(0, slash + 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  });
  return names;
}

const Manifests::ServerItem* ManifestInfo::FindServer(const std::string& name) {
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  auto it = m_servers.find(name);
  return it != m_servers.end() ? it->second.get() : nullptr;
}

const Manifests::TransportLayout* ManifestInfo::FindLayout(const std::string& name) {
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  auto it = m_layouts.find(name);
  return it != m_layouts.end() ? it->second.get() : nullptr;
}

const Manifests::TimeSlotItem* ManifestInfo::FindTimeSlot(const std::string& name) {
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  auto it = m_timeSlots.find(name);
  return it != m_timeSlots.end() ? it->second.get() : nullptr;
}

bool ManifestInfo::HasFile(int32_t id) {
  std::shared_lock<std::shared_mutex> guard(m_itemsLock);
  return m_files.count(id) != 0;
}

bool ManifestInfo::AddServer(std::unique_ptr<Manifests::ServerItem> item) {
  std::unique_lock<std::shared_mutex> guard(m_itemsLock);
  // The name is copied before the item is moved into the map. If the name is taken, the existing
  // item stays, the new one is destroyed and the result is false.
  const std::string name = item->name;
  return m_servers.try_emplace(name, std::move(item)).second;
}

bool ManifestInfo::AddLayout(std::unique_ptr<Manifests::TransportLayout> item) {
  std::unique_lock<std::shared_mutex> guard(m_itemsLock);
  const std::string name = item->name;
  return m_layouts.try_emplace(name, std::move(item)).second;
}

bool ManifestInfo::AddTimeSlot(std::unique_ptr<Manifests::TimeSlotItem> item) {
  std::unique_lock<std::shared_mutex> guard(m_itemsLock);
  const std::string name = item->name;
  return m_timeSlots.try_emplace(name, std::move(item)).second;
}

bool ManifestInfo::AddFile(int32_t id, std::unique_ptr<Manifests::FileEntry> entry) {
  std::unique_lock<std::shared_mutex> guard(m_itemsLock);
  return m_files.try_emplace(id, std::move(entry)).second;
}

Halvorn::Lock::RefCountedPtr<ManifestInfo> GetManifestInfo() {
  std::lock_guard<std::mutex> guard(g_manifestLock);
  if (!g_manifest) {
    g_manifest = new ManifestInfo;
    // This reference belongs to the global pointer and keeps the manifest alive between callers
    // until DropManifestInfo releases it.
    g_manifest->AddRef();
  }
  return Halvorn::Lock::RefCountedPtr<ManifestInfo>(g_manifest);
}

void DropManifestInfo() {
  ManifestInfo* old;
  {
    std::lock_guard<std::mutex> guard(g_manifestLock);
    old = g_manifest;
    g_manifest = nullptr;
  }
  // Released outside the lock, since the last release may run the destructor, which stops the
  // tracker. Other holders keep the old manifest, while the next GetManifestInfo creates a new
  // one.
  if (old) old->Release();
}

}  // namespace Halvorn::Streaming
