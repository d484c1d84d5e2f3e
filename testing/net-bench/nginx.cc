/*
 * Runs a private nginx as a child process inside its own temporary folder and reads its logs back.
 * The constructor makes the folder and calls StartOnce, which picks a port, writes the
 * configuration, forks and waits for the pid file or the child's exit. Stop ends and reaps the
 * child, both on destruction and after a failed start, so that another attempt can follow. The log
 * readers parse files under the same folder, and waiting relies on inotify instead of sleeping.
 */
#include "testing/net-bench/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "testing/net-bench/files.h"

namespace netbench {

namespace {

// Tried in this order; the first executable one is used, and PATH is not searched.
const char* const kCandidates[] = {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"};

std::string NginxBinary() {
  for (const char* c : kCandidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return "";
}

// A port that was free on the address a moment ago (nginx may still lose it to a race).
uint16_t FreePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // The port in the address is still 0, which asks the kernel to choose a free one; getsockname
  // then tells which. Closing the socket frees it for nginx. A failure returns 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

bool Nginx::Available() { return !NginxBinary().empty(); }

Nginx::Nginx(NginxOptions options) : options_(std::move(options)) {
  if (options_.root.empty()) throw std::runtime_error("net-bench: nginx needs a root folder");
  std::string pattern = TempRoot() + "/net-bench-nginx-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("net-bench: cannot make the nginx folder");
  prefix_ = pattern;
  std::string why;
  // A port found free can be taken by someone else before nginx binds it: try a few.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (StartOnce(&why)) return;
    // A lost port is worth another attempt with a new one. Other errors, such as a bad directive,
    // would come back unchanged, so they end the loop.
    if (why.find("Address already in use") == std::string::npos) break;
  }
  // The destructor does not run when a constructor throws, so the folder is removed here.
  // StartOnce has already stopped the child by then.
  std::error_code ec;
  std::filesystem::remove_all(prefix_, ec);
  throw std::runtime_error("net-bench: nginx did not start: " + why);
}

Nginx::~Nginx() {
  // Stopped first, so that nginx is not writing into the folder while it is removed.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(prefix_, ec);
}

std::string Nginx::BaseUrl() const {
  return (options_.tls_cert.empty() ? "http://" : "https://") + options_.address + ":" + std::to_string(port_);
}

bool Nginx::StartOnce(std::string* why) {
  const std::string binary = NginxBinary();
  if (binary.empty()) {
    *why = "no nginx program installed";
    return false;
  }
  // Chosen anew for each attempt, which is why the configuration is written again as well.
  port_ = FreePort(options_.address);
  std::filesystem::create_directories(prefix_ + "/tmp");
  // Files left by a failed attempt would mislead this one: an old "Address already in use" in the
  // error log would make an unrelated failure look like a lost port.
  std::remove((prefix_ + "/nginx.pid").c_str());
  std::remove((prefix_ + "/error.log").c_str());
  std::ostringstream conf;
  // With daemon and master process off, nginx stays the very process forked below, so one pid
  // serves for the readiness check, the signals and waitpid. The temporary paths point into the
  // private folder, away from the system's defaults. The log format writes nine tab-separated
  // fields, and AccessLog depends on their number and order.
  conf << "daemon off;\n"
       << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid " << prefix_ << "/nginx.pid;\n"
       << "error_log " << prefix_ << "/error.log warn;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  sendfile on;\n"
       << "  tcp_nopush on;\n"
       << "  keepalive_requests 100000;\n"
       << "  keepalive_timeout 65s;\n"
       << "  client_body_temp_path " << prefix_ << "/tmp/body;\n"
       << "  proxy_temp_path " << prefix_ << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << prefix_ << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << prefix_ << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << prefix_ << "/tmp/scgi;\n"
       << "  log_format bench \"$remote_addr\\t$request\\t$status\\t$body_bytes_sent\\t$http_range\\t"
          "$http_cache_control\\t$http_connection\\t$connection\\t$connection_requests\";\n";
  if (options_.access_log) {
    conf << "  access_log " << prefix_ << "/access.log bench;\n";
  } else {
    conf << "  access_log off;\n";
  }
  // http_config lands at http level, ahead of the server block; server_config goes inside that
  // block.
  conf << options_.http_config << "\n"
       << "  server {\n"
       << "    listen " << options_.address << ":" << port_ << (options_.tls_cert.empty() ? "" : " ssl") << ";\n"
       << "    root " << options_.root << ";\n";
  if (!options_.tls_cert.empty()) {
    conf << "    ssl_certificate " << options_.tls_cert << ";\n"
         << "    ssl_certificate_key " << options_.tls_key << ";\n";
  }
  conf << options_.server_config << "\n"
       << "  }\n"
       << "}\n";
  WriteFile(prefix_ + "/nginx.conf", conf.str());

  // Readiness: nginx writes its pid file once its listening socket is bound.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, prefix_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);

  // These strings are built before the fork and must outlive argv, which points into them. The
  // child can then go straight to exec without allocating memory, which could deadlock after a
  // fork in a threaded process.
  const std::string prefixArg = prefix_ + "/";
  const std::string confArg = prefix_ + "/nginx.conf";
  const std::string errArg = prefix_ + "/error.log";
  const std::string outPath = prefix_ + "/stderr.log";
  std::vector<const char*> argv = {binary.c_str(),  "-p", prefixArg.c_str(), "-c",
                                   confArg.c_str(), "-e", errArg.c_str(),    nullptr};
  const pid_t parent = ::getpid();
  // The watch is already in place, so a pid file written right after the fork is not missed.
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(watch);
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // nginx ends when the process that started it ends, however that happens.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come. The changed parent
    // pid reveals that case.
    if (::getppid() != parent) _exit(127);
    // Catches what nginx prints on its output streams, for the failure message. O_CLOEXEC closes
    // this descriptor at exec, while the dup2 copies on 1 and 2 stay open.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // A signal mask survives exec, so a SIGTERM blocked in the parent would stay blocked in nginx
    // and Stop could not end it gently.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    // Reached when exec fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent.
    _exit(127);
  }
  pid_ = pid;
  // A pidfd becomes readable when the process exits, so one poll can wait for the folder and the
  // child together. If the call fails, poll ignores the negative descriptor.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const std::string pidText = std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ready = false, exited = false;
  while (!ready && !exited) {
    std::string content = ReadFile(prefix_ + "/nginx.pid");
    // Comparing just the pid's own length leaves out the newline: for pid 4321, "4321\n" matches,
    // while a missing or empty file does not.
    if (content.compare(0, pidText.size(), pidText) == 0) {
      ready = true;
      break;
    }
    // Worked out again on each pass, so wake-ups for other files in the folder do not stretch the
    // 30 seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buf[4096];
      // Drains the queued events until the non-blocking read fails; otherwise the next poll would
      // return at once for old ones.
      while (::read(watch, buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents) exited = true;
  }
  ::close(watch);
  if (ready) return true;
  *why = ErrorLog() + ReadFile(outPath);
  // Reaps the child and resets the pid, leaving the object ready for the next attempt.
  Stop();
  return false;
}

void Nginx::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  pollfd p{pidfd_, POLLIN, 0};
  // Gives nginx 10 seconds to end after SIGTERM, then kills it; without a pidfd there is nothing
  // to wait on, so it is killed at once. The pid cannot pass to another process before waitpid
  // below has reaped it.
  if (pidfd_ < 0 || ::poll(&p, 1, 10000) <= 0) ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

std::vector<AccessEntry> Nginx::AccessLog() const {
  std::vector<AccessEntry> out;
  std::istringstream in(ReadFile(prefix_ + "/access.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    // Keeps empty fields, so the positions hold: "a\t\tb" splits into "a", "" and "b". The text
    // after the last tab is added after the loop.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    // Skips lines without exactly nine fields, such as one caught half written.
    if (f.size() != 9) continue;
    AccessEntry e;
    e.remote = f[0];
    e.request = f[1];
    e.status = std::atoi(f[2].c_str());
    e.bytes = std::strtoull(f[3].c_str(), nullptr, 10);
    // nginx logs "-" for a header the request did not carry, and that text is passed on as it is.
    e.range = f[4];
    e.cache_control = f[5];
    e.connection_header = f[6];
    e.connection = std::strtoull(f[7].c_str(), nullptr, 10);
    e.connection_requests = std::strtoull(f[8].c_str(), nullptr, 10);
    out.push_back(std::move(e));
  }
  return out;
}

bool Nginx::WaitForAccessLog(size_t n, std::chrono::milliseconds timeout) const {
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, prefix_.c_str(), IN_MODIFY | IN_CREATE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool enough;
  // The watch exists before the first count, so a line added between counting and polling still
  // wakes the poll. Without an access log the count stays 0, and any n above 0 runs into the
  // time-out.
  while (!(enough = AccessLog().size() >= n)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch, POLLIN, 0};
    // After a time-out or an interruption the loop counts once more before it checks the deadline,
    // so a line that arrived at the last moment still counts.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    while (::read(watch, buf, sizeof buf) > 0) {
    }
  }
  ::close(watch);
  return enough;
}

std::string Nginx::ErrorLog() const { return ReadFile(prefix_ + "/error.log"); }

}  // namespace netbench
