/*
 * Caches the result of the last successful handshake and stamps it on outgoing requests.
 * PrepareRequest goes through Connect, which returns at once while the connected flag is set and
 * otherwise leaves finding, launching and greeting the agent to the locator, then copies its
 * answers. The copies are guarded by lock_, which nested calls take again on the same thread, so
 * it must stay re-entrant; the flag and the transport mode are atomics, read without it.
 */
#include "agent/server/agent_server.h"

#include <unistd.h>

#include "agent/transport/agent_log.h"
#include "agent/transport/agent_settings.h"

namespace Agent {

AgentServer::AgentServer(const std::string& base_path, const std::string& locale, const std::string& channel_name,
                         int transport_mode, const std::string& session)
    : locator_(base_path, locale, ChannelFromName(channel_name), session), transport_mode_(transport_mode) {
  locator_.SetAbortSignal(&abort_);
}

void AgentServer::Connect() {
  platform::CriticalSectionGuard guard(lock_);
  // Tested under the lock: of two threads arriving together, the second finds the connection the
  // first one made and does no handshake of its own.
  if (connected()) return;
  if (!locator_.EnsureRunning()) {
    // Port 0 makes a later Shutdown return without a goodbye.
    port_ = 0;
    token_ = kNoToken;
    std::string path;
    locator_.FindAgentDir(&path);
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
        << "Agent launch exception, path='" << path << "' error=" << locator_.status();
    throw AgentLaunchException(path, locator_.status());
  }
  port_ = static_cast<uint16_t>(locator_.port());
  token_ = locator_.authorization();
  agent_pid_ = locator_.agent_pid();
  user_id_ = locator_.user_id();
  session_ = locator_.session();
  locator_.FindAgentDir(&agent_path_);
  // A handshake can succeed without a token; the header then carries the placeholder.
  if (token_.empty()) token_ = kNoToken;
  connected_.store(true, std::memory_order_release);
}

void AgentServer::PrepareRequest(AgentRequest& request) {
  // Connect and the copies under one hold of the lock, so that a reconnection on another
  // thread cannot change the token or port half-way.
  platform::CriticalSectionGuard guard(lock_);
  Connect();
  request.host = "127.0.0.1";
  request.port = port_;
  request.headers["Authorization"] = token_;
  request.headers["pid"] = std::to_string(getpid());
  request.primary_pipe_name = MakePipeName(agent_path_, port_, true);
  request.fallback_pipe_name = MakePipeName(agent_path_, port_, false);
  request.transport_mode = TransportMode();
  // Both pointers lead into this object, so the server must outlive the sending of the request.
  request.abort = &abort_;
  request.observer = &observer_;
}

void AgentServer::ToggleTransport() {
  if (TransportMode() == TRANSPORT_NAMEDPIPE) {
    transport_mode_.store(TRANSPORT_CURL, std::memory_order_release);
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING) << "Transport changed to CURL";
  } else {
    transport_mode_.store(TRANSPORT_NAMEDPIPE, std::memory_order_release);
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING) << "Transport changed to NAMEDPIPE";
  }
}

// Takes no lock: Connect holds lock_ during its whole wait for the agent, so asking for it here
// would block until that wait was over.
void AgentServer::Abort() {
  locator_.SetStop();
  abort_.Set();
}

void AgentServer::Shutdown() {
  // Ahead of the lock, so that a Connect waiting on another thread gives up and releases it.
  locator_.SetStop();
  platform::CriticalSectionGuard guard(lock_);
  if (port_ == 0) return;
  AgentRequest request;
  try {
    PrepareRequest(request);
  } catch (const AgentLaunchException&) {
    return;
  }
  request.method = "DELETE";
  request.path = "/agent";
  // The goodbye is not ended by Abort, only by its own budget.
  request.abort = nullptr;
  request.timeout_ms = GetAgentSettings().shutdown_timeout_ms;
  AgentResponse response;
  SendAgentRequest(request, response);
}

std::string AgentServer::Version() {
  platform::CriticalSectionGuard guard(lock_);
  return locator_.version();
}

std::string AgentServer::Session() {
  platform::CriticalSectionGuard guard(lock_);
  return session_;
}

std::string AgentServer::UserId() {
  platform::CriticalSectionGuard guard(lock_);
  return user_id_;
}

std::string AgentServer::AgentPath() {
  platform::CriticalSectionGuard guard(lock_);
  return agent_path_;
}

std::string AgentServer::Token() {
  platform::CriticalSectionGuard guard(lock_);
  return token_;
}

int AgentServer::AgentPid() {
  platform::CriticalSectionGuard guard(lock_);
  return agent_pid_;
}

int AgentServer::Port() {
  platform::CriticalSectionGuard guard(lock_);
  return port_;
}

void AgentServer::SetExchangeObserver(ExchangeObserver observer) {
  platform::CriticalSectionGuard guard(lock_);
  observer_ = std::move(observer);
  // Handshakes and prepared requests share this one observer through its address.
  locator_.SetExchangeObserver(&observer_);
}

}  // namespace Agent
