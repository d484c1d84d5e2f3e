// Runs a built tool of testing/ as a program, for the tools' own tests: its exit status and
// its standard output (standard error is dropped).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace netbench {

struct ToolRun {
  int status = -1;
  std::string out;
};

// tool: its folder and name under testing/ of the build ("tzl-fetch/tzl-fetch"); env: VAR=VALUE
// pairs set for the tool alone.
inline ToolRun RunTool(const std::string& tool, const std::string& args, const std::string& env = "") {
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  const std::string cmd = (env.empty() ? "" : "env " + env + " ") + std::string(bin ? bin : ".") + "/testing/" + tool +
                          " " + args + " 2>/dev/null";
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

}  // namespace netbench
