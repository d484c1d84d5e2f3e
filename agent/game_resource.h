// One game (product uid) the agent client knows: its link at the agent, its operations (at most
// one of each type) and its data. The setup core reads the data through a
// ScopedGameDataHandle and looks at the operations through FindOperation.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/game_data.h"
#include "agent/operation.h"
#include "agent/policy.h"
#include "agent/protocol/reply_readers.h"
#include "base/json/elements.h"
#include "base/thread/ref_counted.h"
#include "platform/critical_section.h"

namespace Agent {

// Reasons of SuspendOperationsOfType.
enum SuspendReason : int {
  SUSPEND_FOR_INSTALL = 1,  // an install or update starts
  SUSPEND_FOR_LAUNCH = 3,   // the game is launched
};

class GameResource : public Halvorn::Lock::RefCounted {
 public:
  static constexpr int32_t kStatusIntervalMs = 60000;

  // Unless the games list is disabled, the game's version check starts (hourly) and its status
  // is watched.
  GameResource(const std::string& uid, PolicyHandler* handler, bool games_list_disabled);

  const std::string& uid() const { return uid_; }
  // "/game/" + uid at first; the games list's "link" afterwards.
  std::string Link();
  // True when the link changed.
  bool SetLink(const std::string& link);
  // True once: the first status reply (or 404) reports it.
  bool TakeFirstStatusPending() { return first_status_pending_.exchange(false); }
  bool games_list_disabled() const { return games_list_disabled_; }
  PolicyHandler* policy_handler() const { return handler_.get(); }

  const GameDataRef& data() const { return data_; }
  std::weak_ptr<GameData> weak_data() const { return data_; }
  // The name of the game's status policy.
  const PolicyKey& GameDataKey() const { return data_->status_key(); }

  // The first operation of the type, or null.
  OperationRef FindOperation(int type, bool take_lock = true);
  // The operation of the type, made when absent (with its policy, which then runs at once).
  OperationRef GetOrCreateOperation(int type, bool start);
  std::vector<OperationRef> Operations();
  // Every operation that is not exempt is suspended.
  void SuspendOperations();
  // Reasons 1 (install or update) and 3 (launch) suspend the background downloads.
  void SuspendOperationsOfType(int reason);
  // The jobs a status lists: each gets its operation (made to poll) with the link as its
  // response URI. Links that are no path on the agent are skipped. True when anything changed.
  bool UpdateOperationLinks(const OperationLinks& links);
  // Merges the setup's settings into the install settings; a change that needs the install to
  // run again triggers it. The change bits.
  int UpdateInstallSettings(const json::Object& settings);
  // A status policy for the game (every 60 s), replacing an earlier one.
  void WatchGame();

 protected:
  ~GameResource() override = default;

 private:
  const std::string uid_;
  std::atomic<bool> first_status_pending_{true};
  platform::CriticalSection operations_lock_;
  std::string link_;
  std::vector<OperationRef> operations_;
  PolicyHandlerRef handler_;
  GameDataRef data_;
  const bool games_list_disabled_;
};

using GameResourceRef = Halvorn::Lock::RefCountedPtr<GameResource>;

}  // namespace Agent
