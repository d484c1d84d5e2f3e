#pragma once

// Scripted stand-ins for the peers of a run (the two product drivers, the agent orchestration,
// analytics), so that the state machine runs end to end without the patch service, the content
// network or the update agent: each operation answers as its script says, records that it was
// called, and fails where the script names a failure. Tests build scripts in code; a headless
// run under the sandbox reads one from the JSON file named by CORVALE_PEER_SCRIPT.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "setup/bootstrap/bootstrap.h"
#include "setup/error_codes.h"

namespace Wickstart {

// One call's outcome: nothing, or the failure it raises.
struct ScriptedFailure {
  enum Kind { kNone, kSetup, kAgent } kind = kNone;
  int32_t code = 0;
  ErrorDetails details;

  static ScriptedFailure Setup(int32_t code, ErrorDetails details = {}) { return {kSetup, code, std::move(details)}; }
  static ScriptedFailure Agent(int32_t code, ErrorDetails details = {}) { return {kAgent, code, std::move(details)}; }
  // "wks:93", "agt:2602" or "none"; false for any other text.
  static bool Parse(const std::string& text, ScriptedFailure* out);
  [[noreturn]] void Raise() const;
};

struct ScriptedProductScript {
  int32_t remote_build = 0;                // what Sync publishes
  std::optional<int32_t> installed_build;  // none: the record's build
  bool download_result = true;
  // Product error codes raised by successive calls (0: that call succeeds); afterwards none.
  std::deque<int32_t> sync_errors;
  std::deque<int32_t> download_errors;
  // Download waits for CancelAll and then answers false.
  bool download_waits_for_cancel = false;
  // Called by a successful Download with the product's record (tests put files in place).
  std::function<void(const ProductRecord&)> on_download;
  // Copied by a successful Download into the product's install folder: relative path there →
  // the file to copy ("files": {"Agent.exe": "/path/Agent.exe"}).
  std::map<std::string, std::string> files;
};

struct ScriptedAgentScript {
  std::optional<std::string> user_id;  // none: this process's user
  bool answers = true;                 // the agent answers the handshake
  bool client_installed = false;       // before anything registers or installs it
  bool registration_installs = true;   // RegisterClientDir finds the application installed
  bool instructions_install = false;   // RequestInstallInstructions leaves it installed
  bool client_update_in_progress = false;
  bool client_launch_in_progress = false;
  std::string client_branch;
  // By operation name ("StartAgent", "UpdateClient", ...): the outcomes of successive calls.
  std::map<std::string, std::deque<ScriptedFailure>> failures;
  // Operations that wait until the user quits (then return without raising).
  std::set<std::string> wait_for_quit;
};

struct PeerScript {
  // The product drivers are scripted too (a script read from a file that names neither product
  // leaves the run the real ones, against the patch service its settings name).
  bool products = true;
  ScriptedProductScript setup_product;
  ScriptedProductScript agent_product;
  ScriptedAgentScript agent;
  // The run talks to the update agent through the real agent manager; only the products are
  // scripted ("real_agent": true).
  bool real_agent = false;
  std::string language;  // the headless controller's answer to the language choice
};

// Reads a script; false (with the reason) when the text is no such script.
bool ReadPeerScript(const std::string& text, PeerScript* script, std::string* error);

// What the stand-ins share with the test that made them: the script (consumed as the calls come)
// and the record of calls, such as "StartAgent(2)" or "setup.Sync".
class ScriptedPeers : public std::enable_shared_from_this<ScriptedPeers> {
 public:
  // Made with std::make_shared: the stand-ins share it.
  explicit ScriptedPeers(PeerScript script);

  // Factories for BootstrapPeers; the stand-ins they make keep this object alive.
  ProductDriverFactory ProductFactory();
  AgentOrchestrationFactory AgentFactory();
  SetupAnalyticsFactory AnalyticsFactory();
  // Puts the factories into the peers: the product drivers (when scripted) and the agent
  // orchestration (unless the script keeps the real agent manager), and the analytics unless
  // the run keeps the real ones.
  void Install(BootstrapPeers& peers, bool analytics = true);

  std::vector<std::string> calls() const;
  bool WasCalled(const std::string& call) const;
  // Waits until the call has been recorded; false after the time-out.
  bool WaitForCall(const std::string& call, std::chrono::milliseconds timeout) const;
  std::vector<std::string> analytics_calls() const;
  const PeerScript& script() const { return script_; }

  // Used by the stand-ins.
  void Record(const std::string& call);
  void RecordAnalytics(const std::string& call);
  std::optional<ScriptedFailure> NextFailure(const std::string& operation);
  bool WaitsForQuit(const std::string& operation) const;
  std::mutex& mutex() const { return mutex_; }
  PeerScript& mutable_script() { return script_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  PeerScript script_;
  std::vector<std::string> calls_;
  std::vector<std::string> analytics_calls_;
};

// The peers of a headless run under the sandbox from the script named by CORVALE_PEER_SCRIPT;
// none outside the sandbox, without the variable, or when the file is no script (logged).
std::shared_ptr<ScriptedPeers> LoadScriptedPeersFromEnvironment();

}  // namespace Wickstart
