#pragma once

// The GUI controller as the state machine sees it: the flags and requests the worker writes,
// the quit flag it reads, the error it posts, progress by zones and closures for the UI thread.
// The window's controller and the headless controller both are such a host.

#include <cstdint>
#include <functional>
#include <string>

#include "ui/controller/controller_links.h"
#include "ui/controller/ui_state.h"

namespace Wickstart {

// The progress zones and the UI states are the user interface's (ui/controller/ui_state.h).
// The UI state the worker asks for while the language is not known.
inline constexpr int32_t kUiStateSelectLanguage = UISTATE_SELECT_LANGUAGE;

class BootstrapHost {
 public:
  virtual ~BootstrapHost() = default;

  // The user asked to quit (atomic). After setting it the host calls Bootstrap::CancelDownloads,
  // which also wakes the main loop.
  virtual bool quit_requested() const = 0;
  // The UI state the controller shall enter (one atomic store).
  virtual void SetRequestedUiState(int32_t state) = 0;
  // A failure for the error screen: code text, localized message and warning flag, handed over
  // as one unit under the controller's lock.
  virtual void PostError(const std::string& code, const std::string& message, bool warning) = 0;
  // The program is about to relaunch itself elevated: the window stays invisible.
  virtual void SetRestartPending() = 0;
  // The worker thread's body has returned (atomic).
  virtual void SetWorkerFinished() = 0;
  // Progress of a zone, 0 to 1. Called from any thread (the update engine's too).
  virtual void SetProgressZone(ProgressZone zone, float fraction) = 0;
  // The agent holds the request behind another update (registration status 1008).
  virtual void SetWaitingForAnotherUpdate(bool waiting) = 0;
  // Runs the closure on the UI thread, in order with the others. Any thread.
  virtual void PostTask(std::function<void()> closure) = 0;
  // The run-on-startup choice, reported when the desktop application is launched.
  virtual void SendRunOnStartupTelemetry() = 0;
  // UI thread (inside a closure the install context posts): the install form the update agent
  // asks to be filled, with its proposed location and the agent's verdict on it.
  virtual void ShowInstallSummary(const InstallSummary& summary) = 0;
};

}  // namespace Wickstart
