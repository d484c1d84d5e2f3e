// The process-wide list of files handed to the error reporter with a crash report, in order
// of addition (the program log adds every log file it opens).
#pragma once

#include <string>
#include <vector>

namespace Halvorn::Debug {

class ErrorReportAttachments {
 public:
  // Appends a path (UTF-8). Safe from any thread.
  static void Add(const std::string& path);
  // A copy of the list, in order of addition.
  static std::vector<std::string> Get();
  // Empties the list.
  static void Clear();
};

}  // namespace Halvorn::Debug
