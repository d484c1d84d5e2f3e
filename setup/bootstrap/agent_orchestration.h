#pragma once

// The setup core's side of the update agent as the state machine sees it: blocking operations
// that start and update the agent, look at the desktop application, register, install, update
// and launch it. Failures arrive as exceptions (Wickstart::AgentException with the agent's code,
// or a WickstartException for a failed launch); every wait ends when the host's quit flag is set.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/controller/controller_links.h"

namespace Wickstart {

class BootstrapHost;
class Locator;

class AgentOrchestration {
 public:
  virtual ~AgentOrchestration() = default;

  // Starts the agent client with the transport mode and the session hash, connects and keeps
  // the agent's session and user id.
  virtual void StartAgent(int32_t transport, const std::string& session_hash) = 0;
  // The user id the agent reported when it was started (empty before).
  virtual std::string agent_user_id() const = 0;
  // Whether the agent answered the handshake when it was started. An agent that could not be
  // reached names no user; its failure is stored and raised by the next wait.
  virtual bool agent_answered() const = 0;
  // Asks the agent to update itself and follows the progress (zone ZONE_UPDATEAGENT).
  virtual void UpdateAgent(BootstrapHost& gui) = 0;
  // Resets the record of the agent's own operations before it is updated again.
  virtual void ResetAgentRecord() = 0;

  // Whether the desktop application is installed (waits until the agent knows).
  virtual bool IsClientInstalled(BootstrapHost& gui) = 0;
  virtual bool IsClientUpdateInProgress() = 0;
  virtual bool IsClientLaunchInProgress() = 0;
  // The desktop application's branch ("" for retail).
  virtual std::string GetClientBranch() = 0;
  // Moves the desktop application to another branch through the agent.
  virtual void ChangeClientBranch(const std::string& branch) = 0;
  virtual void UpdateClient(BootstrapHost& gui) = 0;
  // Starts the desktop application to install the game (setup mode) or to launch it (launcher
  // mode): directly after a signature check, else through the agent.
  // The wait for a launch through the agent ends when the user quits.
  virtual void LaunchClientToInstall(BootstrapHost& gui) = 0;
  virtual void LaunchClientToLaunch(BootstrapHost& gui) = 0;

  // Asks the agent for the desktop application's install instructions.
  virtual void RequestInstallInstructions(BootstrapHost& gui, const std::string& product_code) = 0;
  // Registers an existing desktop-application folder with the agent.
  virtual void RegisterClientDir(BootstrapHost& gui, const std::string& folder) = 0;
  // Installs the desktop application with the user's choices (or the given install path).
  virtual void InstallClient(BootstrapHost& gui, const std::string& patch_url, const std::string& product_code,
                             const std::string& locale, const std::string& region, bool shortcut,
                             const std::string& install_path) = 0;

  // What the GUI asks of the install (UI thread): the run-on-startup choice, the install
  // context's folder and shortcut, the user's confirmation of the form, and the free space at
  // the summary's location. Without an install context they change nothing.
  virtual void SetRunOnStartup(bool /*run_on_startup*/) {}
  virtual bool HasInstallContext() const { return false; }
  virtual void SetInstallDir(const std::string& /*folder*/) {}
  virtual void SetShortcut(bool /*shortcut*/) {}
  virtual void FinalizeInstallRequest() {}
  virtual uint64_t GetAvailableDiskSpace(const InstallSummary& /*summary*/) const { return 0; }
};

// Builds the agent orchestration of a run over the run's locator.
using AgentOrchestrationFactory =
    std::function<std::unique_ptr<AgentOrchestration>(const std::shared_ptr<Locator>& locator)>;

}  // namespace Wickstart
