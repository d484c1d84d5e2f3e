// The manager's calls that drive operations (install, update, version, launch, uninstall,
// background download, registration, shortcut) and install contexts. Operations and game data
// are not part of this build yet: each call is dispatched like the others (queued from other
// threads) and its body only says in the log that it was not handled.
#include "agent/agent_manager_impl.h"
#include "agent/transport/agent_log.h"

namespace Agent {

namespace {

void NotHandled(const char* call, const std::string& uid) {
  TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING) << call << " for uid:" << uid << " not handled: no operations";
}

}  // namespace

void AgentManagerImpl::CheckAgentUpdate() {
  Dispatch([] { NotHandled("CheckAgentUpdate", "halvorn_update_agent"); });
}

void AgentManagerImpl::StartUpdate(const std::string& uid, bool) {
  Dispatch([uid] { NotHandled("StartUpdate", uid); });
}

void AgentManagerImpl::PauseUpdate(const std::string& uid) {
  Dispatch([uid] { NotHandled("PauseUpdate", uid); });
}

void AgentManagerImpl::SuspendUpdate(const std::string& uid) {
  Dispatch([uid] { NotHandled("SuspendUpdate", uid); });
}

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
  Dispatch([uid, arguments] { NotHandled("LaunchGame", uid); });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, std::vector<std::string>()); }

void AgentManagerImpl::StartBackgroundDownload(const std::string& uid, bool) {
  Dispatch([uid] { NotHandled("StartBackgroundDownload", uid); });
}

void AgentManagerImpl::PauseBackgroundDownload(const std::string& uid) {
  Dispatch([uid] { NotHandled("PauseBackgroundDownload", uid); });
}

void AgentManagerImpl::SuspendBackgroundDownload(const std::string& uid) {
  Dispatch([uid] { NotHandled("SuspendBackgroundDownload", uid); });
}

void AgentManagerImpl::CheckVersion(const std::string& uid) {
  Dispatch([uid] { NotHandled("CheckVersion", uid); });
}

void AgentManagerImpl::Uninstall(const std::string& uid) {
  Dispatch([uid] { NotHandled("Uninstall", uid); });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
  Dispatch([uid, title] { NotHandled("CreateShortcut", uid); });
}

void AgentManagerImpl::SuspendGameOperations(const std::string& uid) {
  Dispatch([uid] { NotHandled("SuspendGameOperations", uid); });
}

void AgentManagerImpl::InstallGame(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& settings) {
  PostTask([uid, settings] { NotHandled("InstallGame", uid); });
}

void AgentManagerImpl::UpdateInstallSettings(const std::string& uid, const json::Object& settings) {
  Dispatch([uid, settings] { NotHandled("UpdateInstallSettings", uid); });
}

void AgentManagerImpl::RegisterWithInstructions(const std::string&, const std::string& patch_url, const std::string&,
                                                const std::string&, const std::string&, const std::string& uid) {
  if (patch_url.empty()) return;
  Dispatch([uid] { NotHandled("RegisterWithInstructions", uid); });
}

void AgentManagerImpl::RegisterGame(const std::string& uid, const std::string& json_text) {
  Dispatch([uid, json_text] { NotHandled("RegisterGame", uid); });
}

bool AgentManagerImpl::RegisterInstallContext(InstallContext* context) {
  NotHandled("RegisterInstallContext", context ? context->GetUid() : std::string());
  return false;
}

void AgentManagerImpl::UnregisterInstallContext(InstallContext* context) {
  if (context == nullptr) return;
  platform::CriticalSectionGuard guard(context_lock_);
  auto it = contexts_.find(context->GetUid());
  if (it != contexts_.end() && it->second == context) contexts_.erase(it);
}

void AgentManagerImpl::SetInstallParameters(const std::string& uid, const std::string&, const std::string&,
                                            const std::string&, const std::string&, int) {
  Dispatch([uid] { NotHandled("SetInstallParameters", uid); });
}

void AgentManagerImpl::WatchGame(const std::string& uid) { NotHandled("WatchGame", uid); }

}  // namespace Agent
