// The agent client as the setup core sees it: one object through which the setup asks the local
// update agent to install, update, register, launch or uninstall a product, and learns the
// agent's version, session and user id. Results come back only as events, on the client's
// "Policy Handler Thread"; nothing is thrown to the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/game_resource.h"
#include "base/json/elements.h"

namespace Agent {

class LocalRequestInfo;

// The listeners of an owner: not owned; appended by the owner ahead of Start.
template <class Listener>
class ListenerRegistry {
 public:
  virtual ~ListenerRegistry() = default;
  // Calls `call` once for every listener, in the order they were added.
  virtual void NotifyListeners(const std::function<void(Listener&)>& call) {
    for (Listener* listener : listeners_) call(*listener);
  }
  // Called after a listener was added; does nothing.
  virtual void OnListenerAdded(Listener* /*listener*/) {}

  void AddListener(Listener* listener) {
    listeners_.push_back(listener);
    OnListenerAdded(listener);
  }

 protected:
  std::vector<Listener*> listeners_;
};

class AgentManager : public ListenerRegistry<AgentListener> {
 public:
  ~AgentManager() override = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void RefreshGamesList() = 0;
  virtual void CheckAgentUpdate() = 0;
  virtual void StartUpdate(const std::string& uid, bool exclusive) = 0;
  virtual void PauseUpdate(const std::string& uid) = 0;
  virtual void SuspendUpdate(const std::string& uid) = 0;
  virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
  virtual void LaunchGame(const std::string& uid) = 0;
  virtual void StartBackgroundDownload(const std::string& uid, bool flag) = 0;
  virtual void PauseBackgroundDownload(const std::string& uid) = 0;
  virtual void SuspendBackgroundDownload(const std::string& uid) = 0;
  virtual void CheckVersion(const std::string& uid) = 0;
  virtual void Uninstall(const std::string& uid) = 0;
  virtual void ChangeBranch(const std::string& uid, const std::string& branch) = 0;
  virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
  virtual void SuspendGameOperations(const std::string& uid) = 0;
  virtual void InstallGame(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& settings) = 0;
  virtual void UpdateInstallSettings(const std::string& uid, const json::Object& settings) = 0;
  virtual void SetFeedbackOptIn(bool opt_in) = 0;
  virtual void RegisterWithInstructions(const std::string& product, const std::string& patch_url,
                                        const std::string& locale_hint, const std::string& region_hint,
                                        const std::string& install_folder, const std::string& uid) = 0;
  virtual void RegisterGame(const std::string& uid, const std::string& json_text) = 0;
  virtual bool RegisterInstallContext(InstallContext* context) = 0;
  virtual void UnregisterInstallContext(InstallContext* context) = 0;
  virtual void SetInstallParameters(const std::string& uid, const std::string& patch_url, const std::string& product,
                                    const std::string& dataset_value, const std::string& dataset_value2,
                                    int dataset_kind) = 0;
  virtual GameResourceRef FindGameResource(const std::string& uid) = 0;
  virtual GameResourceRef GetOrCreateGameResource(const std::string& uid) = 0;
  virtual void WatchGame(const std::string& uid) = 0;
  virtual std::string ConnectAndGetAgentVersion() = 0;
  virtual std::string ConnectAndGetAgentSession() = 0;
  virtual std::string GetAgentUserId() = 0;
  virtual void SetGamesListDisabled(bool disabled) = 0;
};

}  // namespace Agent
