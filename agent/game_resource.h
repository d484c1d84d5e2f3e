// One game (product uid) the agent client knows: its link at the agent, and whether its first
// status is still to be reported.
#pragma once

#include <atomic>
#include <string>

#include "agent/policy.h"
#include "base/thread/ref_counted.h"
#include "platform/critical_section.h"

namespace Agent {

class GameResource : public Halvorn::Lock::RefCounted {
 public:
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

 protected:
  ~GameResource() override = default;

 private:
  const std::string uid_;
  std::atomic<bool> first_status_pending_{true};
  platform::CriticalSection operations_lock_;
  std::string link_;
  PolicyHandlerRef handler_;
  const bool games_list_disabled_;
};

using GameResourceRef = Halvorn::Lock::RefCountedPtr<GameResource>;

}  // namespace Agent
