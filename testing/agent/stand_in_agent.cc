/*
 * Plays the agent for tests over two transports: HTTP on a loopback port, and Unix sockets that
 * stand for named pipes. One acceptor thread polls the listeners and gives each connection its own
 * worker, which parses a request, has Decide record it and choose the reply, and then carries out
 * the reply's action, be it an answer, a stall or a broken connection. Scripted replies come
 * before the handshake's own answer and the AgentModel. The mutex mu_ guards what tests and
 * threads share; cv_ wakes those who wait for requests or for the end, and wake_fd_ makes the
 * acceptor look at its listeners again. The constructor sets everything up before it starts the
 * acceptor, and the destructor stops the threads before it closes the listeners.
 */
#include "testing/agent/stand_in_agent.h"

#include "testing/agent/mini_json.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace test_agent {

namespace {

// A request head without its blank line is given up once it exceeds 64 KiB; a body or a pipe
// message may claim at most 64 MiB, checked before memory is taken for it.
constexpr size_t kMaxHead = 64 * 1024;
constexpr uint32_t kMaxMessage = 64u << 20;
constexpr int kBacklog = 16;

// The text comes from errno, so the checked call must be the last one made before this.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("stand-in agent: ") + what + ": " + std::strerror(errno));
}

std::string RandomToken() {
  unsigned char bytes[16] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof(bytes));
  char text[33];
  // Each round writes two digits and a NUL, which the next round overwrites. 16 bytes make 32
  // digits, and the 33rd place holds the last NUL.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
// into a false result instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Blocks until all bytes are there; false when the client closes early or the socket is shut down,
// which is how the destructor gets a waiting worker out.
bool RecvExactly(int fd, std::string* out, size_t count) {
  out->resize(count);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = recv(fd, out->data() + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Puts the length in front, lowest byte first: a message of 258 bytes gets 02 01 00 00.
std::string Frame(const std::string& message) {
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + message;
}

std::string WithoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

// The folder of the pipe sockets: the sandbox's "Run" if a sandbox is set, else XDG_RUNTIME_DIR,
// else TMPDIR, else /tmp, the latter two variables counting only when absolute. It is worked out
// anew at each call, so the environment must stay the same while an agent lives, or its sockets
// are looked for elsewhere.
std::string RuntimeFolder() {
  std::string folder;
  if (const char* sandbox = std::getenv("TESSALINE_SANDBOX"); sandbox && *sandbox) {
    folder = sandbox;
    if (folder[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd))) folder = std::string(cwd) + "/" + folder;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += "/Run";
    // The result is not looked at, since the folder may exist already; if it can't be made,
    // binding the socket in it fails later.
    mkdir(folder.c_str(), 0700);
    return folder;
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') folder = run;
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp && tmp[0] == '/' ? tmp : "/tmp";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

// Header names match in any case and the first match wins. An absent header and an empty one both
// give "", so use HasHeader to tell them apart.
std::string Request::HeaderValue(const std::string& name) const {
  for (const Header& h : headers) {
    if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return h.value;
  }
  return std::string();
}

bool Request::HasHeader(const std::string& name) const {
  for (const Header& h : headers) {
    if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

Reply Reply::Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Stall() {
  Reply r;
  r.action = kStall;
  return r;
}

Reply Reply::Close() {
  Reply r;
  r.action = kClose;
  return r;
}

// Keeps the full body; the serving method sends the first half and breaks the connection.
Reply Reply::CloseMidBody(int status, std::string body) {
  Reply r = Json(status, std::move(body));
  r.action = kCloseMidBody;
  return r;
}

// The bytes replace the whole HTTP reply, status line included. On a pipe they are still framed
// with their length.
Reply Reply::Raw(std::string bytes) {
  Reply r;
  r.action = kRaw;
  r.raw = std::move(bytes);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r = Json(status, "{}");
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// Folds ASCII letters to upper case before hashing, so pipe names that differ only in case give
// the same socket file. The multiplication is meant to wrap at 64 bits.
uint64_t FoldedFnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Builds the name from the program's path without its drive: "C:\Agent.exe" with port 4000 gives
// "\\.\pipe\Agent.exe.4000.pipe", and without the port "\\.\pipe\Agent.exe.pipe".
std::string PipeNameFor(const std::string& agent_exe, int port, bool with_port) {
  std::string name = agent_exe;
  if (with_port) {
    name += '.';
    name += std::to_string(port & 0xFFFF);
  }
  const bool drive =
      name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':';
  if (drive) name.erase(0, 2);
  return "\\\\.\\pipe" + name + ".pipe";
}

// A Unix socket path has room for about a hundred characters, so the name goes in as a hash: the
// file part is 27 characters however long the pipe name is.
std::string SocketPathFor(const std::string& pipe_name) {
  char file[48];
  std::snprintf(file, sizeof(file), "/pipe-%016" PRIx64 ".sock", FoldedFnv1a64(pipe_name));
  return RuntimeFolder() + file;
}

StandInAgent::StandInAgent(Options options) : options_(std::move(options)) {
  token_ = options_.token.empty() ? RandomToken() : options_.token;
  if (options_.pid == 0) options_.pid = static_cast<int>(getpid());
  if (options_.user_id.empty()) options_.user_id = "S-1-22-1-" + std::to_string(getuid());
  // Runs without the lock, as no other thread exists yet.
  if (options_.model_setup) options_.model_setup(model_);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Check(wake_fd_ >= 0, "eventfd");

  http_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(http_fd_ >= 0, "socket");
  const int one = 1;
  // Lets the port be bound again while old connections on it are still in TIME_WAIT, as after a
  // test that has just ended.
  setsockopt(http_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  Check(bind(http_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind");
  // With port 0 the system picks a free port, so the real one is read back. The pipe names and the
  // port file need it and must come later.
  socklen_t length = sizeof(address);
  getsockname(http_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (options_.http) {
    Check(listen(http_fd_, kBacklog) == 0, "listen");
  } else {
    // The port stays taken but nobody is listening: connecting is refused.
    reserve_fd_ = http_fd_;
    http_fd_ = -1;
    http_mode_ = HttpMode::kRefuse;
  }
  if (options_.pipe) OpenPipes();
  // Written once the listeners are open, so whoever reads the port finds the agent there.
  if (options_.write_port_file) WritePortFile();
  // Started last: it uses the sockets made above, and a Check that throws earlier leaves no
  // running thread behind.
  acceptor_ = std::thread([this] { Acceptor(); });
}

StandInAgent::~StandInAgent() {
  {
    // Setting the flag and shutting the connections down under one lock leaves no gap: StartWorker
    // either registered its connection before, and it is shut down here, or sees the flag and
    // closes it.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Ends the workers that sit out a delay or a stall in WaitFor.
  cv_.notify_all();
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
  // Once the acceptor is gone no new worker can appear, so the list taken below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker takes it in its last step and would otherwise
  // wait forever.
  for (std::thread& t : workers) t.join();
  for (int fd : fillers_) close(fd);
  for (int i = 0; i < 2; ++i) {
    if (pipe_fds_[i] >= 0) {
      close(pipe_fds_[i]);
      unlink(PipeSocketPath(i == 0).c_str());
    }
  }
  if (http_fd_ >= 0) close(http_fd_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
  close(wake_fd_);
}

// Locked because a handshake on a worker thread may replace the token.
std::string StandInAgent::token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}

std::string StandInAgent::PipeName(bool with_port) const { return PipeNameFor(options_.agent_exe, port_, with_port); }

std::string StandInAgent::PipeSocketPath(bool with_port) const { return SocketPathFor(PipeName(with_port)); }

std::string StandInAgent::PortFilePath() const {
  const std::string& exe = options_.agent_exe;
  const size_t slash = exe.find_last_of('/');
  // A dot counts only after the last slash: "/x/agent.exe" gives "/x/agent.dat", but "/x.y/agent"
  // gives "/x.y/agent.dat".
  const size_t dot = exe.find_last_of('.');
  const std::string stem =
      (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? exe.substr(0, dot) : exe;
  return stem + ".dat";
}

void StandInAgent::WritePortFile() {
  const std::string path = PortFilePath();
  // Written aside and renamed, so a reader sees the old file or the whole new one, never half a
  // number. The inner block closes the stream, and so flushes it, before the rename.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << port_;
  }
  Check(std::rename(temporary.c_str(), path.c_str()) == 0, "port file");
}

void StandInAgent::OpenPipes() {
  for (int i = 0; i < 2; ++i) {
    // Index 0 is the pipe whose name carries the port, index 1 the one without; the destructor and
    // FillPipeQueues count on the same order.
    const std::string path = PipeSocketPath(i == 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Also guards the copy below, which includes the ending NUL.
    Check(path.size() < sizeof(address.sun_path), "pipe socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "socket");
    Check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind pipe");
    chmod(path.c_str(), 0600);
    Check(listen(fd, kBacklog) == 0, "listen pipe");
    pipe_fds_[i] = fd;
  }
}

// Stays until replaced or cleared. Give the path without its query, as requests are looked up that
// way. The method "HANDSHAKE" with path "/agent" scripts the handshake, while "GET" there means
// the request with a token.
void StandInAgent::SetReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_[method + " " + path] = std::move(reply);
}

// Each queued reply serves one request, in the order queued; when none is left, the standing reply
// counts again.
void StandInAgent::QueueReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_[method + " " + path].push_back(std::move(reply));
}

void StandInAgent::ClearReplies() {
  std::lock_guard<std::mutex> lock(mu_);
  standing_.clear();
  queued_.clear();
}

void StandInAgent::SetHandshakeBody(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  handshake_body_ = std::move(body);
}

// Applies to the answer the agent makes itself and to the body set above, not to scripted
// handshake replies, which bring their own delay.
void StandInAgent::SetHandshakeDelay(int milliseconds) {
  std::lock_guard<std::mutex> lock(mu_);
  handshake_delay_ms_ = milliseconds;
}

// Only sets a flag: from now on the old token gets 401, and the next handshake makes the new one
// and hands it out.
void StandInAgent::RotateToken() {
  std::lock_guard<std::mutex> lock(mu_);
  token_rotated_ = true;
}

void StandInAgent::SetRefuseAllTokens(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_tokens_ = refuse;
}

void StandInAgent::SetHttpMode(HttpMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  // Needed, not just a shortcut: refusing twice would overwrite reserve_fd_ with -1 and lose the
  // socket that holds the port.
  if (mode == http_mode_) return;
  if (mode == HttpMode::kRefuse) {
    // Listening stops on the acceptor's next pass; the socket keeps the port, silent.
    listen(http_fd_, 0);
    shutdown(http_fd_, SHUT_RD);
    reserve_fd_ = http_fd_;
    http_fd_ = -1;
  } else if (http_mode_ == HttpMode::kRefuse) {
    // A socket that was shut down cannot listen again: a new one on the same port.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // The old socket must let go of the port before the new one can bind it.
    close(reserve_fd_);
    reserve_fd_ = -1;
    Check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, kBacklog) == 0,
          "listen again");
    http_fd_ = fd;
  }
  http_mode_ = mode;
  // The acceptor may be asleep in poll with the old set of sockets; this makes it build a new one.
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void StandInAgent::SetPipeBusy(bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  if (busy == pipe_busy_) return;
  pipe_busy_ = busy;
  for (int i = 0; i < 2; ++i) {
    if (pipe_fds_[i] < 0) continue;
    // Calling listen on a listening socket just changes its queue length.
    listen(pipe_fds_[i], busy ? 0 : kBacklog);
  }
  if (busy) {
    FillPipeQueues();
  } else {
    // The fillers are accepted with the others and end at once.
    for (int fd : fillers_) close(fd);
    fillers_.clear();
  }
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

// Called with the lock held and the queues already cut to 0. The sockets go to fillers_ and stay
// open there, since closing one is what lets it end.
void StandInAgent::FillPipeQueues() {
  // With a queue length of 0, one connection nobody accepts fills it: the next connect waits.
  for (int i = 0; i < 2; ++i) {
    if (pipe_fds_[i] < 0) continue;
    // Non-blocking, so connect returns at once even if the queue is already full.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = PipeSocketPath(i == 0);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers_.push_back(fd);
  }
}

// Gives a copy, which later requests don't change.
std::vector<Request> StandInAgent::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<Request> StandInAgent::RequestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.method == method && WithoutQuery(r.path) == path) out.push_back(r);
  }
  return out;
}

// False on timeout. The count covers what is recorded now, so a ClearRequests in between starts it
// again from zero.
bool StandInAgent::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool StandInAgent::WaitForRequestsTo(const std::string& method, const std::string& path, size_t n,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const Request& r : requests_) count += r.method == method && WithoutQuery(r.path) == path;
    return count >= n;
  });
}

int StandInAgent::handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

bool StandInAgent::shutdown_seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutdown_seen_;
}

// The number of handshakes and the shutdown flag are kept.
void StandInAgent::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Waits that long, or until the agent is destroyed when negative; destruction ends both early.
// Call it without the lock, which it takes itself.
void StandInAgent::WaitFor(int milliseconds) {
  std::unique_lock<std::mutex> lock(mu_);
  if (milliseconds < 0) {
    cv_.wait(lock, [this] { return stopping_; });
  } else {
    cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
  }
}

// Takes over the connection: it is closed here when the agent is stopping, else by the worker
// after its work.
void StandInAgent::StartWorker(int fd, std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    close(fd);
    return;
  }
  open_fds_.push_back(fd);
  workers_.emplace_back([this, fd, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < open_fds_.size(); ++i) {
      if (open_fds_[i] == fd) {
        // Taken off the list before the close and under the same lock, so the destructor can't
        // shut down a number the system has since given to another file.
        open_fds_.erase(open_fds_.begin() + static_cast<long>(i));
        break;
      }
    }
    close(fd);
    finished_.push_back(std::this_thread::get_id());
  });
  // Threads that finished are joined here, so a long run does not keep them all.
  for (auto it = workers_.begin(); it != workers_.end();) {
    bool done = false;
    for (size_t i = 0; i < finished_.size(); ++i) {
      if (finished_[i] == it->get_id()) {
        finished_.erase(finished_.begin() + static_cast<long>(i));
        done = true;
        break;
      }
    }
    if (done) {
      // Joining under the lock is fine here: a worker lists its id while holding the lock, so by
      // now it has released it and has nothing left to wait for.
      it->join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Builds its poll set anew on each pass, so changes of mode take effect once wake_fd_ is written.
// The four places are enough for the wake descriptor, the HTTP socket and two pipes; kinds says
// which is which (0, 1, 2).
void StandInAgent::Acceptor() {
  for (;;) {
    pollfd fds[4];
    int kinds[4];
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      fds[n] = {wake_fd_, POLLIN, 0};
      kinds[n++] = 0;
      if (http_fd_ >= 0) {
        fds[n] = {http_fd_, POLLIN, 0};
        kinds[n++] = 1;
      }
      // While the pipes are busy nobody accepts on them, which is what keeps their queues full.
      if (!pipe_busy_) {
        for (int i = 0; i < 2; ++i) {
          if (pipe_fds_[i] < 0) continue;
          fds[n] = {pipe_fds_[i], POLLIN, 0};
          kinds[n++] = 2;
        }
      }
    }
    // No timeout: only a connection or a write to wake_fd_ gets it going again.
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (kinds[i] == 0) {
        uint64_t value;
        // Sets the event counter back to 0; otherwise poll would return at once on every pass.
        ssize_t ignored = read(wake_fd_, &value, sizeof(value));
        (void)ignored;
        continue;
      }
      int listener;
      {
        // The socket may have stopped listening (HttpMode, busy pipe) since the poll began.
        std::lock_guard<std::mutex> lock(mu_);
        if (kinds[i] == 1 && fds[i].fd != http_fd_) continue;
        if (kinds[i] == 2 && pipe_busy_) continue;
        listener = fds[i].fd;
      }
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (kinds[i] == 1) {
        int connection;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // HTTP and pipe connections are numbered apart, each from 1.
          connection = ++http_connections_;
        }
        StartWorker(fd, [this, fd, connection] { ServeHttp(fd, connection); });
      } else {
        int connection;
        {
          std::lock_guard<std::mutex> lock(mu_);
          connection = ++pipe_connections_;
        }
        StartWorker(fd, [this, fd, connection] { ServePipe(fd, connection); });
      }
    }
  }
}

// Records the request, then chooses the reply, all under one lock. Waiting threads are notified
// early but can look only after the lock is released, when the reply is recorded too. Delays and
// stalls are left to Prepare, which holds no lock. The index stays right because ClearRequests
// needs the same lock.
Reply StandInAgent::Decide(Request& request) {
  std::unique_lock<std::mutex> lock(mu_);
  requests_.push_back(request);
  const size_t index = requests_.size() - 1;
  if (!options_.requests_log.empty()) {
    std::ofstream(options_.requests_log, std::ios::app)
        << request.transport << " " << request.method << " " << request.path << "\n";
  }
  cv_.notify_all();
  Reply reply = DecideLocked(request);
  if (reply.action == Reply::kAnswer || reply.action == Reply::kCloseMidBody) {
    requests_[index].reply_status = reply.status;
    requests_[index].reply_body = reply.body;
  }
  return reply;
}

// The order of the checks is the rule here: first the transport's mode, then the pid header, then
// the token, then scripted replies, and the built-in answers last. A scripted reply therefore
// can't stand in for a 400 or 401. Needs the lock held.
Reply StandInAgent::DecideLocked(const Request& request) {
  const std::string path = WithoutQuery(request.path);
  const std::string key = request.method + " " + path;
  // The handshake carries no token; the agent's update of itself polls the same path with one.
  const bool handshake = request.method == "GET" && path == "/agent" && !request.HasHeader("Authorization");
  // The request is still on record, though it gets no answer. Pipe requests are not affected.
  if (request.transport == "http" && http_mode_ == HttpMode::kHandshakeOnly && !handshake) return Reply::Close();
  if (!request.HasHeader("pid")) return Reply::Json(400, "{\"error_msg\":\"pid header missing\"}");
  if (handshake) {
    // Counted even when a scripted reply answers it; a pending rotation also takes effect then.
    ++handshakes_;
    if (token_rotated_) {
      token_ = RandomToken();
      token_rotated_ = false;
    }
  } else if (refuse_tokens_ || token_rotated_ || request.HeaderValue("Authorization") != token_) {
    return Reply::Json(401, "{}");
  }
  // Reached only with a valid token, so a refused shutdown doesn't count.
  if (request.method == "DELETE" && path == "/agent") shutdown_seen_ = true;

  auto queued = queued_.find(handshake ? "HANDSHAKE " + path : key);
  if (queued != queued_.end() && !queued->second.empty()) {
    Reply reply = std::move(queued->second.front());
    queued->second.pop_front();
    return reply;
  }
  auto standing = standing_.find(handshake ? "HANDSHAKE " + path : key);
  if (standing != standing_.end()) return standing->second;

  if (handshake) {
    Reply reply;
    reply.delay_ms = handshake_delay_ms_;
    if (!handshake_body_.empty()) {
      reply.body = handshake_body_;
      return reply;
    }
    // Built after the rotation above, so it hands out the token that the next requests must carry.
    // The closing brace is added last because the session is optional.
    std::string body = "{\"version\":" + JsonQuote(options_.version) + ",\"pid\":" + std::to_string(options_.pid) +
                       ",\"user_id\":" + JsonQuote(options_.user_id) + ",\"authorization\":" + JsonQuote(token_);
    if (!options_.session.empty()) body += ",\"session\":" + JsonQuote(options_.session);
    reply.body = body + "}";
    return reply;
  }
  // Runs under the lock, so nothing the model calls may use a method of this agent that locks, or
  // the thread blocks itself.
  return model_.Answer(request);
}

// The change runs under the lock, between requests. It must work on the model it is given and not
// call this agent's locking methods.
void StandInAgent::Model(const std::function<void(AgentModel&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(model_);
}

std::string StandInAgent::JobPath(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.JobPath(kind);
}

// False means the connection is to be closed without a byte sent. A delay comes before any action,
// and a stall holds the worker until the agent is destroyed.
bool StandInAgent::Prepare(Request& request, Reply* reply) {
  *reply = Decide(request);
  if (reply->delay_ms > 0) WaitFor(reply->delay_ms);
  if (reply->action == Reply::kStall) {
    WaitFor(-1);
    return false;
  }
  return reply->action != Reply::kClose;
}

// Serves one request per connection; returning at any point makes the worker close it.
void StandInAgent::ServeHttp(int fd, int connection) {
  std::string head;
  char buffer[4096];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) return;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  // The last recv may have read past the blank line; those bytes are the start of the body.
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);

  Request request;
  request.transport = "http";
  request.connection = connection;
  request.raw = head;
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // The path is what lies between the first and the last blank: "GET /game/x HTTP/1.1" gives
  // "/game/x". With fewer than two blanks there is no path to take.
  const size_t first = line.find(' ');
  const size_t second = line.rfind(' ');
  if (first == std::string::npos || second == first) return;
  request.method = line.substr(0, first);
  request.path = line.substr(first + 1, second - first - 1);
  size_t at = line_end + 2;
  // The last field's line break is where the blank line was found, so the search below finds one
  // in each round. Without fields the position starts beyond the end and the loop is skipped.
  while (at < end) {
    const size_t next = head.find("\r\n", at);
    const std::string field = head.substr(at, next - at);
    at = next + 2;
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
    request.headers.push_back({field.substr(0, colon), value});
  }
  const std::string length_text = request.HeaderValue("Content-Length");
  const size_t length = length_text.empty() ? 0 : std::strtoul(length_text.c_str(), nullptr, 10);
  if (length > kMaxMessage) return;
  // Such a client holds its body back until told to go on, so without this both sides would wait.
  // Not needed when the body has already come.
  if (strcasecmp(request.HeaderValue("Expect").c_str(), "100-continue") == 0 && rest.size() < length) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  request.body = rest;
  if (request.body.size() < length) {
    std::string more;
    if (!RecvExactly(fd, &more, length - request.body.size())) return;
    request.body += more;
  }
  // Drops whatever came after the announced length.
  request.body.resize(length);

  Reply reply;
  if (!Prepare(request, &reply)) return;
  switch (reply.action) {
    case Reply::kStall:
    case Reply::kClose:
      return;
    case Reply::kRaw:
      SendAll(fd, reply.raw);
      return;
    case Reply::kAnswer:
    case Reply::kCloseMidBody: {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                        "\r\nConnection: close\r\n";
      for (const Header& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
      out += "\r\n";
      if (reply.action == Reply::kCloseMidBody) {
        // The header announces the full length: of a 10-byte body 5 bytes are sent.
        SendAll(fd, out + reply.body.substr(0, reply.body.size() / 2));
        // Reset, not a clean end: the client must see the reply broken.
        linger l{1, 0};
        // With a linger time of 0 the worker's close sends a reset.
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        return;
      }
      SendAll(fd, out + reply.body);
      shutdown(fd, SHUT_WR);
      // Wait for the client to close, so that our end does not reset what it still reads.
      while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
      }
      return;
    }
  }
}

// Serves one request after another on the same connection, until the client closes it, a message
// is malformed or a reply ends it.
void StandInAgent::ServePipe(int fd, int connection) {
  for (;;) {
    std::string prefix;
    if (!RecvExactly(fd, &prefix, 4)) return;
    // The inverse of Frame. Going through uint8_t keeps a byte such as 0xC8 from being
    // sign-extended and spoiling the higher bits.
    const uint32_t length = static_cast<uint8_t>(prefix[0]) | static_cast<uint8_t>(prefix[1]) << 8 |
                            static_cast<uint8_t>(prefix[2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(prefix[3])) << 24;
    if (length > kMaxMessage) return;
    std::string message;
    if (!RecvExactly(fd, &message, length)) return;

    Request request;
    request.transport = "pipe";
    request.connection = connection;
    request.raw = message;
    // method NUL path NUL headers NUL body NUL
    const size_t a = message.find('\0');
    // A missing NUL passes npos on to the next step, so the single test of c below covers all
    // three.
    const size_t b = a == std::string::npos ? a : message.find('\0', a + 1);
    const size_t c = b == std::string::npos ? b : message.find('\0', b + 1);
    if (c == std::string::npos || message.empty() || message.back() != '\0') return;
    request.method = message.substr(0, a);
    request.path = message.substr(a + 1, b - a - 1);
    const std::string headers = message.substr(b + 1, c - b - 1);
    size_t at = 0;
    while (at < headers.size()) {
      size_t next = headers.find('\n', at);
      // The last header line may lack its line break.
      if (next == std::string::npos) next = headers.size();
      const std::string field = headers.substr(at, next - at);
      at = next + 1;
      const size_t colon = field.find(':');
      // Unlike over HTTP, blanks after the colon stay in the value.
      if (colon != std::string::npos) request.headers.push_back({field.substr(0, colon), field.substr(colon + 1)});
    }
    // Leaves out the ending NUL: with c at 20 and 26 bytes in all, the body is the 4 bytes from 21
    // to 24.
    request.body = message.substr(c + 1, message.size() - c - 2);

    Reply reply;
    if (!Prepare(request, &reply)) return;
    switch (reply.action) {
      case Reply::kStall:
      case Reply::kClose:
        return;
      case Reply::kRaw:
        if (!SendAll(fd, Frame(reply.raw))) return;
        break;
      case Reply::kAnswer:
      case Reply::kCloseMidBody: {
        std::string out(4, '\0');
        // A pipe reply is the status in four bytes, lowest first, then the body and a NUL, so 200
        // with "{}" takes 7 bytes before framing. The reply's headers are not sent on this
        // transport.
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((static_cast<uint32_t>(reply.status) >> (8 * i)) & 0xFF);
        out += reply.body;
        out.push_back('\0');
        if (reply.action == Reply::kCloseMidBody) {
          // The length in front is sent whole and names the full message, of which only half
          // follows: for those 7 bytes, 3.
          SendAll(fd, Frame(out).substr(0, 4 + out.size() / 2));
          return;
        }
        if (!SendAll(fd, Frame(out))) return;
        break;
      }
    }
  }
}

}  // namespace test_agent
