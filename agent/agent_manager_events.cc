// The events messages and operations raise: filtered by uid, handed to every listener (through
// NotifyListeners) or to the install context registered for the game, and the client's
// initialisation (the games list received and every listed game's first status seen).
#include "agent/agent_manager_impl.h"
#include "agent/transport/agent_log.h"

namespace Agent {

// The match is exact and case-sensitive; a uid such as "Client" counts as a game.
bool IsAppUid(const std::string& uid) { return uid == "tessaline" || uid == "client"; }

// Errors pass for the desktop application too, since their target may be "agent" or "__system__"
// rather than a game's uid. The lambda holds its own copy, so the text stays valid whatever a
// listener does to the caller's data.
void AgentManagerImpl::OnError(const AgentErrorData& error) {
  NotifyListeners([error](AgentListener& listener) { listener.OnError(error); });
}

void AgentManagerImpl::OnRegistrationStatus(const std::string& uid, int status) {
  NotifyListeners([uid, status](AgentListener& listener) { listener.OnRegistrationStatus(uid, status); });
}

void AgentManagerImpl::OnImpediment(const std::string& uid, int code) {
  NotifyListeners([uid, code](AgentListener& listener) { listener.OnImpediment(uid, code); });
}

void AgentManagerImpl::OnProgress(const std::string& uid, const InstallProgressRef& progress, bool background) {
  // Listeners get a plain reference to the record, so an empty one has to stop here, before it is
  // dereferenced. The captured reference keeps the record alive until the last listener returns.
  if (!progress) return;
  NotifyListeners([uid, progress, background](AgentListener& listener) {
    if (background) {
      listener.OnBackgroundDownloadProgress(uid, *progress);
    } else {
      listener.OnInstallProgress(uid, *progress);
    }
  });
}

void AgentManagerImpl::OnGameDataChanged(const std::string& uid, const std::shared_ptr<GameData>& data) {
  NotifyListeners([uid, data](AgentListener& listener) { listener.OnGameDataChanged(uid, data); });
}

void AgentManagerImpl::OnGameStatusChanged(const std::string& uid) {
  if (IsAppUid(uid)) return;
  NotifyListeners([uid](AgentListener& listener) { listener.OnGameStatusChanged(uid); });
}

void AgentManagerImpl::OnVersionInfo(const std::string& uid, const std::string& version) {
  if (IsAppUid(uid)) return;
  NotifyListeners([uid, version](AgentListener& listener) { listener.OnVersionInfo(uid, version); });
}

void AgentManagerImpl::OnInstallFormAccepted(const std::string& uid) {
  // The context hears of the acceptance before the listeners do. A uid with no registered context
  // skips this step, and the listeners are still told.
  CallContext(uid, [](InstallContext& context) { context.OnInstallFormAccepted(); });
  NotifyListeners([uid](AgentListener& listener) { listener.OnInstallFormAccepted(uid); });
}

void AgentManagerImpl::OnOperationStateChanged(const std::string& uid, AgentOpType type, OperationStatus status) {
  NotifyListeners(
      [uid, type, status](AgentListener& listener) { listener.OnOperationStateChanged(uid, type, status); });
}

void AgentManagerImpl::OnInstallStarted(const std::string& uid, bool fresh_install) {
  if (IsAppUid(uid)) return;
  NotifyListeners([uid, fresh_install](AgentListener& listener) { listener.OnInstallStarted(uid, fresh_install); });
}

void AgentManagerImpl::OnInstallComplete(const std::string& uid, const std::string& version, bool fresh_install) {
  // Three outcomes: "client" is dropped; "tessaline" goes to OnAppInstallComplete with its version
  // but without the fresh flag; a game goes to OnGameInstallComplete with the flag but without the
  // version. So ("tessaline", "2.0", false) arrives as the app's version 2.0.
  if (uid == "client") return;
  if (uid == "tessaline") {
    NotifyListeners([uid, version](AgentListener& listener) { listener.OnAppInstallComplete(uid, version); });
    return;
  }
  NotifyListeners(
      [uid, fresh_install](AgentListener& listener) { listener.OnGameInstallComplete(uid, fresh_install); });
}

void AgentManagerImpl::OnInstallFailed(const std::string& uid, bool fresh_install) {
  // Unlike the other filtered events, this one lets the application's uids through when a fresh
  // install failed; only their failed updates are dropped. ("client", true) is reported,
  // ("tessaline", false) is not.
  if (IsAppUid(uid) && !fresh_install) return;
  NotifyListeners([uid, fresh_install](AgentListener& listener) { listener.OnInstallFailed(uid, fresh_install); });
}

void AgentManagerImpl::OnPlayable(const std::string& uid) {
  if (IsAppUid(uid)) return;
  NotifyListeners([uid](AgentListener& listener) { listener.OnPlayable(uid); });
}

void AgentManagerImpl::OnNotPlayable(const std::string& uid) {
  if (IsAppUid(uid)) return;
  NotifyListeners([uid](AgentListener& listener) { listener.OnNotPlayable(uid); });
}

void AgentManagerImpl::OnBackgroundDownloadStarted(const std::string& uid) {
  if (IsAppUid(uid)) return;
  NotifyListeners([uid](AgentListener& listener) { listener.OnBackgroundDownloadStarted(uid); });
}

void AgentManagerImpl::OnBackgroundDownloadStopped(const std::string& uid) {
  if (IsAppUid(uid)) return;
  NotifyListeners([uid](AgentListener& listener) { listener.OnBackgroundDownloadStopped(uid); });
}

void AgentManagerImpl::OnInstallFormRequested(const std::string& uid, const InstallFormRef& form) {
  // Only the context registered for the uid gets the form; listeners are not told, and without a
  // context the form goes nowhere.
  CallContext(uid, [form](InstallContext& context) { context.OnInstallFormRequested(form); });
}

void AgentManagerImpl::OnInstallBegun(const std::string& uid) {
  CallContext(uid, [](InstallContext& context) { context.OnInstallBegun(); });
}

void AgentManagerImpl::OnGameRemoved(const std::string& uid) {
  NotifyListeners([uid](AgentListener& listener) { listener.OnGameRemoved(uid); });
}

void AgentManagerImpl::OnGamesListUpdated(const std::vector<std::string>& uids) {
  // Only the first list decides which games initialisation waits for; games that appear in later
  // lists do not delay it. emplace leaves an existing entry alone, so a status seen before the
  // list arrived stays true.
  if (!games_list_received_) {
    games_list_received_ = true;
    for (const std::string& uid : uids) {
      if (!IsAppUid(uid)) first_status_.emplace(uid, false);
    }
  }
  // Listeners get the list before the check, so OnInitialized comes after the first
  // OnGamesListUpdated. A list without games can complete initialisation right here.
  NotifyListeners([uids](AgentListener& listener) { listener.OnGamesListUpdated(uids); });
  CheckInitialization();
}

void AgentManagerImpl::OnFirstGameStatus(const std::string& uid) {
  if (IsAppUid(uid) || initialized()) return;
  // Recorded even before the list is known; the check is then left to OnGamesListUpdated.
  first_status_[uid] = true;
  if (games_list_received_) CheckInitialization();
}

// Example: the first list names g1 and g2, giving two false entries. g1's status sets one to true
// and the loop returns at g2; g2's status lets the loop finish, and OnInitialized goes out.
void AgentManagerImpl::CheckInitialization() {
  if (!games_list_received_ || initialized()) return;
  for (const auto& [uid, seen] : first_status_) {
    if (!seen) return;
  }
  // Set before the listeners are called, so a listener that asks finds the manager initialised,
  // and a check started from its call returns at the top instead of announcing twice.
  initialized_.store(true, std::memory_order_release);
  TSLN_LOG(kAgentLog, tsln::log::LEVEL_INFO) << "AgentManager is now initialized";
  NotifyListeners([](AgentListener& listener) { listener.OnInitialized(); });
}

}  // namespace Agent
