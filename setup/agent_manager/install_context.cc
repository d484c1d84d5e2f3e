/*
 * Keeps the settings of one installation and negotiates them with the agent until its install form
 * is accepted. Setters and form callbacks change the shared request under request_mutex_, then
 * raise a flag and an event; WaitForUser wakes on the event and sends a copy of the request. Each
 * form that comes back is compared with the request: missing answers are filled in and sent again,
 * and once nothing is left to change, the summary is shown to the user. Work for the user
 * interface is posted to the host as a task.
 */
#include "setup/agent_manager/install_context.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "setup/agent_manager/agent_manager.h"
#include "setup/locator/locator.h"

namespace Wickstart {

SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* client, BootstrapHost* gui, std::string uid,
                                           std::string patch_url, std::string product, std::string locale_hint,
                                           std::string region_hint)
    : gui_(gui),
      uid_(std::move(uid)),
      patch_url_(std::move(patch_url)),
      product_(std::move(product)),
      locale_hint_(std::move(locale_hint)),
      region_hint_(std::move(region_hint)),
      client_(client),
      clock_(platform::MonotonicNanoseconds) {
  request_.tome_kind = Agent::TOME_TORRENT;
  request_.shortcut = "all";
}

int SimpleInstallContext::GetDatasetKind() {
  std::lock_guard<std::mutex> lock(request_mutex_);
  return request_.tome_kind;
}

Agent::LocalRequestInfo SimpleInstallContext::request() const {
  std::lock_guard<std::mutex> lock(request_mutex_);
  return request_;
}

// The flag is set before the event: a waiter woken first would find no change and send nothing.
// Several changes before one wake-up lead to a single send with the latest values.
void SimpleInstallContext::Changed() {
  request_changed_.store(true);
  event_.Set();
}

void SimpleInstallContext::SetInstallDir(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (request_.install_folder == folder) return;
    request_.install_folder = folder;
  }
  Changed();
}

void SimpleInstallContext::SetShortcut(bool shortcut) {
  const std::string value = shortcut ? "all" : "none";
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (request_.shortcut == value) return;
    request_.shortcut = value;
  }
  Changed();
}

// Does not signal a change, so the language goes out with the next send. The first language added
// becomes the primary one unless one is already set.
void SimpleInstallContext::AddLanguage(const std::string& language) {
  std::lock_guard<std::mutex> lock(request_mutex_);
  if (std::find(request_.languages.begin(), request_.languages.end(), language) == request_.languages.end()) {
    request_.languages.push_back(language);
  }
  if (request_.primary_language.empty()) request_.primary_language = language;
}

void SimpleInstallContext::Finalize() {
  finalized_by_user_.store(true);
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    request_.finalized = true;
  }
  Changed();
}

void SimpleInstallContext::SetConfirmedBySetup() { confirmed_by_setup_.store(true); }

// The caller must hold request_mutex_. Returns true if the request has to be sent again. A value
// the form lacks counts as a change even when the request already holds it, because the agent has
// not taken it over yet.
bool SimpleInstallContext::ApplyFormDefaults(const Agent::InstallFormValues& form) {
  bool changed = false;
  if (form.language.selected.empty() && !form.language.defaults.empty()) {
    if (request_.languages.empty()) {
      request_.languages = form.language.defaults;
      request_.primary_language = form.language.defaults.front();
    }
    changed = true;
  }
  if (form.game_dir.folder.empty()) {
    if (request_.install_folder.empty()) {
      request_.install_folder = JoinPath(form.game_dir.default_folder, form.game_dir.folder_name);
    }
    changed = true;
  }
  // The form shows no licence text of its own: the setup accepts it for the user, as the
  // Windows program does.
  if (!form.eula.accepted) {
    request_.eula_accepted = true;
    changed = true;
  }
  if (!form.tome.tome_path.empty()) {
    request_.tome_kind = Agent::TOME_TORRENT;
    request_.tome = form.tome.tome_path;
  }
  if (!confirmed_by_setup_.load()) return changed;
  // A confirmed request is sent again until the form shows the same finalized state.
  if (form.game_dir.folder.empty() || form.game_dir.error == 0) {
    return form.finalized != request_.finalized || changed;
  }
  // The agent refused the folder the setup chose: the user is asked.
  request_.finalized = false;
  confirmed_by_setup_.store(false);
  finalized_by_user_.store(false);
  return changed;
}

void SimpleInstallContext::OnInstallFormRequested(const Halvorn::Lock::RefCountedPtr<Agent::InstallForm>& form) {
  if (!form) return;
  bool changed;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    changed = ApplyFormDefaults(*form);
  }
  if (changed) {
    Changed();
    return;
  }
  InstallSummary summary;
  // Clamped first, since a negative size would turn into a huge unsigned number.
  summary.required_size = static_cast<uint64_t>(std::max<int64_t>(form->game_dir.required_size, 0));
  summary.ready = form->game_dir.required_state == kRegistrationDone;
  summary.install_location = form->game_dir.folder;
  summary.displayed_location = form->game_dir.folder;
  summary.folder_name = form->game_dir.folder_name;
  summary.location_status = form->game_dir.error;
  // The task captures the host pointer and not this object, so it does not depend on the context
  // still existing when it runs.
  BootstrapHost* gui = gui_;
  gui->PostTask([gui, summary] { gui->ShowInstallSummary(summary); });
}

void SimpleInstallContext::OnInstallFormAccepted() {
  BootstrapHost* gui = gui_;
  gui->PostTask([gui] { gui->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS); });
  form_accepted_.store(true);
  event_.Set();
}

// Must be called without request_mutex_ held, because request() locks it. Noting the time here
// restarts the resend interval for every send.
void SimpleInstallContext::Send() {
  last_send_ = clock_();
  // The client reads the settings later on its own thread: it gets a copy of its own.
  auto settings = std::make_shared<Agent::LocalRequestInfo>(request());
  client_->InstallGame(uid_, settings);
}

// Returns when the form is accepted, when quit is requested, or when the record holds an error.
// The error is looked at only after a wait step that passed without an event and with no resend
// due.
void SimpleInstallContext::WaitForUser(OperationRecord& record) {
  AgentManagerLog(1, "Waiting for user to finish installation configuration.");
  // Only the first call starts the interval; a later call goes on from the last send.
  if (!timer_started_) {
    timer_started_ = true;
    last_send_ = clock_();
  }
  while (!gui_->quit_requested()) {
    if (event_.Wait(AgentManager::kWaitStepMs)) {
      if (form_accepted_.load()) return;
      if (request_changed_.exchange(false)) Send();
      continue;
    }
    if (clock_() - last_send_ > AgentManager::kResendNs) {
      // A request the user has not finished goes out unfinished; one the user or the setup
      // confirmed stays confirmed (clearing it would drop the user's click on "Install").
      if (!confirmed_by_setup_.load() && !finalized_by_user_.load()) {
        std::lock_guard<std::mutex> lock(request_mutex_);
        request_.finalized = false;
      }
      Send();
    } else if (record.error_code.load() != 0) {
      return;
    }
  }
}

}  // namespace Wickstart
