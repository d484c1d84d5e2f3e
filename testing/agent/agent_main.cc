// The stand-in update agent as a program, built as "Agent.exe": copied into an agent folder
// (and signed there by a test), it is what the client finds, checks and starts.
//
// At start it writes, beside itself:
//   Agent.args   its arguments, each followed by a NUL (written whole, by rename)
//   Agent.pid    its process id
// then serves the agent protocol (testing/agent/stand_in_agent.h) and writes the port file
// Agent.dat. Every request is appended to Agent.requests ("TRANSPORT METHOD PATH").
//
// Agent.cfg beside it (optional, "key=value" lines) changes what it does:
//   listen=0          never open the port (nor write the port file)
//   port_delay_ms=N   open the port N ms after the start
//   http=0, pipe=0    leave a transport out
//   http_handshake_only=1   over HTTP only the handshake is answered (a named-pipe agent)
//   version=, user_id=, session=, token=   what the handshake answers
//   installed=UID,... games installed at the start (else none: a fresh machine)
//   form=0            POST "/install" asks for no install options
//   finalize=1        install options are accepted only once they say "finalized"
//   install_root=DIR  the folder the install form proposes (default "/opt")
//   app_program=FILE  an install or update of a game puts FILE there as its program "Tessaline"
//                     and adds the game to Agent.installed, which a later start reads
//   launch=1          an accepted launch starts the game's program with the launch arguments
//   lifetime_s=N      end after N seconds (default 120)
//   follow_parent=0   keep running when the process that started it ends (default: end)
// It also ends on SIGTERM or SIGINT.
//
// "Agent.exe corpus DIR" writes the replies it gives (AgentModel::SampleReplies), one file each,
// into DIR and ends.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/agent/stand_in_agent.h"

extern char** environ;

namespace {

std::map<std::string, std::string> ReadConfig(const std::string& path) {
  std::map<std::string, std::string> config;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line[0] == '#') continue;
    config[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return config;
}

void WriteWhole(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::rename(temporary.c_str(), path.c_str());
}

std::string OwnPath(const char* argv0) {
  if (argv0 && argv0[0] == '/') return argv0;
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Copies the file into the folder (made when missing) as its program "Tessaline", executable.
void PutProgram(const std::string& file, const std::string& folder) {
  std::string partial;
  for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) {
    partial = folder.substr(0, at);
    mkdir(partial.c_str(), 0755);
  }
  mkdir(folder.c_str(), 0755);
  const std::string target = folder + "/Tessaline";
  {
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(target + ".tmp", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  chmod((target + ".tmp").c_str(), 0755);
  std::rename((target + ".tmp").c_str(), target.c_str());
}

// Starts the program with the arguments; its process id, 0 when it did not start.
int StartProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// Waits for SIGTERM/SIGINT, the parent's end or the time; true when the agent should end.
bool WaitForEnd(int signal_fd, int parent_fd, int milliseconds) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {parent_fd, POLLIN, 0}};
  const int n = poll(fds, parent_fd >= 0 ? 2 : 1, milliseconds);
  return n != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "corpus") {
    // The seeds of the client's reply-reader fuzz target: the replies this agent gives.
    for (const auto& [name, body] : test_agent::AgentModel::SampleReplies()) {
      std::ofstream(std::string(argv[2]) + "/" + name + ".json", std::ios::binary | std::ios::trunc) << body;
    }
    return 0;
  }
  const std::string exe = OwnPath(argv[0]);
  const std::string folder = exe.substr(0, exe.find_last_of('/'));
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += argv[i];
    args.push_back('\0');
  }
  WriteWhole(folder + "/Agent.args", args);
  WriteWhole(folder + "/Agent.pid", std::to_string(getpid()));
  std::map<std::string, std::string> config = ReadConfig(folder + "/Agent.cfg");
  const auto number = [&](const char* key, int fallback) {
    auto it = config.find(key);
    return it == config.end() ? fallback : std::atoi(it->second.c_str());
  };

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  // The programs it starts are reaped by the system.
  signal(SIGCHLD, SIG_IGN);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  const int parent_fd = number("follow_parent", 1) ? static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0)) : -1;
  const int lifetime_ms = number("lifetime_s", 120) * 1000;

  if (const int delay = number("port_delay_ms", 0); delay > 0) {
    if (WaitForEnd(signal_fd, parent_fd, delay)) return 0;
  }
  std::unique_ptr<test_agent::StandInAgent> agent;
  if (number("listen", 1)) {
    test_agent::Options options;
    options.agent_exe = exe;
    options.http = number("http", 1) != 0;
    options.pipe = number("pipe", 1) != 0;
    if (config.count("version")) options.version = config["version"];
    if (config.count("user_id")) options.user_id = config["user_id"];
    if (config.count("session")) options.session = config["session"];
    if (config.count("token")) options.token = config["token"];
    options.requests_log = folder + "/Agent.requests";
    options.model_setup = [&](test_agent::AgentModel& model) {
      std::stringstream installed(config["installed"]);
      for (std::string uid; std::getline(installed, uid, ',');) {
        if (!uid.empty()) model.AddGame(uid, true);
      }
      model.SetInstallForm(number("form", 1) != 0);
      model.SetRequireFinalized(number("finalize", 0) != 0);
      if (config.count("install_root")) model.SetInstallRoot(config["install_root"]);
      // What an earlier run of this agent installed is still installed (a real agent keeps it).
      std::ifstream kept(folder + "/Agent.installed");
      for (std::string uid; std::getline(kept, uid);) {
        if (!uid.empty()) model.AddGame(uid, true);
      }
      if (config.count("app_program")) {
        const std::string program = config["app_program"];
        model.SetInstallHook([program, folder](const std::string& uid, const std::string& game_folder) {
          PutProgram(program, game_folder);
          std::ofstream(folder + "/Agent.installed", std::ios::app) << uid << "\n";
        });
      }
      if (number("launch", 0)) {
        model.SetLaunchHook([](const std::string&, const std::string& program,
                               const std::vector<std::string>& arguments) { return StartProgram(program, arguments); });
      }
    };
    agent = std::make_unique<test_agent::StandInAgent>(options);
    if (number("http_handshake_only", 0)) agent->SetHttpMode(test_agent::StandInAgent::HttpMode::kHandshakeOnly);
  }
  WaitForEnd(signal_fd, parent_fd, lifetime_ms);
  return 0;
}
