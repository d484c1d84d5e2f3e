/*
 * Tests whether the effective user has full access to a path and repairs it by changing mode bits
 * through a whole tree. Apply opens the top entry and ApplyAt descends from folder to folder by
 * descriptor, with NewMode choosing the bits for a grant or a reset. A failed change is logged and
 * makes the walk return false, but the remaining entries are still handled. RepairFileAccess
 * combines these steps and judges them by HasFullAccess, not by their return values.
 */
#include "base/security/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/log/log.h"
#include "platform/fault/fault_injection.h"
#include "platform/win32_error.h"

namespace Halvorn::Security {

namespace {

const tsln::log::Source kSecurityLog("Security");

void LogFailure(const char* call, int err, const char* path) {
  char message[1024];
  std::snprintf(message, sizeof(message), "Win32 %s(%u) - '%s'", call, platform::Win32ErrorFromErrno(err),
                path ? path : "");
  TSLN_LOG(kSecurityLog, tsln::log::LEVEL_WARNING) << message;
}

enum class Change { kGrant, kReset };

// A grant only adds bits: folder 0055 becomes 0755, file 0400 becomes 0600, and a file gains no
// execute bit. A reset discards the old bits, including setuid, setgid and sticky; any one execute
// bit is enough for a file to get 0755.
mode_t NewMode(mode_t mode, bool directory, Change change) {
  if (change == Change::kGrant) return (mode & 07777) | (directory ? S_IRWXU : (S_IRUSR | S_IWUSR));
  if (directory) return 0755;
  return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0755 : 0644;
}

// Applies the change to the open entry and, for a folder, to everything below it. Entries are
// opened without following links, so a link placed in the tree cannot redirect the change.
bool ApplyAt(int fd, const std::string& path, Change change) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    LogFailure("GetNamedSecurityInfo", errno, path.c_str());
    return false;
  }
  const bool directory = S_ISDIR(st.st_mode);
  bool ok = true;
  const mode_t mode = NewMode(st.st_mode, directory, change);
  // A non-zero result takes the place of fchmod and is logged like its errno. When the mode is
  // already right, fchmod is skipped, so another user's folder with 0757 passes a grant.
  int injected = platform::fault::Check("setinfo", path);
  if (injected != 0 || ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)) {
    LogFailure("SetNamedSecurityInfo", injected ? injected : errno, path.c_str());
    ok = false;
  }
  if (!directory) return ok;
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate; fd is
  // still needed for openat and belongs to the caller. The folder's own mode was changed first
  // because opening its entries needs search permission.
  int dup_fd = dup(fd);
  DIR* dir = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    if (dup_fd >= 0) close(dup_fd);
    LogFailure("GetNamedSecurityInfo", errno, path.c_str());
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    // Opening relative to fd keeps the walk in this folder even if its path is renamed meanwhile.
    // O_NONBLOCK stops a FIFO without a writer from hanging the walk.
    int child_fd = openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (child_fd < 0) {
      if (errno == ELOOP) continue;  // a symbolic link: left alone
      LogFailure("GetNamedSecurityInfo", errno, child.c_str());
      ok = false;
      continue;
    }
    struct stat cst;
    if (fstat(child_fd, &cst) == 0 && (S_ISDIR(cst.st_mode) || S_ISREG(cst.st_mode))) {
      // ApplyAt stands on the left so that it runs even after an earlier failure.
      ok = ApplyAt(child_fd, child, change) && ok;
    }
    close(child_fd);
  }
  closedir(dir);
  return ok;
}

bool Apply(const char* path, Change change) {
  if (path == nullptr || *path == '\0') return false;
  // A link given as the path itself is refused: the open fails with ELOOP.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    LogFailure("GetNamedSecurityInfo", errno, path);
    return false;
  }
  const bool ok = ApplyAt(fd, path, change);
  close(fd);
  return ok;
}

}  // namespace

bool HasFullAccess(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  // Execute means "enter" for a folder; a data file has full access without an execute bit.
  struct stat st;
  const int wanted = (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) ? (R_OK | W_OK) : (R_OK | W_OK | X_OK);
  // AT_EACCESS checks the effective ids instead of the real ones. EACCES and EROFS are plain
  // negative answers and are not logged; a missing path is.
  if (faccessat(AT_FDCWD, path, wanted, AT_EACCESS) == 0) return true;
  if (errno != EACCES && errno != EROFS) LogFailure("AccessCheck ", errno, path);
  return false;
}

bool GrantStandardAccess(const char* path) { return Apply(path, Change::kGrant); }

bool ResetDacl(const char* path) {
  if (Apply(path, Change::kReset)) return true;
  std::string message = "Win32 reset failed - ";
  LogSecurityDescriptorDacl(path, &message);
  TSLN_LOG(kSecurityLog, tsln::log::LEVEL_WARNING) << message;
  return false;
}

// The steps' results are ignored because an entry deeper in the tree may fail while the path
// itself becomes usable, and only the path is checked. The last attempt leaves out the grant, so
// it rests on the reset bits alone.
bool RepairFileAccess(const char* path) {
  GrantStandardAccess(path);
  if (HasFullAccess(path)) return true;
  TSLN_LOG(kSecurityLog, tsln::log::LEVEL_WARNING) << "Win32 resetting permissions '" << path << "'";
  ResetDacl(path);
  GrantStandardAccess(path);
  if (HasFullAccess(path)) return true;
  TSLN_LOG(kSecurityLog, tsln::log::LEVEL_WARNING) << "Win32 wiping permissions '" << path << "'";
  ResetDacl(path);
  return HasFullAccess(path);
}

bool GetFileSecurityDescriptor(const char* path, SecurityDescriptor* out) {
  struct stat st;
  // lstat describes a link itself, not its target.
  if (path == nullptr || lstat(path, &st) != 0) {
    LogFailure("GetFileSecurity", errno, path);
    return false;
  }
  out->owner = st.st_uid;
  out->group = st.st_gid;
  out->mode = st.st_mode & 07777;
  return true;
}

bool OpenImpersonationToken(ImpersonationToken* out) {
  out->uid = geteuid();
  out->gid = getegid();
  return true;
}

void LogSecurityDescriptorDacl(const char* path, std::string* message) {
  SecurityDescriptor descriptor;
  // On failure the message stays as it was; the cause has already been logged.
  if (!GetFileSecurityDescriptor(path, &descriptor)) return;
  char text[96];
  std::snprintf(text, sizeof(text), "owner=%u group=%u mode=%04o", static_cast<unsigned>(descriptor.owner),
                static_cast<unsigned>(descriptor.group), static_cast<unsigned>(descriptor.mode));
  *message += text;
}

}  // namespace Halvorn::Security
