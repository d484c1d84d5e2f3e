// Who serves a loopback port: the check that the process answering on the agent's port is the
// agent this client found, and not some other local program that took the port.
#pragma once

#include <string>

namespace Agent {

// Checks, through /proc:
// 1. the sockets listening on TCP `port` for the loopback address (127.0.0.1, or any
//    address, also as IPv6) in /proc/net/tcp and /proc/net/tcp6; there must be at least one;
// 2. each of them is held (an entry of /proc/PID/fd) by a process whose /proc/PID/exe is the
//    same file (device and inode) as `agent_path`, and all by the same process;
// 3. that process's running image (opened through /proc/PID/exe) has a valid code signature
//    of the expected organisation.
// Returns the process id, or -1 with the reason in `reason`. Processes of other users cannot
// be looked at, so an agent of another user is refused.
int FindAgentListener(int port, const std::string& agent_path, std::string* reason);

}  // namespace Agent
