// The two transports to the local update agent: HTTP/1.1 over libcurl to the loopback address,
// and one message pair over the agent's named pipe. A request record says which to use (or in
// which order to try both); the reply is the HTTP status and the body.
//
// Rules kept here for every exchange:
// - Only paths on the agent are requested (IsAgentPath): never a URL, another host or "..";
//   redirects are not followed.
// - Every exchange is bounded (AgentSettings) and ends at once when its abort signal is set.
// - A failed attempt never leaves its bytes in front of the next attempt's reply.
// - A request is sent again after a failure only when the agent cannot have received it (the
//   connection was never made), or when it is a GET or DELETE, which the agent may see twice
//   without harm. A POST that may have reached the agent is not repeated: its failure is
//   reported with `maybe_delivered` set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "agent/transport/abort_signal.h"

namespace Agent {

enum AgentTransportMode : int {
  TRANSPORT_CURL = 0,            // HTTP only
  TRANSPORT_NAMEDPIPE = 1,       // named pipe only
  TRANSPORT_CURL_THEN_PIPE = 2,  // HTTP; on failure the named pipe
  TRANSPORT_PIPE_THEN_CURL = 3,  // named pipe; on failure HTTP
};

// Results of SendAgentRequest.
enum SendResult : int {
  SEND_UNKNOWN_MODE = 0,  // nothing sent
  SEND_OK = 1,            // a reply was received, whatever its status
  SEND_FAILED = 2,        // no reply
  SEND_REFUSED = 3,       // the path is no path on the agent; nothing sent
};

struct AgentRequest;
struct AgentResponse;

// Sees every exchange once it ended: the transport ("http" or "pipe") and its result (0 for
// success, else the transport's failure).
using ExchangeObserver =
    std::function<void(const AgentRequest& request, const AgentResponse& response, const char* transport, int result)>;

struct AgentRequest {
  std::string method;  // "GET", "POST" or "DELETE"
  std::string path;    // e.g. "/agent"
  // "127.0.0.1"; empty stands for none: the path is then the whole URL (only used internally).
  std::string host;
  int port = 0;
  std::map<std::string, std::string> headers;  // sorted by name
  std::string body;                            // empty: no body
  std::string primary_pipe_name;
  std::string fallback_pipe_name;
  int transport_mode = TRANSPORT_CURL;
  std::string url_cache;
  bool use_fallback_pipe = false;
  // Not part of the wire request: what ends the exchange early, and who watches it.
  const AbortSignal* abort = nullptr;
  const ExchangeObserver* observer = nullptr;
  // When not 0: the whole exchange (every attempt over every transport) ends within this,
  // whatever the settings allow.
  long timeout_ms = 0;
  uint64_t deadline_ms = 0;  // set from timeout_ms when the exchange starts

  // Empties every field (ahead of each build).
  void Reset();
  // "http://host:port" + path, built once; the path alone when there is no host.
  const std::string& Url();
};

struct AgentResponse {
  int status = 0;    // HTTP status; 0 until an exchange
  std::string body;  // the reply's bytes
  // After a failure: whether the request may have reached the agent (some of it was sent).
  bool maybe_delivered = false;

  void Clear() {
    status = 0;
    body.clear();
    maybe_delivered = false;
  }
};

// Picks the transport (or their order) from the request's mode; a second transport is tried
// only after the first failed, and not when the first may have delivered a request that must
// not be repeated (see above).
int SendAgentRequest(AgentRequest& request, AgentResponse& response);

// 0 success, else the last libcurl result (2 when no easy handle could be made).
int SendHttpRequest(AgentRequest& request, AgentResponse& response);
// 0 success, else -1. Tries the primary pipe name, then the fallback name (or the other way
// round once the fallback answered).
int SendPipeRequest(AgentRequest& request, AgentResponse& response);

// The pipe request: method, NUL, path, NUL, every header as name ":" value line feed, NUL,
// the body, NUL.
std::string FormatPipeRequest(const AgentRequest& request);

// Reads a pipe reply message: its first four bytes are the HTTP status (32-bit little-endian),
// the rest is the body less one trailing NUL. False (response untouched) when it is shorter than
// four bytes.
bool ReadPipeReply(const std::string& message, AgentResponse* response);

// The agent's pipe name: the agent path, with the port as ".N" when `with_port`, then ".pipe";
// the path's drive ("C:") becomes the pipe prefix "\\.\pipe". A path without a drive keeps
// all of its characters and gets the prefix in front.
std::string MakePipeName(const std::string& agent_path, int port, bool with_port);

// Whether a path may be requested from the agent: it begins with a single "/", holds only
// printable ASCII without blanks, backslashes or '#', and none of its segments is "." or ".."
// (also percent-encoded). Agent-supplied links and response URIs are checked with it.
bool IsAgentPath(const std::string& path);

// Whether the method may be sent twice without harm (GET, DELETE).
bool IsRepeatableMethod(const std::string& method);

// The user agent of every HTTP request.
inline constexpr char kAgentUserAgent[] = "pyrelle-agent/1.0";

}  // namespace Agent
