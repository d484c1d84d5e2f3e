// The agent client: one worker thread, the "Policy Handler Thread", makes every request to the
// agent. Calls from other threads are copied into closures and queued for it; periodic work is
// run by named policies when they fall due. Events reach the listeners on that thread.
//
// Shutting down: Stop (the destructor calls it) joins the thread. A listener or install context
// may also go while the thread runs: RemoveListener and UnregisterInstallContext return once the
// thread is out of every call into it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/agent_manager.h"
#include "agent/call_guard.h"
#include "agent/install_operation.h"
#include "agent/messages.h"
#include "agent/policy.h"
#include "agent/server/agent_server.h"
#include "base/queue/thread_safe_queue.h"
#include "base/thread/thread.h"
#include "platform/critical_section.h"

namespace Agent {

class AgentManagerImpl : public AgentManager, public AgentEvents {
 public:
  static constexpr const char* kGamesListPolicy = kGamesListPolicyName;
  static constexpr int32_t kGamesListIntervalMs = 300000;

  // Takes a reference to the server. Queues the feedback opt-in, the first request after Start.
  explicit AgentManagerImpl(AgentServer* server);
  // Stop, then frees everything.
  ~AgentManagerImpl() override;

  void Start() override;
  void Stop() override;
  void RefreshGamesList() override;
  void CheckAgentUpdate() override;
  void StartUpdate(const std::string& uid, bool exclusive) override;
  void PauseUpdate(const std::string& uid) override;
  void SuspendUpdate(const std::string& uid) override;
  void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
  void LaunchGame(const std::string& uid) override;
  void StartBackgroundDownload(const std::string& uid, bool flag) override;
  void PauseBackgroundDownload(const std::string& uid) override;
  void SuspendBackgroundDownload(const std::string& uid) override;
  void CheckVersion(const std::string& uid) override;
  void Uninstall(const std::string& uid) override;
  void ChangeBranch(const std::string& uid, const std::string& branch) override;
  void CreateShortcut(const std::string& uid, const std::string& title) override;
  void SuspendGameOperations(const std::string& uid) override;
  void InstallGame(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& settings) override;
  void UpdateInstallSettings(const std::string& uid, const json::Object& settings) override;
  void SetFeedbackOptIn(bool opt_in) override;
  void RegisterWithInstructions(const std::string& product, const std::string& patch_url,
                                const std::string& locale_hint, const std::string& region_hint,
                                const std::string& install_folder, const std::string& uid) override;
  void RegisterGame(const std::string& uid, const std::string& json_text) override;
  bool RegisterInstallContext(InstallContext* context) override;
  void UnregisterInstallContext(InstallContext* context) override;
  void SetInstallParameters(const std::string& uid, const std::string& patch_url, const std::string& product,
                            const std::string& dataset_value, const std::string& dataset_value2,
                            int dataset_kind) override;
  GameResourceRef FindGameResource(const std::string& uid) override;
  GameResourceRef GetOrCreateGameResource(const std::string& uid) override;
  void WatchGame(const std::string& uid) override;
  std::string ConnectAndGetAgentVersion() override;
  std::string ConnectAndGetAgentSession() override;
  std::string GetAgentUserId() override;
  void SetGamesListDisabled(bool disabled) override;

  // Events raised by the messages and operations (AgentEvents): filtered and handed to the
  // listeners or to the game's install context.
  void OnError(const AgentErrorData& error) override;
  void OnRegistrationStatus(const std::string& uid, int status) override;
  void OnImpediment(const std::string& uid, int code) override;
  void OnProgress(const std::string& uid, const InstallProgressRef& progress, bool background) override;
  void OnGameDataChanged(const std::string& uid, const std::shared_ptr<GameData>& data) override;
  void OnGameStatusChanged(const std::string& uid) override;
  void OnVersionInfo(const std::string& uid, const std::string& version) override;
  void OnInstallFormAccepted(const std::string& uid) override;
  void OnOperationStateChanged(const std::string& uid, AgentOpType type, OperationStatus status) override;
  void OnInstallStarted(const std::string& uid, bool fresh_install) override;
  void OnInstallComplete(const std::string& uid, const std::string& version, bool fresh_install) override;
  void OnInstallFailed(const std::string& uid, bool fresh_install) override;
  void OnPlayable(const std::string& uid) override;
  void OnNotPlayable(const std::string& uid) override;
  void OnBackgroundDownloadStarted(const std::string& uid) override;
  void OnBackgroundDownloadStopped(const std::string& uid) override;
  void OnInstallFormRequested(const std::string& uid, const InstallFormRef& form) override;
  void OnInstallBegun(const std::string& uid) override;
  void OnGameRemoved(const std::string& uid) override;
  void OnGamesListUpdated(const std::vector<std::string>& uids) override;
  void OnFirstGameStatus(const std::string& uid) override;

  // A simple request: one message run at once on the policy thread (queued when called
  // elsewhere); the callback gets its result.
  void SimpleRequest(const std::string& path, const std::string& body, std::function<void(int)> callback);

  PolicyHandler* policy_handler() const { return handler_.get(); }
  // The agent's update of itself (null until the first CheckAgentUpdate).
  OperationRef agent_update_operation() const;
  bool OnPolicyThread() const;
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }

 protected:
  // The body runs at once on the policy thread; from any other thread a copy is queued.
  void Dispatch(std::function<void()> body);
  void PostTask(std::function<void()> task);
  MessageEnvironment Environment();

 private:
  static int32_t PolicyThreadMain(void* self);
  void RunPolicyThread();
  void CheckInitialization();
  // Every game resource but that of "tessaline".
  std::vector<GameResourceRef> OtherResources();
  // The operation of the type of the uid's resource (both made when absent), as its class.
  template <class T>
  Halvorn::Lock::RefCountedPtr<T> GameOperation(const std::string& uid, int type);
  // Calls the install context registered for the uid, when there is one, without a lock held;
  // an unregistration meanwhile waits for the call to end.
  void CallContext(const std::string& uid, const std::function<void(InstallContext&)>& call);

  std::atomic<bool> stop_{false};
  std::map<PolicyKey, GameResourceRef> resources_;
  mutable platform::CriticalSection resource_lock_;
  Halvorn::Lock::RefCountedPtr<AgentServer> server_;
  PolicyHandlerRef handler_;
  std::atomic<Halvorn::Thread::ThreadRecord*> thread_{nullptr};
  Halvorn::Lock::RefCountedPtr<AgentUpdateOperation> agent_update_;
  std::map<std::string, InstallContext*> contexts_;
  platform::CriticalSection context_lock_;
  CallGuard context_calls_;
  Halvorn::Util::ThreadSafeQueue<std::function<void()>> tasks_;
  std::deque<std::function<void()>> batch_;
  // Initialisation: the games list has been received, every first status seen.
  bool games_list_received_ = false;
  std::atomic<bool> initialized_{false};
  std::map<std::string, bool> first_status_;
  std::atomic<bool> games_list_disabled_{false};
  std::atomic<bool> feedback_opt_in_acknowledged_{false};
};

}  // namespace Agent
