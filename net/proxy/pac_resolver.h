// The automatic proxy lookup over configuration scripts: the script is fetched (from its URL,
// or for detection from "http://wpad/wpad.dat", the name the local network's resolver may
// answer), run for the URL, and its answer turned into a proxy list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/proxy/pac_runner.h"
#include "net/proxy/system_proxy_info.h"

namespace tzl {

struct PacResolverParams {
  // Where detection looks for a script. Detection asks the name resolver only; the local
  // network's address-assignment service is not consulted here.
  std::string detectionUrl = "http://wpad/wpad.dat";
  uint64_t fetchTimeout = 10000000000ull;  // ns for fetching a script
  size_t maxScriptSize = 1u << 20;         // a longer script is refused
  PacLimits limits;
  PacEnvironment environment;
  // Resolves names while a script is fetched; default SystemResolve.
  ResolveFunction fetchResolve;
};

std::shared_ptr<AutoProxyResolver> CreatePacAutoProxyResolver(const PacResolverParams& params);

// Fetches a script: http and https through the library's fetcher, file:// from the file.
// False (with a reason) on any failure, a status other than 200, or a script that is too long.
bool FetchPacScript(const std::string& url, const PacResolverParams& params, std::string* script, std::string* why);

}  // namespace tzl
