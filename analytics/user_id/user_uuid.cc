/*
 * Settles the user's UUID once per process: the kept text comes first, then the stored one, then a
 * new one that is written back. The mutex is held throughout, so two threads asking at once cannot
 * make two identifiers.
 */
#include "analytics/user_id/user_uuid.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "base/registry/registry.h"
#include "platform/uuid/uuid.h"

namespace tza::analytics {
namespace {

const tsln::log::Source kSource("Analytics");

struct Kept {
  std::mutex mutex;
  std::string uuid;
};

Kept& GetKept() {
  // Never deleted, so it can still be used while static objects are destroyed.
  static Kept* kept = new Kept();
  return *kept;
}

}  // namespace

std::string GetOrCreateUserUuid() {
  Kept& kept = GetKept();
  std::lock_guard<std::mutex> hold(kept.mutex);
  if (!kept.uuid.empty()) return kept.uuid;

  std::vector<char> stored(Halvorn::Registry::kUuidBufferSize);
  if (Halvorn::Registry::ReadUserUuid(stored.data(), stored.size()) &&
      std::strlen(stored.data()) >= platform::kUuidTextLength) {
    kept.uuid = stored.data();
    return kept.uuid;
  }
  std::string made = platform::CreateUuidText();
  // Nothing is kept here, so the next call tries again.
  if (made.empty()) return made;
  if (!Halvorn::Registry::StoreUserUuid(made.c_str())) {
    TSLN_LOG(kSource, tsln::log::LEVEL_WARNING) << "Unable to store the user UUID";
  }
  kept.uuid = made;
  return kept.uuid;
}

void ForgetUserUuidForTest() {
  Kept& kept = GetKept();
  std::lock_guard<std::mutex> hold(kept.mutex);
  kept.uuid.clear();
}

}  // namespace tza::analytics
