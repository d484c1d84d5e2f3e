#pragma once

// Running the program itself in tests: start a copy, wait for it (and for the copies it
// relaunches, which a subreaper test process inherits), read the state trace of its log.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/bootstrap/bootstrap_state.h"
#include "setup/text_compiler_test_support.h"

extern char** environ;

namespace Wickstart::testing_support {

// The "Wickstart State: " names of a log text, in order.
inline std::vector<std::string> StatesIn(const std::string& log) {
  std::vector<std::string> states;
  const std::string marker = "Wickstart State: ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t end = log.find('\n', at);
    states.push_back(log.substr(at + marker.size(), end - at - marker.size()));
  }
  return states;
}

// The names of the states of a run that installs the agent and the desktop application and
// launches it, in order.
inline std::vector<std::string> FirstInstallStates() {
  std::vector<std::string> names;
  for (BootstrapState state :
       {STATE_CHECK_ENVIRONMENT, STATE_UPDATE_WICKSTART, STATE_EXTRACT_AGENT, STATE_START_AGENT, STATE_CHECK_AGENT,
        STATE_UPDATE_AGENT, STATE_CHECK_CLIENT, STATE_CHECK_UNREGISTERED_CLIENT, STATE_CHECK_CLIENT,
        STATE_INSTALL_CLIENT, STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT, STATE_EXITING}) {
    names.push_back(BootstrapStateName(state));
  }
  return names;
}

// Starts the program with the arguments (this process's environment); its pid.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Waits (up to a minute) for a process of ours to exit; its exit status, -1 on a time-out.
inline int WaitForExit(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, 60000);
  close(fd);
  if (ready != 1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The processes whose parent is this one (a relaunched copy is handed to us when its parent
// exits, once this process is a subreaper); with `executable`, only those running that file.
inline std::vector<pid_t> ChildProcesses(const std::string& executable = "") {
  namespace fs = std::filesystem;
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    std::error_code error;
    if (!executable.empty() && fs::read_symlink(entry.path() / "exe", error) != fs::path(executable)) continue;
    children.push_back(std::stoi(name));
  }
  return children;
}

// The texts of the log files in a folder.
inline std::vector<std::string> LogTextsIn(const std::string& folder) {
  std::vector<std::string> texts;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) texts.push_back(ReadFile(entry.path()));
  return texts;
}

}  // namespace Wickstart::testing_support
