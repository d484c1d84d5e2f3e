#pragma once

// The setup core's side of the conversation with the platform's update agent: it starts the
// agent client, listens to its events, and offers the state machine blocking operations (start
// and update the agent; is the desktop application installed, updating or launching; register,
// install, update and launch it). Every request runs on the client's policy thread; the answers
// come back as listener calls there, which fill one of two operation records (the agent's own,
// the desktop application's) and set its event. The worker waits on these events in 100 ms
// steps, looking at the quit flag between them, and raises a reported error as an
// AgentException. Log lines go to the source "WKAgentManager".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/agent_manager.h"
#include "base/log/log.h"
#include "platform/event.h"
#include "setup/app_command_line.h"
#include "setup/bootstrap/agent_orchestration.h"
#include "setup/bootstrap/bootstrap_host.h"
#include "setup/error_codes.h"

namespace Wickstart {

class Locator;
class SimpleInstallContext;

// Identifiers used with the agent client (compared without regard to case).
inline constexpr char kClientUid[] = "tessaline";
inline constexpr char kAgentUid[] = "halvorn_update_agent";
// The error target that means the agent connection as a whole.
inline constexpr char kAgentTarget[] = "agent";
// A placeholder uid that counts as the desktop application for operation-state changes.
inline constexpr char kUndeterminedUid[] = "tza_undetermined_";

// Registration statuses of the agent.
inline constexpr int32_t kRegistrationPending = 1008;
inline constexpr int32_t kRegistrationDone = 1009;

// The log source "WKAgentManager".
const tsln::log::Source& AgentManagerLogSource();
void AgentManagerLog(int level, const std::string& message);

// What the listener learned about one target (the agent or the desktop application). Listener
// calls write single fields on the policy thread and set the event; the worker reads them after
// waking.
class OperationRecord {
 public:
  std::atomic<int32_t> error_code{0};
  std::atomic<int32_t> registration_status{0};
  std::atomic<bool> done{false};
  std::atomic<bool> install_complete{false};
  // Automatic reset: one wait consumes one wake-up.
  platform::Event event{platform::Event::Reset::kAuto};

  // Error code, registration status and both flags 0, no details; the event stays as it is.
  void Reset();
  void SetError(int32_t code, const ErrorDetails& details);
  ErrorDetails details() const;

 private:
  mutable std::mutex mutex_;
  ErrorDetails details_;
};

class AgentManager final : public AgentOrchestration, public Agent::AgentListener {
 public:
  // One wait step: the quit flag is seen within this time.
  static constexpr uint32_t kWaitStepMs = 100;
  // The install request is sent again at most this often while the user has not finished.
  static constexpr uint64_t kResendNs = 5'000'000'000ull;

  // What the agent client is built with (StartAgent).
  struct ClientOptions {
    std::string program_path;  // the program the agent is told about (the process path)
    std::string locale;
    std::string channel;
    int32_t transport_mode = 0;
    std::string session;
  };
  using ClientFactory = std::function<std::unique_ptr<Agent::AgentManager>(const ClientOptions&)>;

  // The default factory builds the real client (an Agent::AgentServer under an
  // Agent::AgentManagerImpl); tests bring one of their own.
  explicit AgentManager(std::shared_ptr<Locator> locator, ClientFactory make_client = {});
  // Removes this listener from the client, unregisters and deletes the install context, then
  // deletes the client (which stops its thread).
  ~AgentManager() override;
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // AgentOrchestration (the worker thread).
  void StartAgent(int32_t transport, const std::string& session_hash) override;
  std::string agent_user_id() const override;
  bool agent_answered() const override;
  void UpdateAgent(BootstrapHost& gui) override;
  void ResetAgentRecord() override { agent_record_.Reset(); }
  bool IsClientInstalled(BootstrapHost& gui) override;
  bool IsClientUpdateInProgress() override;
  bool IsClientLaunchInProgress() override;
  std::string GetClientBranch() override;
  void ChangeClientBranch(const std::string& branch) override;
  void UpdateClient(BootstrapHost& gui) override;
  void LaunchClientToInstall(BootstrapHost& gui) override;
  void LaunchClientToLaunch(BootstrapHost& gui) override;
  void RequestInstallInstructions(BootstrapHost& gui, const std::string& product_code) override;
  void RegisterClientDir(BootstrapHost& gui, const std::string& folder) override;
  void InstallClient(BootstrapHost& gui, const std::string& patch_url, const std::string& product_code,
                     const std::string& locale, const std::string& region, bool shortcut,
                     const std::string& install_path) override;

  // The GUI (UI thread).
  void SetRunOnStartup(bool run_on_startup) override { run_on_startup_.store(run_on_startup); }
  bool HasInstallContext() const override;
  void SetInstallDir(const std::string& folder) override;
  void SetShortcut(bool shortcut) override;
  void FinalizeInstallRequest() override;
  uint64_t GetAvailableDiskSpace(const InstallSummary& summary) const override;

  // The desktop application's launch.
  // Its program file: the install folder joined with the launch path of its binary; empty
  // while the agent has not said.
  std::string GetClientExecutablePath();
  // The launch arguments of that binary's record.
  std::vector<std::string> GetClientLaunchArguments();
  // Starts the program directly after its signature check (unelevated); false when the check
  // or the start failed.
  bool LaunchProcess(const std::vector<std::string>& arguments);
  // Asks the agent to start it; raises error 94 (a conflict) or 93 when it did not.
  void LaunchViaAgent(BootstrapHost& gui, const std::vector<std::string>& arguments);
  // The argument lists of the two launches (also for tests).
  std::vector<std::string> MakeLaunchArguments();
  std::vector<std::string> MakeInstallArguments();

  bool run_on_startup() const { return run_on_startup_.load(); }
  int32_t install_source() const { return install_source_.load(); }
  double agent_progress() const { return agent_progress_.load(); }
  double client_progress() const { return client_progress_.load(); }
  OperationRecord& client_record() { return client_record_; }
  OperationRecord& agent_record() { return agent_record_; }
  Agent::AgentManager* client() const { return client_.get(); }
  SimpleInstallContext* install_context() const;

  // Agent::AgentListener (the policy thread).
  void OnInitialized() override;
  void OnRegistrationStatus(const std::string& uid, int status) override;
  void OnError(const Agent::AgentErrorData& error) override;
  void OnImpediment(const std::string& uid, int code) override;
  void OnInstallProgress(const std::string& uid, const Agent::InstallProgressInfo& progress) override;
  void OnOperationStateChanged(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override;
  void OnGameDataChanged(const std::string& uid, const std::shared_ptr<Agent::GameData>& data) override;
  void OnGameRemoved(const std::string& uid) override;
  void OnGameInstallComplete(const std::string& uid, bool fresh_install) override;
  void OnAppInstallComplete(const std::string& uid, const std::string& version) override;

  // One wait step on the record's event; true when it was set.
  static bool WaitStep(OperationRecord& record) { return record.event.Wait(kWaitStepMs); }
  // Raises the record's error as an AgentException (with the record's details).
  static void ThrowIfRecordError(const OperationRecord& record);

 private:
  // Waits while the record's install is not complete, reporting the progress in the zone.
  void TrackAgentProgress(BootstrapHost& gui, ProgressZone zone, OperationRecord& record,
                          const std::atomic<double>& fraction);
  // Impediments (800 to 810) are logged once per code; other errors are raised.
  void CheckImpediment(const OperationRecord& record);
  // The record of a uid: the agent's, the desktop application's, or none.
  OperationRecord* RecordOf(const std::string& uid);
  void InstallComplete(const std::string& uid);
  // The options both launches share, the setup's extra arguments parsed into the set.
  void AddContextOptions(AppCommandLine& options);

  std::mutex mutex_;  // held by StartAgent
  const std::string uid_ = kClientUid;
  // Written by StartAgent (worker), read by the state machine.
  std::string agent_session_;
  std::string agent_user_id_;
  bool agent_answered_ = false;
  std::atomic<double> agent_progress_{0};
  std::atomic<double> client_progress_{0};
  OperationRecord client_record_;
  OperationRecord agent_record_;
  std::atomic<bool> run_on_startup_{true};
  platform::Event connected_{platform::Event::Reset::kAuto};
  std::atomic<int32_t> install_source_{0};
  std::shared_ptr<Locator> locator_;
  ClientFactory make_client_;
  std::unique_ptr<Agent::AgentManager> client_;
  // Made by InstallClient on the worker, read by the UI thread.
  mutable std::mutex context_mutex_;
  std::unique_ptr<SimpleInstallContext> context_;
  // The impediment being waited out, and since when (monotonic nanoseconds).
  int32_t current_impediment_ = 0;
  uint64_t impediment_since_ = 0;
};

// Builds the run's agent manager over the locator (for BootstrapPeers::make_agent_manager).
AgentOrchestrationFactory AgentManagerFactory(AgentManager::ClientFactory make_client = {});

}  // namespace Wickstart
