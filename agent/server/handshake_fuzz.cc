// What the client reads from whatever answers as the agent, before it trusts anything: the
// handshake body (scanned as text), a pipe reply and an agent-supplied path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/server/agent_locator.h"
#include "agent/transport/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string value;
  int number = 0;
  for (const char* key : {"version", "authorization", "session", "user_id", "pid"}) {
    for (size_t limit : {size_t{1}, size_t{32}, size_t{33}, std::string::npos}) {
      if (Agent::ScanHandshakeString(body, key, limit, &value) && value.size() + 1 > limit) __builtin_trap();
    }
  }
  Agent::ScanHandshakeInt(body, "pid", &number);
  Agent::AgentResponse response;
  if (Agent::ReadPipeReply(body, &response) && response.body.size() + 4 > body.size()) __builtin_trap();
  if (Agent::IsAgentPath(body) && (body.empty() || body[0] != '/')) __builtin_trap();
  return 0;
}
