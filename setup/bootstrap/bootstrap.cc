/*
 * Builds one setup run, drives its state machine on a worker thread and takes it apart again. The
 * constructor settles the mode, the self-update permission and the first state; ThreadMain then
 * runs RunStartup for folders, logging, embedded data and the session, and goes on into MainLoop.
 * The worker and the UI thread meet in requested_state_ and the host's quit flag, with wake_mutex_
 * and wake_ covering the sleep between states. Handlers move the run on by requesting a state or
 * by throwing; what HandleException does not recover from reaches ThreadMain and the error screen.
 */
#include "setup/bootstrap/bootstrap.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/strings/string_util.h"
#include "base/thread/thread.h"
#include "corvale/version.h"
#include "setup/bootstrap/analytics_peer.h"
#include "setup/bootstrap/unconnected_peers.h"
#include "setup/download_data/embedded_data.h"
#include "setup/download_data/session_hash.h"
#include "setup/environment/environment_checks.h"
#include "setup/environment/permission_repair.h"
#include "setup/error_catalogue.h"
#include "setup/installer_command_line.h"
#include "setup/logging/crash_report_identity.h"
#include "setup/logging/setup_logging.h"
#include "setup/main_log.h"
#include "setup/products/quarn_product.h"
#include "setup/settings.h"
#include "setup/string_table.h"

namespace Wickstart {

const int32_t Bootstrap::kOwnBuild = corvale::kBuildNumber;

void BootstrapSystem::FillDefaults() {
  if (!is_user_admin) is_user_admin = IsUserAdmin;
  if (!can_elevate) can_elevate = CanElevate;
  if (!is_secondary_logon_enabled) is_secondary_logon_enabled = IsSecondaryLogonEnabled;
  if (!count_other_instances) count_other_instances = CountOtherProgramInstances;
  if (!is_volume_space_low) is_volume_space_low = IsVolumeSpaceLow;
  if (!remove_agent_debugger_value) remove_agent_debugger_value = RemoveAgentDebuggerValue;
}

namespace {

// Raises an access violation (a read of address 0) that nothing handles, so that the crash
// reporter reports it like any other fault.
int32_t DebugCrashThreadMain(void* seconds) {
  // The number of seconds travels as the pointer value itself; there is no object behind it.
  std::this_thread::sleep_for(std::chrono::seconds(reinterpret_cast<intptr_t>(seconds)));
  // Both the pointer and its target are volatile, so the compiler can neither drop the read nor
  // reason from the known null.
  static volatile int* volatile null_address = nullptr;
  return *null_address;
}

}  // namespace

Bootstrap::Bootstrap(BootstrapHost& host, BootstrapPeers peers)
    : host_(host), peers_(std::move(peers)), routing_([this](const google::protobuf::Message& message) {
        // The content library's records, in the telemetry envelope of the program "dist".
        if (analytics_) analytics_->SendTelemetry("dist", message);
      }) {
  peers_.system.FillDefaults();
  if (!peers_.make_agent_manager) peers_.make_agent_manager = UnconnectedAgentManagerFactory();
  if (!peers_.make_product) peers_.make_product = QuarnProductFactory();
  if (!peers_.make_analytics) peers_.make_analytics = AnalyticsManagerFactory();

  // The locator must come first: the agent manager, the mode decision and both product records are
  // made from it.
  locator_ = std::make_shared<Locator>(peers_.locator);
  agent_manager_ = peers_.make_agent_manager(locator_);
  analytics_ = peers_.make_analytics();

  const InstallerCommandLine::Values& values = options().values();
  setup_mode_ = DetermineSetupMode();
  // With a process path the permission starts out false, even if forceupdate is given. Without
  // one, either forceupdate or setup mode grants it.
  flags_.self_update_allowed = !locator_->has_process_path() && (values.forceupdate || setup_mode_);
  // The exception for a start with a process path: in setup mode a cmdver below
  // kCommandLineVersion turns the permission back on, while an equal or higher one leaves it off.
  if (!flags_.self_update_allowed && locator_->has_process_path() && setup_mode_ &&
      values.cmdver < InstallerCommandLine::kCommandLineVersion) {
    MainLog(2, "We were launched by cmdver=" + std::to_string(values.cmdver) + " and we are cmdver=" +
                   std::to_string(InstallerCommandLine::kCommandLineVersion) + ", allowing self-patching to occur");
    flags_.self_update_allowed = true;
  }
  flags_.agent_update_wanted = setup_mode_;
  flags_.client_setup_mode = setup_mode_;

  InitErrorCatalogues();
  if (peers_.locator.configure_crash_reporting) SetCrashReportIdentity(locator_->agent_folder(), kOwnBuild);
  if (!locator_->string_table_locale().empty()) {
    SelectStringTableLocale(locator_->string_table_locale());
    SetLocale(locator_->string_table_locale());
  }

  // The sink is known by the pair of routing_'s address and the function, so the destructor has to
  // remove exactly this pair before routing_ goes.
  tzl::DiagAddSink(&routing_, nullptr, &DiagnosticsSink);
  diagnostics_sink_registered_ = true;

  setup_product_ = peers_.make_product(MakeSetupProductRecord(*locator_), nullptr, MapProductError);
  agent_product_ = peers_.make_product(MakeAgentProductRecord(*locator_), std::make_unique<JsonProductConfigParser>(),
                                       MapProductError);

  // The language screen comes first when no string table locale is known. With a known locale,
  // selectlang brings it up only on a start that has neither a process path nor a cmdver.
  const bool language_first = locator_->string_table_locale().empty() ||
                              (values.selectlang && !locator_->has_process_path() && values.cmdver == 0);
  // Stored without the lock or a wake, since no worker can be waiting yet.
  requested_state_.store(language_first ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT);
}

Bootstrap::~Bootstrap() {
  // The worker ends before anything it uses goes: a main loop still waiting for a state is
  // asked to exit, then joined.
  if (worker_) {
    RequestState(STATE_EXITING);
    // The main loop looks at the request only between states, so this join can last as long as the
    // handler that is running.
    Halvorn::Thread::Join(worker_);
    Halvorn::Thread::Release(worker_);
    worker_ = nullptr;
  }
  setup_product_.reset();
  agent_product_.reset();
  agent_manager_.reset();
  MainLog(2, "Wickstart work completed. Shutting down.");
  FreeErrorCatalogues();
  // After this no diagnostics line reaches the routing; the dispatcher and the analytics it
  // sends to can go.
  if (diagnostics_sink_registered_) tzl::DiagRemoveSink(&routing_, &DiagnosticsSink);
  analytics_.reset();
  // Has to follow the closing MainLog line above, which still needs the sinks.
  if (peers_.shutdown_logging) tsln::log::ShutdownSinks();
  locator_.reset();
}

const InstallerCommandLine& Bootstrap::options() const {
  return peers_.locator.options ? *peers_.locator.options : GetInstallerCommandLine();
}

// An explicit mode decides first: "Launcher" in any case gives false, any other text true. Next
// comes the file name of the process path, or of this program if that is empty, without its
// extension: "My-Setup.exe" becomes "my-setup" and gives true, while "tool.setup" becomes "tool"
// and gives false. Only without a process path do the settings decide.
bool Bootstrap::DetermineSetupMode() const {
  const InstallerCommandLine::Values& values = options().values();
  if (!values.mode.empty()) return !Halvorn::String::EqualNoCase(values.mode.c_str(), "launcher");
  if (locator_->has_process_path()) {
    std::string name =
        locator_->process_file_name().empty() ? locator_->program_file_name() : locator_->process_file_name();
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    Halvorn::String::ToLower(name.data());
    return name.find("setup") != std::string::npos;
  }
  return !locator_->settings().Get().is_launcher;
}

bool Bootstrap::StartWorker() {
  if (worker_) return false;
  // Set before the thread exists, because a store after Create could overwrite the false that a
  // quickly finished worker leaves behind.
  worker_running_.store(true);
  if (!Halvorn::Thread::Create(&Bootstrap::ThreadEntry, this, &worker_, "Wickstart")) {
    worker_running_.store(false);
    MainLog(4, "Failed to start the Wickstart thread");
    return false;
  }
  return true;
}

void Bootstrap::AdoptWorker(Halvorn::Thread::ThreadRecord* record) {
  if (worker_) {
    // One worker per run: a second record is only released.
    Halvorn::Thread::Release(record);
    return;
  }
  worker_ = record;
}

int32_t Bootstrap::ThreadEntry(void* self) {
  static_cast<Bootstrap*>(self)->ThreadMain();
  return 0;
}

// The store happens under wake_mutex_ so that it cannot fall between the main loop's check and its
// sleep, where the wake would be lost. Asking for the state that is already current starts
// nothing, as the loop waits for a difference.
void Bootstrap::RequestState(int32_t state) {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    requested_state_.store(state);
  }
  wake_.notify_all();
}

void Bootstrap::SetLocale(const std::string& locale) {
  if (locale != locator_->locale()) locator_->SetLocale(locale);
  SetErrorCatalogueLocale(locale);
}

// The host's quit flag must be set before this call. The empty locked block then makes sure that
// the main loop either has yet to check the flag or is already asleep, so the notification cannot
// slip in between.
void Bootstrap::CancelDownloads() {
  if (worker_running_.load()) {
    setup_product_->CancelAll();
    agent_product_->CancelAll();
  }
  { std::lock_guard<std::mutex> lock(wake_mutex_); }
  wake_.notify_all();
}

void Bootstrap::TriggerRestart(int32_t reason) {
  MainLog(1, std::string("Restart triggered with reason: ") + RestartReasonName(reason));
  // Stored before the request, so the reason is in place when the worker picks the state up.
  restart_reason_ = reason;
  RequestState(STATE_TRIGGER_RESTART);
}

void Bootstrap::PostException(const WickstartException& exception) {
  MainLog(4, "Posting exception to controller: " + DescribeException(exception));
  const ErrorScreenTexts texts = MakeErrorScreenTexts(exception);
  host_.PostError(texts.code, texts.message, exception.warning());
}

void Bootstrap::RouteQuarnTelemetry(const std::string& product_tag) { routing_.Route(product_tag); }

// Last stop for exceptions, so that none leaves the thread's entry function. A WickstartException
// keeps its own code; the others become WKS_ERROR_GENERIC, with the what() text where there is
// one.
void Bootstrap::ThreadMain() {
  worker_running_.exchange(true);
  MainLog(1, "Wickstart thread started");
  try {
    RunStartup();
  } catch (const WickstartException& e) {
    PostException(e);
  } catch (const std::exception& e) {
    PostException(WickstartException(WKS_ERROR_GENERIC, {MakeMessageDetail(e.what() ? e.what() : "")}));
  } catch (...) {
    PostException(WickstartException(WKS_ERROR_GENERIC, {MakeMessageDetail("")}));
  }
  // Cleared before the host is told, so a controller that reacts to SetWorkerFinished already
  // finds IsWorkerRunning false.
  worker_running_.exchange(false);
  MainLog(1, "Wickstart thread completed");
  host_.SetWorkerFinished();
}

void Bootstrap::RunStartup() {
  const InstallerCommandLine::Values& values = options().values();
  if (values.crashdelay > 0) {
    MainLog(3, "A crash delay ws set via command line argument.");
    Halvorn::Thread::ThreadRecord* crash = nullptr;
    if (Halvorn::Thread::Create(&DebugCrashThreadMain, reinterpret_cast<void*>(intptr_t{values.crashdelay}), &crash,
                                "Debug Crash Thread")) {
      // Nobody joins this thread: its record is released at once and the countdown runs beside the
      // startup.
      Halvorn::Thread::Release(crash);
    }
  }
  // The limit itself is refused: 259 bytes pass, 260 throw.
  if (locator_->program_path().size() >= kMaxProgramPath) throw WickstartException(WKS_ERROR_PATH_TOO_LONG);

  ElevationHooks hooks;
  hooks.elevated = values.elevated;
  hooks.restart_elevated = [this] { TriggerRestart(RESTART_ELEVATE); };
  hooks.report_error = [this](int32_t type, const std::string& text, const std::string& information) {
    analytics_->ReportErrorString(type, text, information);
  };
  CreateDataDirectory(locator_->data_folder(), hooks);
  const SetupLoggingResult logging =
      SetupLogging(log_folder_, locator_->GetSetupProductFolder(), setup_mode_, values.elevated);
  // This only requests a state and returns. The startup runs on, and the restart request replaces
  // the first state chosen in the constructor.
  if (logging.elevation_required) TriggerRestart(RESTART_ELEVATE);

  MainLog(2, std::string("Tessaline ") + (setup_mode_ ? "Setup" : "Launcher") + " " + corvale::kProgramVersion +
                 " started. ");
  MainLog(2, "Running from: " + locator_->program_path());
  MainLog(2, "Configuration: locale=" + locator_->locale() + " uid=" + locator_->GetProductUid());
  if (peers_.system.is_user_admin()) MainLog(2, "Running as admin");

  const EmbeddedData embedded;
  // Metadata from the command line takes the place of the text in the binary. The log gets the
  // masked form in both cases.
  if (!values.metadata.empty()) {
    embedded_data_ = values.metadata;
    MainLog(2, "Embedded data found on command line: " + MaskForLog(embedded_data_));
  } else {
    embedded_data_ = embedded.GetEncodedText();
    MainLog(2, "Embedded data found in binary: " + MaskForLog(embedded_data_));
  }
  locator_->SetEmbeddedData(embedded_data_);
  const SessionHash session = TakeSessionHash(values.session, embedded.Get("session"), setup_mode_);
  // Has to be settled here, because the analytics session below and later STATE_START_AGENT both
  // pass it on.
  session_hash_ = session.hash;

  analytics_->SetClientId(embedded.Get("client_id"));
  analytics_->StartSession(session.generated, locator_->locale(), locator_->GetRegion(), session_hash_,
                           locator_->in_platform_folder(), setup_mode_, locator_->settings().Get().product_uid);

  // Zero and negative values raise nothing. These errors are thrown outside MainLoop, so they skip
  // HandleException and its recoveries and go straight to the error screen.
  if (values.error > 0) {
    MainLog(3, "An error code is set via command line argument. Raising that error now");
    throw WickstartException(values.error);
  }
  if (values.agenterror > 0) {
    MainLog(3, "An agent error code is set via command line argument. Raising that error now");
    throw AgentException(values.agenterror);
  }
  MainLoop();
}

void Bootstrap::MainLoop() {
  MainLog(1, "Entering main loop.");
  for (;;) {
    int32_t next = STATE_INVALID_PROGRESS_STATE;
    {
      // Waits for a request instead of polling; the order of what happens stays the same.
      std::unique_lock<std::mutex> lock(wake_mutex_);
      // The loop sleeps while the requested state equals the current one, so a handler that
      // requests nothing parks the run until another thread does. The quit flag is tested again
      // after the wait and wins over a pending request.
      wake_.wait(lock, [&] { return host_.quit_requested() || requested_state_.load() != current_state_.load(); });
      if (host_.quit_requested()) break;
      next = requested_state_.load();
    }
    // Stored before the dispatch, so that HandleException sees the state that failed and a request
    // made by the handler counts as a change.
    current_state_.store(next);
    const char* name = BootstrapStateName(next);
    analytics_->SetStateName(name);
    MainLog(2, std::string("Wickstart State: ") + name);
    if (next == STATE_EXITING) break;
    try {
      // Only a WickstartException gets a chance of recovery here. Other exceptions, and those
      // HandleException raises itself, leave the loop and end the run in ThreadMain.
      Dispatch(next);
    } catch (const WickstartException& e) {
      HandleException(e);
    }
  }
}

void Bootstrap::Dispatch(int32_t state) {
  switch (state) {
    case STATE_CHECK_ENVIRONMENT:
      CheckEnvironment();
      break;
    case STATE_UPDATE_WICKSTART:
      UpdateSelf();
      break;
    case STATE_EXTRACT_AGENT:
      ExtractAgent();
      break;
    case STATE_START_AGENT:
      agent_manager_->StartAgent(options().values().transport, session_hash_);
      RequestState(STATE_CHECK_AGENT);
      break;
    case STATE_CHECK_AGENT:
      CheckAgent();
      break;
    case STATE_UPDATE_AGENT:
      if (flags_.agent_update_wanted && !flags_.agent_update_done) {
        // Set before the call, so that after a failed update a later pass through this state goes
        // on to the client check instead of updating again, as long as the flag stays set.
        flags_.agent_update_done = true;
        agent_manager_->UpdateAgent(host_);
      }
      RequestState(STATE_CHECK_CLIENT);
      break;
    case STATE_CHECK_CLIENT:
      CheckClient();
      break;
    case STATE_UPDATE_CLIENT:
      UpdateClient();
      break;
    case STATE_LAUNCH_CLIENT:
      LaunchClient();
      break;
    case STATE_CHECK_UNREGISTERED_CLIENT:
      CheckUnregisteredClient();
      break;
    case STATE_INSTALL_CLIENT:
      InstallClient();
      break;
    case STATE_SELECT_LANGUAGE:
      // Requests no next state: the worker sleeps until the language choice arrives through
      // RequestState.
      host_.SetRequestedUiState(kUiStateSelectLanguage);
      break;
    case STATE_TRIGGER_RESTART:
      Restart();
      break;
    default:
      // A plain runtime_error, so an unknown state ends the run without a recovery. STATE_EXITING
      // does not get this far, since the loop stops before dispatching it.
      throw std::runtime_error(std::string("Invalid transition to state: ") + BootstrapStateName(state));
  }
}

}  // namespace Wickstart
