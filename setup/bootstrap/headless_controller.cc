/*
 * Runs the bootstrap's worker to its end with nobody at a screen. The worker reports through the
 * host callbacks, which store a task, a UI state, an error or the finished flag under mutex_ and
 * wake Run. Run takes what has gathered, releases the lock, executes the tasks and answers a
 * language request itself. When the worker has finished and the queue is empty, it stops the
 * session and turns the posted error into the exit code.
 */
#include "setup/bootstrap/headless_controller.h"

#include <cstdlib>
#include <utility>

#include "setup/environment/environment_checks.h"
#include "setup/main_log.h"
#include "setup/string_table.h"

namespace Wickstart {

// "HVZTSLWKS0000000D" gives 13, while 000003E8 is 1000, too large for an exit status, and gives
// 255.
int HeadlessController::ExitCodeForError(const std::string& error_code) {
  // "HVZ" "TSL" + category + eight hexadecimal digits.
  if (error_code.size() != 17 || error_code.compare(6, 3, "WKS") != 0) return 255;
  char* end = nullptr;
  const unsigned long code = std::strtoul(error_code.c_str() + 9, &end, 16);
  if (*end != '\0' || code == 0 || code > 254) return 255;
  return static_cast<int>(code);
}

HeadlessController::HeadlessController(BootstrapPeers peers, Options options)
    : options_(std::move(options)), bootstrap_(std::make_unique<Bootstrap>(*this, std::move(peers))) {}

HeadlessController::~HeadlessController() { bootstrap_.reset(); }

void HeadlessController::SetRequestedUiState(int32_t state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ui_state_ = state;
  }
  wake_.notify_all();
}

void HeadlessController::PostError(const std::string& code, const std::string& message, bool warning) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = {code, message, warning};
  }
  wake_.notify_all();
}

void HeadlessController::SetWorkerFinished() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker_finished_ = true;
  }
  wake_.notify_all();
}

void HeadlessController::SetProgressZone(ProgressZone zone, float fraction) {
  zone_.store(zone);
  fraction_.store(fraction);
}

void HeadlessController::PostTask(std::function<void()> closure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(closure));
  }
  wake_.notify_all();
}

HeadlessController::PostedError HeadlessController::posted_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void HeadlessController::RequestQuit() {
  MainLog(1, "The user has asked wickstart to quit");
  // Set before the cancel, so that a worker whose download is cut short already finds
  // quit_requested() true.
  quit_.exchange(true);
  bootstrap_->CancelDownloads();
  wake_.notify_all();
}

void HeadlessController::ShowInstallSummary(const InstallSummary& summary) {
  install_summaries_.fetch_add(1);
  if (summary.location_status != 0) {
    MainLog(4, "The install location " + summary.install_location + " was refused (" +
                   std::to_string(summary.location_status) + "); there is nobody to choose another");
    RequestQuit();
    return;
  }
  if (!summary.ready) return;
  MainLog(1, "Installing to " + summary.install_location + " as the agent proposes");
  AgentOrchestration& agent = bootstrap_->agent_manager();
  agent.SetRunOnStartup(true);
  if (agent.HasInstallContext()) agent.SetShortcut(true);
  agent.FinalizeInstallRequest();
}

void HeadlessController::ConfirmLanguage() {
  std::string locale = options_.language;
  if (locale.empty()) locale = GetStringTable().CurrentLocaleName();
  MainLog(1, "Selected language: " + locale);
  SelectStringTableLocale(locale);
  WriteUserRegistryString(kLauncherSubkey, kLocaleValue, locale);
  bootstrap_->SetLocale(locale);
  // Requested last, so the locale is in place before the worker is told to go on.
  bootstrap_->RequestState(STATE_CHECK_ENVIRONMENT);
}

int HeadlessController::Run() {
  if (!bootstrap_->StartWorker()) return 1;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !tasks_.empty() || requested_ui_state_ != ui_state_ || worker_finished_; });
    std::deque<std::function<void()>> tasks;
    // Takes the whole queue under the lock and runs it after the unlock: a task that calls
    // PostTask locks mutex_ again, which would deadlock if it were still held.
    tasks.swap(tasks_);
    // Must be worked out before the next line makes both states equal, or the language request
    // would go unnoticed.
    const bool language = requested_ui_state_ != ui_state_ && requested_ui_state_ == kUiStateSelectLanguage;
    ui_state_ = requested_ui_state_;
    const bool finished = worker_finished_;
    lock.unlock();
    for (std::function<void()>& task : tasks) {
      if (task) task();
    }
    if (language && !quit_.load()) ConfirmLanguage();
    lock.lock();
    // Tasks queued while the lock was released get another round, even after the worker has
    // finished.
    if (finished && tasks_.empty()) break;
  }
  const std::string code = error_.code;
  lock.unlock();
  // The shutdown: the worker has ended its body; the session ends with it.
  bootstrap_->RequestState(STATE_EXITING);
  bootstrap_->analytics().StopSession();
  return code.empty() ? 0 : ExitCodeForError(code);
}

}  // namespace Wickstart
