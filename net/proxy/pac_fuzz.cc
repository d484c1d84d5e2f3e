// Runs any text as a proxy auto-configuration script, under tight limits, and reads its
// answer as a proxy list: nothing may crash, and the limits must hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/net/network_address.h"
#include "net/proxy/pac_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  tzl::PacLimits limits;
  limits.callTimeout = 5000000ull;
  limits.memoryLimit = 1u << 20;
  tzl::PacEnvironment env;
  // No real name resolution while fuzzing: every name is 10.0.0.1.
  env.resolve = [](const tzl::ResolveRequest&, std::vector<tzl::ResolvedAddress>* list) {
    tzl::ResolvedAddress a;
    a.address = tzl::NetworkAddress::IPv4(10, 0, 0, 1, 80);
    list->push_back(a);
    return tzl::NET_OK;
  };
  env.myAddress = [] { return std::string("10.0.0.2"); };
  env.now = [] { return time_t{1797690615}; };
  std::string result, error;
  tzl::PacStatus s = tzl::RunPacScript(script, "http://cdn.example/a/b?c", "cdn.example", limits, env, &result, &error);
  if (s != tzl::PacStatus::kOk && !result.empty()) std::abort();
  bool direct = false;
  std::string list = tzl::PacResultToProxyList(result.empty() ? script : result, &direct);
  if (direct && !list.empty()) std::abort();
  return 0;
}
