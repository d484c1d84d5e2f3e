// Settings of the agent client's connection: how long it waits for the local update agent, and
// how often it tries again before it reports the agent as unreachable. The setup program fills
// them from its own settings at start-up; tests shorten them.
#pragma once

#include <cstdint>

namespace Agent {

struct AgentSettings {
  // Longest wait for the HTTP connection to the agent, and for a whole HTTP exchange.
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;
  // Longest wait for a busy pipe to accept (the pipe's own 20-second rule), and for a whole
  // exchange over an open pipe.
  uint32_t pipe_busy_wait_ms = 20000;
  long pipe_exchange_timeout_ms = 30000;
  // Within one run of a message: how many transport failures (each followed by the other
  // transport and a new handshake) and how many refused tokens (HTTP 401, each followed by a
  // new handshake) are answered before the agent counts as unreachable.
  int max_transport_failures = 4;
  int max_unauthorized = 3;
  // The wait before the n-th new connection of a run: first, doubled each time, at most max.
  uint32_t reconnect_backoff_first_ms = 100;
  uint32_t reconnect_backoff_max_ms = 2000;
  // The goodbye (DELETE "/agent") when the client stops: the whole exchange, transports
  // together, ends within this.
  long shutdown_timeout_ms = 5000;
  // The pace at which running operations poll their jobs (every 500 ms, 1 s, 5 s...), in
  // percent of those intervals; the policies never run more often than every 100 ms. Tests
  // shorten it.
  uint32_t operation_poll_percent = 100;
  // How long an agent the client started is given to answer its first handshake.
  uint32_t launch_wait_ms = 30001;
};

// The process-wide settings; a copy is taken for each use. Safe from any thread.
AgentSettings GetAgentSettings();
void SetAgentSettings(const AgentSettings& settings);

}  // namespace Agent
