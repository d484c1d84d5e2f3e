#include "agent/game_resource.h"

namespace Agent {

GameResource::GameResource(const std::string& uid, PolicyHandler* handler, bool games_list_disabled)
    : uid_(uid), link_("/game/" + uid), handler_(handler), games_list_disabled_(games_list_disabled) {}

std::string GameResource::Link() {
  platform::CriticalSectionGuard guard(operations_lock_);
  return link_;
}

bool GameResource::SetLink(const std::string& link) {
  platform::CriticalSectionGuard guard(operations_lock_);
  if (link_ == link) return false;
  link_ = link;
  return true;
}

}  // namespace Agent
