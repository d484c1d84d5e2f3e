/*
 * Turns requests to the update agent into blocking calls for a worker thread. A request that waits
 * goes to the client and then loops on an operation record until a flag, an error or the quit
 * request ends it. Listener callbacks feed those loops: they store a value first and set the
 * record's event second, so a woken worker finds the new state. StartAgent has to run before the
 * other requests, because it creates the client they use. The install context is the one object
 * shared with the GUI calls, under a mutex of its own.
 */
#include "setup/agent_manager/agent_manager.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "agent/agent_manager_impl.h"
#include "agent/game_data.h"
#include "agent/server/agent_server.h"
#include "base/file/file.h"
#include "base/json/writer.h"
#include "base/strings/string_util.h"
#include "platform/clock.h"
#include "setup/agent_manager/install_context.h"
#include "setup/locator/locator.h"

namespace Wickstart {

namespace {

bool SameUid(const std::string& a, const char* b) { return Halvorn::String::EqualNoCase(a.c_str(), b); }

// Used when the constructor is given an empty ClientFactory.
std::unique_ptr<Agent::AgentManager> MakeRealClient(const AgentManager::ClientOptions& options) {
  Halvorn::Lock::RefCountedPtr<Agent::AgentServer> server(new Agent::AgentServer(
      options.program_path, options.locale, options.channel, options.transport_mode, options.session));
  return std::make_unique<Agent::AgentManagerImpl>(server.get());
}

}  // namespace

const tsln::log::Source& AgentManagerLogSource() {
  // A function-local static is built on first use, and C++ makes that initialization thread-safe,
  // so both the worker and the listener thread can log first.
  static const tsln::log::Source source("WKAgentManager");
  return source;
}

void AgentManagerLog(int level, const std::string& message) { TSLN_LOG(AgentManagerLogSource(), level) << message; }

// ---- the operation records ----

void OperationRecord::Reset() {
  error_code.store(0);
  registration_status.store(0);
  done.store(false);
  install_complete.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  details_.clear();
}

void OperationRecord::SetError(int32_t code, const ErrorDetails& details) {
  {
    // The details go in before the code: a reader that sees the new non-zero code and then asks
    // for the details gets the ones belonging to it.
    std::lock_guard<std::mutex> lock(mutex_);
    details_ = details;
  }
  error_code.store(code);
}

ErrorDetails OperationRecord::details() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return details_;
}

// ---- the manager ----

AgentManager::AgentManager(std::shared_ptr<Locator> locator, ClientFactory make_client)
    : locator_(std::move(locator)), make_client_(make_client ? std::move(make_client) : MakeRealClient) {}

AgentManager::~AgentManager() {
  // Goes first so that the client stops calling a listener that is being torn down. The client is
  // null when StartAgent never ran.
  if (client_) client_->RemoveListener(this);
  std::unique_ptr<SimpleInstallContext> context;
  {
    std::lock_guard<std::mutex> lock(context_mutex_);
    // Moved out under the lock but unregistered after it is released, so a call still running in
    // the context cannot deadlock on context_mutex_. From here on the GUI setters find no context
    // and do nothing.
    context = std::move(context_);
  }
  // The client may be inside a call into the context: the unregistration waits for it.
  if (context && client_) client_->UnregisterInstallContext(context.get());
  context.reset();
  client_.reset();
  locator_.reset();
}

AgentOrchestrationFactory AgentManagerFactory(AgentManager::ClientFactory make_client) {
  // The lambda keeps its own copy of make_client, so it can be called more than once and outlive
  // the argument.
  return [make_client](const std::shared_ptr<Locator>& locator) -> std::unique_ptr<AgentOrchestration> {
    return std::make_unique<AgentManager>(locator, make_client);
  };
}

void AgentManager::StartAgent(int32_t transport, const std::string& session_hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  AgentManagerLog(1, "Starting agent");
  // The client is built once. A later StartAgent starts and connects the same client again, and
  // its transport and session arguments have no effect.
  if (!client_) {
    ClientOptions options;
    options.program_path = locator_->has_process_path() ? locator_->process_path() : locator_->program_path();
    options.locale = locator_->locale();
    options.channel = "default";
    options.transport_mode = transport;
    options.session = session_hash;
    client_ = make_client_(options);
    client_->AddListener(this);
  }
  client_->Start();
  // Cleared just before the handshake, so the error code read below can only come from this
  // connection attempt and not from an earlier one.
  agent_record_.Reset();
  agent_session_ = client_->ConnectAndGetAgentSession();
  agent_user_id_ = client_->GetAgentUserId();
  // A failed handshake reports itself on this thread, before the call returns.
  agent_answered_ = agent_record_.error_code.load() == 0;
}

std::string AgentManager::agent_user_id() const { return agent_user_id_; }

bool AgentManager::agent_answered() const { return agent_answered_; }

void AgentManager::ThrowIfRecordError(const OperationRecord& record) {
  const int32_t code = record.error_code.load();
  if (code == 0) return;
  AgentManagerLog(4, "Fatal error occurred while updating: " + std::to_string(code));
  throw AgentException(code, record.details());
}

// Called after a wake-up. A code from 800 to 810 means keep waiting, any other non-zero code
// throws, and 0 after an impediment logs how long it lasted. For example, 805 seen three times is
// logged once; a change to 807 is logged again and restarts the clock.
void AgentManager::CheckImpediment(const OperationRecord& record) {
  const int32_t code = record.error_code.load();
  if (code >= 800 && code <= 810) {
    if (code != current_impediment_) {
      AgentManagerLog(3, "Impediment received, but not handled: " + FormatAgentErrorCode(code));
      current_impediment_ = code;
      impediment_since_ = platform::MonotonicNanoseconds();
    }
    return;
  }
  ThrowIfRecordError(record);
  if (current_impediment_ != 0) {
    current_impediment_ = 0;
    const double seconds =
        static_cast<double>(platform::MonotonicNanoseconds() - impediment_since_) / platform::kMonotonicFrequency;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    AgentManagerLog(3, std::string("Agent update impedimente resolved in ") + text + " seconds");
  }
}

void AgentManager::TrackAgentProgress(BootstrapHost& gui, ProgressZone zone, OperationRecord& record,
                                      const std::atomic<double>& fraction) {
  AgentManagerLog(1, std::string("Tracking agent progress for zone: ") + ProgressZoneName(zone));
  while (!gui.quit_requested() && !record.install_complete.load()) {
    // A timed-out step goes back to the loop condition, so quit is noticed without an event.
    // Errors and progress are looked at only after a wake-up.
    if (!WaitStep(record)) continue;
    CheckImpediment(record);
    gui.SetProgressZone(zone, static_cast<float>(fraction.load()));
  }
}

void AgentManager::UpdateAgent(BootstrapHost& gui) {
  agent_progress_.store(0);
  // Reset comes before the request; done afterwards, it could erase an answer that had already
  // arrived. The event may still be set from earlier, which costs just one extra pass.
  agent_record_.Reset();
  client_->CheckAgentUpdate();
  TrackAgentProgress(gui, ZONE_UPDATEAGENT, agent_record_, agent_progress_);
  // Reached on quit as well, since the tracking returns normally then; only an error skips it.
  client_->SetFeedbackOptIn(true);
}

// Waits until the agent has data for the application and no registration is in flight, then
// returns the installed flag. On quit it returns the last value read, or false if nothing was
// read.
bool AgentManager::IsClientInstalled(BootstrapHost& gui) {
  Agent::GameResourceRef resource = client_->GetOrCreateGameResource(uid_);
  if (!resource) return false;
  bool installed = false;
  while (!gui.quit_requested()) {
    bool known = false;
    {
      // The handle lives only inside this block, so it is released before the wait below.
      Agent::ScopedGameDataHandle data(resource->weak_data());
      known = data.Status().has_data;
      installed = data.Status().installed;
    }
    const Agent::OperationRef registration = resource->FindOperation(Agent::OP_REGISTER);
    if (known && !(registration && !registration->idle())) break;
    if (WaitStep(client_record_)) ThrowIfRecordError(client_record_);
  }
  return installed;
}

bool AgentManager::IsClientUpdateInProgress() {
  Agent::GameResourceRef resource = client_->GetOrCreateGameResource(uid_);
  // Looked up only: making the operation would start an update.
  const Agent::OperationRef operation =
      resource ? resource->FindOperation(Agent::OP_INSTALL_OR_UPDATE) : Agent::OperationRef();
  return operation && !operation->idle();
}

bool AgentManager::IsClientLaunchInProgress() {
  Agent::GameResourceRef resource = client_->GetOrCreateGameResource(uid_);
  const Agent::OperationRef operation = resource ? resource->FindOperation(Agent::OP_EXECUTE) : Agent::OperationRef();
  return operation && !operation->idle();
}

std::string AgentManager::GetClientBranch() {
  Agent::GameResourceRef resource = client_->FindGameResource(uid_);
  // An unknown application gives an empty branch name, not an error.
  if (!resource) return std::string();
  Agent::ScopedGameDataHandle data(resource->weak_data());
  return data.Status().branch;
}

void AgentManager::ChangeClientBranch(const std::string& branch) { client_->ChangeBranch(uid_, branch); }

void AgentManager::UpdateClient(BootstrapHost& gui) {
  client_record_.Reset();
  client_progress_.store(0);
  AgentManagerLog(1, "Performing client update");
  client_->StartUpdate(uid_, true);
  // InstallClient stores 2 as the install source, so an update after it in the same run reports in
  // the web zone.
  TrackAgentProgress(gui, install_source_.load() == 2 ? ZONE_UPDATECLIENT_WEB : ZONE_UPDATECLIENT, client_record_,
                     client_progress_);
}

void AgentManager::RegisterClientDir(BootstrapHost& gui, const std::string& folder) {
  client_record_.Reset();
  json::Object body;
  body["install_dir"] = folder;
  std::string text;
  json::Writer::Write(body, text);
  client_->RegisterGame(uid_, text);
  while (!gui.quit_requested() && !client_record_.done.load()) {
    // An error ends the wait without being raised. It stays in client_record_, where the caller
    // has to look for it.
    if (WaitStep(client_record_) && client_record_.error_code.load() != 0) break;
  }
}

void AgentManager::RequestInstallInstructions(BootstrapHost& gui, const std::string& product_code) {
  client_record_.Reset();
  client_->RegisterWithInstructions(product_code, locator_->GetPatchUrl("patch"), "", "", "", uid_);
  while (!gui.quit_requested() && !client_record_.done.load()) {
    if (!WaitStep(client_record_)) continue;
    // Reset set the status to 0, so a 1008 seen here belongs to this request. The waiting state
    // stays on through later statuses until the loop ends with done or quit.
    if (client_record_.registration_status.load() == kRegistrationPending) gui.SetWaitingForAnotherUpdate(true);
    if (client_record_.error_code.load() != 0) return;
  }
  gui.SetWaitingForAnotherUpdate(false);
}

void AgentManager::InstallClient(BootstrapHost& gui, const std::string& patch_url, const std::string& product_code,
                                 const std::string& locale, const std::string& region, bool shortcut,
                                 const std::string& install_path) {
  client_record_.Reset();
  client_progress_.store(0);
  SimpleInstallContext* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(context_mutex_);
    // One manager takes one install request: a second call finds the context still in place and
    // raises 2600.
    if (context_) throw AgentException(2600);
    context_ =
        std::make_unique<SimpleInstallContext>(client_.get(), &gui, uid_, patch_url, product_code, locale, region);
    // The raw pointer lets the steps below run without the lock. FinalizeInstallRequest takes
    // context_mutex_ itself, and std::mutex is not recursive, so holding it here would deadlock.
    context = context_.get();
  }
  // The request is complete before the client can call the context: the agent's first form
  // already meets the language and the folder the setup chose.
  context->AddLanguage(locale);
  // With a folder given, the request is finalized right here. With an empty path, folder, shortcut
  // and finalizing are left to the GUI calls.
  if (!install_path.empty()) {
    context->SetInstallDir(install_path);
    context->SetShortcut(shortcut);
    context->SetConfirmedBySetup();
    FinalizeInstallRequest();
  }
  client_->RegisterInstallContext(context);
  context->WaitForUser(client_record_);
  install_source_.store(2);
  TrackAgentProgress(gui, ZONE_INSTALLCLIENT_WEB, client_record_, client_progress_);
}

SimpleInstallContext* AgentManager::install_context() const {
  std::lock_guard<std::mutex> lock(context_mutex_);
  return context_.get();
}

bool AgentManager::HasInstallContext() const { return install_context() != nullptr; }

void AgentManager::SetInstallDir(const std::string& folder) {
  // The lock is held through the call, so the destructor cannot take the context away meanwhile.
  // Without a context the choice is dropped.
  std::lock_guard<std::mutex> lock(context_mutex_);
  if (context_) context_->SetInstallDir(folder);
}

void AgentManager::SetShortcut(bool shortcut) {
  std::lock_guard<std::mutex> lock(context_mutex_);
  if (context_) context_->SetShortcut(shortcut);
}

void AgentManager::FinalizeInstallRequest() {
  std::lock_guard<std::mutex> lock(context_mutex_);
  if (context_) context_->Finalize();
}

uint64_t AgentManager::GetAvailableDiskSpace(const InstallSummary& summary) const {
  namespace fs = std::filesystem;
  fs::path path(summary.install_location);
  std::error_code error;
  // The chosen folder may not exist yet, so this climbs to the nearest existing one: if only
  // C:\Games exists, C:\Games\App\Data takes two steps up. The error_code overload keeps a failed
  // lookup from throwing.
  while (!path.empty() && !fs::is_directory(path, error)) {
    const fs::path parent = path.parent_path();
    // A root is its own parent, so a missing drive would loop forever without this check; it ends
    // in the 0 below.
    if (parent == path) break;
    path = parent;
  }
  if (path.empty() || !fs::is_directory(path, error)) return 0;
  return Halvorn::File::GetFreeSpace(path.string().c_str());
}

// ---- the listener ----

OperationRecord* AgentManager::RecordOf(const std::string& uid) {
  // The placeholder uid has no record here; only OnOperationStateChanged accepts it.
  if (SameUid(uid, kAgentUid)) return &agent_record_;
  if (SameUid(uid, kClientUid)) return &client_record_;
  return nullptr;
}

void AgentManager::OnInitialized() { connected_.Set(); }

void AgentManager::OnRegistrationStatus(const std::string& uid, int status) {
  if (OperationRecord* record = RecordOf(uid)) {
    record->registration_status.store(status);
    record->event.Set();
  }
}

void AgentManager::OnError(const Agent::AgentErrorData& error) {
  AgentManagerLog(4, "Error reported by agent: target=" + error.target + " code=" + std::to_string(error.code) +
                         " message=" + error.message);
  const ErrorDetails details(error.details.begin(), error.details.end());
  if (SameUid(error.target, kAgentTarget)) {
    // A failure of the connection concerns both targets, so both records get it and whichever wait
    // is running wakes up. An error for an unknown target is just logged.
    for (OperationRecord* record : {&agent_record_, &client_record_}) {
      record->SetError(error.code, details);
      record->event.Set();
    }
  } else if (OperationRecord* record = RecordOf(error.target)) {
    record->SetError(error.code, details);
    record->event.Set();
  }
}

void AgentManager::OnImpediment(const std::string& uid, int code) {
  // Ends an impediment rather than starting one. If the record holds 805, a call with 805 sets it
  // to 0 and the woken CheckImpediment logs the elapsed time; a call with 803 changes nothing.
  if (!SameUid(uid, kClientUid) || code != client_record_.error_code.load()) return;
  client_record_.error_code.store(0);
  client_record_.event.Set();
}

void AgentManager::OnInstallProgress(const std::string& uid, const Agent::InstallProgressInfo& progress) {
  if (SameUid(uid, kAgentUid)) {
    agent_progress_.store(progress.progress);
    agent_record_.event.Set();
  } else if (SameUid(uid, kClientUid)) {
    client_progress_.store(progress.progress);
    client_record_.event.Set();
  }
}

void AgentManager::OnOperationStateChanged(const std::string& uid, Agent::AgentOpType type,
                                           Agent::OperationStatus status) {
  if (!SameUid(uid, kClientUid) && !SameUid(uid, kUndeterminedUid)) return;
  // Two events count as done: the application is running, or its registration has gone idle. The
  // second is what ends the waits in RegisterClientDir and RequestInstallInstructions.
  if ((type == Agent::OP_EXECUTE && status == Agent::OPERATION_RUNNING) ||
      (type == Agent::OP_REGISTER && status == Agent::OPERATION_IDLE)) {
    client_record_.done.store(true);
    client_record_.event.Set();
  }
}

void AgentManager::OnGameDataChanged(const std::string& uid, const std::shared_ptr<Agent::GameData>&) {
  // No field changes; the wake-up makes IsClientInstalled read the game data again at once instead
  // of waiting out its step.
  if (SameUid(uid, kClientUid)) client_record_.event.Set();
}

// Wakes the worker for any uid, which does no harm because the loops test their conditions again.
void AgentManager::OnGameRemoved(const std::string&) { client_record_.event.Set(); }

void AgentManager::InstallComplete(const std::string& uid) {
  if (OperationRecord* record = RecordOf(uid)) {
    // This flag is what ends TrackAgentProgress, whatever the last reported fraction was.
    record->install_complete.store(true);
    record->event.Set();
  }
}

void AgentManager::OnGameInstallComplete(const std::string& uid, bool) { InstallComplete(uid); }

void AgentManager::OnAppInstallComplete(const std::string& uid, const std::string&) { InstallComplete(uid); }

}  // namespace Wickstart
