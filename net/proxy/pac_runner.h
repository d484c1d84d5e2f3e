// Runs a proxy auto-configuration script: its FindProxyForURL(url, host) in a fresh Duktape
// heap with the standard helper functions, under a time limit and a memory limit.
//
// The script is outside input. It sees only the engine's own built-ins and the helpers; the
// only thing outside itself it can reach is the name resolver, through dnsResolve,
// isResolvable, isInNet and myIpAddress. A script that runs past its time, allocates past its
// memory, throws, or answers with something other than a string gives no answer.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "net/net/network.h"

namespace tzl {

struct PacLimits {
  uint64_t callTimeout = 1000000000ull;  // ns for one call: compiling the script and running it
  size_t memoryLimit = 16u << 20;        // bytes of the engine's heap
};

// What the helpers see of the machine; every member has a default.
struct PacEnvironment {
  ResolveFunction resolve;                 // default SystemResolve (IPv4 only)
  std::function<std::string()> myAddress;  // default: the first IPv4 address of an interface that is up
  std::function<time_t()> now;             // default: time(nullptr)
};

enum class PacStatus { kOk, kScriptError, kTimedOut, kOutOfMemory };

const char* PacStatusName(PacStatus status);

// *result gets FindProxyForURL's answer, *error the reason when there is none.
PacStatus RunPacScript(const std::string& script, const std::string& url, const std::string& host,
                       const PacLimits& limits, const PacEnvironment& environment, std::string* result,
                       std::string* error);

// "PROXY a:1; DIRECT" as a proxy list: the "PROXY" and "HTTP" entries as "host:port" separated
// by ";", in order. *direct is set when the first usable entry is DIRECT (then the list is
// empty). Entries of other kinds (SOCKS, HTTPS) are skipped.
std::string PacResultToProxyList(const std::string& result, bool* direct);

// The shell expression match of shExpMatch: "*" any run, "?" one character.
bool PacShellMatch(const std::string& text, const std::string& pattern);

}  // namespace tzl
