/*
 * Turns path spellings into ids through two maps under one lock: spelling to normalised key, and
 * normalised key to id. Lookup tries the spelling as given in both maps and normalises it only
 * when neither knows it. A new id is the number of ids so far and no entry is erased, so ids stay
 * dense and stable.
 */
#include "archive/manifest/file_registry.h"

#include "base/file/file.h"
#include "base/strings/path.h"
#include "base/util/small_utils.h"

namespace Halvorn::Streaming {

StreamingFileRegistry::StreamingFileRegistry(HashFunction hash) : m_hash(hash ? hash : &Fnv1a64Upper) {}

PathKey StreamingFileRegistry::KeyOf(std::string text) const {
  PathKey key;
  key.hash = m_hash(text.data(), text.size());
  key.text = std::move(text);
  return key;
}

bool StreamingFileRegistry::Normalise(const char* path, std::string* out) {
  char full[260];
  if (!path || !*path || !Halvorn::File::GetFullPath(path, full, sizeof full)) return false;
  // A one-character path such as "/" keeps its separator, which is all it has.
  if (full[0] && full[1]) Halvorn::String::RemoveTrailingSeparator(full);
  out->assign(full);
  return true;
}

int32_t StreamingFileRegistry::Lookup(const char* path) {
  if (!path) return -1;
  PathKey key = KeyOf(path);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto id = m_ids.find(key);
    if (id != m_ids.end()) return id->second;
    auto alias = m_aliases.find(key);
    if (alias != m_aliases.end()) {
      auto aliased = m_ids.find(alias->second);
      return aliased != m_ids.end() ? aliased->second : -1;
    }
  }
  // Normalised outside the lock: it asks the file layer.
  std::string normal;
  if (!Normalise(path, &normal)) return -1;
  PathKey key2 = KeyOf(std::move(normal));
  std::lock_guard<std::mutex> guard(m_lock);
  int32_t result;
  // The lock was released while normalising, so another thread may have registered the path
  // meanwhile; searching again avoids a second id.
  auto id = m_ids.find(key2);
  if (id != m_ids.end()) {
    result = id->second;
  } else if (m_frozen) {
    return -1;
  } else {
    result = static_cast<int32_t>(m_ids.size());
    m_ids.emplace(key2, result);
  }
  // Reached in the frozen state too: new spellings of known paths are still remembered.
  m_aliases.emplace(std::move(key), std::move(key2));
  return result;
}

void StreamingFileRegistry::SetFrozen(bool frozen) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_frozen = frozen;
}

bool StreamingFileRegistry::frozen() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_frozen;
}

size_t StreamingFileRegistry::IdCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_ids.size();
}

}  // namespace Halvorn::Streaming
