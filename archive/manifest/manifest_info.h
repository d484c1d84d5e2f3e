// The process-wide description of what can be streamed: the servers with their time-of-day
// weights, the file entries with their remote paths and layouts, the registry of local paths,
// and the storage tracker whose units stream the files. Made on first use, shared by the
// streaming file system and the transport, dropped by the streaming shutdown.
//
// The item maps are filled by the manifest loader and only read otherwise; entries live as long
// as the manifest, so the pointers handed out stay valid while a reference is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "archive/manifest/file_registry.h"
#include "archive/manifest/manifest_items.h"
#include "archive/storage/storage_unit.h"
#include "archive/url/server_list.h"
#include "base/thread/ref_counted.h"

namespace Halvorn::Streaming {

// Random numbers for server selection (one generator, seeded with the time, shared by threads).
class ManifestRandomNumberGenerator {
 public:
  ManifestRandomNumberGenerator();
  virtual ~ManifestRandomNumberGenerator() = default;
  // A number in [0, n); 0 for n <= 0.
  virtual int64_t Next(int64_t n);
  void Seed(uint32_t seed);

 private:
  std::mutex m_lock;
  std::mt19937_64 m_engine;
};

class ManifestInfo : public Halvorn::Lock::RefCounted {
 public:
  ManifestInfo();
  ~ManifestInfo() override;

  StreamingFileRegistry& registry() { return m_registry; }
  Halvorn::Storage::StorageTracker& tracker() { return *m_tracker; }
  ManifestRandomNumberGenerator& random() { return *m_random; }
  // The URL client's scored list of the servers' locations (filled by the loader).
  Halvorn::URL::ServerList* serverList() const { return m_serverList.get(); }

  const Manifests::FileEntry* FindFile(const char* path);
  // The entry of the id when it exists and is valid.
  const Manifests::FileEntry* FindFileById(int32_t id);
  // The storage unit of the path's id, with a reference for the caller.
  Halvorn::Storage::StorageUnit* GetUnitForPath(const char* path);
  // A weighted random choice among the candidates (every server when empty) by their weight
  // now; its location, empty when none weighs anything.
  std::string SelectServer(const std::vector<std::string>& candidates);
  // The selected server's location + the entry's remote path; empty without a valid entry.
  std::string GetUrl(int32_t id);
  // The retry limit of the first server (by name) whose location begins the url; 10 otherwise.
  int32_t GetMaxRetry(const std::string& url, int32_t id);
  // Switches off every server whose location begins the url and that may be switched off.
  void DeactivateServer(const std::string& url, int32_t id);
  // Names of the files (size above 0) directly in the directory.
  std::vector<std::string> ListDirectoryFiles(const char* directory);
  // Names of the directories directly in the directory that hold files of the manifest, each
  // with a trailing separator.
  std::vector<std::string> ListDirectorySubdirectories(const char* directory);

  // The loader's side (the maps are written under an exclusive lock). An item is never replaced:
  // adding a name (or id) that is there already answers false.
  const Manifests::ServerItem* FindServer(const std::string& name);
  const Manifests::TransportLayout* FindLayout(const std::string& name);
  const Manifests::TimeSlotItem* FindTimeSlot(const std::string& name);
  bool HasFile(int32_t id);
  bool AddServer(std::unique_ptr<Manifests::ServerItem> item);
  bool AddLayout(std::unique_ptr<Manifests::TransportLayout> item);
  bool AddTimeSlot(std::unique_ptr<Manifests::TimeSlotItem> item);
  bool AddFile(int32_t id, std::unique_ptr<Manifests::FileEntry> entry);

 private:
  const Manifests::FileEntry* FindFileByIdLocked(int32_t id) const;
  // Calls visit with the rest of the local path of every valid file (size above 0) below the
  // directory.
  template <class Visit>
  void ForEachListedFile(const char* directory, Visit visit);

  std::shared_mutex m_itemsLock;
  std::map<std::string, std::unique_ptr<Manifests::ServerItem>> m_servers;
  std::map<std::string, std::unique_ptr<Manifests::TransportLayout>> m_layouts;
  std::map<std::string, std::unique_ptr<Manifests::TimeSlotItem>> m_timeSlots;
  std::map<int32_t, std::unique_ptr<Manifests::FileEntry>> m_files;
  StreamingFileRegistry m_registry;
  Halvorn::Lock::RefCountedPtr<Halvorn::Storage::StorageTracker> m_tracker;
  std::unique_ptr<ManifestRandomNumberGenerator> m_random;
  Halvorn::Lock::RefCountedPtr<Halvorn::URL::ServerList> m_serverList;
};

// The process-wide manifest, made on first use.
Halvorn::Lock::RefCountedPtr<ManifestInfo> GetManifestInfo();
// Drops the process-wide reference (the next use makes a new, empty manifest); the manifest
// goes when its last holder releases it.
void DropManifestInfo();

}  // namespace Halvorn::Streaming
