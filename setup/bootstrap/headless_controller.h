#pragma once

// A controller without a window: it owns the bootstrap, starts its worker, answers the language
// choice and the install form by itself, runs the closures the worker queues, keeps the posted
// error and the progress, and shuts the run down when the worker has finished. The program uses it while there is no
// window, and tests use it to run the state machine without a display.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "setup/bootstrap/bootstrap.h"

namespace Wickstart {

class HeadlessController final : public BootstrapHost {
 public:
  struct Options {
    // The locale chosen when the worker asks for the language screen; empty: the string table's
    // current locale.
    std::string language;
  };

  // The exit code of a run that ended on the error screen: the setup error's code when it fits
  // an exit status (1 to 254), 255 for any other error (agent errors included).
  static int ExitCodeForError(const std::string& error_code);

  HeadlessController(BootstrapPeers peers, Options options);
  ~HeadlessController() override;
  HeadlessController(const HeadlessController&) = delete;
  HeadlessController& operator=(const HeadlessController&) = delete;

  // Starts the worker and serves it until it has finished; the process's exit code: 0, or the
  // posted error's (ExitCodeForError). Call once.
  int Run();
  // The user quits: the quit flag, then the bootstrap's downloads are cancelled. Any thread.
  void RequestQuit();

  Bootstrap& bootstrap() { return *bootstrap_; }

  // What the worker handed over, for tests.
  struct PostedError {
    std::string code;
    std::string message;
    bool warning = false;
  };
  PostedError posted_error() const;
  bool restart_pending() const { return restart_pending_.load(); }
  int32_t progress_zone() const { return zone_.load(); }
  float progress_fraction() const { return fraction_.load(); }
  bool waiting_for_another_update() const { return waiting_.load(); }
  int run_on_startup_reports() const { return run_on_startup_reports_.load(); }

  // BootstrapHost.
  bool quit_requested() const override { return quit_.load(); }
  void SetRequestedUiState(int32_t state) override;
  void PostError(const std::string& code, const std::string& message, bool warning) override;
  void SetRestartPending() override { restart_pending_.store(true); }
  void SetWorkerFinished() override;
  void SetProgressZone(ProgressZone zone, float fraction) override;
  void SetWaitingForAnotherUpdate(bool waiting) override { waiting_.store(waiting); }
  void PostTask(std::function<void()> closure) override;
  void SendRunOnStartupTelemetry() override { run_on_startup_reports_.fetch_add(1); }
  // The install form: a location the agent accepts is confirmed as proposed (as a click on
  // "Install" would); a refused one ends the run, there being nobody to pick another.
  void ShowInstallSummary(const InstallSummary& summary) override;
  int install_summaries() const { return install_summaries_.load(); }

 private:
  void ConfirmLanguage();

  Options options_;
  mutable std::mutex mutex_;  // guards the fields below and is the "controller's lock"
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int32_t requested_ui_state_ = 0;
  int32_t ui_state_ = 0;
  PostedError error_;
  bool worker_finished_ = false;

  std::atomic<bool> quit_{false};
  std::atomic<bool> restart_pending_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<int32_t> zone_{ZONE_VERSIONCHECK};
  std::atomic<float> fraction_{0.0f};
  std::atomic<int> run_on_startup_reports_{0};
  std::atomic<int> install_summaries_{0};
  std::unique_ptr<Bootstrap> bootstrap_;  // last: it goes first, joining the worker
};

}  // namespace Wickstart
