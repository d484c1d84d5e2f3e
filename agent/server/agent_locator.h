// Finding the local update agent, starting it, and the handshake that tells its port, version,
// process id, user id, token and session.
//
// The agent is believed only when it is the agent this client found or started: before the
// handshake is sent to a port, every socket listening on it must belong to a process whose
// executable is the agent executable found here (same file) and whose running image carries
// a valid code signature; the handshake's "pid" must be that process (see listener_check.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/transport/abort_signal.h"
#include "agent/transport/transport.h"

namespace Agent {

// Status of the locator; it becomes the code of Agent::AgentLaunchException.
enum LocatorStatus : int {
  LOCATOR_OK = 0,
  LOCATOR_NO_AGENT = 1,   // no agent found, or its launch failed
  LOCATOR_HANDSHAKE = 2,  // handshake under way or failed
  LOCATOR_SIGNATURE = 3,  // the agent's code signature was refused
};

// Channels: "beta" 3, "ptr" 4, "default" 1, any other name 2 (case-insensitive).
int ChannelFromName(const std::string& name);

// The handshake body is scanned as text, not read as JSON: the first occurrence of the quoted
// key, then the value. Strings are not unescaped; a value is taken only when its length plus
// one fits `size`.
bool ScanHandshakeString(const std::string& body, const char* key, size_t size, std::string* value);
// A number: after the key, characters are skipped up to a digit, '.' or '-'; an optional '-'
// and decimal digits are read. False when nothing was taken.
bool ScanHandshakeInt(const std::string& body, const char* key, int* value);

// What the locator asks of the system; tests replace single members.
struct LocatorHooks {
  // Whether an agent process runs at all (by default: a process named "Agent.exe").
  std::function<bool()> agent_running;
  // The process that serves the port, when it is the agent at `agent_path`; -1 with the reason
  // otherwise (by default FindAgentListener).
  std::function<int(int port, const std::string& agent_path, std::string* reason)> find_listener;
  // The monotonic clock in milliseconds, and a pause that ends early when the stop flag is set.
  std::function<uint64_t()> monotonic_ms;
  std::function<void(uint32_t milliseconds)> sleep_ms;
};

class AgentLocator {
 public:
  static constexpr int kDefaultPort = 1120;
  static constexpr size_t kPathLimit = 260;   // paths are refused, never cut, beyond this
  static constexpr size_t kVersionSize = 32;  // up to 31 characters
  static constexpr size_t kAuthorizationSize = 33;
  static constexpr size_t kSessionSize = 32;
  // The default of the settings' launch wait (AgentSettings::launch_wait_ms).
  static constexpr uint64_t kLaunchWaitMs = 30001;

  AgentLocator(const std::string& base_path, const std::string& locale, int channel, const std::string& session);

  // The full path of Agent.exe, or false: the debug override, then "Apps/Tessaline/Agent"
  // beside the base path, then the common application-data folder.
  bool FindAgentDir(std::string* out) const;
  // The agent's folder from the debug override file beside the base path (its extension
  // replaced by "DEBUG"): "agentdir=FOLDER" or "tslndir=FOLDER" (then FOLDER/Agent). True when
  // Agent.exe is there; `out` keeps the joined path either way (empty when there is none).
  bool ReadDebugOverride(std::string* out) const;
  // The port from the agent's port file (its path with ".dat" for the extension): the
  // number its text begins with, 0 for text without one, 1120 when the file is missing, empty
  // or unreadable or no agent is found.
  int ReadPort() const;

  // The handshake, once an agent process runs (looked for among the processes; with
  // `just_started`, the agent this locator has just started is taken to run, and its port
  // tells whether it does: the wait after a launch does not scan every process each time).
  bool Handshake(bool just_started = false);
  bool Launch();
  bool EnsureRunning();

  // Ends a waiting EnsureRunning within one pause; set for good.
  void SetStop();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }

  LocatorHooks& hooks() { return hooks_; }
  void SetExchangeObserver(const ExchangeObserver* observer) { observer_ = observer; }
  // Handshake requests end at once when this is set (Stop).
  void SetAbortSignal(const AbortSignal* abort) { abort_ = abort; }

  int status() const { return status_; }
  int agent_pid() const { return agent_pid_; }
  int port() const { return port_; }
  int last_good_port() const { return last_good_port_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& version() const { return version_; }
  const std::string& authorization() const { return authorization_; }
  const std::string& session() const { return session_; }
  bool handshake_succeeded() const { return handshake_succeeded_; }
  // The argument list a launch passes to the agent (locale, session, channel switch); a value
  // with a control character is left out, so that it cannot add arguments of its own.
  std::vector<std::string> LaunchArguments() const;

 private:
  // One handshake attempt at the port: false for a transport failure or a refused listener.
  bool SendHandshake(int port, AgentResponse* response, int* listener_pid);

  bool handshake_succeeded_ = false;
  int agent_pid_ = -1;
  std::string user_id_;
  int port_ = kDefaultPort;
  std::string version_;
  std::string authorization_;
  std::string session_;
  std::string base_path_;
  std::string locale_;
  int status_ = LOCATOR_OK;
  int channel_;
  int last_good_port_ = 0;
  std::atomic<bool> stop_{false};
  AbortSignal stop_signal_;
  const AbortSignal* abort_ = nullptr;
  const ExchangeObserver* observer_ = nullptr;
  LocatorHooks hooks_;
};

}  // namespace Agent
