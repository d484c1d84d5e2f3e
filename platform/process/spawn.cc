/*
 * Starts a child with fork and exec, and learns of a failed exec through a pipe that a successful
 * exec closes. Spawn settles elevation, builds arguments and environment, forks, and fills in
 * Child only on success. The caller then goes through WaitForExit, which leaves the exit status in
 * place, CollectExitCode, which takes it, and Forget. Children forgotten while still running go
 * into a list under a mutex, which the next Spawn works through.
 */
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fault/fault_injection.h"
#include "platform/known_folders.h"

extern char** environ;

namespace platform::process {

namespace {

// Children whose exit was never collected; reaped whenever another process is started.
std::mutex g_orphans_mutex;
std::vector<pid_t> g_orphans;
std::atomic<void (*)(const std::string&)> g_before_start{nullptr};

void ReapOrphans() {
  std::lock_guard<std::mutex> lock(g_orphans_mutex);
  for (auto it = g_orphans.begin(); it != g_orphans.end();) {
    int status = 0;
    pid_t got = waitpid(*it, &status, WNOHANG);
    // A result of 0 means still running, so the entry stays. ECHILD means there is nothing left to
    // collect, so the entry goes as well.
    if (got == *it || (got < 0 && errno == ECHILD)) {
      it = g_orphans.erase(it);
    } else {
      ++it;
    }
  }
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  // With -1, WaitForExit looks at the child in steps instead of polling a descriptor.
  return -1;
#endif
}

std::vector<std::string> ChildEnvironment(Elevation elevation) {
  std::vector<std::string> env;
  const std::string marker = std::string(kAdministratorVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    // The inherited marker is dropped for both kinds of change, so an elevated child of a parent
    // with the value "0" sees a single entry, "1".
    if (elevation != Elevation::kInherit && std::strncmp(*e, marker.c_str(), marker.size()) == 0) continue;
    env.emplace_back(*e);
  }
  if (elevation == Elevation::kElevate) env.push_back(marker + "1");
  return env;
}

// The invoking user of an elevated process, from the elevation tool's variables.
bool InvokingUser(uid_t* uid, gid_t* gid, std::vector<gid_t>* groups) {
  const char* text = std::getenv("PKEXEC_UID");
  if (!text || !*text) text = std::getenv("SUDO_UID");
  if (!text || !*text) return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // "1000" passes; "1000x" and "0" do not, as dropping to user 0 would drop nothing.
  if (*end != '\0' || value == 0) return false;
  *uid = static_cast<uid_t>(value);
  struct passwd pw, *found = nullptr;
  char buffer[16384];
  if (getpwuid_r(*uid, &pw, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return false;
  *gid = pw.pw_gid;
  int count = 64;
  groups->assign(static_cast<size_t>(count), 0);
  // When the array is too small, getgrouplist puts the needed number in count, so the second call
  // has room. On success count is the number found, and the resize below cuts the list to it.
  if (getgrouplist(pw.pw_name, *gid, groups->data(), &count) < 0) {
    groups->assign(static_cast<size_t>(count), 0);
    if (getgrouplist(pw.pw_name, *gid, groups->data(), &count) < 0) return false;
  }
  groups->resize(static_cast<size_t>(count));
  return true;
}

}  // namespace

SpawnError Spawn(const SpawnRequest& request, Child* child, int* error) {
  *error = 0;
  // Reset before the first return, so after a failed start WaitForExit and Forget find no child to
  // act on.
  child->pid = -1;
  child->pidfd = -1;
  ReapOrphans();
  if (int err = fault::Check("spawn", request.path)) {
    *error = err;
    return SpawnError::kStartFailed;
  }
  const bool sandbox = InSandbox();
  std::vector<std::string> argv = request.argv;
  if (argv.empty()) argv.push_back(request.path);
  std::string exec_path = request.path;
  int exec_fd = request.exec_fd;

  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (request.elevation == Elevation::kElevate) {
    if (sandbox) {
      const char* policy = std::getenv(kElevationPolicyVariable);
      if (policy && std::strcmp(policy, "decline") == 0) {
        *error = EACCES;
        return SpawnError::kDeclined;
      }
    } else {
      // pkexec asks for consent and runs the program as root; it needs a path, so a verified
      // descriptor is handed over as /dev/fd/N.
      std::string target = request.path;
      if (exec_fd >= 0) target = "/dev/fd/" + std::to_string(exec_fd);
      argv.insert(argv.begin(), "pkexec");
      // Overwrites the caller's argv[0], which the insert moved to this place: {"app", "-x"}
      // becomes {"pkexec", target, "-x"}.
      argv[1] = target;
      exec_path = "/usr/bin/pkexec";
      // Makes the child exec pkexec by path. request.exec_fd keeps the descriptor, and the two
      // together mark a pkexec start further down.
      exec_fd = -1;
    }
  } else if (request.elevation == Elevation::kUnelevate) {
    if (int err = fault::Check("privilege", request.path)) {
      *error = err;
      return SpawnError::kPrivilege;
    }
    // A process that is not root has nothing to drop and starts the child as it is.
    if (!sandbox && geteuid() == 0) {
      if (!InvokingUser(&uid, &gid, &groups)) {
        *error = ESRCH;
        return SpawnError::kPrivilege;
      }
      drop = true;
    }
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> env = ChildEnvironment(sandbox ? request.elevation : Elevation::kInherit);
  std::vector<char*> argv_ptrs, env_ptrs;
  // These pointers refer into argv and env, so neither vector may change before the exec.
  for (auto& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  const char* cwd = request.working_directory.empty() ? nullptr : request.working_directory.c_str();

  int status_pipe[2];
  // Close-on-exec makes a successful exec close the child's write end, and the parent then reads
  // end of file; after a failure it reads an errno.
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    *error = errno;
    return SpawnError::kStartFailed;
  }
  // A pkexec start needs the descriptor to survive exec.
  if (request.exec_fd >= 0 && exec_fd < 0) fcntl(request.exec_fd, F_SETFD, 0);
  if (auto hook = g_before_start.load()) hook(request.path);
  pid_t pid = fork();
  if (pid == 0) {
    int err = 0;
    if (cwd && chdir(cwd) != 0) err = errno;
    if (!err && drop) {
      // The groups and the group id must change first, because after setresuid the process no
      // longer has the right to set them. Setting the real, effective and saved ids together
      // leaves no way back to root.
      if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        err = errno;
      }
    }
    if (!err) {
      if (exec_fd >= 0) {
        fexecve(exec_fd, argv_ptrs.data(), env_ptrs.data());
      } else {
        execve(exec_path.c_str(), argv_ptrs.data(), env_ptrs.data());
      }
      err = errno;
    }
    ssize_t ignored = write(status_pipe[1], &err, sizeof(err));
    (void)ignored;
    // Unlike exit, this runs no exit handlers and flushes no buffers copied from the parent.
    _exit(127);
  }
  // Saved now because the calls below can overwrite errno.
  const int fork_errno = errno;
  if (request.exec_fd >= 0 && exec_fd < 0) fcntl(request.exec_fd, F_SETFD, FD_CLOEXEC);
  // While the parent held its own write end open, the read below would never reach end of file.
  close(status_pipe[1]);
  if (pid < 0) {
    close(status_pipe[0]);
    *error = fork_errno;
    return SpawnError::kStartFailed;
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &child_err, sizeof(child_err));
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n == sizeof(child_err)) {
    // exec failed: the child is gone.
    int status = 0;
    // Reaped here because the caller is not given the pid of a failed start.
    waitpid(pid, &status, 0);
    *error = child_err ? child_err : ENOEXEC;
    return SpawnError::kStartFailed;
  }
  child->pid = pid;
  child->pidfd = PidfdOpen(pid);
  return SpawnError::kNone;
}

bool WaitForExit(const Child& child, int timeout_ms) {
  if (child.pid <= 0) return true;
  if (child.pidfd >= 0) {
    struct pollfd p = {child.pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  // Without process descriptors: look without reaping, in steps.
  for (int waited = 0;; waited += 10) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    // WNOWAIT leaves the status for CollectExitCode. With WNOHANG the call also returns 0 when
    // nothing has exited, so the zeroed si_pid tells the two cases apart.
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      return true;
    }
    // A timeout of 25 looks at 0, 10, 20 and 30 ms before giving up; 0 looks once, and a negative
    // one never gives up.
    if (timeout_ms >= 0 && waited >= timeout_ms) return false;
    usleep(10000);
  }
}

bool CollectExitCode(const Child& child, uint32_t* exit_code) {
  if (child.pid <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != child.pid) return false;
  // A child that exits with 3 gives 3; one killed by signal 9 gives 137.
  if (WIFEXITED(status)) {
    *exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    *exit_code = 128u + static_cast<uint32_t>(WTERMSIG(status));
  } else {
    return false;
  }
  return true;
}

void SetBeforeStartHookForTesting(void (*hook)(const std::string& path)) { g_before_start.store(hook); }

void Forget(Child* child) {
  if (child->pidfd >= 0) close(child->pidfd);
  if (child->pid > 0) {
    int status = 0;
    // If the child has already exited, this call reaps it and drops the status. Only a result of
    // 0, still running, puts it on the list.
    if (waitpid(child->pid, &status, WNOHANG) == 0) {
      std::lock_guard<std::mutex> lock(g_orphans_mutex);
      g_orphans.push_back(child->pid);
    }
  }
  // Cleared so that a second Forget neither closes the descriptor number again nor waits for the
  // pid.
  child->pid = -1;
  child->pidfd = -1;
}

}  // namespace platform::process
