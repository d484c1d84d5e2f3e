/*
 * Plays a scripted installer behind the real window. ThreadMain runs on the worker thread and
 * moves the controller from screen to screen, while the controller's calls come back through the
 * setters, which store what the user chose. The flags they share are guarded by mutex_, and
 * changed_ wakes the worker when one is set. The script's pauses all go through WaitFor, where
 * quit_ ends them early, so a quit unwinds the script from wherever it stands. Summaries and the
 * later screen changes are handed over with PostToUi.
 */
#include "testing/ui-demo/demo_links.h"

#include <chrono>

#include "setup/error_catalogue.h"
#include "setup/error_codes.h"
#include "setup/service_settings.h"
#include "setup/settings.h"
#include "setup/string_table.h"
#include "testing/render-screens/screen_samples.h"

namespace ui_demo {

// ---- the script ----

Wickstart::InstallSummary DemoSummary(int32_t status, const std::string& location) {
  Wickstart::InstallSummary s;
  s.required_size = 1'234'567'890;
  s.ready = true;
  s.install_location = s.displayed_location = location;
  s.folder_name = "Tessaline";
  s.location_status = status;
  return s;
}

void PostDemoError(Wickstart::GuiController& controller, const DemoOptions& options) {
  const Wickstart::ErrorDetails details = {
      {"game_name", "Corvale"}, {"current_spec", "2 GB"}, {"min_spec", "4 GB"}, {"filename", "Tessaline.exe"}};
  // The exception type, not the number, selects which family of texts error_code is looked up in,
  // so the same code can give different texts.
  const Wickstart::ErrorScreenTexts texts =
      options.agent_error ? Wickstart::MakeErrorScreenTexts(Wickstart::AgentException(options.error_code, details))
                          : Wickstart::MakeErrorScreenTexts(Wickstart::WickstartException(options.error_code, details));
  controller.PostError(texts.code, texts.message, false);
}

DemoBootstrap::DemoBootstrap(Wickstart::GuiController& controller, DemoOptions options,
                             std::function<void(const std::string&)> report)
    : controller_(controller), options_(options), report_(std::move(report)) {}

// The quit has to be set before the join: the script ends in a wait without a limit, and Join
// would never return. worker_ is null when no thread was handed over.
DemoBootstrap::~DemoBootstrap() {
  CancelDownloads();
  if (worker_) {
    Halvorn::Thread::Join(worker_);
    Halvorn::Thread::Release(worker_);
  }
}

// Called with mutex_ held, after the flag has been changed.
void DemoBootstrap::Notify() { changed_.notify_all(); }

// done runs with mutex_ held, so it may read the flags directly but must not lock the mutex again.
// It is tested before the first sleep, so a flag set earlier is not missed.
bool DemoBootstrap::WaitFor(int ms, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return quit_ || done(); };
  if (ms < 0) {
    changed_.wait(lock, ready);
  } else {
    changed_.wait_for(lock, std::chrono::milliseconds(ms), ready);
  }
  // True means only that the user has not quit; a timeout returns true as well, so a caller that
  // cares must look at its own flag.
  return !quit_;
}

bool DemoBootstrap::Step(int32_t zone, float fraction, int ms) {
  controller_.SetProgressZone(zone, fraction);
  // Pacing only: the step ends early when the user quits.
  return WaitFor(ms, [] { return false; });
}

void DemoBootstrap::ThreadMain() {
  running_.store(true);
  report_("worker started");
  // The script sits in a lambda so that each early return on a quit still reaches the closing
  // steps below it.
  [&] {
    if (options_.manual) {
      WaitFor(-1, [] { return false; });
      return;
    }
    if (options_.language) {
      controller_.SetRequestedUiState(Wickstart::UISTATE_SELECT_LANGUAGE);
      if (!WaitFor(-1, [this] { return language_confirmed_; })) return;
    }
    for (int32_t zone : {Wickstart::ZONE_VERSIONCHECK, Wickstart::ZONE_REPLACESETUP, Wickstart::ZONE_INSTALLAGENT}) {
      // Eleven steps, 0.0 to 1.0 inclusive. With the default 30 ms, the three zones take about 3 *
      // 11 * 30 = 990 ms.
      for (int i = 0; i <= 10; ++i) {
        if (!Step(zone, i / 10.0f, options_.step_ms)) return;
      }
    }
    const Wickstart::InstallSummary first = DemoSummary(options_.first_status);
    // The summary is captured by value because the posted call may run after this scope has moved
    // on.
    controller_.PostToUi([this, first] { controller_.PostInstallSummary(first); });
    // Gets past here either by the user's click or by the timeout; in the second case finalized_
    // is still false and the script submits the form itself.
    if (!WaitFor(options_.auto_install_ms, [this] { return finalized_; })) return;
    if (!finalized_) FinalizeInstallRequest();
    // The agent accepted the form: the install screen.
    controller_.PostToUi([this] { controller_.SetRequestedUiState(Wickstart::UISTATE_RUNNING_INSTALL_PROGRESS); });
    const int install_ms = options_.install_step_ms >= 0 ? options_.install_step_ms : options_.step_ms;
    for (int32_t zone : {Wickstart::ZONE_INSTALLCLIENT_WEB, Wickstart::ZONE_UPDATECLIENT_WEB}) {
      for (int i = 0; i <= 10; ++i) {
        if (!Step(zone, i / 10.0f, install_ms)) return;
      }
    }
    PostDemoError(controller_, options_);
    report_("error posted");
    if (options_.auto_close_ms >= 0) {
      // The predicate never holds, so true can only mean that the time ran out without a quit.
      if (WaitFor(options_.auto_close_ms, [] { return false; })) {
        controller_.PostToUi([this] { controller_.RequestQuit(); });
      }
    }
    // Keeps the worker alive on the error screen until the quit arrives.
    WaitFor(-1, [] { return false; });
  }();
  report_("worker finished");
  // Cleared before the controller is told, so that a handler asking IsWorkerRunning already gets
  // false.
  running_.store(false);
  controller_.SetWorkerFinished();
}

void DemoBootstrap::SetRequestedState(int32_t state) {
  // Reported before the lock is taken, so the callback may call back into this object without a
  // deadlock.
  report_("bootstrap state " + std::to_string(state));
  std::lock_guard<std::mutex> lock(mutex_);
  if (state == Wickstart::kBootstrapStateCheckEnvironment) language_confirmed_ = true;
  if (state == Wickstart::kBootstrapStateExiting) quit_ = true;
  Notify();
}

void DemoBootstrap::SetLocale(const std::string& locale) {
  report_("locale " + locale);
  std::lock_guard<std::mutex> lock(mutex_);
  locale_ = locale;
}

void DemoBootstrap::CancelDownloads() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  Notify();
}

std::string DemoBootstrap::GetLocale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locale_;
}

void DemoBootstrap::SetRunOnStartup(bool run_on_startup) {
  std::lock_guard<std::mutex> lock(mutex_);
  run_on_startup_ = run_on_startup;
}

void DemoBootstrap::SetInstallDir(const std::string& folder) {
  report_("install_dir " + folder);
  // The agent checks the new folder and asks again: a good one.
  const Wickstart::InstallSummary again = DemoSummary(0, folder);
  controller_.PostToUi([this, again] { controller_.PostInstallSummary(again); });
}

void DemoBootstrap::SetShortcut(bool shortcut) { report_(std::string("shortcut ") + (shortcut ? "1" : "0")); }

// Reached from the controller on a click and from the worker on the timeout. The startup choice is
// copied under the lock so that the report can run outside it.
void DemoBootstrap::FinalizeInstallRequest() {
  bool run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finalized_ = true;
    run = run_on_startup_;
    Notify();
  }
  report_(std::string("finalize run_on_startup=") + (run ? "1" : "0"));
}

uint64_t DemoBootstrap::GetAvailableDiskSpace(const Wickstart::InstallSummary&) const { return 98'765'432'100; }

void DemoBootstrap::WriteUserRegistryString(const std::string& subkey, const std::string& name,
                                            const std::string& value) {
  // Nothing is stored; the write only shows up in the report.
  report_("registry " + subkey + "\\" + name + "=" + value);
}

}  // namespace ui_demo
