// The agent client as the setup core sees it: one object through which the setup asks the local
// update agent to install, update, register, launch or uninstall a product, and learns the
// agent's version, session and user id. Results come back only as events, on the client's
// "Policy Handler Thread"; nothing is thrown to the caller. The setup core reads a game's data
// and operations through its resource (FindGameResource, GetOrCreateGameResource).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/call_guard.h"
#include "agent/game_resource.h"
#include "base/json/elements.h"

namespace Agent {

// The listeners of an owner, not owned. Listeners are called one after the other, in the order
// they were added, without any lock of the registry held; a listener may be removed while
// another thread calls listeners, and the removal returns only once no other thread is inside a
// call into it (so the listener may be deleted then).
template <class Listener>
class ListenerRegistry {
 public:
  virtual ~ListenerRegistry() = default;
  // Calls `call` once for every listener, in the order they were added. A listener removed
  // meanwhile is not called any more.
  virtual void NotifyListeners(const std::function<void(Listener&)>& call) {
    std::vector<Listener*> listeners;
    {
      std::lock_guard<std::mutex> lock(listeners_mu_);
      listeners = listeners_;
    }
    for (Listener* listener : listeners) {
      {
        std::lock_guard<std::mutex> lock(listeners_mu_);
        if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
        calls_.Enter(listener);
      }
      CallGuard::Scope leave(calls_, listener);
      call(*listener);
    }
  }
  // Called after a listener was added; does nothing.
  virtual void OnListenerAdded(Listener* /*listener*/) {}

  void AddListener(Listener* listener) {
    {
      std::lock_guard<std::mutex> lock(listeners_mu_);
      listeners_.push_back(listener);
    }
    OnListenerAdded(listener);
  }
  // Removes the listener and waits until no other thread is inside a call into it.
  void RemoveListener(Listener* listener) {
    {
      std::lock_guard<std::mutex> lock(listeners_mu_);
      listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    }
    calls_.WaitUntilLeft(listener);
  }

 private:
  std::mutex listeners_mu_;
  std::vector<Listener*> listeners_;
  CallGuard calls_;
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
