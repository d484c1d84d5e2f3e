// What every quarn-tool command shares: reading a whole file, and the library's warnings and
// errors on standard error while a command runs, so that refusals say why.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "net/base/diag_log.h"

namespace quarn_tool {

inline void ErrorSink(void*, tzl::DiagLevel level, const char* channel, const char* text) {
  if (level >= tzl::DIAG_WARNING) std::fprintf(stderr, "%s: %s\n", channel, text);
}

struct ErrorsToStderr {
  ErrorsToStderr() { tzl::DiagAddSink(this, nullptr, &ErrorSink); }
  ~ErrorsToStderr() { tzl::DiagRemoveSink(this, &ErrorSink); }
  ErrorsToStderr(const ErrorsToStderr&) = delete;
  ErrorsToStderr& operator=(const ErrorsToStderr&) = delete;
};

inline bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "quarn-tool: cannot open %s\n", path);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

}  // namespace quarn_tool
