/*
 * Maps each folder kind to a path by reading the environment on every call, so a changed variable
 * counts from the next query on. With a sandbox root set, KnownFolderPath builds the path under it
 * and creates the folder; without one it returns an XDG or system path and creates nothing.
 * IsAdministrator goes by the override, the one piece of state kept here, before it looks at the
 * sandbox or the user id.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// -1 means no override, 0 and 1 force the answer; SetAdministratorOverride stores no other value.
std::atomic<int> g_admin_override{-1};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The size check keeps the root folder: "/a//" becomes "/a", but "/" stays "/".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return StripTrailingSlashes(path);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return StripTrailingSlashes(path);
  return StripTrailingSlashes(std::string(cwd) + "/" + path);
}

// An XDG variable counts only when it holds an absolute path (the XDG rule).
std::string XdgOr(const char* variable, const char* home_relative) {
  std::string value = Env(variable);
  if (!value.empty() && value[0] == '/') return StripTrailingSlashes(value);
  const char* home = std::getenv("HOME");
  std::string base = (home && home[0] == '/') ? StripTrailingSlashes(home) : std::string();
  // A home of "/" would otherwise give "//.local/share"; with the base cleared the result is
  // "/.local/share".
  if (base == "/") base.clear();
  return base + "/" + home_relative;
}

std::string TempFolder() {
  std::string tmp = Env("TMPDIR");
  if (!tmp.empty() && tmp[0] == '/') return StripTrailingSlashes(tmp);
  return "/tmp";
}

}  // namespace

bool CreateDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st;
  // An existing path is settled here, and its mode is left as it is: true for a folder, false for
  // a file of that name.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents get 0755 whatever `mode` says, so only the last folder of DIR/Run is private. The
    // recursion stops at the first ancestor that exists, or at a path such as "/a" whose only
    // slash is the first character.
    if (!CreateDirectories(path.substr(0, slash), 0755)) return false;
  }
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Another process may create the folder between the stat above and mkdir; that counts as success
  // if a folder is what now stands there.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool InSandbox() { return !Env(kSandboxVariable).empty(); }

std::string SandboxRoot() {
  std::string root = Env(kSandboxVariable);
  return root.empty() ? std::string() : Absolute(root);
}

std::string KnownFolderPath(KnownFolder folder) {
  std::string root = SandboxRoot();
  if (!root.empty()) {
    const char* sub = "";
    unsigned mode = 0755;
    switch (folder) {
      case KnownFolder::kProgramData:
        sub = "/ProgramData";
        break;
      case KnownFolder::kPrograms:
        sub = "/Programs";
        break;
      case KnownFolder::kUserData:
        sub = "/UserData";
        break;
      case KnownFolder::kTemp:
        sub = "/Temp";
        break;
      case KnownFolder::kRuntime:
        sub = "/Run";
        mode = 0700;
        break;
      case KnownFolder::kRegistryCurrentUser:
        sub = "/Registry/CurrentUser";
        break;
      case KnownFolder::kRegistryLocalMachine:
        sub = "/Registry/LocalMachine";
        break;
    }
    std::string path = (root == "/" ? std::string() : root) + sub;
    CreateDirectories(path, mode);
    return path;
  }
  switch (folder) {
    case KnownFolder::kProgramData:
      return "/var/lib";
    case KnownFolder::kPrograms:
      return "/opt";
    case KnownFolder::kUserData:
      return XdgOr("XDG_DATA_HOME", ".local/share");
    case KnownFolder::kTemp:
      return TempFolder();
    case KnownFolder::kRuntime: {
      std::string run = Env("XDG_RUNTIME_DIR");
      return (!run.empty() && run[0] == '/') ? StripTrailingSlashes(run) : TempFolder();
    }
    case KnownFolder::kRegistryCurrentUser:
      return XdgOr("XDG_CONFIG_HOME", ".config") + "/tessaline-registry";
    case KnownFolder::kRegistryLocalMachine:
      return "/var/lib/tessaline-registry";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return std::string();
}

bool IsAdministrator() {
  int forced = g_admin_override.load();
  if (forced >= 0) return forced == 1;
  if (InSandbox()) return Env(kAdministratorVariable) == "1";
  return geteuid() == 0;
}

// Folds the input to three values: 5 is stored as 1 and -7 as -1.
void SetAdministratorOverride(int value) { g_admin_override.store(value < 0 ? -1 : (value ? 1 : 0)); }

}  // namespace platform
