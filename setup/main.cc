#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvale/version.h"
#include "setup/command_line.h"
#include "setup/installer_command_line.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", corvale::kProgramVersion);
      return 0;
    }
  }
  // The process-wide option set is filled before anything else reads it.
  const std::vector<std::string> process_arguments(argv, argv + argc);
  std::vector<std::string> arguments;
  Wickstart::SplitCommandLineArguments(process_arguments, arguments);
  Wickstart::ParseCommandLine(Wickstart::GetInstallerCommandLine(), arguments);

  std::printf("Corvale Setup %s\n", corvale::kProgramVersion);
  return 0;
}
