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
// that cannot be read are left out. Under the sandbox, only the processes started in the same
// sandbox (TESSALINE_SANDBOX the same) are listed. False when /proc cannot be read at all.
bool ListProcesses(std::vector<ProcessEntry>* out);

}  // namespace platform::process
