// The streaming file registry: local paths to small integer file ids (0, 1, 2, ... in order of
// registration). Every spelling of a path is remembered with the normalised form it stands
// for, so a path seen before is answered without normalising it again.
//
// Normalising makes the path full (the file layer's full path: '\\' as '/', "." and ".."
// resolved, at most 260 characters with its terminator) and drops a trailing separator. Case
// is kept: file names on this system differ by case. Keys carry a hash of their text for
// ordering, but two keys are the same only when their texts are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Halvorn::Streaming {

struct PathKey {
  uint64_t hash = 0;
  std::string text;
  bool operator<(const PathKey& other) const { return hash != other.hash ? hash < other.hash : text < other.text; }
};

class StreamingFileRegistry {
 public:
  using HashFunction = uint64_t (*)(const void* data, size_t length);
  // The hash is FNV-1a over the upper-cased bytes unless a test gives another.
  explicit StreamingFileRegistry(HashFunction hash = nullptr);

  // The id of the path, registered when new (unless frozen); -1 when frozen and new, or when
  // the path cannot be made full.
  int32_t Lookup(const char* path);
  void SetFrozen(bool frozen);
  bool frozen();
  size_t IdCount();

  // The normalised form of a path; false when it cannot be made full within 260 characters.
  static bool Normalise(const char* path, std::string* out);

 private:
  PathKey KeyOf(std::string text) const;

  std::mutex m_lock;
  std::map<PathKey, PathKey> m_aliases;
  std::map<PathKey, int32_t> m_ids;
  bool m_frozen = false;
  HashFunction m_hash;
};

}  // namespace Halvorn::Streaming
