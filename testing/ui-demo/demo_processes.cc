/*
 * Starts helper programs, reads their standard output line by line with time limits, and ends them
 * with everything they started. Process::Start finds the program, merges the environment and
 * spawns it in its own process group with a pipe on stdout. ReadLine and WaitForLine take text
 * from that pipe through buffer_, and Wait collects the exit status once and keeps it. Stop, which
 * the destructor also runs, signals the whole group. The X server and session bus starters build
 * on this by reading one line that tells how to reach the server.
 */
#include "testing/ui-demo/demo_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ui_demo {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// A name with a slash is taken as a path and not searched for. Otherwise the first executable
// match in PATH order wins, and an empty string means not found.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the pieces are 0 to 8 and 9 to 13; start then becomes 14
  // and the loop ends. Empty entries are passed over by the end > start test.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string SourcePath(const std::string& relative) {
  const char* dir = std::getenv("CORVALE_SOURCE_DIR");
  // The fallback is joined to the macro at compile time, so UI_DEMO_SOURCE_DIR must be a string
  // literal.
  return std::string(dir ? dir : UI_DEMO_SOURCE_DIR "/../..") + "/" + relative;
}

std::string DemoProgram() {
  const char* dir = std::getenv("CORVALE_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/testing/ui-demo/ui-demo";
}

std::optional<Process> Process::Start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& environment,
                                      const std::string& stderr_file) {
  if (argv.empty()) return std::nullopt;
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return std::nullopt;
  // The environment: this process's, with the changes.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that the caller names are dropped here, so no variable appears twice. One
    // given with an empty value is not added back below, which removes it from the child's
    // environment.
    if (!environment.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change from here until the spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both original ends out of the child; the dup2 copy on its stdout does not
  // carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that whatever it starts ends with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is what lets Stop signal -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  Process p;
  // Returns an error number directly, not -1 with errno. The child sees argv[0] as the caller
  // wrote it, while program is the path that was found.
  const int r = posix_spawn(&p.pid_, program.c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its write end, or the read side would never see the end of the output.
  close(out[1]);
  if (r != 0) {
    close(out[0]);
    return std::nullopt;
  }
  p.out_fd_ = out[0];
  // A read after poll then cannot block; ReadLine treats EAGAIN as a reason to poll again.
  fcntl(p.out_fd_, F_SETFL, O_NONBLOCK);
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      out_fd_(o.out_fd_),
      buffer_(std::move(o.buffer_)),
      eof_(o.eof_),
      lines_(std::move(o.lines_)),
      status_(o.status_) {
  // The emptied source must not own the process any more, or its destructor would stop what was
  // just moved.
  o.pid_ = -1;
  o.out_fd_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The process held so far is ended before its pid and descriptor are overwritten.
    Stop();
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    buffer_ = std::move(o.buffer_);
    eof_ = o.eof_;
    lines_ = std::move(o.lines_);
    status_ = o.status_;
    o.pid_ = -1;
    o.out_fd_ = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

void Process::Stop() {
  if (pid_ > 0) {
    // A negative status means the exit has not been collected yet. The group then gets up to 5
    // seconds to end after SIGTERM and up to 5 more after SIGKILL, so a destructor can block for
    // about 10 seconds.
    if (status_ < 0) {
      // The whole group: the process and what it started.
      kill(-pid_, SIGTERM);
      if (Wait(std::chrono::milliseconds(5000)) < 0) {
        kill(-pid_, SIGKILL);
        Wait(std::chrono::milliseconds(5000));
      }
    } else {
      kill(-pid_, SIGTERM);  // anything it left behind in its group
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  // Resetting both makes a second Stop do nothing. status_ stays, so Wait still returns the
  // collected exit code.
  pid_ = -1;
  out_fd_ = -1;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered text is tried first, since one read can bring several lines; these are returned
    // even with a zero timeout or after the end of the output.
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_ || out_fd_ < 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    const int n = poll(&fd, 1, RemainingMs(deadline));
    // An unfinished line stays in buffer_ and is continued by the next call.
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t got = read(out_fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      eof_ = true;
    }
  }
}

std::optional<std::string> Process::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One deadline covers all the lines, so a program that keeps printing cannot stretch the wait.
    std::optional<std::string> line = ReadLine(std::chrono::milliseconds(RemainingMs(deadline)));
    if (!line) return std::nullopt;
    lines_.push_back(*line);
    // Looking only at position 0 makes this a "starts with" test.
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

int Process::Wait(std::chrono::milliseconds timeout) {
  // An exit can be collected only once, so later calls return the stored value.
  if (status_ >= 0 || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  // A process descriptor lets the wait sleep until the exit.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    // Asked before the time is checked, so a zero timeout still notices a process that has already
    // ended.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    const int left = RemainingMs(deadline);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      // The result does not matter: the loop asks waitpid again either way. Without a descriptor
      // it looks every 10 ms.
      poll(&fd, 1, left);
    } else {
      usleep(10'000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return status_;
}

std::optional<XServer> StartXServer(int width, int height) {
  if (FindProgram("Xvfb").empty()) return std::nullopt;
  // Xvfb picks a free display number and writes it to the descriptor once it is ready.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::optional<Process> p = Process::Start(
      {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {}, "/dev/null");
  if (!p) return std::nullopt;
  // The first line is the display number, so "99" becomes ":99". On each early return p is
  // destroyed, which stops the server.
  std::optional<std::string> number = p->ReadLine(std::chrono::seconds(30));
  if (!number || number->empty()) return std::nullopt;
  XServer server;
  server.display = ":" + *number;
  // The result owns the process, so the display lasts only as long as the XServer does.
  server.process = std::move(p);
  return server;
}

std::optional<SessionBus> StartSessionBus() {
  if (FindProgram("dbus-daemon").empty()) return std::nullopt;
  // With --nofork the daemon stays the process that was spawned, so its pid remains the right one
  // to wait for and stop.
  std::optional<Process> p =
      Process::Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, "/dev/null");
  if (!p) return std::nullopt;
  std::optional<std::string> address = p->ReadLine(std::chrono::seconds(30));
  if (!address || address->empty()) return std::nullopt;
  SessionBus bus;
  bus.address = *address;
  bus.process = std::move(p);
  return bus;
}

}  // namespace ui_demo
