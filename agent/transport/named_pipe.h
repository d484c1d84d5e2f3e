// The client end of a named pipe in message mode, on a Unix domain socket.
//
// A pipe name stands for the socket PipeSocketPath(name): in the runtime folder (the
// sandbox's "Run" folder, else $XDG_RUNTIME_DIR, else the temporary folder), the file
// "pipe-" + 16 lower-case hex digits of the FNV-1a 64-bit hash of the name with ASCII letters
// upper-cased (pipe names ignore case) + ".sock". The serving side makes it with mode 0600.
//
// Messages keep their bounds the way a message-mode pipe does: on the socket each message is
// its length (32-bit little-endian) and then its bytes. A reply is handed to the dispatcher in
// chunks of at most 16,384 bytes, the last one flagged, as ReadFile hands over a message that
// is larger than its buffer.
//
// Only a pipe served by this user is spoken to: the peer's uid (SO_PEERCRED) must be ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/transport/abort_signal.h"

namespace Halvorn::NamedPipe {

inline constexpr size_t kChunkSize = 16384;
// Replies larger than this are refused (the exchange fails).
inline constexpr uint32_t kMaxMessageSize = 64u << 20;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // One chunk of the reply; `last_chunk` on the final one.
  virtual void OnData(const uint8_t* bytes, size_t count, bool last_chunk) = 0;
  // The next request to write; false when there is none.
  virtual bool NextRequest(std::string* out) = 0;
  virtual bool HasWork() = 0;
  virtual const std::string& PipeName() = 0;
  // A report of the client (a complete line).
  virtual void Log(const std::string& text) = 0;
};

struct ClientOptions {
  uint32_t busy_wait_ms = 20000;     // a pipe that accepts nobody: how long to wait for it
  long exchange_timeout_ms = 30000;  // one request written and its reply read
  const Agent::AbortSignal* abort = nullptr;
  bool* delivered = nullptr;  // set when any byte of a request was written
};

// Opens the pipe and runs the dispatcher's requests over it: 0 when every request got its
// reply, -1 on any failure (reported through the dispatcher's Log).
int RunClient(Dispatcher& dispatcher, const ClientOptions& options);

// The socket that stands for the pipe name; empty when the path would not fit a socket address.
std::string PipeSocketPath(const std::string& pipe_name);

}  // namespace Halvorn::NamedPipe
