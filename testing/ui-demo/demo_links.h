// What the demo gives the window in place of the setup core: the program's real texts (string
// table, resource map, error catalogues, settings) and a scripted bootstrap that walks the UI
// through its states: invisible, bootstrap with progress, the install form, install progress,
// an error, and shutdown once the user closes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "setup/program/setup_services.h"
#include "ui/controller/controller_links.h"
#include "ui/controller/gui_controller.h"

namespace ui_demo {

// The setup core's texts and settings, as the program has them (English unless told).
class SetupTexts : public Wickstart::SetupTextServices {
 public:
  explicit SetupTexts(const std::string& locale = "enUS") : SetupTextServices(locale) {}
};

struct DemoOptions {
  // The location status of the first install summary (801: not enough space, the install
  // button disabled until another folder is picked).
  int32_t first_status = 0;
  // Pacing of the progress steps (10 per zone), on the bootstrap screen and on the install
  // screen (-1: as on the bootstrap screen).
  int step_ms = 30;
  int install_step_ms = -1;
  // Start with the language screen.
  bool language = false;
  // The error posted at the end: an agent code (its message holds line breaks), else a setup code.
  bool agent_error = true;
  int32_t error_code = 2512;
  // Finish the install form by itself after that long (-1: wait for the user's click).
  int auto_install_ms = -1;
  // Close by itself after that long on the error screen (-1: wait for the user).
  int auto_close_ms = -1;
  // The worker only waits for the quit; a test drives the controller itself.
  bool manual = false;
};

// The install summary the demo's agent would send.
Wickstart::InstallSummary DemoSummary(int32_t status, const std::string& location = "/home/player/Games/Tessaline");

// The error's two texts from the program's catalogues.
void PostDemoError(Wickstart::GuiController& controller, const DemoOptions& options);

// The scripted bootstrap. Every call that the controller makes is also reported to `report`
// ("finalize run_on_startup=1", "install_dir /x", "locale deDE", ...), from whichever thread.
class DemoBootstrap : public Wickstart::BootstrapLink {
 public:
  DemoBootstrap(Wickstart::GuiController& controller, DemoOptions options,
                std::function<void(const std::string&)> report);
  ~DemoBootstrap() override;

  bool IsSetupMode() const override { return true; }
  void ThreadMain() override;
  void SetWorkerThread(Halvorn::Thread::ThreadRecord* record) override { worker_ = record; }
  bool IsWorkerRunning() const override { return running_.load(); }
  void SetRequestedState(int32_t state) override;
  void SetLocale(const std::string& locale) override;
  void CancelDownloads() override;
  std::string GetLocale() const override;
  int32_t GetInstalledAgentVersion(int32_t build) const override { return build == 1 ? 3094 : -1; }
  void SetRunOnStartup(bool run_on_startup) override;
  bool HasInstallContext() const override { return true; }
  void SetInstallDir(const std::string& folder) override;
  void SetShortcut(bool shortcut) override;
  void FinalizeInstallRequest() override;
  uint64_t GetAvailableDiskSpace(const Wickstart::InstallSummary& summary) const override;
  void WriteUserRegistryString(const std::string& subkey, const std::string& name, const std::string& value) override;

 private:
  // Waits up to `ms` (or without a limit for -1) for the predicate or the user's quit; false on
  // the quit.
  bool WaitFor(int ms, const std::function<bool()>& done);
  bool Step(int32_t zone, float fraction, int ms);
  void Notify();

  Wickstart::GuiController& controller_;
  const DemoOptions options_;
  std::function<void(const std::string&)> report_;
  Halvorn::Thread::ThreadRecord* worker_ = nullptr;
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool finalized_ = false;
  bool quit_ = false;
  bool language_confirmed_ = false;
  bool run_on_startup_ = true;
  std::string locale_ = "enUS";
};

}  // namespace ui_demo
