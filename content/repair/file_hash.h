// Hashes of installed files, computed at most once per file version in a process, and the
// test of whether an installed file already holds an entry's content.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "content/core/result.h"
#include "net/base/file_functions.h"

namespace quarn {

struct InstallEntry;

// Set by an update's Cancel; file hashing stops early when it is set.
extern std::atomic<bool> g_CancelFlag;

// MD5 digests by file version: the key is the path followed by the modification time (in
// nanoseconds, so a rewrite within the same second is a new version) and the size.
class FileHashCache {
 public:
  bool Find(const std::string& key, uint8_t md5[16]) const;
  void Store(const std::string& key, const uint8_t md5[16]);
  void Clear();
  size_t size() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::array<uint8_t, 16>> m_digests;
};

// Install-entry names that the size test accepted without hashing.
class NameSet {
 public:
  void Insert(const std::string& name);
  bool Contains(const std::string& name) const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::set<std::string> m_names;
};

extern FileHashCache g_FileHashCache;
extern NameSet g_TrustedBySize;

}  // namespace quarn

namespace quarn_ContainerlessUpdate {

// The file's MD5 from the cache, else hashed in pieces of 64 KiB (stopping at g_CancelFlag:
// E_CANCEL) and cached. E_FAILURE for a negative size in the status or a file that cannot be
// read.
quarn::Result CachedFileMD5(const tzl_stat_t& status, const std::string& path, uint8_t md5[16]);
// The same after reading the file's status; E_FAILURE when there is none.
quarn::Result StatAndCachedFileMD5(const std::string& path, uint8_t md5[16]);
bool HashIsCached(const tzl_stat_t& status, const std::string& path);

// Whether the file holds the entry's content: its size must be the entry's content size;
// with trustSize that is enough (the name goes into g_TrustedBySize), else its MD5 must be the
// entry's content key.
bool FileIsCurrent(const tzl_stat_t& status, const std::string& path, const quarn::InstallEntry& entry, bool trustSize);

// Empties the cache and the trusted-by-size set (at the end of an update engine's life).
void ClearFileHashCache();

}  // namespace quarn_ContainerlessUpdate
