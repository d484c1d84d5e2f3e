// What the client keeps of one game: the last status the agent reported and the install
// settings the setup wants sent, under one mutex. The setup core reads them through a
// ScopedGameDataHandle while the policy thread writes them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/policy.h"
#include "agent/protocol/records.h"

namespace Agent {

// The fields are guarded by mutex(): hold it (a ScopedGameDataHandle) around every use.
class GameData {
 public:
  explicit GameData(const std::string& uid);

  // "game data " + uid: the name of the game's status policy.
  const PolicyKey& status_key() const { return status_key_; }
  std::mutex& mutex() { return mutex_; }

  GameStatus& Status() { return status_; }
  const GameStatus& Status() const { return status_; }
  LocalRequestInfo& InstallSettings() { return settings_; }
  const LocalRequestInfo& InstallSettings() const { return settings_; }
  // When the record differs from the status in any compared field, the status becomes a copy
  // of it; either way the status then has data. True when it changed.
  bool UpdateStatus(const GameStatus& status);
  bool SetPlayable(bool playable);
  bool SetInstalled(bool installed);
  // The binaries entry "game", else "", else null; null too while the status has no data.
  const GameBinary* FindGameBinary() const;

 private:
  const PolicyKey status_key_;
  GameStatus status_;
  LocalRequestInfo settings_;
  std::mutex mutex_;
};

using GameDataRef = std::shared_ptr<GameData>;

// Holds a game's data and its lock for its scope. Made from the weak reference a resource hands
// out; throws std::bad_weak_ptr when the data is gone.
class ScopedGameDataHandle {
 public:
  explicit ScopedGameDataHandle(const std::weak_ptr<GameData>& data);
  explicit ScopedGameDataHandle(const GameDataRef& data) : ScopedGameDataHandle(std::weak_ptr<GameData>(data)) {}
  ~ScopedGameDataHandle();
  ScopedGameDataHandle(const ScopedGameDataHandle&) = delete;
  ScopedGameDataHandle& operator=(const ScopedGameDataHandle&) = delete;

  GameStatus& Status() { return data_->Status(); }
  LocalRequestInfo& InstallSettings() { return data_->InstallSettings(); }
  bool UpdateStatus(const GameStatus& status) { return data_->UpdateStatus(status); }
  bool SetPlayable(bool playable) { return data_->SetPlayable(playable); }
  bool SetInstalled(bool installed) { return data_->SetInstalled(installed); }
  const GameBinary* FindGameBinary() const { return data_->FindGameBinary(); }
  GameData* operator->() const { return data_.get(); }

 private:
  GameDataRef data_;
  bool locked_ = false;
};

}  // namespace Agent
