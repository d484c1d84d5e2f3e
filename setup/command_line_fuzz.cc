// Feeds arbitrary argument vectors (NUL-separated) through splitting, parsing and serialising,
// and checks that a serialised option set parses back to the same arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "setup/app_command_line.h"
#include "setup/command_line.h"
#include "setup/installer_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The program path comes first because SplitCommandLineArguments leaves it out of its result.
  std::vector<std::string> process{"/p/setup"};
  size_t start = 0;
  // The test is <= so that an empty tail still counts as an argument: "a\0" gives "a" and "", and
  // empty input gives one empty argument.
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    process.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string> arguments;
  Wickstart::SplitCommandLineArguments(process, arguments);
  Wickstart::InstallerCommandLine options;
  Wickstart::ParseCommandLine(options, arguments);
  std::vector<std::string> first;
  Wickstart::SerializeCommandLine(options, first);

  Wickstart::InstallerCommandLine again;
  Wickstart::ParseCommandLine(again, first);
  std::vector<std::string> second;
  Wickstart::SerializeCommandLine(again, second);
  // The comparison starts from the first serialised form, not from the raw arguments, because
  // parsing drops options whose value fails and serialising sorts the rest by name.
  if (first != second) std::abort();

  Wickstart::InstallerCommandLine copy(options);
  std::vector<std::string> copied;
  Wickstart::SerializeCommandLine(copy, copied);
  // A copy must serialise from values of its own that equal the source's.
  if (copied != first) std::abort();

  Wickstart::AppCommandLine app;
  // Nothing is compared here; the leftovers only have to pass through the second option set.
  Wickstart::ParseCommandLine(app, options.extra_arguments());
  std::vector<std::string> app_arguments;
  Wickstart::SerializeCommandLine(app, app_arguments);
  return 0;
}
