// A stand-in for the platform's local update agent: it serves the agent's protocol over HTTP/1.1
// on 127.0.0.1 and over its named pipes (Unix domain sockets), writes the port file beside the
// executable it stands for, checks every request's "pid" header and token, records every
// request, and answers per endpoint as a test scripts it, including on purpose wrongly.
//
// It shares no code with the client: HTTP, the pipe framing and the few JSON texts it writes
// are its own. What it follows of the client's conventions:
// - the port file: the executable's path with ".dat" for its extension, the port in decimal;
// - pipe names: the executable's path, ".PORT" (for the first name only), ".pipe"; a leading
//   drive ("C:") becomes "\\.\pipe", a path without one gets "\\.\pipe" in front;
// - a pipe name is served on the socket RUN/pipe-HHHHHHHHHHHHHHHH.sock (mode 0600), where RUN is
//   $TESSALINE_SANDBOX/Run, else $XDG_RUNTIME_DIR, else $TMPDIR or /tmp, and H the FNV-1a 64-bit
//   hash of the name with ASCII letters upper-cased, in lower-case hex;
// - on a pipe socket every message is a 32-bit little-endian length and its bytes; a request is
//   method NUL path NUL ("name:value" LF)* NUL body NUL, a reply the status (32-bit
//   little-endian), the body and a NUL.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/agent/agent_model.h"
#include "testing/agent/wire.h"

namespace test_agent {

struct Options {
  // The Agent.exe this agent stands for: its folder gets the port file, its path names the pipes.
  std::string agent_exe;
  bool http = true;
  bool pipe = true;
  bool write_port_file = true;
  int port = 0;  // 0: a free port
  // What the handshake (GET "/agent") answers.
  std::string version = "1.24.0.9000";
  int pid = 0;          // 0: this process's
  std::string user_id;  // empty: "S-1-22-1-" and this process's user id (the user's identifier)
  std::string session;
  std::string token;  // empty: 32 random hexadecimal digits
  // Appends "TRANSPORT METHOD PATH" for every request to this file (the program's record).
  std::string requests_log;
  // Sets up the agent's games and scripts before the first request can arrive.
  std::function<void(AgentModel&)> model_setup;
};

class StandInAgent {
 public:
  enum class HttpMode {
    kServe,
    kHandshakeOnly,  // only GET "/agent" is answered over HTTP; other connections are closed
    kRefuse,         // the port stays bound but listens no more: connecting is refused
  };

  explicit StandInAgent(Options options);
  ~StandInAgent();
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;

  uint16_t port() const { return port_; }
  std::string token() const;
  std::string PipeName(bool with_port) const;
  std::string PipeSocketPath(bool with_port) const;
  std::string PortFilePath() const;

  // Replies: a queued one is used once (in order) before the standing one of its endpoint;
  // without either the agent's model answers (agent_model.h). Paths match without their query;
  // the method "HANDSHAKE" names GET "/agent" without a token.
  void SetReply(const std::string& method, const std::string& path, Reply reply);
  void QueueReply(const std::string& method, const std::string& path, Reply reply);
  void ClearReplies();
  // The body of the handshake reply, replacing the normal one ("" restores it).
  void SetHandshakeBody(std::string body);
  // The normal handshake reply comes this late.
  void SetHandshakeDelay(int milliseconds);
  // The token given so far is refused (401) until the next handshake, which gives a new one.
  void RotateToken();
  // Every request but the handshake is refused with 401.
  void SetRefuseAllTokens(bool refuse);
  void SetHttpMode(HttpMode mode);
  // A busy pipe: nobody is accepted (its queue is kept full) until it is free again.
  void SetPipeBusy(bool busy);

  // Changes the model (games, job scripts, form, refusals) under the agent's lock.
  void Model(const std::function<void(AgentModel&)>& change);
  // The path of the latest job of a kind ("install", "update", ...).
  std::string JobPath(const std::string& kind) const;

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& method, const std::string& path) const;
  // Waits until at least n requests arrived; false when the time passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n requests of the method to the path (without its query) arrived.
  bool WaitForRequestsTo(const std::string& method, const std::string& path, size_t n,
                         std::chrono::milliseconds timeout) const;
  int handshakes() const;
  bool shutdown_seen() const;
  void ClearRequests();

 private:
  void Acceptor();
  void ServeHttp(int fd, int connection);
  void ServePipe(int fd, int connection);
  Reply Decide(Request& request);
  Reply DecideLocked(const Request& request);
  // Decides the reply and waits its delay; false when the connection is to end unanswered (a
  // stall: once the agent stops).
  bool Prepare(Request& request, Reply* reply);
  void WaitFor(int milliseconds);
  void StartWorker(int fd, std::function<void()> work);
  void WritePortFile();
  void OpenPipes();
  void FillPipeQueues();

  Options options_;
  uint16_t port_ = 0;
  int http_fd_ = -1;
  int reserve_fd_ = -1;  // the bound, silent socket of HttpMode::kRefuse
  int pipe_fds_[2] = {-1, -1};
  std::vector<int> fillers_;
  int wake_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::string token_;
  bool token_rotated_ = false;
  bool refuse_tokens_ = false;
  std::string handshake_body_;
  int handshake_delay_ms_ = 0;
  HttpMode http_mode_ = HttpMode::kServe;
  bool pipe_busy_ = false;
  AgentModel model_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::vector<Request> requests_;
  int handshakes_ = 0;
  bool shutdown_seen_ = false;
  int http_connections_ = 0;
  int pipe_connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> finished_;
};

// Helpers the program and the tests share.
// FNV-1a 64-bit over the bytes with ASCII letters upper-cased.
uint64_t FoldedFnv1a64(const std::string& text);
// The pipe name of an agent executable (see above).
std::string PipeNameFor(const std::string& agent_exe, int port, bool with_port);
// The socket of a pipe name (see above); the runtime folder is made when missing.
std::string SocketPathFor(const std::string& pipe_name);

}  // namespace test_agent
