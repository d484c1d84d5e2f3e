/*
 * Ties a game's operations to the policies that run them. GetOrCreateOperation is the one place
 * that adds an operation, and it registers the policy along with it; status links, changed
 * settings and the version check all go through it. operations_lock_ guards the link and the list,
 * while the game's data has its own mutex.
 */
#include "agent/game_resource.h"

#include "agent/game_messages.h"
#include "agent/operations.h"
#include "agent/transport/agent_log.h"

namespace Agent {

GameResource::GameResource(const std::string& uid, PolicyHandler* handler, bool games_list_disabled)
    : uid_(uid),
      link_("/game/" + uid),
      handler_(handler),
      data_(std::make_shared<GameData>(uid)),
      games_list_disabled_(games_list_disabled) {
  if (games_list_disabled_) return;
  OperationRef version = GetOrCreateOperation(OP_VERSION, true);
  version->SetInterval(version->RepeatInterval());
  version->Trigger();
  WatchGame();
}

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

// Pass take_lock as false only while holding operations_lock_. The returned reference keeps the
// operation alive after the lock is released.
OperationRef GameResource::FindOperation(int type, bool take_lock) {
  if (take_lock) operations_lock_.Enter();
  OperationRef found;
  for (const OperationRef& operation : operations_) {
    if (operation->Type() == type) {
      found = operation;
      break;
    }
  }
  if (take_lock) operations_lock_.Leave();
  return found;
}

OperationRef GameResource::GetOrCreateOperation(int type, bool start) {
  // Held over both lookup and insertion, or two threads could each add an operation of the same
  // type. An operation that already exists is returned as it is, and start has no effect on it.
  platform::CriticalSectionGuard guard(operations_lock_);
  OperationRef operation = FindOperation(type, false);
  if (operation) return operation;
  operation = MakeOperation(type, uid_, start, data_);
  operation->SetPolicyHandler(handler_.get());
  operations_.push_back(operation);
  handler_->Register(operation->Key(), new Policy(new OperationMessage(operation.get()), -1));
  return operation;
}

std::vector<OperationRef> GameResource::Operations() {
  platform::CriticalSectionGuard guard(operations_lock_);
  return operations_;
}

void GameResource::SuspendOperations() {
  // Operations() returns a copy, so Suspend runs without operations_lock_ held.
  for (const OperationRef& operation : Operations()) {
    if (!operation->exempt) operation->Suspend();
  }
}

void GameResource::SuspendOperationsOfType(int reason) {
  if (reason != SUSPEND_FOR_INSTALL && reason != SUSPEND_FOR_LAUNCH) return;
  for (const OperationRef& operation : Operations()) {
    if (operation->Type() == OP_BACKGROUND_DOWNLOAD) operation->Suspend();
  }
}

bool GameResource::UpdateOperationLinks(const OperationLinks& links) {
  if (games_list_disabled_) return false;
  bool changed = false;
  for (const auto& [name, link] : links) {
    // The client only ever asks the agent for its own paths.
    if (!IsAgentPath(link)) {
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING)
          << "Operation " << name << " of " << uid_ << " ignored, its link is no path on the agent: " << link;
      continue;
    }
    // Several names can share a type, so a later link may replace the response URI an earlier one
    // set.
    OperationRef operation = GetOrCreateOperation(TypeFromName(name), false);
    if (operation->response_uri != link) {
      operation->response_uri = link;
      changed = true;
    }
  }
  return changed;
}

int GameResource::UpdateInstallSettings(const json::Object& settings) {
  int bits = 0;
  {
    ScopedGameDataHandle handle(data_);
    bits = MergeInstallSettings(settings, handle.InstallSettings());
  }
  // Triggered after the handle's scope, so the data mutex is free by then.
  if (bits & SETTINGS_RESTART_INSTALL) GetOrCreateOperation(OP_INSTALL_OR_UPDATE, true)->Trigger();
  return bits;
}

void GameResource::WatchGame() {
  // The message holds a counted reference to this resource, so the resource lives at least as long
  // as the message.
  handler_->Register(GameDataKey(), new Policy(new GameMessage(this), kStatusIntervalMs));
}

}  // namespace Agent
