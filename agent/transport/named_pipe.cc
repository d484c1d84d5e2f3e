/*
 * Sends a dispatcher's requests over a Unix domain socket and hands the replies back in chunks.
 * RunClient opens the socket, checks who serves it and then makes one Exchange per request on the
 * same connection. Connect needs a blocking socket, whose send time-out bounds the wait, while
 * WriteAll and ReadAll need a non-blocking one and sleep in WaitReady, so the switch between the
 * two has to stay between them. A failure ends the run and closes the socket, because a byte
 * stream cannot be picked up again in the middle of a message.
 */
#include "agent/transport/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/time/time.h"
#include "base/util/small_utils.h"
#include "platform/known_folders.h"
#include "platform/win32_error.h"

namespace Halvorn::NamedPipe {

namespace {

constexpr uint32_t kErrorTimeout = 1460;  // ERROR_TIMEOUT
constexpr uint32_t kErrorPipeNotConnected = 233;
// Each wait for a busy pipe is cut into steps of this length, so that the abort signal ends it.
constexpr uint32_t kBusyStepMs = 200;

// The attribute lets the compiler check the arguments against the format. Text beyond 511 bytes is
// cut.
void Report(Dispatcher& dispatcher, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Report(Dispatcher& dispatcher, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  dispatcher.Log(text);
}

// ENOENT and ECONNREFUSED both mean that nobody serves the pipe: the pipe does not exist.
uint32_t OpenError(int errnum) {
  if (errnum == ENOENT || errnum == ECONNREFUSED) return platform::kErrorFileNotFound;
  return platform::Win32ErrorFromErrno(errnum);
}

bool Aborted(const ClientOptions& options) { return options.abort != nullptr && options.abort->IsSet(); }

// A busy time-out is kept apart from the errors because it has no error code and is reported with
// a line of its own.
enum class OpenResult { kOpen, kBusyTimeout, kError };

// Connects to the socket; while its queue is full (a busy pipe) waits up to the busy wait.
OpenResult Connect(const std::string& path, const ClientOptions& options, int* out, uint32_t* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const uint64_t deadline = Halvorn::Time::MonotonicMilliseconds() + options.busy_wait_ms;
  for (;;) {
    // Each attempt gets a new socket, since the one before was closed after its failure.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = platform::Win32ErrorFromErrno(errno);
      return OpenResult::kError;
    }
    const uint64_t now = Halvorn::Time::MonotonicMilliseconds();
    // The times are unsigned, so a deadline already passed must give 0 and not a huge difference.
    const uint64_t left = deadline > now ? deadline - now : 0;
    const uint64_t step = left < kBusyStepMs ? left : kBusyStepMs;
    // A blocking connect waits for room in a full queue for the send time-out, then fails
    // with EAGAIN; 0 would mean no limit, so the shortest wait is 1 ms.
    timeval tv{};
    // A step of 200 ms gives 0 s and 200,000 µs; a step of 0 gives 1,000 µs.
    tv.tv_sec = static_cast<time_t>(step / 1000);
    tv.tv_usec = static_cast<suseconds_t>((step % 1000 ? step % 1000 : (step ? 0 : 1)) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      *out = fd;
      return OpenResult::kOpen;
    }
    const int e = errno;
    close(fd);
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      *error = OpenError(e);
      return OpenResult::kError;
    }
    // Looked at after each step that found the queue full, so an abort during a busy wait is
    // noticed within about one step.
    if (Aborted(options)) {
      *error = platform::kErrorOperationAborted;
      return OpenResult::kError;
    }
    // Tested after the attempt, so even a busy wait of 0 tries to connect once.
    if (Halvorn::Time::MonotonicMilliseconds() >= deadline) return OpenResult::kBusyTimeout;
  }
}

// Waits until the socket is ready for `events`, the deadline passed or the abort signal was
// set. 0 ready, else the Win32 error to report.
uint32_t WaitReady(int fd, short events, uint64_t deadline, const ClientOptions& options) {
  for (;;) {
    if (Aborted(options)) return platform::kErrorOperationAborted;
    const uint64_t now = Halvorn::Time::MonotonicMilliseconds();
    if (now >= deadline) return kErrorTimeout;
    // poll skips an entry with a negative descriptor, so without an abort descriptor the same call
    // waits for the socket alone.
    pollfd fds[2] = {{fd, events, 0}, {options.abort ? options.abort->fd() : -1, POLLIN, 0}};
    const uint64_t left = deadline - now;
    // The cap keeps the value within an int; a longer wait goes round the loop again.
    const int n = poll(fds, 2, static_cast<int>(left > 1000000 ? 1000000 : left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Win32ErrorFromErrno(errno);
    }
    // An abort wins over a socket that became ready at the same time.
    if (fds[1].revents & POLLIN) return platform::kErrorOperationAborted;
    // A hang-up or an error also counts as ready: the send or recv that follows then reports what
    // happened.
    if (fds[0].revents) return 0;
  }
}

// Writes all bytes. 0 or the Win32 error.
uint32_t WriteAll(int fd, const uint8_t* data, size_t size, uint64_t deadline, const ClientOptions& options) {
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      // Set from the first byte on, even if the write fails later: from then on the peer may have
      // seen part of the request.
      if (options.delivered) *options.delivered = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (uint32_t e = WaitReady(fd, POLLOUT, deadline, options)) return e;
      continue;
    }
    return n < 0 ? platform::Win32ErrorFromErrno(errno) : platform::kErrorBrokenPipe;
  }
  return 0;
}

// Reads exactly `size` bytes. 0 or the Win32 error (broken pipe when the peer closed early).
uint32_t ReadAll(int fd, uint8_t* data, size_t size, uint64_t deadline, const ClientOptions& options) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = recv(fd, data + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The peer closed before the full size arrived, so even a close between the prefix and the
    // body is a failure.
    if (n == 0) return platform::kErrorBrokenPipe;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (uint32_t e = WaitReady(fd, POLLIN, deadline, options)) return e;
      continue;
    }
    return platform::Win32ErrorFromErrno(errno);
  }
  return 0;
}

// One request written and its reply handed over in chunks. 0 or -1 (reported).
int Exchange(Dispatcher& dispatcher, int fd, const std::string& request, const ClientOptions& options) {
  const std::string& name = dispatcher.PipeName();
  // One deadline covers the write, the prefix and the whole body; it does not start afresh with
  // each chunk.
  const uint64_t deadline = Halvorn::Time::MonotonicMilliseconds() + static_cast<uint64_t>(options.exchange_timeout_ms);
  std::vector<uint8_t> frame(4 + request.size());
  const uint32_t length = static_cast<uint32_t>(request.size());
  // Lowest byte first: a request of 300 bytes starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(request.begin(), request.end(), frame.begin() + 4);
  if (uint32_t e = WriteAll(fd, frame.data(), frame.size(), deadline, options)) {
    Report(dispatcher, "Write to pipe (%s) failed. Last error: %u\n", name.c_str(), e);
    return -1;
  }
  uint8_t prefix[4];
  if (uint32_t e = ReadAll(fd, prefix, sizeof(prefix), deadline, options)) {
    Report(dispatcher, "Read from pipe (%s) failed. Last error: %u\n", name.c_str(), e);
    return -1;
  }
  uint32_t left = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                  static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
  // Checked before a byte of the body is read. The unread rest stays in the socket, which the
  // caller closes on -1.
  if (left > kMaxMessageSize) {
    Report(dispatcher, "Read from pipe (%s) failed. Last error: %u\n", name.c_str(), platform::kErrorInvalidParameter);
    return -1;
  }
  std::vector<uint8_t> chunk(kChunkSize);
  // The body runs at least once, so an empty reply still reaches the dispatcher as a last chunk of
  // 0 bytes. A reply of 40,000 bytes arrives as 16,384, 16,384 and 7,232, the last one flagged.
  do {
    const uint32_t count = left < kChunkSize ? left : static_cast<uint32_t>(kChunkSize);
    if (uint32_t e = ReadAll(fd, chunk.data(), count, deadline, options)) {
      Report(dispatcher, "Read from pipe (%s) failed. Last error: %u\n", name.c_str(), e);
      return -1;
    }
    left -= count;
    dispatcher.OnData(chunk.data(), count, left == 0);
  } while (left > 0);
  return 0;
}

}  // namespace

std::string PipeSocketPath(const std::string& pipe_name) {
  char file[40];
  std::snprintf(file, sizeof(file), "/pipe-%016" PRIx64 ".sock", Fnv1a64Upper(pipe_name.data(), pipe_name.size()));
  std::string path = platform::KnownFolderPath(platform::KnownFolder::kRuntime) + file;
  // The path needs room for its terminating NUL, hence ">=". Connect relies on this check, as its
  // snprintf would silently cut a longer path and so name another socket.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::string();
  return path;
}

int RunClient(Dispatcher& dispatcher, const ClientOptions& options) {
  const std::string& name = dispatcher.PipeName();
  const std::string path = PipeSocketPath(name);
  if (path.empty()) {
    Report(dispatcher, "Could not open pipe (%s). Last error: %u\n", name.c_str(), 206u);
    return -1;
  }
  // A connection serves requests until the dispatcher has no more work; the outer test opens a new
  // one only if work has turned up since.
  while (dispatcher.HasWork()) {
    int fd = -1;
    uint32_t error = 0;
    switch (Connect(path, options, &fd, &error)) {
      case OpenResult::kOpen:
        break;
      case OpenResult::kBusyTimeout:
        Report(dispatcher, "Could not open pipe (%s): 20 second wait timed out.\n", name.c_str());
        return -1;
      case OpenResult::kError:
        Report(dispatcher, "Could not open pipe (%s). Last error: %u\n", name.c_str(), error);
        return -1;
    }
    // Only this user's agent is spoken to: the requests carry its token.
    ucred peer{};
    socklen_t peer_size = sizeof(peer);
    // Has to come before NextRequest, so that no request is taken or written when the peer is
    // someone else.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != geteuid()) {
      Report(dispatcher, "Pipe (%s) is not served by this user (uid %u).\n", name.c_str(),
             static_cast<unsigned>(peer.uid));
      close(fd);
      return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Only now, after the blocking connect: from here on a full or empty socket must return
    // EAGAIN, which sends WriteAll and ReadAll into WaitReady with its deadline and abort check.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = 0;
    while (result == 0 && dispatcher.HasWork()) {
      std::string request;
      // Work without a request to write would keep this loop spinning, so it counts as a failure.
      if (!dispatcher.NextRequest(&request)) {
        Report(dispatcher, "Write to pipe (%s) failed. Last error: %u\n", name.c_str(), kErrorPipeNotConnected);
        result = -1;
        break;
      }
      result = Exchange(dispatcher, fd, request, options);
    }
    close(fd);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace Halvorn::NamedPipe
