// Processes the demo's tests start: the demo itself, a private X server, a private session bus,
// the accessibility bus launcher, xdotool and the pyatspi client. Each runs in a process group of
// its own, which is ended when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ui_demo {

class Process {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the environment changed by
  // `environment` (an empty value removes the variable); standard output is read through
  // ReadLine, standard error goes to `stderr_file` (empty: inherited).
  static std::optional<Process> Start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& environment = {},
                                      const std::string& stderr_file = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Ends the process group (TERM, then KILL) and reaps the process.
  ~Process();

  pid_t pid() const { return pid_; }
  // The next line of output within the time (without its line feed); nullopt at the end of the
  // output or on time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one starts with `prefix`; every line read is kept in lines().
  std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  const std::vector<std::string>& lines() const { return lines_; }
  // Waits for the exit; the exit status, or -1 on time-out (128 + signal for a killed one).
  int Wait(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  void Stop();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::vector<std::string> lines_;
  int status_ = -1;
};

// An executable on PATH (empty when there is none).
std::string FindProgram(const std::string& name);

// A file of the sources ($CORVALE_SOURCE_DIR/relative).
std::string SourcePath(const std::string& relative);

// The build's tools: $CORVALE_BINARY_DIR/testing/ui-demo/ui-demo.
std::string DemoProgram();

// A private X server on a display number it chooses itself; display() is ":N".
struct XServer {
  std::optional<Process> process;
  std::string display;
};
std::optional<XServer> StartXServer(int width = 1280, int height = 1024);

// A private session bus; address() is its D-Bus address.
struct SessionBus {
  std::optional<Process> process;
  std::string address;
};
std::optional<SessionBus> StartSessionBus();

}  // namespace ui_demo
