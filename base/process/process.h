// Starting other programs (as is, unelevated, elevated), watching them with a monitor thread,
// argument quoting, process lookup, and a few questions about the running program.
//
// Functions answer false and leave the reason in the LaunchResult (launch) or the thread's last
// error; nothing is logged here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/process/code_signature.h"
#include "base/thread/thread.h"

namespace Halvorn::Process {

enum LaunchMode : int32_t {
  LAUNCH_AS_IS = 0,
  LAUNCH_UNELEVATED = 1,
  LAUNCH_ELEVATED = 2,
};

enum LaunchError : int32_t {
  LAUNCH_ERROR_NONE = 0,
  LAUNCH_ERROR_PATH = 1,           // the path is missing or does not name a file
  LAUNCH_ERROR_ARGUMENTS = 2,      // the arguments cannot be joined
  LAUNCH_ERROR_START = 3,          // the start failed
  LAUNCH_ERROR_UNELEVATED = 4,     // the unelevated start could not be prepared
  LAUNCH_ERROR_ACCESS_DENIED = 5,  // the user declined elevation
  LAUNCH_ERROR_TIMEOUT = 6,        // the monitor's time-out elapsed
  LAUNCH_ERROR_CANCELLED = 7,      // the monitor was cancelled
  LAUNCH_ERROR_SIGNATURE = 8,      // the executable's code signature was refused (see signature)
};

inline constexpr uint32_t kLaunchFlagOwnerWindow = 2;

using ExitCallback = void (*)(void* data);

struct LaunchOptions {
  std::vector<std::string> arguments;  // after the program path
  std::string working_directory;       // made absolute first; empty = inherit
  int32_t mode = LAUNCH_AS_IS;
  bool wait = false;  // join the monitor thread before returning
  bool hide = false;  // start with the window hidden (no meaning here)
  // 0 = none; compared with elapsed nanoseconds. 64-bit, so any span can be given (a 32-bit
  // count of nanoseconds would end at about 4.29 s).
  uint64_t monitor_timeout = 0;
  ExitCallback exit_callback = nullptr;  // called by the monitor when the process ends
  void* callback_data = nullptr;
  uint32_t flags = 0;  // kLaunchFlagOwnerWindow: no meaning here
  // Check the executable's code signature (VerifyCodeSignature) on the very file that is then
  // started: it is opened once, checked from the open file and started from it, so swapping
  // the path between check and start cannot run other bytes. Any status but 0 refuses the start
  // with LAUNCH_ERROR_SIGNATURE.
  bool require_signature = false;
};

struct LaunchResult {
  // Written by the monitor thread while the caller may read them.
  std::atomic<int32_t> state{2};  // 2 not started, 1 running, 0 exited
  std::atomic<int32_t> code{LAUNCH_ERROR_NONE};
  std::atomic<uint32_t> process_id{0};
  std::atomic<uint32_t> exit_code{0xFFFFFFFFu};             // -1 until read
  uint32_t win32_error = 0;                                 // the system error of a failed start
  bool monitor = false;                                     // set by the caller: start a monitor thread
  std::atomic<bool> cancel{false};                          // asks the monitor to stop
  Halvorn::Thread::ThreadRecord* monitor_thread = nullptr;  // creator's reference
  SignatureCheck signature;                                 // with require_signature: the check's result
};

bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result);
// Cancels the monitor, joins it while it is still active and releases the creator's reference.
void StopMonitor(LaunchResult* result);

// Joins the arguments into one command line under the Windows rules that SplitCommandLine
// undoes: arguments separated by one blank; an argument that is empty or holds a blank, tab or
// double quote is written in double quotes, backslashes doubled where they come before a quote
// (also the closing one) and quotes escaped. A run of line feeds inside an argument separates it
// into several arguments (empty pieces at its ends are dropped). Always true.
bool QuoteArguments(const std::vector<std::string>& arguments, std::string* out);
// Splits a command line into arguments as a Windows program's runtime does.
std::vector<std::string> SplitCommandLine(const std::string& text);

// Stands for enabling the quota privilege of the unelevated start; false when it cannot be had.
bool EnableIncreaseQuotaPrivilege();

// Process lookup.
struct Snapshot;
Snapshot* CreateSnapshot();
void CloseSnapshot(Snapshot* snapshot);
// The first and next process of a snapshot: id and executable name (at most 259 bytes with its
// terminator in `name`, which holds 260).
bool FirstProcess(Snapshot* snapshot, uint32_t* process_id, char* name);
bool NextProcess(Snapshot* snapshot, uint32_t* process_id, char* name);
// Adds to *count every other process whose executable name equals `name` without regard to
// case. True when at least one process was enumerated.
bool CountOtherInstances(const char* name, uint32_t* count);
// Whether a process runs whose executable name equals the path's file name (case-insensitive);
// only ".exe" and ".com" paths are looked for.
bool IsExecutableRunning(const char* path);

// The process's arguments (program first), whole.
std::vector<std::string> CommandLineArguments();

}  // namespace Halvorn::Process

namespace Halvorn::System {

// The program file's full path; false when it does not fit into `size` bytes.
bool GetModulePath(char* buffer, size_t size);
// Its folder with the trailing separator.
bool GetModuleDirectory(char* buffer, size_t size);
// The host name (256 bytes), "<unknown>" when it cannot be had; returns the buffer.
char* GetComputerName(char* buffer);
// The folder for data shared by all users; needs at least 260 bytes.
bool GetCommonAppDataFolder(char* buffer, size_t size);

}  // namespace Halvorn::System
