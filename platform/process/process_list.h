// The running processes, from /proc: each process id with the file name of its executable.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::process {

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // file name of the executable, e.g. "Agent.exe"
};

// Every process whose executable name can be learnt: the target of /proc/PID/exe (without a
// " (deleted)" suffix), else the file name of its first argument. Kernel threads and processes
// that cannot be read are left out. False when /proc cannot be read at all.
bool ListProcesses(std::vector<ProcessEntry>* out);

// Whether the process runs on this "machine": always outside the sandbox; under it, only this
// process and those started in the same sandbox (TESSALINE_SANDBOX the same). Callers ask for
// the few processes whose name matched, not for every process.
bool InThisSandbox(pid_t pid);

}  // namespace platform::process
