#pragma once

// The heart of the setup program: one object per run that owns the locator, the agent
// orchestration, the analytics, the two product drivers and the telemetry routing, and runs the
// whole install flow as a state machine on its worker thread "Wickstart". Each state's handler
// does its work and names the next state; failures are exceptions that the main loop converts,
// recovers from, or posts to the controller's error screen.
//
// The controller (BootstrapHost) creates it on the UI thread, starts the worker (StartWorker),
// requests states (the language choice, the shutdown), and destroys it after the worker ended.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "setup/bootstrap/agent_orchestration.h"
#include "setup/bootstrap/bootstrap_host.h"
#include "setup/bootstrap/bootstrap_state.h"
#include "setup/bootstrap/diagnostics_routing.h"
#include "setup/bootstrap/setup_analytics.h"
#include "setup/error_codes.h"
#include "setup/locator/locator.h"
#include "setup/products/product_driver.h"

namespace Halvorn::Thread {
struct ThreadRecord;
}

namespace Wickstart {

class InstallerCommandLine;

// The machine's answers the state machine asks for; the defaults are the real checks.
struct BootstrapSystem {
  std::function<bool()> is_user_admin;
  std::function<bool()> can_elevate;
  std::function<bool()> is_secondary_logon_enabled;
  std::function<bool(const std::string& file_name, uint32_t* count)> count_other_instances;
  std::function<bool(const std::string& folder)> is_volume_space_low;
  std::function<bool()> remove_agent_debugger_value;

  // Every unset member with its real check.
  void FillDefaults();
};

// What a run is made of. Unset factories give the analytics manager, the product drivers on the
// patch service and the update engine, and for the agent orchestration, which this build does not
// have yet, the unconnected stand-in.
struct BootstrapPeers {
  Locator::Sources locator;
  AgentOrchestrationFactory make_agent_manager;
  ProductDriverFactory make_product;
  SetupAnalyticsFactory make_analytics;
  BootstrapSystem system;
  // The destructor shuts the program log's sinks down as the last step of a run; tests that
  // keep their own sinks switch it off.
  bool shutdown_logging = true;
};

// The flags of a run that decide the recoveries; written by the worker only (tests set them
// before they drive a handler directly).
struct BootstrapFlags {
  bool agent_ready = false;
  bool agent_update_failure_tolerated = false;
  bool client_update_failure_tolerated = false;
  bool registration_tried = false;
  int32_t unregistered_client_retries = 0;
  bool self_update_tried = false;
  bool self_update_allowed = false;
  bool agent_update_done = false;
  bool agent_update_wanted = false;
  bool client_updated = false;
  bool client_setup_mode = false;  // setup mode as the client states read it
  bool agent_downloaded = false;
  int32_t exception_count = 0;
};

class Bootstrap {
 public:
  // The build this program is; newer setups have a higher one.
  static const int32_t kOwnBuild;
  // The exception count that ends a run, the retries of state 9.
  static constexpr int32_t kMaxExceptions = 10;
  static constexpr int32_t kMaxUnregisteredClientRetries = 4;
  // A program path of this many bytes or more is refused (error 90).
  static constexpr size_t kMaxProgramPath = 260;

  Bootstrap(BootstrapHost& host, BootstrapPeers peers);
  ~Bootstrap();
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  // Starts the worker thread "Wickstart" on ThreadEntry; false when it cannot be started.
  bool StartWorker();
  // The worker thread the window started on ThreadMain: joined and released by the destructor.
  void AdoptWorker(Halvorn::Thread::ThreadRecord* record);
  static int32_t ThreadEntry(void* self);
  bool IsWorkerRunning() const { return worker_running_.load(); }

  // The state the controller (or a handler) asks for next; wakes the main loop.
  void RequestState(int32_t state);
  int32_t requested_state() const { return requested_state_.load(); }
  int32_t current_state() const { return current_state_.load(); }

  // After the language choice: a locale other than the locator's replaces it (the values derived
  // from it are made again); the error catalogues follow the locale in any case.
  void SetLocale(const std::string& locale);
  // The user quits: the product drivers stop their work at its next pass and the main loop
  // wakes to see the quit flag. UI thread.
  void CancelDownloads();

  bool setup_mode() const { return setup_mode_; }
  const std::shared_ptr<Locator>& locator() const { return locator_; }
  SetupAnalytics& analytics() const { return *analytics_; }
  AgentOrchestration& agent_manager() const { return *agent_manager_; }
  ProductDriver& setup_product() const { return *setup_product_; }
  ProductDriver& agent_product() const { return *agent_product_; }
  const std::string& session_hash() const { return session_hash_; }
  const std::string& embedded_data() const { return embedded_data_; }
  const std::string& log_folder() const { return log_folder_; }
  int32_t restart_reason() const { return restart_reason_; }
  BootstrapFlags& flags() { return flags_; }
  TelemetryRouting& telemetry_routing() { return routing_; }

  // The worker's body and the dispatch loop.
  void ThreadMain();
  void MainLoop();

  // Stores the reason and asks for STATE_TRIGGER_RESTART.
  void TriggerRestart(int32_t reason);
  // Hands a failure to the controller's error screen.
  void PostException(const WickstartException& exception);

  // The main loop's exception handling, with the current state unchanged: recovers by asking
  // for another state, or raises (the converted exception, or a new one) to end the run.
  void HandleException(const WickstartException& exception);
  // The exception the recovery works with: agent codes mapped to setup codes, or raised again.
  WickstartException ConvertException(const WickstartException& exception) const;
  void RecoverBySelfUpdate(const WickstartException& exception);
  void OnAgentUpdateFailed(const WickstartException& exception);
  void OnClientUpdateFailed(const WickstartException& exception);
  void OnClientLaunchFailed(const WickstartException& exception);
  void RecoverByAgentUpdate(const WickstartException& exception);

  // The state handlers.
  void CheckEnvironment();
  void UpdateSelf();
  void ExtractAgent();
  void CheckAgent();
  void CheckClient();
  void UpdateClient();
  void LaunchClient();
  void CheckUnregisteredClient();
  void InstallClient();
  void Restart();
  // Checks the executable's signature and starts it with the options, elevated or as is. False
  // with `error_code` set (17) when the signature is refused, false with 0 when the start failed.
  bool Respawn(const std::string& executable, const InstallerCommandLine& options, bool elevated, int32_t* error_code);
  // The option set a relaunch passes on: the process's options with what this run learned.
  InstallerCommandLine MakeRestartCommandLine() const;

  // Puts a new telemetry dispatcher in place for the product tag.
  void RouteQuarnTelemetry(const std::string& product_tag);

  // Tests drive single handlers in a given state.
  void SetCurrentStateForTesting(int32_t state) { current_state_.store(state); }

 private:
  bool DetermineSetupMode() const;
  // This program is the setup downloaded into the setup product folder.
  bool RunsFromSetupProductFolder() const;
  void Dispatch(int32_t state);
  void RunStartup();
  const InstallerCommandLine& options() const;
  void SetZone(ProgressZone zone, float fraction) { host_.SetProgressZone(zone, fraction); }

  BootstrapHost& host_;
  BootstrapPeers peers_;
  std::shared_ptr<Locator> locator_;
  std::unique_ptr<AgentOrchestration> agent_manager_;
  std::unique_ptr<ProductDriver> setup_product_;
  std::unique_ptr<ProductDriver> agent_product_;
  std::shared_ptr<SetupAnalytics> analytics_;
  TelemetryRouting routing_;
  bool diagnostics_sink_registered_ = false;

  std::atomic<int32_t> current_state_{STATE_INVALID_PROGRESS_STATE};
  std::atomic<int32_t> requested_state_{STATE_INVALID_PROGRESS_STATE};
  int32_t restart_reason_ = RESTART_RUN_SETUP;
  BootstrapFlags flags_;
  std::string log_folder_;
  std::string session_hash_;
  std::string embedded_data_;
  Halvorn::Thread::ThreadRecord* worker_ = nullptr;
  std::atomic<bool> worker_running_{false};
  bool setup_mode_ = true;

  // Wakes the main loop when a state is requested or the user quits.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace Wickstart
