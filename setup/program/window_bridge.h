#pragma once

// The window's controller and the setup core's state machine joined both ways: the controller
// is the state machine's host (its flags, errors, progress, closures, install form), and the
// state machine with its locator and agent manager is the controller's bootstrap.

#include <memory>
#include <string>

#include "setup/bootstrap/bootstrap.h"
#include "ui/controller/controller_links.h"
#include "ui/controller/gui_controller.h"

namespace Wickstart {

// The controller as the state machine's host.
class ControllerHost final : public BootstrapHost {
 public:
  explicit ControllerHost(GuiController& gui) : gui_(gui) {}

  bool quit_requested() const override { return gui_.QuitRequested(); }
  void SetRequestedUiState(int32_t state) override { gui_.SetRequestedUiState(state); }
  void PostError(const std::string& code, const std::string& message, bool warning) override {
    gui_.PostError(code, message, warning);
  }
  void SetRestartPending() override { gui_.SetRestartPending(true); }
  void SetWorkerFinished() override { gui_.SetWorkerFinished(); }
  void SetProgressZone(ProgressZone zone, float fraction) override { gui_.SetProgressZone(zone, fraction); }
  void SetWaitingForAnotherUpdate(bool waiting) override { gui_.SetWaitingForAnotherUpdate(waiting); }
  void PostTask(std::function<void()> closure) override { gui_.PostToUi(std::move(closure)); }
  void SendRunOnStartupTelemetry() override { gui_.SendRunOnStartupTelemetry(); }
  void ShowInstallSummary(const InstallSummary& summary) override { gui_.PostInstallSummary(summary); }

 private:
  GuiController& gui_;
};

// The state machine as the controller's bootstrap. Made by the controller's constructor; its
// destruction joins the worker thread.
class BootstrapBridge final : public BootstrapLink {
 public:
  BootstrapBridge(GuiController& gui, BootstrapPeers peers);
  ~BootstrapBridge() override;

  Bootstrap& bootstrap() { return *bootstrap_; }

  bool IsSetupMode() const override { return bootstrap_->setup_mode(); }
  void ThreadMain() override { bootstrap_->ThreadMain(); }
  void SetWorkerThread(Halvorn::Thread::ThreadRecord* record) override { bootstrap_->AdoptWorker(record); }
  bool IsWorkerRunning() const override { return bootstrap_->IsWorkerRunning(); }
  void SetRequestedState(int32_t state) override { bootstrap_->RequestState(state); }
  void SetLocale(const std::string& locale) override { bootstrap_->SetLocale(locale); }
  void CancelDownloads() override { bootstrap_->CancelDownloads(); }
  std::string GetLocale() const override;
  int32_t GetInstalledAgentVersion(int32_t build) const override;
  void SetRunOnStartup(bool run_on_startup) override { agent().SetRunOnStartup(run_on_startup); }
  bool HasInstallContext() const override { return agent().HasInstallContext(); }
  void SetInstallDir(const std::string& folder) override { agent().SetInstallDir(folder); }
  void SetShortcut(bool shortcut) override { agent().SetShortcut(shortcut); }
  void FinalizeInstallRequest() override { agent().FinalizeInstallRequest(); }
  uint64_t GetAvailableDiskSpace(const InstallSummary& summary) const override {
    return agent().GetAvailableDiskSpace(summary);
  }
  void WriteUserRegistryString(const std::string& subkey, const std::string& name, const std::string& value) override;

 private:
  AgentOrchestration& agent() const { return bootstrap_->agent_manager(); }

  ControllerHost host_;
  std::unique_ptr<Bootstrap> bootstrap_;  // after the host: it goes first
};

}  // namespace Wickstart
