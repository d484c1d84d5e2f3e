// What the agent client reports: the events its messages and operations raise
// (Agent::AgentEvents, implemented by the manager), the listener the setup core implements
// (Agent::AgentListener) and the per-product install parameters (Agent::InstallContext).
// Every event is raised, and every listener and context call made, on the policy thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/protocol/records.h"
#include "base/thread/ref_counted.h"

namespace Agent {

class GameData;

// The argument of OnError.
struct AgentErrorData {
  // "__system__" by default; "agent" for connection failures and rejected requests; the
  // game's uid for operation errors.
  std::string target = "__system__";
  int code = 0;
  std::map<std::string, std::string> details;
  std::string message;
  bool flag = true;
};

enum AgentOpType : int {
  OP_IGNORED = 0,
  OP_INSTALL_OR_UPDATE = 1,
  OP_VERSION = 2,
  OP_EXECUTE = 3,
  OP_REPAIR = 4,
  OP_UNINSTALL = 5,
  OP_DELETE_INSTALL_RESOURCE = 6,
  OP_BACKGROUND_DOWNLOAD = 7,
  OP_MOVE = 8,
  OP_MODIFY = 9,
  OP_REGISTER = 10,
  OP_CREATE_SHORTCUT = 11,
};

enum OperationStatus : int {
  OPERATION_IDLE = 0,
  OPERATION_RUNNING = 1,
  OPERATION_PAUSED_BY_USER = 2,
};

// The desktop application's uids; several events skip them.
bool IsAppUid(const std::string& uid);

// Raised by messages and operations; every operation has an empty default body.
class AgentEvents {
 public:
  virtual ~AgentEvents() = default;
  virtual void OnError(const AgentErrorData& /*error*/) {}
  virtual void OnRegistrationStatus(const std::string& /*uid*/, int /*status*/) {}
  virtual void OnImpediment(const std::string& /*uid*/, int /*code*/) {}
  virtual void OnProgress(const std::string& /*uid*/,
                          const Halvorn::Lock::RefCountedPtr<InstallProgressInfo>& /*progress*/, bool /*background*/) {}
  virtual void OnGameDataChanged(const std::string& /*uid*/, const std::shared_ptr<GameData>& /*data*/) {}
  virtual void OnGameStatusChanged(const std::string& /*uid*/) {}
  virtual void OnVersionInfo(const std::string& /*uid*/, const std::string& /*version*/) {}
  virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
  virtual void OnOperationStateChanged(const std::string& /*uid*/, AgentOpType /*type*/, OperationStatus /*status*/) {}
  virtual void OnInstallStarted(const std::string& /*uid*/, bool /*fresh_install*/) {}
  virtual void OnInstallComplete(const std::string& /*uid*/, const std::string& /*version*/, bool /*fresh_install*/) {}
  virtual void OnInstallFailed(const std::string& /*uid*/, bool /*fresh_install*/) {}
  virtual void OnPlayable(const std::string& /*uid*/) {}
  virtual void OnNotPlayable(const std::string& /*uid*/) {}
  virtual void OnBackgroundDownloadStarted(const std::string& /*uid*/) {}
  virtual void OnBackgroundDownloadStopped(const std::string& /*uid*/) {}
  virtual void OnInstallFormRequested(const std::string& /*uid*/,
                                      const Halvorn::Lock::RefCountedPtr<InstallForm>& /*form*/) {}
  virtual void OnInstallBegun(const std::string& /*uid*/) {}
  virtual void OnGameRemoved(const std::string& /*uid*/) {}
  virtual void OnGamesListUpdated(const std::vector<std::string>& /*uids*/) {}
  virtual void OnFirstGameStatus(const std::string& /*uid*/) {}
};

// Implemented by the setup core; every operation has an empty default body.
class AgentListener {
 public:
  virtual ~AgentListener() = default;
  virtual void OnInitialized() {}
  virtual void OnRegistrationStatus(const std::string& /*uid*/, int /*status*/) {}
  virtual void OnError(const AgentErrorData& /*error*/) {}
  virtual void OnImpediment(const std::string& /*uid*/, int /*code*/) {}
  virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
  virtual void OnInstallProgress(const std::string& /*uid*/, const InstallProgressInfo& /*progress*/) {}
  virtual void OnOperationStateChanged(const std::string& /*uid*/, AgentOpType /*type*/, OperationStatus /*status*/) {}
  virtual void OnGamesListUpdated(const std::vector<std::string>& /*uids*/) {}
  virtual void OnGameDataChanged(const std::string& /*uid*/, const std::shared_ptr<GameData>& /*data*/) {}
  virtual void OnGameRemoved(const std::string& /*uid*/) {}
  virtual void OnVersionInfo(const std::string& /*uid*/, const std::string& /*version*/) {}
  virtual void OnInstallStarted(const std::string& /*uid*/, bool /*fresh_install*/) {}
  virtual void OnGameInstallComplete(const std::string& /*uid*/, bool /*fresh_install*/) {}
  virtual void OnInstallFailed(const std::string& /*uid*/, bool /*fresh_install*/) {}
  virtual void OnPlayable(const std::string& /*uid*/) {}
  virtual void OnNotPlayable(const std::string& /*uid*/) {}
  virtual void OnBackgroundDownloadStarted(const std::string& /*uid*/) {}
  virtual void OnBackgroundDownloadStopped(const std::string& /*uid*/) {}
  virtual void OnGameStatusChanged(const std::string& /*uid*/) {}
  virtual void OnAppInstallComplete(const std::string& /*uid*/, const std::string& /*version*/) {}
  virtual void OnBackgroundDownloadProgress(const std::string& /*uid*/, const InstallProgressInfo& /*progress*/) {}
};

// One product being installed (implemented by the setup core). The getters return texts the
// context owns; the client copies them at once.
class InstallContext {
 public:
  virtual ~InstallContext() = default;
  virtual std::string GetUid() = 0;
  virtual std::string GetInstructionsPatchUrl() = 0;
  virtual std::string GetInstructionsProduct() = 0;
  virtual std::string GetDatasetValue() = 0;
  virtual std::string GetDatasetValue2() = 0;
  // The index of the dataset kind word: 0 "torrent", 1 "disk".
  virtual int GetDatasetKind() = 0;
  virtual void OnRegistered() = 0;
  virtual void OnInstallFormRequested(const Halvorn::Lock::RefCountedPtr<InstallForm>& form) = 0;
  virtual void OnInstallBegun() = 0;
  virtual void OnInstallFormAccepted() = 0;
};

}  // namespace Agent
