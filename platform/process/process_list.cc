#include "platform/process/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/known_folders.h"

namespace platform::process {

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutableName(const std::string& dir) {
  char target[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof(target) - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    const char kDeleted[] = " (deleted)";
    if (path.size() > sizeof(kDeleted) - 1 &&
        path.compare(path.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0) {
      path.resize(path.size() - (sizeof(kDeleted) - 1));
    }
    return BaseName(path);
  }
  // Not readable (another user's process): the first argument names the program.
  int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  if (got <= 0) return std::string();
  buffer[got] = '\0';
  return BaseName(buffer);
}

// The process's TESSALINE_SANDBOX as it was started (nullopt-like "\n" when it has none or its
// environment cannot be read: another user's process).
std::string SandboxOf(const std::string& dir) {
  int fd = open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "\n";
  std::string environment;
  char buffer[8192];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) environment.append(buffer, static_cast<size_t>(got));
  close(fd);
  const std::string key = std::string(kSandboxVariable) + "=";
  for (size_t at = 0; at < environment.size();) {
    const size_t end = environment.find('\0', at);
    const std::string entry = environment.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (entry.compare(0, key.size(), key) == 0) return entry.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "\n";
}

}  // namespace

bool ListProcesses(std::vector<ProcessEntry>* out) {
  out->clear();
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  while (struct dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    ProcessEntry process;
    process.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    process.name = ExecutableName(std::string("/proc/") + name);
    if (!process.name.empty()) out->push_back(std::move(process));
  }
  closedir(proc);
  return true;
}

bool InThisSandbox(pid_t pid) {
  // A sandbox stands for a machine of its own: processes of other sandboxes (tests running side
  // by side) or of none are not on it. This process is, whatever it was started with.
  if (!InSandbox() || pid == getpid()) return true;
  return SandboxOf("/proc/" + std::to_string(pid)) == std::getenv(kSandboxVariable);
}

}  // namespace platform::process
