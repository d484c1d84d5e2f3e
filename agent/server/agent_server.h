// The client's connection to the local update agent: makes sure the agent runs and has answered
// a handshake ahead of every request, decorates requests with the port, token and this
// process's id, picks the transport, and says goodbye with DELETE "/agent".
#pragma once

#include <atomic>
#include <exception>
#include <string>

#include "agent/server/agent_locator.h"
#include "agent/transport/abort_signal.h"
#include "agent/transport/transport.h"
#include "base/thread/ref_counted.h"
#include "platform/critical_section.h"

namespace Agent {

// The agent cannot be found, started or reached: the agent's path and the locator's status.
class AgentLaunchException : public std::exception {
 public:
  AgentLaunchException(std::string path, int code) : path_(std::move(path)), code_(code) {}
  const char* what() const noexcept override { return path_.c_str(); }
  int code() const { return code_; }

 private:
  std::string path_;
  int code_;
};

class AgentServer : public Halvorn::Lock::RefCounted {
 public:
  // The token used while none is known.
  static constexpr char kNoToken[] = "00000000000000000000000000000000";

  AgentServer(const std::string& base_path, const std::string& locale, const std::string& channel_name,
              int transport_mode, const std::string& session);

  // Handshakes (launching the agent when needed) unless connected. Throws AgentLaunchException.
  void Connect();
  // Connect, then the request gets the host, port, token, this process's id, both pipe names and
  // the transport mode, all copied under the lock.
  void PrepareRequest(AgentRequest& request);
  // Named pipe after HTTP, HTTP after anything else.
  void ToggleTransport();
  // Ends a waiting Connect and the exchanges in flight; later exchanges (but the goodbye of
  // Shutdown) fail at once. For Stop.
  void Abort();
  // Tells the agent that this client leaves (DELETE "/agent"), within the shutdown budget.
  void Shutdown();
  // Forces a new handshake at the next Connect.
  void ClearConnected() { connected_.store(false, std::memory_order_release); }
  bool connected() const { return connected_.load(std::memory_order_acquire); }

  std::string Version();
  std::string Session();
  std::string UserId();
  std::string AgentPath();
  std::string Token();
  int AgentPid();
  int Port();
  int TransportMode() const { return transport_mode_.load(std::memory_order_acquire); }

  // Sees every exchange with the agent (handshakes included). Set ahead of use.
  void SetExchangeObserver(ExchangeObserver observer);
  // Lets tests replace what the locator asks of the system. Set ahead of use.
  LocatorHooks& locator_hooks() { return locator_.hooks(); }
  const AbortSignal& abort_signal() const { return abort_; }

 private:
  ~AgentServer() override = default;

  AgentLocator locator_;
  std::string token_;
  std::string agent_path_;
  std::string session_;
  uint16_t port_ = 0;
  int agent_pid_ = -1;
  std::string user_id_;
  std::atomic<bool> connected_{false};
  std::atomic<int> transport_mode_;
  platform::CriticalSection lock_;
  AbortSignal abort_;
  ExchangeObserver observer_;
};

}  // namespace Agent
