/*
 * Decides whether installed files match their manifest entries, and caches MD5 digests so that
 * unchanged files are not read again. The cache, the name set and the cancel flag are
 * process-wide; the first two lock a mutex in each method and the flag is atomic. Lookups go from
 * a file's status to a key, then to the cache, and only on a miss to the file itself.
 */
#include "content/repair/file_hash.h"

#include <algorithm>
#include <cstring>

#include "content/core/md5_util.h"
#include "content/formats/install_manifest.h"

namespace quarn {

std::atomic<bool> g_CancelFlag{false};
FileHashCache g_FileHashCache;
NameSet g_TrustedBySize;

bool FileHashCache::Find(const std::string& key, uint8_t md5[16]) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_digests.find(key);
  if (it == m_digests.end()) return false;
  std::memcpy(md5, it->second.data(), 16);
  return true;
}

void FileHashCache::Store(const std::string& key, const uint8_t md5[16]) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::copy(md5, md5 + 16, m_digests[key].begin());
}

void FileHashCache::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_digests.clear();
}

size_t FileHashCache::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_digests.size();
}

void NameSet::Insert(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_names.insert(name);
}

bool NameSet::Contains(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_names.count(name) != 0;
}

void NameSet::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_names.clear();
}

}  // namespace quarn

namespace quarn_ContainerlessUpdate {

namespace {

// Path, modification time in nanoseconds and size make up the key: "/a" with 2 s, 5 ns and 10
// bytes gives "/a2000000005:10". A changed time or size leads to a new key, while the old entry
// remains until the cache is cleared.
std::string CacheKey(const tzl_stat_t& status, const std::string& path) {
  const int64_t mtime = status.st_mtime_s * 1000000000 + status.st_mtime_ns;
  return path + std::to_string(mtime) + ":" + std::to_string(status.st_size);
}

}  // namespace

// The cache isn't locked while hashing, so two threads that miss together both read the file and
// store under the same key.
quarn::Result CachedFileMD5(const tzl_stat_t& status, const std::string& path, uint8_t md5[16]) {
  if (status.st_size < 0) return quarn::E_FAILURE;
  const std::string key = CacheKey(status, path);
  if (quarn::g_FileHashCache.Find(key, md5)) return quarn::E_SUCCESS;
  const size_t size = static_cast<size_t>(status.st_size);
  // Small files get a buffer of their own size, and an empty file gets one byte instead of zero.
  const size_t piece =
      size <= quarn::MD5Util::DEFAULT_BUFFER_SIZE ? std::max<size_t>(size, 1) : quarn::MD5Util::DEFAULT_BUFFER_SIZE;
  // A nonzero result returns before Store, so a failed hash isn't cached.
  if (quarn::Result r = quarn::MD5Util::FileMD5(md5, path.c_str(), piece, &quarn::g_CancelFlag)) return r;
  quarn::g_FileHashCache.Store(key, md5);
  return quarn::E_SUCCESS;
}

quarn::Result StatAndCachedFileMD5(const std::string& path, uint8_t md5[16]) {
  tzl_stat_t status;
  if (tzl_stat(path.c_str(), &status) != 0) return quarn::E_FAILURE;
  return CachedFileMD5(status, path, md5);
}

bool HashIsCached(const tzl_stat_t& status, const std::string& path) {
  if (status.st_size < 0) return false;
  uint8_t md5[16];
  return quarn::g_FileHashCache.Find(CacheKey(status, path), md5);
}

bool FileIsCurrent(const tzl_stat_t& status, const std::string& path, const quarn::InstallEntry& entry,
                   bool trustSize) {
  // The size comparison needs no file access and rules out a mismatch before any hashing.
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) != entry.CSize) return false;
  if (trustSize) {
    // Accepted on size alone, without reading the file; the name is recorded in the set.
    quarn::g_TrustedBySize.Insert(entry.Install);
    return true;
  }
  uint8_t md5[16];
  if (CachedFileMD5(status, path, md5) != quarn::E_SUCCESS) return false;
  // Only a full 16-byte key can match, and testing its length first keeps memcmp within the key.
  return entry.CKey.size() == 16 && std::memcmp(entry.CKey.data(), md5, 16) == 0;
}

void ClearFileHashCache() {
  quarn::g_FileHashCache.Clear();
  quarn::g_TrustedBySize.Clear();
}

}  // namespace quarn_ContainerlessUpdate
