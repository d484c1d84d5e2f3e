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

NetworkResult MapCreate(int e) {
  return (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ? NET_ERR_INSUFFICIENT_CAPACITY : NET_ERR_FAILURE;
}

NetworkResult MapClose(int e) { return e == EBADF ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE; }

NetworkResult MapShutdown(int e) {
  if (e == EBADF || e == ENOTSOCK) return NET_ERR_INVALID_ARGUMENT;
  if (e == ENOTCONN) return NET_ERR_NOT_CONNECTED;
  return NET_ERR_FAILURE;
}

NetworkResult MapConnect(int e) {
  switch (e) {
    case EINPROGRESS:
    case EINTR:  // the connect goes on in the background
      return NET_ERR_IN_PROGRESS;
    case EAGAIN:  // no local port left
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    case EBADF:
    case ENOTSOCK:
      return NET_ERR_INVALID_ARGUMENT;
    case EACCES:
    case EPERM:
      return NET_ERR_ACCESS_DENIED;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return NET_ERR_UNREACHABLE;
    case EISCONN:
      return NET_ERR_CONNECTED;
    case ETIMEDOUT:
      return NET_ERR_CONNECTION_TIMED_OUT;
    case ECONNREFUSED:
      return NET_ERR_CONNECTION_REFUSED;
    default:
      return NET_ERR_FAILURE;
  }
}

NetworkResult MapBind(int e) {
  if (e == EBADF || e == ENOTSOCK) return NET_ERR_INVALID_ARGUMENT;
  if (e == EADDRINUSE || e == EADDRNOTAVAIL) return NET_ERR_INSUFFICIENT_CAPACITY;
  return NET_ERR_FAILURE;
}

NetworkResult MapListen(int e) {
  if (e == EBADF || e == ENOTSOCK) return NET_ERR_INVALID_ARGUMENT;
  if (e == EADDRINUSE) return NET_ERR_INSUFFICIENT_CAPACITY;
  return NET_ERR_FAILURE;
}

NetworkResult MapAccept(int e) {
  switch (e) {
    case EAGAIN:
      return NET_ERR_WOULD_BLOCK;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
      return NET_ERR_INVALID_ARGUMENT;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    case ECONNABORTED:
      return NET_ERR_CONNECTION_ABORTED;
    default:
      return NET_ERR_FAILURE;
  }
}

NetworkResult MapRecv(int e) {
  switch (e) {
    case EAGAIN:
      return NET_ERR_WOULD_BLOCK;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
      return NET_ERR_INVALID_ARGUMENT;
    case ECONNABORTED:
      return NET_ERR_CONNECTION_ABORTED;
    case ECONNRESET:
      return NET_ERR_CONNECTION_RESET;
    case ECONNREFUSED:
      return NET_ERR_CONNECTION_REFUSED;
    case ENOTCONN:
      return NET_ERR_NOT_CONNECTED;
    case ETIMEDOUT:
      return NET_ERR_CONNECTION_TIMED_OUT;
    default:
      return NET_ERR_FAILURE;
  }
}

NetworkResult MapSend(int e) {
  switch (e) {
    case EAGAIN:
      return NET_ERR_WOULD_BLOCK;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
      return NET_ERR_INVALID_ARGUMENT;
    case ECONNRESET:
    case EPIPE:
      return NET_ERR_CONNECTION_RESET;
    case ENOTCONN:
      return NET_ERR_NOT_CONNECTED;
    case ENOBUFS:
    case ENOMEM:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    default:
      return NET_ERR_FAILURE;
  }
}

NetworkResult MapBlocking(int e) { return (e == EBADF || e == EINVAL) ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE; }

int Family(NetworkAddressFamily f) { return f == NET_ADDR_INET4 ? AF_INET : f == NET_ADDR_INET6 ? AF_INET6 : -1; }

class StandardSocketNetwork : public SocketNetwork {
 public:
  NetworkResult CreateSocket(Socket* out, NetworkAddressFamily family) override {
    *out = NET_INVALID_SOCKET;
    const int af = Family(family);
    if (af < 0) return NET_ERR_INVALID_ARGUMENT;
    int s = socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error creating socket for address family %s: %s", family, DiagSystemError{e});
      return MapCreate(e);
    }
    *out = s;
    return NET_OK;
  }

  NetworkResult CloseSocket(Socket socket) override {
    // Linux releases the descriptor even when close reports EINTR: never close twice.
    if (close(socket) != 0 && errno != EINTR) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error closing socket decriptor %d: %s", socket, DiagSystemError{e});
      return MapClose(e);
    }
    return NET_OK;
  }

  NetworkResult ShutdownSocket(Socket socket, int how) override {
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (how < 0 || how > 2) return NET_ERR_INVALID_ARGUMENT;
    if (shutdown(socket, kHow[how]) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error shutting down socket descriptor %d: %s", socket, DiagSystemError{e});
      return MapShutdown(e);
    }
    return NET_OK;
  }

  NetworkResult Connect(Socket socket, const NetworkAddress& address, const std::string&) override {
    sockaddr_storage ss;
    socklen_t len = address.family == NET_ADDR_INET4 || address.family == NET_ADDR_INET6 ? address.ToSockAddr(&ss) : 0;
    if (len == 0) return NET_ERR_INVALID_ARGUMENT;
    if (connect(socket, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int e = errno;
      NetworkResult r = MapConnect(e);
      if (r != NET_ERR_IN_PROGRESS) {
        TZL_LOG(DIAG_ERROR, kChannel, "error connecting socket descriptor %d: %s", socket, DiagSystemError{e});
      }
      return r;
    }
    return NET_OK;
  }

  NetworkResult Bind(Socket socket, const NetworkAddress& address) override {
    sockaddr_storage ss;
    socklen_t len = address.family == NET_ADDR_INET4 || address.family == NET_ADDR_INET6 ? address.ToSockAddr(&ss) : 0;
    if (len == 0) return NET_ERR_INVALID_ARGUMENT;
    if (bind(socket, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error binding socket descriptor %d to address %s: %s", socket, address,
              DiagSystemError{e});
      return MapBind(e);
    }
    return NET_OK;
  }

  NetworkResult Listen(Socket socket) override {
    if (listen(socket, 5) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, kChannel, "error listening to socket descriptor %d: %s", socket, DiagSystemError{e});
      return MapListen(e);
    }
    return NET_OK;
  }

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
      len = sizeof ss;
      s = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
      const int e = errno;
      NetworkResult r = MapAccept(e);
      if (r != NET_ERR_WOULD_BLOCK) {
        TZL_LOG(DIAG_ERROR, kChannel, "error accepting connection from socket descriptor %d: %s", listener,
                DiagSystemError{e});
      }
      return r;
    }
    if (!peer->FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len)) {
      TZL_LOG(DIAG_ERROR, kChannel, "failed to convert accepted socket address for socket descriptor %d", listener);
      close(s);
      return NET_ERR_FAILURE;
    }
    *out = s;
    return NET_OK;
  }

  NetworkResult Recv(Socket socket, void* buffer, uint32_t* size) override {
    ssize_t r;
    do {
      r = recv(socket, buffer, *size, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int e = errno;
      TZL_CHECK(e != EFAULT);
      NetworkResult result = MapRecv(e);
      if (result != NET_ERR_WOULD_BLOCK) {
        TZL_LOG(DIAG_ERROR, kChannel, "error receiving data from socket descriptor %d: %s", socket, DiagSystemError{e});
      }
      return result;
    }
    *size = static_cast<uint32_t>(r);
    return NET_OK;
  }

  NetworkResult Send(Socket socket, const void* buffer, uint32_t* size) override {
    ssize_t r;
    do {
      r = send(socket, buffer, *size, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int e = errno;
      TZL_CHECK(e != EFAULT);
      NetworkResult result = MapSend(e);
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
    if (flags < 0 || fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, "Network", "error setting socket blocking flag: %s", DiagSystemError{e});
      return MapBlocking(e);
    }
    return NET_OK;
  }

  NetworkResult GetPendingError(Socket socket) override {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      const int e = errno;
      TZL_LOG(DIAG_ERROR, "Network", "failed to get socket option SO_ERROR: %s", DiagSystemError{e});
      return (e == EBADF || e == EINVAL || e == ENOTSOCK) ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
    }
    switch (err) {
      case 0:
        return NET_OK;
      case EBADF:
        return NET_ERR_INVALID_ARGUMENT;
      case EADDRINUSE:
      case EADDRNOTAVAIL:
        return NET_ERR_INSUFFICIENT_CAPACITY;
      case ENETUNREACH:
      case EHOSTUNREACH:
        return NET_ERR_UNREACHABLE;
      case EISCONN:
        return NET_ERR_CONNECTED;
      case ETIMEDOUT:
        return NET_ERR_CONNECTION_TIMED_OUT;
      case ECONNREFUSED:
        return NET_ERR_CONNECTION_REFUSED;
      case ECONNRESET:
        return NET_ERR_CONNECTION_RESET;
      default:
        TZL_LOG(DIAG_ERROR, "Network", "unexpected socket error %d", err);
        return NET_ERR_FAILURE;
    }
  }

  NetworkResult CreatePollSet(hvz::intrusive_ptr<SocketPollSet>* out) override {
    hvz::intrusive_ptr<PpollSocketPollSet> set(new PpollSocketPollSet());
    if (!set->valid()) return NET_ERR_FAILURE;
    *out = set;
    return NET_OK;
  }
};

}  // namespace

std::shared_ptr<SocketNetwork> CreateStandardSocketNetwork() { return std::make_shared<StandardSocketNetwork>(); }

}  // namespace tzl
