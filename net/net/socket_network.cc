// BSD sockets behind the socket-network interface. System errors map to results as the
// library's callers expect them (would-block, in-progress, refused, reset, ...).
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/net/network.h"
#include "net/net/poll_set.h"

namespace tzl {

namespace {

const char* kChannel = "Downloader";

// Which result a system error stands for, per socket call. One row per error and result, with
// the calls it holds for; an error no row names for a call is a plain failure.
enum SocketCall : uint16_t {
  kCreate = 1 << 0,
  kClose = 1 << 1,
  kShutdown = 1 << 2,
  kConnect = 1 << 3,
  kBind = 1 << 4,
  kListen = 1 << 5,
  kAccept = 1 << 6,
  kRecv = 1 << 7,
  kSend = 1 << 8,
  kBlocking = 1 << 9,
  kGetOption = 1 << 10,
  kPending = 1 << 11,  // the error a non-blocking connect left behind
};

struct ErrorRow {
  int error;
  NetworkResult result;
  unsigned calls;
};

// The first row that matches both error and call wins, so an error may have several rows as long
// as their calls do not overlap: EAGAIN is NET_ERR_WOULD_BLOCK for accept, recv and send, but
// NET_ERR_INSUFFICIENT_CAPACITY for connect.
const ErrorRow kErrorTable[] = {
    {EINPROGRESS, NET_ERR_IN_PROGRESS, kConnect},
    {EINTR, NET_ERR_IN_PROGRESS, kConnect},  // the connect goes on in the background
    {EAGAIN, NET_ERR_WOULD_BLOCK, kAccept | kRecv | kSend},
    {EAGAIN, NET_ERR_INSUFFICIENT_CAPACITY, kConnect},  // no local port left
    {EADDRINUSE, NET_ERR_INSUFFICIENT_CAPACITY, kConnect | kBind | kListen | kPending},
    {EADDRNOTAVAIL, NET_ERR_INSUFFICIENT_CAPACITY, kConnect | kBind | kPending},
    {EMFILE, NET_ERR_INSUFFICIENT_CAPACITY, kCreate | kAccept},
    {ENFILE, NET_ERR_INSUFFICIENT_CAPACITY, kCreate | kAccept},
    {ENOBUFS, NET_ERR_INSUFFICIENT_CAPACITY, kCreate | kAccept | kSend},
    {ENOMEM, NET_ERR_INSUFFICIENT_CAPACITY, kCreate | kAccept | kSend},
    {EBADF, NET_ERR_INVALID_ARGUMENT,
     kClose | kShutdown | kConnect | kBind | kListen | kAccept | kRecv | kSend | kBlocking | kGetOption | kPending},
    {ENOTSOCK, NET_ERR_INVALID_ARGUMENT, kShutdown | kConnect | kBind | kListen | kAccept | kRecv | kSend | kGetOption},
    {EINVAL, NET_ERR_INVALID_ARGUMENT, kAccept | kRecv | kSend | kBlocking | kGetOption},
    {EACCES, NET_ERR_ACCESS_DENIED, kConnect},
    {EPERM, NET_ERR_ACCESS_DENIED, kConnect},
    {ENETUNREACH, NET_ERR_UNREACHABLE, kConnect | kPending},
    {EHOSTUNREACH, NET_ERR_UNREACHABLE, kConnect | kPending},
    {EISCONN, NET_ERR_CONNECTED, kConnect | kPending},
    {ETIMEDOUT, NET_ERR_CONNECTION_TIMED_OUT, kConnect | kRecv | kPending},
    {ECONNREFUSED, NET_ERR_CONNECTION_REFUSED, kConnect | kRecv | kPending},
    {ECONNRESET, NET_ERR_CONNECTION_RESET, kRecv | kSend | kPending},
    {EPIPE, NET_ERR_CONNECTION_RESET, kSend},
    {ENOTCONN, NET_ERR_NOT_CONNECTED, kShutdown | kRecv | kSend},
    {ECONNABORTED, NET_ERR_CONNECTION_ABORTED, kAccept | kRecv},
};

// Null means that no row names the error for this call. MapError turns that into NET_ERR_FAILURE,
// while GetPendingError also logs the error's number.
const ErrorRow* FindError(SocketCall call, int e) {
  for (const ErrorRow& row : kErrorTable) {
    if (row.error == e && (row.calls & call) != 0) return &row;
  }
  return nullptr;
}

NetworkResult MapError(SocketCall call, int e) {
  const ErrorRow* row = FindError(call, e);
  return row ? row->result : NET_ERR_FAILURE;
}

int Family(NetworkAddressFamily f) { return f == NET_ADDR_INET4 ? AF_INET : f == NET_ADDR_INET6 ? AF_INET6 : -1; }

// Holds no state of its own: the methods work on the descriptor they are given. A failing system
// call has its errno copied to a local before the logging, which may change errno, because the
// mapping still needs the value.
class StandardSocketNetwork : public SocketNetwork {
 public:
  NetworkResult CreateSocket(Socket* out, NetworkAddressFamily family) override {
    *out = NET_INVALID_SOCKET;
    const int af = Family(family);
    if (af < 0) return NET_ERR_INVALID_ARGUMENT;
    // Both flags are set by the call that makes the socket. Setting close-on-exec afterwards would
    // leave a moment in which another thread's fork and exec could pass the descriptor on to a new
    // program.
    int s = socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error creating socket for address family %s: %s", family, DiagSystemError{e});
      return MapError(kCreate, e);
    }
    *out = s;
    return NET_OK;
  }

  NetworkResult CloseSocket(Socket socket) override {
    // Linux releases the descriptor even when close reports EINTR: never close twice.
    if (close(socket) != 0 && errno != EINTR) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error closing socket decriptor %d: %s", socket, DiagSystemError{e});
      return MapError(kClose, e);
    }
    return NET_OK;
  }

  NetworkResult ShutdownSocket(Socket socket, int how) override {
    // how is an index: 0 ends reading, 1 writing, 2 both. Other values are refused before the
    // table is read.
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (how < 0 || how > 2) return NET_ERR_INVALID_ARGUMENT;
    if (shutdown(socket, kHow[how]) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error shutting down socket descriptor %d: %s", socket, DiagSystemError{e});
      return MapError(kShutdown, e);
    }
    return NET_OK;
  }

  // NET_ERR_IN_PROGRESS is the normal answer for a non-blocking socket, so it is not logged; how
  // the attempt ended is read later with GetPendingError.
  NetworkResult Connect(Socket socket, const NetworkAddress& address, const std::string&) override {
    sockaddr_storage ss;
    // Families other than IPv4 and IPv6 never reach ToSockAddr and get length 0, so they are
    // refused before the unfilled ss could be used.
    socklen_t len = address.family == NET_ADDR_INET4 || address.family == NET_ADDR_INET6 ? address.ToSockAddr(&ss) : 0;
    if (len == 0) return NET_ERR_INVALID_ARGUMENT;
    if (connect(socket, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int e = errno;
      NetworkResult r = MapError(kConnect, e);
      if (r != NET_ERR_IN_PROGRESS) {
        TZL_LOG(DIAG_ERROR, kChannel, "error connecting socket descriptor %d: %s", socket, DiagSystemError{e});
      }
      return r;
    }
    return NET_OK;
  }

  // A port already in use comes back as NET_ERR_INSUFFICIENT_CAPACITY. One the process may not use
  // gives EACCES, which has no row for bind, and so NET_ERR_FAILURE.
  NetworkResult Bind(Socket socket, const NetworkAddress& address) override {
    sockaddr_storage ss;
    socklen_t len = address.family == NET_ADDR_INET4 || address.family == NET_ADDR_INET6 ? address.ToSockAddr(&ss) : 0;
    if (len == 0) return NET_ERR_INVALID_ARGUMENT;
    if (bind(socket, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error binding socket descriptor %d to address %s: %s", socket, address,
              DiagSystemError{e});
      return MapError(kBind, e);
    }
    return NET_OK;
  }

  NetworkResult Listen(Socket socket) override {
    // The 5 is the backlog, a hint for how many connections the system keeps waiting for Accept.
    if (listen(socket, 5) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error listening to socket descriptor %d: %s", socket, DiagSystemError{e});
      return MapError(kListen, e);
    }
    return NET_OK;
  }

  // After a bind to port 0, this is the way to learn which port the system chose.
  NetworkResult GetSocketAddress(Socket socket, NetworkAddress* out) override {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error getting socket address for descriptor %d: %s", socket, DiagSystemError{e});
      return e == EBADF ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
    }
    if (!out->FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len)) {
      TZL_LOG(DIAG_ERROR, kChannel, "failed to convert accepted socket address for socket descriptor %d", socket);
      return NET_ERR_FAILURE;
    }
    return NET_OK;
  }

  NetworkResult Accept(Socket listener, Socket* out, NetworkAddress* peer) override {
    *out = NET_INVALID_SOCKET;
    sockaddr_storage ss;
    socklen_t len;
    int s;
    do {
      // accept4 overwrites len with the size of the peer's address, so it is set again for each
      // try.
      len = sizeof ss;
      s = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
      const int e = errno;
      NetworkResult r = MapError(kAccept, e);
      if (r != NET_ERR_WOULD_BLOCK) {
        TZL_LOG(DIAG_ERROR, kChannel, "error accepting connection from socket descriptor %d: %s", listener,
                DiagSystemError{e});
      }
      return r;
    }
    if (!peer->FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len)) {
      TZL_LOG(DIAG_ERROR, kChannel, "failed to convert accepted socket address for socket descriptor %d", listener);
      // The connection has already left the backlog, and with *out still NET_INVALID_SOCKET the
      // caller could not close it.
      close(s);
      return NET_ERR_FAILURE;
    }
    *out = s;
    return NET_OK;
  }

  // *size goes in as the buffer's room and comes out as the bytes received; NET_OK with 0 for a
  // non-empty buffer means the peer has finished sending. On an error, NET_ERR_WOULD_BLOCK
  // included, *size keeps its value, so the same call can be repeated unchanged.
  NetworkResult Recv(Socket socket, void* buffer, uint32_t* size) override {
    ssize_t r;
    do {
      r = recv(socket, buffer, *size, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int e = errno;
      // EFAULT means that the buffer pointer itself is bad, which is a mistake of the caller and
      // not a state of the network.
      TZL_CHECK(e != EFAULT);
      NetworkResult result = MapError(kRecv, e);
      if (result != NET_ERR_WOULD_BLOCK) {
        TZL_LOG(DIAG_ERROR, kChannel, "error receiving data from socket descriptor %d: %s", socket, DiagSystemError{e});
      }
      return result;
    }
    *size = static_cast<uint32_t>(r);
    return NET_OK;
  }

  // May take only part of the data: with *size 1000 going in and 400 coming out, the other 600
  // bytes are left for the caller to send. As in Recv, an error leaves *size alone.
  NetworkResult Send(Socket socket, const void* buffer, uint32_t* size) override {
    ssize_t r;
    do {
      // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process. With it the call fails with EPIPE, which maps to
      // NET_ERR_CONNECTION_RESET.
      r = send(socket, buffer, *size, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int e = errno;
      TZL_CHECK(e != EFAULT);
      NetworkResult result = MapError(kSend, e);
      if (result != NET_ERR_WOULD_BLOCK) {
        TZL_LOG(DIAG_ERROR, kChannel, "error sending data to socket descriptor %d: %s", socket, DiagSystemError{e});
      }
      return result;
    }
    *size = static_cast<uint32_t>(r);
    return NET_OK;
  }

  NetworkResult SetBlocking(Socket socket, bool blocking) override {
    int flags = fcntl(socket, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the others are read first and kept.
    if (flags < 0 || fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, "Network", "error setting socket blocking flag: %s", DiagSystemError{e});
      return MapError(kBlocking, e);
    }
    return NET_OK;
  }

  // Tells how a connect that was in progress ended. Reading SO_ERROR also clears it, so a failure
  // is reported once and an immediate second call would give NET_OK.
  NetworkResult GetPendingError(Socket socket) override {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, "Network", "failed to get socket option SO_ERROR: %s", DiagSystemError{e});
      return MapError(kGetOption, e);
    }
    if (err == 0) return NET_OK;
    if (const ErrorRow* row = FindError(kPending, err)) return row->result;
    TZL_LOG(DIAG_ERROR, "Network", "unexpected socket error %d", err);
    return NET_ERR_FAILURE;
  }

  NetworkResult CreatePollSet(hvz::intrusive_ptr<SocketPollSet>* out) override {
    // *out is set only when the wake-up descriptor was opened; otherwise the local pointer frees
    // the set on return.
    hvz::intrusive_ptr<PpollSocketPollSet> set(new PpollSocketPollSet());
    if (!set->valid()) return NET_ERR_FAILURE;
    *out = set;
    return NET_OK;
  }
};

}  // namespace

std::shared_ptr<SocketNetwork> CreateStandardSocketNetwork() { return std::make_shared<StandardSocketNetwork>(); }

}  // namespace tzl
