// The user interface's brain and the only object through which the setup core reaches the
// window: it owns the bootstrap, applies the UI state and progress zone the setup core asks for,
// chooses and fills the screens, runs the closures other threads queue for the UI thread, reacts
// to the widgets' actions and shuts the program down once the worker has finished.
//
// Everything that touches the window itself is a virtual operation that the application window
// (Win32App) implements. The controller runs on the UI thread, driven by the window's 1 ms
// timer (Tick); the worker thread and the update engine's threads use only the operations
// marked "any thread".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/queue/thread_safe_queue.h"
#include "platform/critical_section.h"
#include "ui/controller/controller_links.h"
#include "ui/controller/ui_state.h"
#include "ui/screens/screen.h"

namespace Wickstart {

class GuiController {
 public:
  using Closure = std::function<void()>;

  // Installs the translation hooks, the language list and the locale's face, creates the
  // bootstrap and takes the start time.
  explicit GuiController(ControllerLinks links);
  // Frees the screens, then releases the bootstrap (whose destructor joins the worker).
  virtual ~GuiController();
  GuiController(const GuiController&) = delete;
  GuiController& operator=(const GuiController&) = delete;

  // The window's operations, in slot order.
  virtual ProgressZone GetProgressZone() const;
  virtual void ResizeToScreen() = 0;
  // Lets the user pick a folder starting from `path`; true when one was picked, `path` then
  // holds it joined with the folder name.
  virtual bool ChooseFolder(std::string& path, const std::string& folder_name) = 0;
  virtual void UpdateBootstrapProgress() = 0;
  virtual void ShowError() = 0;
  virtual void Redraw() = 0;
  virtual void ShowWarningBox() = 0;
  virtual void Quit() = 0;
  virtual void UpdateTitle() = 0;
  virtual void RequestClose() = 0;
  virtual void DragMove(float x, float y) = 0;
  virtual void Minimize() = 0;

  // UI thread: every timer message.
  void Tick();
  // UI thread: the window's close message, Escape and the "exit" action.
  void RequestQuit();
  // UI thread (inside a closure the install context queues).
  void PostInstallSummary(const InstallSummary& summary);
  // Called by the setup core when it launches the desktop application.
  void SendRunOnStartupTelemetry();

  // Any thread.
  // Stores the zone and the overall progress; a zone outside 0..12 is refused (logged, nothing
  // stored).
  void SetProgressZone(int32_t zone, float fraction);
  // Hands the UI thread a closure (run by the next tick, in order).
  void PostToUi(Closure closure);
  // The requested UI state; a value that is no UI state is refused (logged).
  void SetRequestedUiState(int32_t state);
  void SetWaitingForAnotherUpdate(bool waiting);
  void SetRestartPending(bool pending);
  // The worker's body has returned.
  void SetWorkerFinished();
  // Hands a failure over: code string, localized text and warning flag together, under the
  // controller's lock.
  void PostError(const std::string& code, const std::string& text, bool warning);
  // Read by the worker's loops.
  bool QuitRequested() const { return quit_flag_.load() != 0; }

  // The UI texts: the setup core's TranslateText.
  std::string TranslateText(const std::string& text);

  // For the window and for tests.
  int32_t current_ui_state() const { return current_state_; }
  int32_t requested_ui_state() const { return requested_state_.load(); }
  float overall_progress() const { return overall_progress_.load(); }
  const std::string& status_text() const { return status_text_; }
  ui::Screen* current_screen() const { return current_screen_; }
  const std::string& current_screen_name() const { return current_screen_name_; }
  bool worker_finished() const { return worker_finished_.load(); }
  bool run_on_startup() const { return run_on_startup_; }
  std::string error_code();
  std::string error_text();
  // The bootstrap (null only when the links made none).
  BootstrapLink* bootstrap() { return bootstrap_.get(); }
  SetupServices& services() { return *services_; }
  // The screen of that name, built on first use and kept.
  ui::Screen* LoadScreen(const std::string& name);
  // The tick clock in milliseconds.
  uint64_t NowMs() const;
  // When the next tick has work to do unless something wakes the window first (every field
  // another thread writes, every closure and every input wakes it): at once after a tick that
  // changed the state or ran closures, at the invisible delay's or the quit's deadline, and
  // never (UINT64_MAX) on a screen that waits for the user or the worker.
  virtual uint64_t NextTickTime() const;

 protected:
  // The window is told that a closure or a field written by another thread is waiting, so that
  // its loop wakes at once. Called on any thread.
  virtual void WakeUi() {}

  void SetUiState(int32_t state);
  void ShowScreen(const std::string& name);
  // Releases the bootstrap, whose destructor joins the worker thread. The window calls it first
  // thing in its destructor: the worker's last calls (worker finished) wake the window's loop,
  // which must still be there.
  void ReleaseBootstrap();
  // The locked read of the error triple.
  void ReadError(std::string* code, std::string* text, bool* warning);
  AnalyticsSink* analytics() const { return analytics_.get(); }
  platform::CriticalSection& lock() { return lock_; }
  bool OpenUrl(const std::string& url);
  // The address of a page of the redirect service ("/App/<locale>/setup/..."), always over HTTPS.
  std::string RedirectPage(const std::string& path);

 private:
  void RunClosures();
  void UpdateStatusText();
  void RefreshScreen();
  void ReportUiState(int32_t state);
  void ShowErrorScreen();
  void BindActions(ui::Screen& screen);
  void ApplyInstallSummary(const InstallSummary& summary);
  void FillInstallForm(const InstallSummary& summary);
  void CheckInstallLocation(ui::Screen& screen, int32_t status, bool setup_mode);
  void ChangeInstallLocation();
  void OnInstallClicked();
  void OnLanguageChanged(ui::Selectable& selectable);
  void ConfirmLanguage();
  void OpenErrorLink();
  void ContinueFromInterstitial();
  void OpenApplicationPage();
  void ShutdownStep();
  void RefreshInstallScreen(ui::Screen& screen);

  std::shared_ptr<SetupServices> services_;
  std::shared_ptr<AnalyticsSink> analytics_;
  std::function<uint64_t()> clock_ms_;
  std::function<bool(const std::string&)> open_url_;
  std::shared_ptr<BootstrapLink> bootstrap_;

  std::atomic<int32_t> progress_zone_{ZONE_VERSIONCHECK};
  std::atomic<float> overall_progress_{0};
  std::atomic<uint8_t> quit_flag_{0};
  // Guarded by lock_.
  std::string error_code_;
  std::string error_text_;
  bool error_is_warning_ = false;
  std::string status_text_;
  // The key the status text was last looked up for, and in which locale.
  std::string status_key_;
  std::string status_locale_;
  std::atomic<bool> waiting_for_another_update_{false};
  std::atomic<bool> worker_finished_{false};
  std::atomic<bool> restart_pending_{false};
  bool run_on_startup_ = true;
  std::string folder_name_;
  bool install_form_announced_ = true;
  std::unordered_map<std::string, std::unique_ptr<ui::Screen>> screens_;
  ui::Screen* current_screen_ = nullptr;
  std::string current_screen_name_;
  int32_t current_state_ = UISTATE_RUNNING_INVISIBLE;
  std::atomic<int32_t> requested_state_{UISTATE_RUNNING_INVISIBLE};
  uint64_t start_time_ = 0;
  uint64_t quit_time_ = 0;
  platform::CriticalSection lock_;
  Halvorn::Util::ThreadSafeQueue<Closure> closures_;
  std::deque<Closure> drain_;
  Closure pending_summary_;
  bool interstitial_done_ = false;
  // The last tick changed something (state, closures, a refresh it could not make).
  bool tick_busy_ = true;
  uint64_t invisible_delay_ = 0;
};

}  // namespace Wickstart
