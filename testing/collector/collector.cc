/*
 * Runs an HTTP/1.1 server on the loopback address, plain or TLS, that records what clients send
 * and answers with scripted replies or deliberate misbehaviour. One acceptor thread polls the
 * listener and an eventfd, and gives each accepted connection a worker thread that loops over its
 * requests, storing each one before choosing its reply. The mutex mu_ guards the records, replies,
 * mode and stop flag, while cv_ wakes callers waiting for records or a mode change and workers
 * that are stalled or delayed. The listening socket is replaced on the acceptor thread alone, so a
 * mode change is a request that the caller waits to see applied. The rest makes throwaway
 * certificates as PEM files and formats a recorded request as a line of JSON.
 */
#include "testing/collector/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace collector {
namespace {

// ServeOne gives up on a connection once more than this, 1 MiB, is buffered with no blank line to
// end the head.
constexpr size_t kMaxHead = 1 << 20;

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes from 0x80 up.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips blanks and tabs at both ends and a carriage return at the tail, so " a b \r" gives "a b".
// Text of blanks alone gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* ReasonFor(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Unlisted codes still need some reason text, so 418 goes out as "418 Status" unless the
      // reply brings its own reason.
      return "Status";
  }
}

// The collector's own threads never die of a write to a closed peer: SIGPIPE raised by a write
// in such a thread stays blocked there (OpenSSL writes with plain write()).
void BlockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// `backlog` < 0: bound but not listening.
int MakeSocket(uint16_t port, int backlog, uint16_t* bound_port) {
  // Close-on-exec keeps child programs from inheriting the socket and holding the port after it is
  // closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("collector: socket failed");
  // Address reuse lets Apply bind the same port again while connections accepted from the former
  // listener still linger.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    throw std::runtime_error(std::string("collector: bind/listen failed: ") + std::strerror(errno));
  }
  // With port 0 the kernel picks a free port, and reading the address back is how Start learns
  // which one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (bound_port) *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give "", so use HeaderCount to tell them apart.
std::string Request::HeaderValue(const std::string& name) const {
  const std::string want = Lower(name);
  for (const Header& h : headers)
    if (Lower(h.first) == want) return h.second;
  return "";
}

size_t Request::HeaderCount(const std::string& name) const {
  const std::string want = Lower(name);
  return std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return Lower(h.first) == want; });
}

// Owns the server context. If the Collector constructor throws after creating this, the member is
// still destroyed and the context freed; SSL_CTX_free accepts null.
struct Collector::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS.
struct Collector::Conn {
  // Borrowed: the worker in AcceptLoop closes it after Serve has returned and this object is gone.
  // SSL_free does not close a descriptor given through SSL_set_fd.
  int fd;
  SSL* ssl = nullptr;
  std::string sni;

  Conn(int f, SSL_CTX* ctx) : fd(f) {
    if (ctx) ssl = SSL_new(ctx);
  }
  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  // A plain connection passes at once. A TLS client that fails here still counts in connections_,
  // since AcceptLoop records it first, but leaves no request.
  bool Handshake() {
    if (!ssl) return true;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      return false;
    }
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
    return true;
  }
  // Returns the byte count, or zero or less for end of stream and errors alike. The OpenSSL error
  // queue belongs to the thread, so it is emptied on failure lest old entries confuse a later
  // call.
  long Read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      if (r <= 0) ERR_clear_error();
      return r;
    }
    ssize_t r;
    do r = ::recv(fd, buf, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
  }
  // Loops because send may take only part of the data: after 1000 of 3000 bytes, the next round
  // starts at offset 1000. False means the peer can no longer be written to.
  bool WriteAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long w;
      if (ssl) {
        w = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (w <= 0) ERR_clear_error();
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  // Reads more bytes into `buffered`; false at the end of the stream or on error.
  bool Fill(std::string& buffered) {
    char chunk[16384];
    long r = Read(chunk, sizeof chunk);
    if (r <= 0) return false;
    buffered.append(chunk, static_cast<size_t>(r));
    return true;
  }
};

Collector::Collector() { Start(); }

// The context is complete before Start, because the worker threads read tls_ without the lock and
// it does not change afterwards.
Collector::Collector(const TlsFiles& files) : tls_(std::make_unique<Tls>()) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, files.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tls_->ctx) != 1) {
    ERR_clear_error();
    throw std::runtime_error("collector: cannot load the TLS certificate or key");
  }
  Start();
}

// The thread comes last because AcceptLoop uses both descriptors at once. The socket already
// listens by then, so a client may connect as soon as the constructor returns; the kernel queues
// it.
void Collector::Start() {
  listen_fd_ = MakeSocket(0, 64, &port_);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The flag is set under the lock, then each kind of waiter is woken: socket
// reads by shutdown, sleepers by cv_, the acceptor's poll by Wake. The acceptor is joined first
// because it alone adds to workers_, which can then be walked without the lock. The shared
// descriptors are closed once no thread can use them.
Collector::~Collector() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Shut down, not closed: this ends blocking reads while the worker still owns the descriptor
    // and closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  Wake();
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (filler_fd_ >= 0) ::close(filler_fd_);
  ::close(wake_fd_);
}

std::string Collector::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The key must equal the request path without its query. A request that has already fetched its
// reply keeps its own copy, so a change affects later lookups only.
void Collector::SetReply(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(reply);
}

void Collector::SetDefaultReply(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_reply_ = std::move(reply);
}

// Returns once the acceptor has switched, so a connect made afterwards meets the new mode.
// Connections accepted earlier keep the mode they started with. Wake is called with the lock held,
// and the acceptor can proceed when the wait releases it.
void Collector::SetMisbehaviour(Misbehaviour m) {
  std::unique_lock<std::mutex> lock(mu_);
  misbehaviour_ = m;
  Wake();
  cv_.wait(lock, [&] { return applied_misbehaviour_ == m || stopping_; });
}

std::vector<Request> Collector::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t Collector::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::vector<ConnectionInfo> Collector::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

// True as soon as n requests are on record, counted since the last ClearRecords; false if the
// timeout passes first.
bool Collector::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool Collector::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return connections_.size() >= n; });
}

// Connections stay on record: their numbers are positions in connections_, and running workers
// still write their closing time there.
void Collector::ClearRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Adds one to the eventfd counter. A wake sent before the acceptor reaches poll is not lost, since
// the descriptor stays readable until read, and several wakes merge into one.
void Collector::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
}

// Runs on the acceptor thread with mu_ held. Only refusing and not answering need a different
// socket; a change between other modes, such as kNone to kStallAfterAccept, returns at once and
// takes effect in the workers.
void Collector::Apply(Misbehaviour from, Misbehaviour to) {
  auto special = [](Misbehaviour m) { return m == Misbehaviour::kRefuse || m == Misbehaviour::kUnanswered; };
  if (!special(from) && !special(to)) return;
  // The old sockets go before MakeSocket runs, because the port cannot be bound again while the
  // former listener holds it.
  if (filler_fd_ >= 0) ::close(filler_fd_);
  filler_fd_ = -1;
  ::close(listen_fd_);
  if (to == Misbehaviour::kRefuse) {
    // Bound but not listening: the port stays ours and refuses connections.
    listen_fd_ = MakeSocket(port_, -1, nullptr);
  } else if (to == Misbehaviour::kUnanswered) {
    // A backlog of one, filled by a connection of our own and never accepted: the kernel drops
    // further handshakes, so a client's connect waits as for a host that does not answer.
    listen_fd_ = MakeSocket(port_, 0, nullptr);
    // This connect returns although nobody accepts: the kernel completes the handshake itself and
    // leaves the connection in the queue.
    filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("collector: cannot fill the backlog");
  } else {
    listen_fd_ = MakeSocket(port_, 64, nullptr);
  }
}

// Each round looks at the stop flag and the wanted mode under the lock, then polls without it, so
// callers are not held up while the loop is idle.
void Collector::AcceptLoop() {
  BlockSigpipeInThisThread();
  for (;;) {
    Misbehaviour mode;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      if (misbehaviour_ != applied_misbehaviour_) {
        Apply(applied_misbehaviour_, misbehaviour_);
        applied_misbehaviour_ = misbehaviour_;
        cv_.notify_all();
      }
      mode = applied_misbehaviour_;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // In these two modes the listener is left out of the poll. The filler connection would
    // otherwise make it readable, and accepting it would free the backlog.
    int nfds = mode == Misbehaviour::kRefuse || mode == Misbehaviour::kUnanswered ? 1 : 2;
    if (::poll(fds, nfds, -1) < 0) continue;
    // The wake is handled before the listener, so a requested mode applies before a waiting
    // connection is accepted. Reading resets the counter; otherwise poll would return at once
    // forever.
    if (fds[0].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
      continue;
    }
    if (nfds < 2 || !(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The stop flag may have been set since the poll. The destructor has then already walked
    // open_fds_, so a connection added now would never be shut down and joining its worker could
    // hang.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ConnectionInfo info;
    // Numbers start at 1, so connection 1 lives at index 0; the worker relies on this when it
    // marks the end.
    info.number = static_cast<int>(connections_.size()) + 1;
    info.opened = std::chrono::steady_clock::now();
    connections_.push_back(info);
    open_fds_.push_back(fd);
    cv_.notify_all();
    int number = info.number;
    // The mode is captured by value, fixing the behaviour for the life of the connection. A mode
    // that neither stalls nor serves falls through and closes the connection straight away.
    workers_.emplace_back([this, number, fd, mode] {
      BlockSigpipeInThisThread();
      if (mode == Misbehaviour::kStallAfterAccept) {
        WaitForStop();
      } else if (mode == Misbehaviour::kNone) {
        Serve(number, fd);
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Removed before the close and under the same lock: once closed, the number may be reused by
      // the kernel, and the destructor would shut down an unrelated descriptor.
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      connections_[number - 1].closed = std::chrono::steady_clock::now();
      connections_[number - 1].is_closed = true;
      ::close(fd);
      cv_.notify_all();
    });
  }
}

void Collector::Serve(int number, int fd) {
  Conn conn(fd, tls_ ? tls_->ctx : nullptr);
  if (!conn.Handshake()) return;
  // Kept across requests: bytes read past the end of one request are the start of the next.
  std::string buffered;
  while (ServeOne(conn, number, buffered)) {
  }
}

// Reads one request, records it, then replies; true means the connection can carry another. A
// request cut off before its body is complete leaves no record.
bool Collector::ServeOne(Conn& conn, int number, std::string& buffered) {
  size_t head_end;
  while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (buffered.size() > kMaxHead || !conn.Fill(buffered)) return false;
  }
  std::string head = buffered.substr(0, head_end);
  buffered.erase(0, head_end + 4);

  Request req;
  req.connection = number;
  req.tls = tls_ != nullptr;
  req.sni = conn.sni;
  size_t line_end = head.find("\r\n");
  req.request_line = head.substr(0, line_end);
  {
    // METHOD SP TARGET SP VERSION; the target has no blanks, a method text may have some.
    size_t sp2 = req.request_line.rfind(' ');
    // Searching from the right keeps blanks in the method: "A B /x HTTP/1.1" has blanks at 6 and
    // 3, giving method "A B" and target "/x". The test for 0 stops sp2 - 1 from wrapping.
    size_t sp1 = sp2 == std::string::npos || sp2 == 0 ? std::string::npos : req.request_line.rfind(' ', sp2 - 1);
    if (sp1 != std::string::npos) {
      req.method = req.request_line.substr(0, sp1);
      req.target = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    } else {
      req.method = req.request_line.substr(0, sp2);
    }
  }
  // A CONNECT target names a host and port, so path stays empty and the reply is looked up under
  // "".
  if (req.method != "CONNECT") {
    std::string t = req.target;
    size_t scheme = t.find("://");
    if (scheme != std::string::npos) {
      size_t slash = t.find('/', scheme + 3);
      t = slash == std::string::npos ? "/" : t.substr(slash);
    }
    req.path = t.substr(0, t.find('?'));
  }
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    // Order, spelling and duplicates are kept as sent; a line without a colon is dropped.
    if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    pos = e + 2;
  }

  // Sent before the body is read, because such a client may hold the body back until it sees this
  // and both sides would wait.
  if (Lower(req.HeaderValue("Expect")) == "100-continue" && !conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
    return false;

  // Chunked coding takes precedence over Content-Length. In "5\r\nhello\r\n0\r\n\r\n" the size
  // line gives 5, seven bytes are awaited to include the line end, five are kept, and size 0 ends
  // the body. Parsing stops at the first non-hex character, so chunk extensions are ignored.
  if (Lower(req.HeaderValue("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      size_t e;
      while ((e = buffered.find("\r\n")) == std::string::npos)
        if (!conn.Fill(buffered)) return false;
      size_t size = std::strtoul(buffered.substr(0, e).c_str(), nullptr, 16);
      buffered.erase(0, e + 2);
      while (buffered.size() < size + 2)
        if (!conn.Fill(buffered)) return false;
      req.body.append(buffered, 0, size);
      buffered.erase(0, size + 2);
      if (size == 0) break;  // trailers are not used by our clients
    }
  } else if (std::string cl = req.HeaderValue("Content-Length"); !cl.empty()) {
    size_t size = std::strtoul(cl.c_str(), nullptr, 10);
    while (buffered.size() < size)
      if (!conn.Fill(buffered)) return false;
    req.body = buffered.substr(0, size);
    buffered.erase(0, size);
  }

  req.received = std::chrono::steady_clock::now();
  // This and the path are copied out now because req is moved into the record below.
  const bool close_after = Lower(req.HeaderValue("Connection")) == "close";
  const std::string path = req.path;
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    index = requests_.size();
    requests_.push_back(std::move(req));
  }
  // Announced before any reply, so a waiting test sees the request even if the answer is delayed
  // or never comes.
  cv_.notify_all();

  Reply reply = ReplyFor(path);
  // gather is a total for the connection, and seen includes the current request: with gather 4 on
  // the first request, three more are awaited. The number found is stored in the record.
  if (reply.gather > 1) {
    int seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen = static_cast<int>(
          std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.connection == number; }));
    }
    int ahead = GatherAhead(conn, buffered, reply.gather - seen, reply.gather_wait);
    std::lock_guard<std::mutex> lock(mu_);
    requests_[index].ahead = ahead;
  }
  if (reply.delay.count() > 0 && !Sleep(reply.delay)) return false;
  if (reply.action == Reply::Action::kStall) {
    WaitForStop();
    return false;
  }
  if (reply.action == Reply::Action::kClose) return false;

  // A raw reply is sent as it stands and the status, headers and body fields are ignored.
  std::string out = reply.raw;
  if (out.empty()) {
    out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
          (reply.reason.empty() ? ReasonFor(reply.status) : reply.reason) + "\r\n";
    bool has_length = false;
    for (const Header& h : reply.headers) {
      out += h.first + ": " + h.second + "\r\n";
      if (Lower(h.first) == "content-length") has_length = true;
    }
    // A length given by the script is left alone, so it may differ from the body. Statuses 204 and
    // 304 get none added.
    if (!has_length && reply.status != 204 && reply.status != 304)
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    out += reply.body;
  }
  // The result matters only when the connection goes on serving; the other outcomes end it whether
  // or not the write succeeded.
  const bool written = conn.WriteAll(out);
  switch (reply.then) {
    case Reply::Then::kServe:
      break;
    case Reply::Then::kClose:
      return false;
    case Reply::Then::kStall:
      WaitForStop();
      return false;
    case Reply::Then::kReset: {
      // A linger time of zero makes the worker's later close send a reset instead of an orderly
      // end.
      linger l{1, 0};
      ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return false;
    }
  }
  return written && !close_after;
}

// Counts complete heads waiting in buffered without removing them, so ServeOne still parses each
// later. If want is zero or less it does not wait and just reports what is there.
int Collector::GatherAhead(Conn& conn, std::string& buffered, int want, std::chrono::milliseconds wait) {
  // Requests of our clients carry no body: each complete head is one request.
  auto heads = [&buffered] {
    int n = 0;
    for (size_t p = buffered.find("\r\n\r\n"); p != std::string::npos; p = buffered.find("\r\n\r\n", p + 4)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (heads() < want) {
    // Bytes that OpenSSL has already decrypted are invisible to poll, which could wait for data
    // that has in fact arrived.
    if (!conn.ssl || SSL_pending(conn.ssl) == 0) {
      // The remaining time is worked out anew each round, so a trickle of small reads does not
      // restart the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{conn.fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    if (!conn.Fill(buffered)) break;
  }
  return heads();
}

Reply Collector::ReplyFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = replies_.find(path);
  return it == replies_.end() ? default_reply_ : it->second;
}

// Waits on cv_ so that the destructor can cut the delay short; true means the full time passed
// without a stop.
bool Collector::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void Collector::WaitForStop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopping_; });
}

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) {
    ERR_clear_error();
    throw std::runtime_error(std::string("collector: ") + what);
  }
}

// The context supplies the certificates from which "hash" and "keyid" values are computed.
// X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The kinds of certificate a test PKI holds.
enum class CertKind { kAuthority, kServer, kCodeSigner };

// Validity in seconds from now, and the subject alternative names of a server certificate.
struct CertTerms {
  long not_before = -3600;
  // Thirty days, 2592000 seconds. The start lies an hour in the past so that slightly differing
  // clocks do not reject a new certificate.
  long not_after = 30L * 24 * 3600;
  std::string san = "IP:127.0.0.1,DNS:localhost";
};

// A null issuer makes the certificate self-signed. Order counts: the subject precedes the issuer
// name, which may be copied from it, the public key precedes its hash, and the signature comes
// last because it covers everything before it.
Cert MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, CertKind kind,
              const std::string& organization = "Collector Test", const CertTerms& terms = CertTerms()) {
  Cert cert(X509_new());
  // The stored value is one less than the version: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "random serial");
  // Clearing the top bit, 0x9c to 0x1c for example, keeps the encoded serial positive without an
  // extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), terms.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), terms.not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(organization.c_str()), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Added first because "keyid:always" below needs the signer's identifier, and the signer may be
  // this very certificate.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (kind == CertKind::kAuthority) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (kind == CertKind::kServer) {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!terms.san.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, terms.san.c_str());
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "codeSigning");
  }
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted. The file is closed even
// after a failed write, and a failing close counts as an error because buffered data may be lost
// then.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "cannot write a PEM file");
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(f) == 0 && ok;
  Check(ok, "PEM output");
}

}  // namespace

namespace {

// Makes an authority and one leaf signed by it. The authority's key is not saved, so no further
// leaf can be issued under it later. The directory must already exist.
TestPki MakePki(const std::string& dir, const std::string& name, CertKind leaf, const std::string& organization) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  Check(ca_key && server_key, "key generation");
  Cert ca = MakeCert(ca_key.get(), name + " Test CA", nullptr, nullptr, CertKind::kAuthority);
  Cert server = MakeCert(server_key.get(), leaf == CertKind::kServer ? "127.0.0.1" : name + " Code Signing", ca.get(),
                         ca_key.get(), leaf, organization);
  TestPki pki{dir + "/" + name + "-ca.pem", dir + "/" + name + "-cert.pem", dir + "/" + name + "-key.pem"};
  WritePem(pki.ca_file, ca.get(), nullptr);
  WritePem(pki.cert_file, server.get(), nullptr);
  WritePem(pki.key_file, nullptr, server_key.get());
  return pki;
}

}  // namespace

TestPki MakeTestPki(const std::string& dir, const std::string& name) {
  return MakePki(dir, name, CertKind::kServer, "Collector Test");
}

// The organization appears in the leaf only; the authority keeps the default one.
TestPki MakeCodeSigningPki(const std::string& dir, const std::string& name, const std::string& organization) {
  return MakePki(dir, name, CertKind::kCodeSigner, organization);
}

TlsTestCertificates MakeTlsTestCertificates(const std::string& dir, const std::string& name) {
  Key ca_key(EVP_EC_gen("P-256"));
  Check(ca_key != nullptr, "key generation");
  Cert ca = MakeCert(ca_key.get(), name + " Test CA", nullptr, nullptr, CertKind::kAuthority);
  TlsTestCertificates out;
  out.ca_file = dir + "/" + name + "-ca.pem";
  WritePem(out.ca_file, ca.get(), nullptr);
  // Each leaf gets its own key, and a self-signed one does not chain to the authority in ca_file.
  auto leaf = [&](const std::string& kind, const std::string& common_name, const CertTerms& terms, bool self_signed) {
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    Cert cert = MakeCert(key.get(), common_name, self_signed ? nullptr : ca.get(), self_signed ? nullptr : ca_key.get(),
                         CertKind::kServer, "Collector Test", terms);
    TlsTestCertificates::Leaf l{dir + "/" + name + "-" + kind + "-cert.pem",
                                dir + "/" + name + "-" + kind + "-key.pem"};
    WritePem(l.cert_file, cert.get(), nullptr);
    WritePem(l.key_file, nullptr, key.get());
    return l;
  };
  out.good = leaf("good", "localhost", CertTerms(), false);
  CertTerms ip_only;
  ip_only.san = "IP:127.0.0.1";
  out.ip_only = leaf("ip", "127.0.0.1", ip_only, false);
  CertTerms other;
  other.san = "DNS:other.test";
  out.other_name = leaf("other", "other.test", other, false);
  CertTerms expired;
  // Valid from ten days ago until one day ago: a proper period that has already ended.
  expired.not_before = -10L * 24 * 3600;
  expired.not_after = -24L * 3600;
  out.expired = leaf("expired", "localhost", expired, false);
  // Shares its names and validity terms with the good leaf, so its missing chain is what sets it
  // apart.
  out.self_signed = leaf("self", "localhost", CertTerms(), true);
  CertTerms wildcard;
  // One pattern replaces a whole label, the other only part of one, so a client's handling of both
  // can be tried.
  wildcard.san = "DNS:*.example.test,DNS:w*.partial.test";
  out.wildcard = leaf("wildcard", "wildcard", wildcard, false);
  return out;
}

namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes outside printable ASCII are written as \u00XX, one per byte, so that binary
      // bodies survive the log unchanged.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// The result holds no raw line break, since JsonString escapes control bytes, and none is added at
// the end. Headers are an array of pairs because an object could lose their order and duplicates.
std::string JsonLine(const Request& r) {
  std::string out =
      "{\"connection\":" + std::to_string(r.connection) + ",\"line\":" + JsonString(r.request_line) + ",\"headers\":[";
  for (size_t i = 0; i < r.headers.size(); ++i) {
    if (i) out += ',';
    out += "[" + JsonString(r.headers[i].first) + "," + JsonString(r.headers[i].second) + "]";
  }
  return out + "],\"body\":" + JsonString(r.body) + "}";
}

}  // namespace collector
