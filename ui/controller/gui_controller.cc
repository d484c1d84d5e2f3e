/*
 * Runs the setup window as a state machine that Tick advances on the UI thread. Calls from other
 * threads store a flag, fill the locked error triple or queue a closure, then wake the window.
 * Tick applies the requested state, picks the next one from the error, worker, restart and quit
 * flags, runs the queued closures and refreshes the visible screen. SetUiState puts a state into
 * effect: it shows the state's screen, if it has one, and reports it to analytics. Screens are
 * built on first use, bound to the handlers once and kept until destruction. The widget tree's
 * lock comes before the controller's lock and the screen mutex.
 */
#include "ui/controller/gui_controller.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/log/log.h"
#include "base/util/small_utils.h"
#include "base/util/url_opener.h"
#include "ui/accessibility/registry.h"
#include "ui/controller/action_names.h"
#include "ui/screens/resource_data.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/widget_hooks.h"

namespace Wickstart {

namespace {

const tsln::log::Source kMain("Main");

// Invisible delay in launcher mode.
constexpr uint64_t kLauncherInvisibleDelayMs = 1500;
// How long quitting from the bootstrap screen waits for the worker.
constexpr uint64_t kQuitGraceMs = 1000;

// The steady clock does not jump when the system time is changed, so deadlines added to an earlier
// reading stay valid.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A null screen gives null, so callers need a single check for a missing screen or widget.
template <class T>
T* Find(ui::Screen* screen, const char* id) {
  return screen ? screen->FindAs<T>(id) : nullptr;
}

// A screen without the label is left as it is, so callers need not know which labels a layout
// contains.
void SetLabelText(ui::Screen* screen, const char* id, const std::string& text) {
  if (auto* label = Find<ui::Label>(screen, id)) label->set_text(text);
}

void SetVisible(ui::Screen* screen, const char* id, bool visible) {
  if (ui::Layer* w = screen ? screen->Find(id) : nullptr) w->set_visible(visible);
}

// Initialization of a local static is thread-safe, and because the mutex is not deleted it is
// still valid during static destruction. All controllers in the process share it.
std::mutex& ScreenLoadMutex() {
  static std::mutex* m = new std::mutex;  // process-wide, used until the end
  return *m;
}

}  // namespace

// The click table and the widgets' action names both pass through here, so BindActions can compare
// plain integers.
uint32_t ActionHash(const std::string& action) { return Fnv1a32(action.c_str()); }

// The factory receives this object while the base part is still being constructed, so virtual
// calls made from it do not reach the derived window class. The members are ready by then, as is
// the clock.
GuiController::GuiController(ControllerLinks links)
    : services_(std::move(links.services)),
      analytics_(std::move(links.analytics)),
      clock_ms_(std::move(links.clock_ms)),
      open_url_(std::move(links.open_url)) {
  if (!clock_ms_) clock_ms_ = SteadyMs;
  // Read before the bootstrap is created, so the time its creation takes counts towards the
  // launcher's delay.
  start_time_ = NowMs();
  if (links.make_bootstrap) bootstrap_ = links.make_bootstrap(*this);

  // The hooks live outside this object and the destructor leaves them installed. The weak pointer
  // keeps them from prolonging the services' life; once the services are gone, text passes through
  // unchanged.
  std::weak_ptr<SetupServices> weak = services_;
  auto translate = [weak](const std::string& text) {
    auto services = weak.lock();
    return services ? services->TranslateText(text) : text;
  };
  ui::SetTextHook(translate);
  ui::SetAssetHook(translate);
  ui::SetLanguageSource([weak] {
    auto services = weak.lock();
    return services ? services->Languages() : std::vector<ui::LanguageEntry>{};
  });
  if (services_) ui::SelectLocaleFont(services_->LocaleFallbackFont(services_->CurrentLocale()));
  // Every widget the screens build gets its accessibility provider.
  accessibility::Registry::InstallWidgetHooks();

  // Setup mode, and a controller without a bootstrap, show the window on the first tick. A
  // launcher started at clock 10000 stays hidden until 11500.
  invisible_delay_ = (bootstrap_ && !bootstrap_->IsSetupMode()) ? kLauncherInvisibleDelayMs : 0;
  // Shown until UpdateStatusText finds a key. status_key_ stays empty here, so the first non-empty
  // key is looked up and replaces this text.
  status_text_ = services_ ? services_->LookupString("Initializing") : std::string();
}

GuiController::~GuiController() {
  {
    accessibility::TreeGuard tree;
    std::lock_guard<std::mutex> guard(ScreenLoadMutex());
    // The registry is given each raw pointer while the screen still exists; after clear() the
    // pointers would dangle. current_screen_ points into the same map and is dropped for the same
    // reason.
    for (const auto& [name, screen] : screens_) accessibility::Registry::Get().ForgetScreen(screen.get());
    current_screen_ = nullptr;
    screens_.clear();
  }
  // Done after both locks are released: the bootstrap's destructor joins the worker, and the join
  // would not end if the worker were waiting for one of them.
  bootstrap_.reset();
}

// Leaves bootstrap_ null, so the reset in the destructor does nothing more and the handlers' null
// checks take their no-bootstrap branch.
void GuiController::ReleaseBootstrap() { bootstrap_.reset(); }

ProgressZone GuiController::GetProgressZone() const { return static_cast<ProgressZone>(progress_zone_.load()); }

uint64_t GuiController::NowMs() const { return clock_ms_(); }

std::string GuiController::TranslateText(const std::string& text) {
  return services_ ? services_->TranslateText(text) : text;
}

// ---- fields other threads write ----

void GuiController::SetProgressZone(int32_t zone, float fraction) {
  float progress = 0;
  // Checked before anything is stored, which keeps progress_zone_ within the zone table and makes
  // the cast in GetProgressZone valid.
  if (!ZoneProgress(zone, fraction, &progress)) {
    TSLN_LOG(kMain, tsln::log::LEVEL_WARNING) << "Progress zone out of range ignored: " << zone;
    return;
  }
  // exchange returns the previous zone, so repeated reports from one zone move the progress
  // without another log line.
  if (progress_zone_.exchange(zone) != zone) {
    TSLN_LOG(kMain, tsln::log::LEVEL_INFO) << "Progress zone changed to: " << ProgressZoneName(zone);
  }
  overall_progress_.store(progress);
  WakeUi();
}

void GuiController::PostToUi(Closure closure) {
  // The closure is queued before the wake-up; the other way round the loop could wake, find
  // nothing and go back to sleep.
  closures_.Push(std::move(closure));
  WakeUi();
}

void GuiController::SetRequestedUiState(int32_t state) {
  if (!IsUiState(state)) {
    TSLN_LOG(kMain, tsln::log::LEVEL_WARNING) << "Requested UI state out of range ignored: " << state;
    return;
  }
  // This only records a wish that the next Tick applies. A second request before that tick
  // replaces the first.
  requested_state_.store(state);
  WakeUi();
}

void GuiController::SetWaitingForAnotherUpdate(bool waiting) {
  waiting_for_another_update_.store(waiting);
  WakeUi();
}

void GuiController::SetRestartPending(bool pending) {
  restart_pending_.store(pending);
  WakeUi();
}

void GuiController::SetWorkerFinished() {
  worker_finished_.exchange(true);
  WakeUi();
}

// Tick recognizes an error by a non-empty code, so text posted with an empty code does not lead to
// the error screen. A later call replaces the whole triple. The lock is released before the
// wake-up because RefreshScreen skips its work when it finds the lock taken.
void GuiController::PostError(const std::string& code, const std::string& text, bool warning) {
  {
    platform::CriticalSectionGuard guard(lock_);
    error_code_ = code;
    error_text_ = text;
    error_is_warning_ = warning;
  }
  WakeUi();
}

// Null outputs are skipped. Values read in one call belong to the same PostError, which separate
// calls of error_code and error_text cannot promise.
void GuiController::ReadError(std::string* code, std::string* text, bool* warning) {
  platform::CriticalSectionGuard guard(lock_);
  if (code) *code = error_code_;
  if (text) *text = error_text_;
  if (warning) *warning = error_is_warning_;
}

std::string GuiController::error_code() {
  std::string code;
  ReadError(&code, nullptr, nullptr);
  return code;
}

std::string GuiController::error_text() {
  std::string text;
  ReadError(nullptr, &text, nullptr);
  return text;
}

// ---- the tick ----

void GuiController::Tick() {
  // The widget tree's lock before the controller's, always.
  accessibility::TreeGuard tree;
  const int32_t state_before = current_state_;
  tick_busy_ = false;
  const int32_t requested = requested_state_.load();
  // Applied before the switch below, so the transitions are judged from the requested state within
  // the same tick.
  if (requested != current_state_) SetUiState(requested);

  const uint64_t now = NowMs();
  // Only the flag is taken under the lock. The lock must be free again before SetUiState, since
  // entering the error state reads the triple through ReadError.
  bool has_error;
  {
    platform::CriticalSectionGuard guard(lock_);
    has_error = !error_code_.empty();
  }
  const bool quit = QuitRequested();
  switch (current_state_) {
    // An error outranks a finished worker, which outranks a pending restart, which outranks the
    // delay. Quit is not examined here but stays recorded. With a start at 0 and a quit at 600, a
    // launcher shows the bootstrap screen at 1500 and may shut down from 1600.
    case UISTATE_RUNNING_INVISIBLE:
      if (has_error) {
        SetUiState(UISTATE_RUNNING_ERROR);
      } else if (worker_finished_.load()) {
        SetUiState(UISTATE_SHUTDOWN);
      } else if (restart_pending_.load()) {
        // Stays invisible until the worker has finished.
      } else if (now >= start_time_ + invisible_delay_) {
        SetUiState(UISTATE_RUNNING_BOOTSTRAP);
      }
      break;
    case UISTATE_RUNNING_BOOTSTRAP:
      // The grace gives the worker time to stop while the screen is still up. A quit at 5000
      // leaves this state at 6000, not at 5999; meanwhile an error or a finished worker still ends
      // it earlier.
      if (quit && now >= quit_time_ + kQuitGraceMs) {
        SetUiState(UISTATE_SHUTDOWN);
      } else if (has_error) {
        SetUiState(UISTATE_RUNNING_ERROR);
      } else if (worker_finished_.load()) {
        SetUiState(UISTATE_SHUTDOWN);
      }
      break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      if (quit) {
        SetUiState(UISTATE_SHUTDOWN);
      } else if (has_error) {
        SetUiState(UISTATE_RUNNING_ERROR);
      } else if (worker_finished_.load()) {
        SetUiState(UISTATE_SHUTDOWN);
      }
      break;
    // A finished worker does not close this screen, so the user can read the message until a quit
    // arrives.
    case UISTATE_RUNNING_ERROR:
      if (quit) SetUiState(UISTATE_SHUTDOWN);
      break;
    case UISTATE_SHUTDOWN:
      ShutdownStep();
      break;
    case UISTATE_SELECT_LANGUAGE:
    case UISTATE_RUNNING_INTERSTITIAL:
    // These screens wait for the user, so the worker having finished is no reason to leave them.
    case UISTATE_RUNNING_INSTALL_INIT:
      if (quit) {
        SetUiState(UISTATE_SHUTDOWN);
      } else if (has_error) {
        SetUiState(UISTATE_RUNNING_ERROR);
      }
      break;
    default:
      break;
  }
  // Closures run after the switch, so a state they request is applied by the following tick; the
  // comparison below then asks for that tick at once.
  RunClosures();
  if (current_state_ != state_before || requested_state_.load() != current_state_) tick_busy_ = true;
}

// Must mirror the conditions in Tick. A transition that depends on time needs its deadline here,
// or the loop sleeps past it; one that depends on a flag needs a WakeUi where the flag is set.
uint64_t GuiController::NextTickTime() const {
  const uint64_t now = NowMs();
  if (tick_busy_ || requested_state_.load() != current_state_) return now + 1;
  switch (current_state_) {
    case UISTATE_RUNNING_INVISIBLE:
      // The delay may already have passed while the restart holds the window back; returning that
      // old deadline would make the loop spin.
      if (restart_pending_.load()) return UINT64_MAX;
      return start_time_ + invisible_delay_;
    case UISTATE_RUNNING_BOOTSTRAP:
      return QuitRequested() ? quit_time_ + kQuitGraceMs : UINT64_MAX;
    case UISTATE_SHUTDOWN:
      return now + 1;  // waits for the worker thread to have stopped
    default:
      return UINT64_MAX;
  }
}

void GuiController::RunClosures() {
  // Closures are taken out in one batch and run from drain_. One that a running closure posts
  // lands in closures_ and waits for the next tick, so a closure that posts itself cannot keep
  // this loop going.
  closures_.SwapContents(drain_);
  if (!drain_.empty()) tick_busy_ = true;
  for (Closure& closure : drain_) {
    // Calling an empty std::function throws, so empty entries are skipped.
    if (closure) closure();
  }
  drain_.clear();
  UpdateStatusText();
  RefreshScreen();
}

// A quit outranks waiting for another update, which outranks the zone. A null key keeps the
// current text, while an empty key clears it without asking the string table.
void GuiController::UpdateStatusText() {
  const char* key;
  if (QuitRequested()) {
    key = "Close_Waiting";
  } else if (waiting_for_another_update_.load()) {
    key = "Updating_Wait";
  } else {
    key = ZoneStatusKey(progress_zone_.load());
    if (!key) return;  // no zone of the table: the text stays
  }
  if (!services_) return;
  // The string table is asked only when the key or the locale changed.
  const std::string locale = services_->CurrentLocale();
  if (key == status_key_ && locale == status_locale_) return;
  status_key_ = key;
  status_locale_ = locale;
  status_text_ = *key ? services_->LookupString(key) : std::string();
}

void GuiController::RefreshScreen() {
  // The UI thread does not wait for a thread that holds the lock; it skips this refresh and marks
  // the tick busy to try again. Every path after a successful TryEnter has to reach Leave below.
  if (!lock_.TryEnter()) {
    tick_busy_ = true;  // another thread holds the lock: again next tick
    return;
  }
  // Chosen by screen name instead of state, because the shutdown state shows no screen of its own:
  // the bootstrap screen stays up and keeps being refreshed while the worker stops.
  if (current_screen_name_ == "bootstrap") {
    UpdateBootstrapProgress();
  } else if (current_state_ == UISTATE_RUNNING_ERROR) {
    ShowError();
  } else if (current_state_ == UISTATE_RUNNING_INSTALL_PROGRESS && current_screen_) {
    RefreshInstallScreen(*current_screen_);
  }
  Redraw();
  lock_.Leave();
}

void GuiController::RefreshInstallScreen(ui::Screen& screen) {
  const float progress = overall_progress_.load();
  if (auto* bar = screen.FindAs<ui::Progress>("install_progress")) bar->SetValue(progress);
  if (progress_zone_.load() == ZONE_DONE) {
    SetLabelText(&screen, "install_zone_text", "");
    SetVisible(&screen, "install_progress", false);
    SetLabelText(&screen, "install_progress_text", TranslateText("{Launching_Client}"));
    return;
  }
  SetLabelText(&screen, "install_zone_text", status_text_);
  if (services_) {
    // The cast drops the fraction, so a progress of 0.425 is shown as 42.
    const int64_t percent = static_cast<int64_t>(progress * 100);
    SetLabelText(&screen, "install_progress_text", services_->FormatString("Installing_App", {percent}));
  }
}

// ---- states and screens ----

void GuiController::SetUiState(int32_t state) {
  if (state == current_state_) return;
  TSLN_LOG(kMain, tsln::log::LEVEL_INFO) << "UI State changed to: " << UiStateName(state);
  current_state_ = state;
  // Without this the next Tick would find the old request different from the new state and switch
  // back, for example from the error screen to the bootstrap screen.
  requested_state_.store(state);
  switch (state) {
    case UISTATE_SELECT_LANGUAGE:
      ShowScreen("language");
      break;
    case UISTATE_RUNNING_BOOTSTRAP:
      ShowScreen("bootstrap");
      break;
    case UISTATE_RUNNING_INTERSTITIAL:
      ShowScreen("interstitial");
      break;
    case UISTATE_RUNNING_INSTALL_INIT:
      ShowScreen("splash");
      break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      // A new installation starts from zero, so the first refresh does not show progress left by
      // earlier zones.
      overall_progress_.store(0);
      progress_zone_.store(ZONE_VERSIONCHECK);
      ShowScreen("install");
      break;
    case UISTATE_RUNNING_ERROR:
      ShowErrorScreen();
      break;
    default:
      break;
  }
  ReportUiState(state);
}

void GuiController::ReportUiState(int32_t state) {
  AnalyticsSink* sink = analytics_.get();
  if (!sink) return;
  switch (state) {
    case UISTATE_RUNNING_INSTALL_INIT: {
      const int32_t retail = bootstrap_ ? bootstrap_->GetInstalledAgentVersion(1) : -1;
      // Minus one is reported when there is no bootstrap to ask.
      const int32_t beta = bootstrap_ ? bootstrap_->GetInstalledAgentVersion(2) : -1;
      sink->SendInstallReport("install-landing", "install/landing", retail, beta);
      break;
    }
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      sink->SendInstallReport("install-tsln", "install/tsln", -1, -1);
      break;
    case UISTATE_RUNNING_ERROR:
      // The first argument separates the two error reports: 0 when the screen is entered, 1 when
      // its link is clicked in OpenErrorLink.
      sink->ReportErrorString(0, error_code(), "");
      break;
    case UISTATE_SHUTDOWN:
      sink->StopSession();
      break;
    default:
      break;
  }
}

void GuiController::ShowErrorScreen() {
  ShowScreen("error");
  bool warning = false;
  ReadError(nullptr, nullptr, &warning);
  // A warning is shown in a box and then closes the program. Once the close request becomes a
  // quit, the next tick leaves the error state for shutdown.
  if (warning) {
    ShowWarningBox();
    RequestClose();
  }
}

// The returned pointer stays valid until the controller is destroyed: the map owns each screen
// through a unique_ptr, so growth of the map does not move the screen itself. Tick may already
// hold the tree lock when this runs, so that lock has to be re-entrant.
ui::Screen* GuiController::LoadScreen(const std::string& name) {
  // The tree lock first (building a screen makes providers), then the screens' own.
  accessibility::TreeGuard tree;
  std::lock_guard<std::mutex> guard(ScreenLoadMutex());
  auto it = screens_.find(name);
  if (it != screens_.end()) return it->second.get();
  std::unique_ptr<ui::Screen> built = ui::Screen::Load(name);
  ui::Screen* screen = built.get();
  screens_.emplace(name, std::move(built));
  if (name == "language") {
    if (auto* panel = screen->FindAs<ui::RadioButtonPanel>("panel")) {
      panel->selector().set_change_callback([this](ui::Selectable& s) { OnLanguageChanged(s); });
    }
  }
  BindActions(*screen);
  return screen;
}

void GuiController::ShowScreen(const std::string& name) {
  ui::Screen* s = LoadScreen(name);
  const std::string locale = services_ ? services_->CurrentLocale() : std::string();
  if (name == "language") {
    // The language buttons carry the locale as their id, so the current locale finds its own
    // button.
    if (auto* radio = s->FindAs<ui::Selectable>(locale)) radio->SetSelected(true);
  }
  if (name == "splash") {
    const bool setup_mode = bootstrap_ ? bootstrap_->IsSetupMode() : true;
    const bool show_space_note = !(services_ && services_->IsPyrelleTool()) && setup_mode;
    if (ui::Layer* note = s->Find("game_required_space_description")) {
      // This can hide the note but not bring it back, which preserves the verdict
      // CheckInstallLocation has already given.
      note->set_visible(note->visible() && show_space_note);
    }
    // Setting bit 0x20 turns ASCII capitals into small letters, so koKR and KOKR both match. The
    // length test comes first and guards the indexing; a bare ko does not match.
    const bool korean = locale.size() == 4 && (locale[0] | 0x20) == 'k' && (locale[1] | 0x20) == 'o' &&
                        (locale[2] | 0x20) == 'k' && (locale[3] | 0x20) == 'r';
    SetVisible(s, "uninstall_instructions_header", korean);
    SetVisible(s, "uninstall_instructions_description", korean);
    if (korean) SetLabelText(s, "uninstall_instructions_description", TranslateText("{Uninstall_Description_Win}"));
  }
  SetVisible(s, "mac_close_button", false);
  SetVisible(s, "mac_minimize_button", false);
  // The screen may have been built under another locale, so its texts are translated again on each
  // showing.
  s->RefreshText();
  current_screen_name_ = name;
  current_screen_ = s;
  accessibility::Registry::Get().OnScreenChanged(s);
  TSLN_LOG(kMain, tsln::log::LEVEL_INFO) << "Active screen changed: " << name;
  if (name == "language" && analytics_) analytics_->SendPageView("/install/language-selection/");
  // Comes after current_screen_ is set, since the window gets no argument and can only ask for the
  // current screen.
  ResizeToScreen();
}

// ---- actions ----

void GuiController::BindActions(ui::Screen& screen) {
  // The click actions of buttons and links.
  struct Click {
    uint32_t hash;
    void (GuiController::*effect)();
  };
  // Filled on the first call and shared afterwards. A new click action needs a row here; widgets
  // that are neither buttons nor links get no handler from this table.
  static const Click kClicks[] = {
      {ActionHash(kActionExit), &GuiController::RequestClose},
      {ActionHash(kActionMinimize), &GuiController::Minimize},
      {ActionHash(kActionInstall), &GuiController::OnInstallClicked},
      {ActionHash(kActionChangeLocation), &GuiController::ChangeInstallLocation},
      {ActionHash(kActionSelectedLanguage), &GuiController::ConfirmLanguage},
      {ActionHash(kActionErrorLink), &GuiController::OpenErrorLink},
      {ActionHash(kActionContinue), &GuiController::ContinueFromInterstitial},
      {ActionHash(kActionDownload), &GuiController::OpenApplicationPage},
  };
  for (const auto& layer : screen.layers()) {
    ui::Layer* w = layer.get();
    if (w->action().empty()) continue;
    const uint32_t hash = ActionHash(w->action());
    if (hash == ActionHash(kActionDrag)) {
      if (auto* frame = dynamic_cast<ui::Frame*>(w)) {
        frame->set_drag_callback([this](float x, float y) { DragMove(x, y); });
      }
      continue;
    }
    if (hash == ActionHash(kActionLanguageChanged)) {
      if (auto* selector = dynamic_cast<ui::Selector*>(w)) {
        selector->set_change_callback([this](ui::Selectable& s) { OnLanguageChanged(s); });
      }
      continue;
    }
    for (const Click& click : kClicks) {
      if (click.hash != hash) continue;
      // The member pointer is captured by value. Capturing this is sound because the controller
      // owns the screens and destroys them with itself.
      const auto effect = click.effect;
      if (auto* button = dynamic_cast<ui::Button*>(w))
        button->set_click_callback([this, effect](ui::Button&) { (this->*effect)(); });
      if (auto* link = dynamic_cast<ui::Link*>(w))
        link->set_click_callback([this, effect](ui::Link&) { (this->*effect)(); });
    }
    // Actions without a match are ignored.
  }
}

void GuiController::RequestQuit() {
  TSLN_LOG(kMain, tsln::log::LEVEL_DEBUG) << "The user has asked wickstart to quit";
  // The time is written before the flag, because Tick uses quit_time_ as soon as it sees the flag.
  // Downloads are cancelled last, so a worker loop that returns from one already finds
  // QuitRequested true.
  quit_time_ = NowMs();
  quit_flag_.exchange(1);
  WakeUi();
  if (bootstrap_) bootstrap_->CancelDownloads();
}

// Polls instead of blocking, so the window stays responsive while the worker winds down. Without a
// bootstrap there is nothing to wait for.
void GuiController::ShutdownStep() {
  if (bootstrap_) {
    bootstrap_->SetRequestedState(kBootstrapStateExiting);
    if (bootstrap_->IsWorkerRunning()) return;  // again next tick
  }
  TSLN_LOG(kMain, tsln::log::LEVEL_DEBUG) << "Wickstart is now ready to shutdown";
  Quit();
}

// ---- the install form ----

void GuiController::PostInstallSummary(const InstallSummary& summary) {
  accessibility::TreeGuard tree;
  if (!ui::HasInterstitialScreen() || interstitial_done_) {
    ApplyInstallSummary(summary);
    return;
  }
  platform::CriticalSectionGuard guard(lock_);
  // The summary is copied into the closure and only the latest is kept. ContinueFromInterstitial
  // runs it once the user moves on.
  pending_summary_ = [this, summary] { ApplyInstallSummary(summary); };
  // Relies on the numeric order of the states: a late summary must not pull the window back from a
  // later screen.
  if (current_state_ < UISTATE_RUNNING_INTERSTITIAL) requested_state_.store(UISTATE_RUNNING_INTERSTITIAL);
}

void GuiController::ApplyInstallSummary(const InstallSummary& summary) {
  accessibility::TreeGuard tree;
  platform::CriticalSectionGuard guard(lock_);
  folder_name_ = summary.folder_name;
  FillInstallForm(summary);
  // The form is filled in any case, but it is requested only with a folder name, a ready summary
  // and an earlier state. A summary that arrives while the form is open just updates it.
  if (!folder_name_.empty() && summary.ready && current_state_ < UISTATE_RUNNING_INSTALL_INIT) {
    requested_state_.store(UISTATE_RUNNING_INSTALL_INIT);
  }
}

void GuiController::FillInstallForm(const InstallSummary& summary) {
  // Builds the form if needed, even though another screen is visible, so it is already filled when
  // it appears.
  ui::Screen* splash = LoadScreen("splash");
  SetLabelText(splash, "tsln_install_location", summary.displayed_location);
  if (services_) {
    const uint64_t available = bootstrap_ ? bootstrap_->GetAvailableDiskSpace(summary) : 0;
    const std::string required_text = services_->FormatByteSize(summary.required_size);
    const std::string available_text = services_->FormatByteSize(available);
    SetLabelText(splash, "tsln_install_space",
                 services_->FormatString("Install_Space_Requirements", {required_text, available_text}));
  }
  CheckInstallLocation(*splash, summary.location_status, bootstrap_ ? bootstrap_->IsSetupMode() : true);
  // The flag starts true because ShowScreen announces the form when it opens.
  // ChangeInstallLocation clears it, so the summary that follows a newly picked folder is
  // announced once more.
  if (!install_form_announced_) {
    accessibility::Registry::Get().OnScreenChanged(splash);
    install_form_announced_ = true;
  }
  TSLN_LOG(kMain, tsln::log::LEVEL_DEBUG) << "UpdateInstallStatus";
}

void GuiController::CheckInstallLocation(ui::Screen& screen, int32_t status, bool setup_mode) {
  // Verdict 0 allows the installation, 1 means too little space, 2 an invalid folder or name, and
  // 3 any other status. So 801 gives 1, 805 gives 2, and 807 gives 3, which disables the button
  // without a message.
  int verdict = 3;
  if (status == 0) {
    verdict = 0;
  } else if (status == 800 || (status >= 804 && status <= 806)) {
    verdict = 2;
    SetLabelText(&screen, "install_form_error", TranslateText("{Notice_InvalidInstallFolder}"));
  } else if (status == 801) {
    verdict = 1;
    SetLabelText(&screen, "install_form_error", TranslateText("{Notice_InsufficientSpace}"));
  } else if (status == 808) {
    verdict = 2;
    SetLabelText(&screen, "install_form_error", TranslateText("{Notice_InvalidFolderName}"));
  }
  if (auto* space = screen.FindAs<ui::Status>("tsln_install_space")) space->set_alternate(verdict == 1);
  if (auto* location = screen.FindAs<ui::Status>("tsln_install_location")) location->set_alternate(verdict == 2);
  SetVisible(&screen, "install_form_error", verdict == 1 || verdict == 2);
  SetVisible(&screen, "game_required_space_description",
             !(services_ && services_->IsPyrelleTool()) && verdict == 0 && setup_mode);
  if (auto* button = screen.FindAs<ui::Button>("install_button")) {
    if (verdict != 0) {
      button->set_state(ui::Button::kDisabled);
    } else if (button->state() == ui::Button::kDisabled) {
      button->set_state(ui::Button::kNormal);
    }
  }
}

void GuiController::ChangeInstallLocation() {
  std::string path;
  std::string folder_name;
  {
    // The locks cover just the copying. ChooseFolder waits for the user, and holding them that
    // long would block threads that post errors.
    accessibility::TreeGuard tree;
    platform::CriticalSectionGuard guard(lock_);
    if (auto* location = Find<ui::Label>(LoadScreen("splash"), "tsln_install_location")) path = location->Text();
    folder_name = folder_name_;
  }
  if (!ChooseFolder(path, folder_name)) return;
  // Cleared before the new directory is handed over, so the summary that answers it already finds
  // the flag down.
  install_form_announced_ = false;
  if (bootstrap_) bootstrap_->SetInstallDir(path);
}

void GuiController::OnInstallClicked() {
  auto* box = Find<ui::Checkbox>(LoadScreen("splash"), "tsln_runonstartup_checkbox");
  // A form without the checkbox counts as ticked. The choice is kept for
  // SendRunOnStartupTelemetry, which may be called later.
  run_on_startup_ = box ? box->selected() : true;
  if (!bootstrap_) return;
  bootstrap_->SetRunOnStartup(run_on_startup_);
  if (bootstrap_->HasInstallContext()) bootstrap_->SetShortcut(true);
  // Comes last, after every choice has been handed to the bootstrap.
  bootstrap_->FinalizeInstallRequest();
}

void GuiController::SendRunOnStartupTelemetry() {
  if (!bootstrap_ || !bootstrap_->HasInstallContext() || !analytics_) return;
  analytics_->SendRunOnStartup(run_on_startup_, true);
}

void GuiController::ContinueFromInterstitial() {
  // Set first, so summaries posted from now on are applied directly instead of being held back.
  interstitial_done_ = true;
  Closure pending;
  {
    platform::CriticalSectionGuard guard(lock_);
    pending = std::move(pending_summary_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly; a second
    // click then finds nothing to run. The closure is called after the lock is released, since it
    // takes the tree lock first.
    pending_summary_ = nullptr;
  }
  if (pending) pending();
}

// ---- language ----

void GuiController::OnLanguageChanged(ui::Selectable& selectable) {
  // A button that loses its selection must not set its own locale again.
  if (!selectable.selected()) return;
  const std::string& locale = selectable.value();
  TSLN_LOG(kMain, tsln::log::LEVEL_DEBUG) << "Selected language: " << locale;
  if (!services_) return;
  // The locale changes before the font, title and texts, because the text hook translates through
  // the services' current locale.
  services_->SelectLocale(locale);
  ui::SelectLocaleFont(services_->LocaleFallbackFont(locale));
  UpdateTitle();
  if (current_screen_) current_screen_->RefreshText();
}

void GuiController::ConfirmLanguage() {
  // Switches at once, without waiting for a tick, so the click shows its effect immediately.
  SetUiState(UISTATE_RUNNING_BOOTSTRAP);
  const std::string locale = services_ ? services_->CurrentLocale() : std::string();
  if (!bootstrap_) return;
  bootstrap_->WriteUserRegistryString("Launcher", "Locale", locale);
  bootstrap_->SetLocale(locale);
  // Requested after the locale is stored, so the environment check starts with the chosen language
  // in place.
  bootstrap_->SetRequestedState(kBootstrapStateCheckEnvironment);
}

// ---- links ----

bool GuiController::OpenUrl(const std::string& url) {
  if (open_url_) return open_url_(url);
  return Halvorn::URL::OpenInBrowser(url.c_str());
}

std::string GuiController::RedirectPage(const std::string& path) {
  std::string base = services_ ? services_->RedirectServiceUrl() : std::string();
  // The pages are opened in the user's browser: always over HTTPS.
  if (base.rfind("http://", 0) == 0) base = "https://" + base.substr(7);
  // Plain HTTP was rewritten above, so only a base without a scheme is extended here. Trailing
  // slashes are then removed because path brings its own leading one.
  if (base.rfind("https://", 0) != 0) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

void GuiController::OpenErrorLink() {
  const std::string code = error_code();
  // Reported before the address is checked, so a click counts even when there is no page to open.
  if (analytics_) analytics_->ReportErrorString(1, code, "");
  auto* link = Find<ui::Link>(LoadScreen("error"), "error_link");
  if (!code.empty() && link && !link->address().empty()) OpenUrl(link->address());
}

void GuiController::OpenApplicationPage() {
  const std::string locale = bootstrap_ ? bootstrap_->GetLocale() : std::string();
  // With the locale deDE the path becomes /App/deDE/setup/app.
  OpenUrl(RedirectPage("/App/" + locale + "/setup/app"));
}

}  // namespace Wickstart
