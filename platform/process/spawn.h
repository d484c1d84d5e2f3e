// Starting processes: plain, elevated ("runas") and unelevated (from an elevated process).
//
// A process is started from an open descriptor of its executable (fexecve) when one is given, so
// that what runs is exactly the file that was opened, and checked, before; a rename or swap of
// the path in between changes nothing (such a start takes a compiled executable: a script's
// interpreter would open the path again, so the descriptor of a script is refused by the
// system). The arguments are given as the complete argument vector.
//
// Elevation stands for the system's consent prompt:
// - Under TESSALINE_SANDBOX it is simulated: TESSALINE_ELEVATION_POLICY=decline makes the user
//   decline (the start fails with access denied); otherwise the user accepts and the child is
//   started normally with TESSALINE_ADMINISTRATOR=1, which makes its administrator test answer
//   true.
// - Outside it the child is started through pkexec.
// An unelevated start from an elevated process drops to the invoking user (PKEXEC_UID, else
// SUDO_UID) before exec; under the sandbox it is simulated by starting the child with the
// administrator marker removed.
//
// Fault injection (tests): "spawn" on the executable's path makes the start fail with the errno;
// "privilege" on the path makes the unelevated start's preparation fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::process {

inline constexpr const char kElevationPolicyVariable[] = "TESSALINE_ELEVATION_POLICY";

enum class Elevation {
  kInherit,    // the child gets this process's rights
  kElevate,    // "runas"
  kUnelevate,  // drop to the invoking user
};

struct SpawnRequest {
  std::string path;               // absolute path of the executable
  int exec_fd = -1;               // open descriptor of that executable, or -1 to exec the path
  std::vector<std::string> argv;  // argv[0] included
  std::string working_directory;  // empty: inherit
  Elevation elevation = Elevation::kInherit;
};

enum class SpawnError {
  kNone = 0,
  kStartFailed,  // the executable could not be started (errno in `error`)
  kDeclined,     // the user declined elevation
  kPrivilege,    // the unelevated start could not be prepared (no invoking user, ...)
};

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // a process descriptor (poll it for the exit), -1 when the system has none
};

// Starts the process. On failure `*error` gets an errno value (EACCES when declined).
SpawnError Spawn(const SpawnRequest& request, Child* child, int* error);

// Whether the process has exited; waits up to `timeout_ms` (0: just looks, -1: no limit).
bool WaitForExit(const Child& child, int timeout_ms);
// Collects the exit status of an exited child: its exit code, 128 + the signal for a child that
// was killed. False (nothing collected) when it is still running or cannot be read.
bool CollectExitCode(const Child& child, uint32_t* exit_code);
// Tests: called with the executable's path after everything is prepared and right before the
// process is started (to swap the file at the worst moment). Null removes it.
void SetBeforeStartHookForTesting(void (*hook)(const std::string& path));

// Closes the descriptor; a child whose exit was not collected is reaped later (no zombie stays
// for the program's life).
void Forget(Child* child);

}  // namespace platform::process
