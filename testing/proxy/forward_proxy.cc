/*
 * Accepts connections on a loopback port and handles one request per connection on a thread of its
 * own. The acceptor thread waits on the listener and a wake pipe; for a new client it starts
 * Serve, which reads the request head, answers it or connects to the target, records the outcome
 * and then copies bytes both ways. The mutex guards the recorded requests and the list of open
 * sockets, while the stop flag, the refusal status and the byte counter are atomic. Finished
 * threads stay in the list until the destructor joins them.
 */
#include "testing/proxy/forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testproxy {

namespace {

// send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only names and addresses of this machine: nothing a test does may leave it.
bool LocalTarget(const std::string& host, in_addr* out) {
  const std::string h = Lower(host);
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) {
    out->s_addr = htonl(INADDR_LOOPBACK);
    return true;
  }
  if (inet_pton(AF_INET, h.c_str(), out) != 1) return false;
  return (ntohl(out->s_addr) >> 24) == 127;
}

// "host:port" (port default given) into its parts.
bool SplitAuthority(const std::string& authority, uint16_t default_port, std::string* host, uint16_t* port) {
  size_t colon = authority.rfind(':');
  *port = default_port;
  *host = authority;
  if (colon != std::string::npos) {
    *host = authority.substr(0, colon);
    long p = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
  }
  return !host->empty();
}

int ConnectTo(const in_addr& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = address;
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ForwardProxy::ForwardProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("forward proxy: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last: the loop reads the listener and the wake pipe, and a throw after this point
  // would destroy a joinable thread and terminate the process.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The acceptor is joined first, so no new worker can appear. Then the open
// sockets are shut down, not closed, which wakes workers blocked in recv while the descriptors
// stay theirs to close.
ForwardProxy::~ForwardProxy() {
  stopping_ = true;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ForwardProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Seen> ForwardProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void ForwardProxy::Record(const Seen& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.push_back(s);
}

void ForwardProxy::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(client);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

void ForwardProxy::Serve(int client) {
  // Removing and closing happen under one lock, so the destructor cannot shut down a descriptor
  // number that was closed here and reused elsewhere.
  auto forget = [this](int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  };
  // The request head, byte by byte up to its empty line, so nothing behind it is consumed.
  std::string head;
  char c;
  while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    ssize_t n = ::recv(client, &c, 1, 0);
    if (n <= 0) {
      forget(client);
      return;
    }
    head += c;
  }
  Seen seen;
  seen.request_line = head.substr(0, head.find("\r\n"));
  std::string method = seen.request_line.substr(0, seen.request_line.find(' '));
  size_t t0 = seen.request_line.find(' ');
  size_t t1 = seen.request_line.find(' ', t0 + 1);
  std::string target = t0 == std::string::npos || t1 == std::string::npos
                           ? std::string()
                           : seen.request_line.substr(t0 + 1, t1 - t0 - 1);
  auto answer = [&](int status, const char* reason) {
    seen.status = status;
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n";
    if (status == 407) reply += "Proxy-Authenticate: Basic realm=\"test\"\r\n";
    reply += status == 200 ? "\r\n" : "Connection: close\r\n\r\n";
    SendAll(client, reply.data(), reply.size());
  };
  std::string host, path;
  uint16_t port = 0;
  bool tunnel = method == "CONNECT";
  bool ok;
  if (tunnel) {
    ok = SplitAuthority(target, 443, &host, &port);
  } else {
    ok = Lower(target.substr(0, 7)) == "http://";
    if (ok) {
      // With localhost:8080/a behind the scheme the slash is at 21, so the authority is the 14
      // characters from 7 and the path is /a.
      size_t slash = target.find('/', 7);
      path = slash == std::string::npos ? "/" : target.substr(slash);
      ok = SplitAuthority(target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7), 80, &host,
                          &port);
    }
  }
  in_addr address{};
  int upstream = -1;
  // The order sets which answer wins: a foreign target gets 403 even while tunnels are refused,
  // and a refused tunnel does not reach ConnectTo.
  if (!ok) {
    answer(400, "Bad Request");
  } else if (!LocalTarget(host, &address)) {
    answer(403, "Forbidden");
  } else if (tunnel && refuse_status_ != 0) {
    answer(refuse_status_, "Refused");
  } else if ((upstream = ConnectTo(address, port)) < 0) {
    answer(502, "Bad Gateway");
  } else {
    seen.target = host + ":" + std::to_string(port);
    if (tunnel) {
      answer(200, "Connection established");
    } else {
      // The request goes on in the origin form; the rest of the head is kept as it came.
      std::string rest = head.substr(head.find("\r\n"));
      std::string line = method + " " + path + seen.request_line.substr(t1);
      std::string forwarded = line + rest;
      SendAll(upstream, forwarded.data(), forwarded.size());
    }
  }
  // Recorded before the relay, so Requests() can show a connection that is still open; status
  // stays 0 for a relayed request.
  Record(seen);
  if (upstream >= 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(upstream);
    }
    // Relay both ways until one side ends.
    char buf[65536];
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    bool done = false;
    while (!done && !stopping_) {
      if (::poll(p, 2, 1000) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) {
          done = true;
          break;
        }
        // Index 1 is the target's side; the bytes are counted after they went out to the client.
        if (i == 1) to_clients_ += static_cast<uint64_t>(n);
      }
    }
    forget(upstream);
  }
  forget(client);
}

}  // namespace testproxy
