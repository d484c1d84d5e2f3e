/*
 * Stores one game's status and tells callers whether a write changed anything, which lets them
 * raise events for real changes; the setters take no lock and count on the caller's
 * ScopedGameDataHandle.
 */
#include "agent/game_data.h"

namespace Agent {

GameData::GameData(const std::string& uid) : status_key_("game data " + uid) {}

bool GameData::UpdateStatus(const GameStatus& status) {
  const bool changed = !status_.SameReport(status);
  if (changed) status_ = status;
  status_.has_data = true;
  return changed;
}

bool GameData::SetPlayable(bool playable) {
  if (status_.playable == playable) return false;
  status_.playable = playable;
  return true;
}

bool GameData::SetInstalled(bool installed) {
  if (status_.installed == installed) return false;
  status_.installed = installed;
  return true;
}

const GameBinary* GameData::FindGameBinary() const {
  if (!status_.has_data) return nullptr;
  auto it = status_.binaries.find("game");
  if (it == status_.binaries.end()) it = status_.binaries.find("");
  return it == status_.binaries.end() ? nullptr : &it->second;
}

ScopedGameDataHandle::ScopedGameDataHandle(const std::weak_ptr<GameData>& data) : data_(data) {
  data_->mutex().lock();
  locked_ = true;
}

ScopedGameDataHandle::~ScopedGameDataHandle() {
  // The destructor body runs before data_ is released, so the mutex still exists here even if this
  // handle is the last owner.
  if (locked_) data_->mutex().unlock();
}

}  // namespace Agent
