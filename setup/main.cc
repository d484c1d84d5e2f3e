// The program's entry: the command line becomes the process-wide option set, the service
// settings go to the libraries that use them, the program runs (in its window, or headless),
// and the run's objects are gone before the network library's exit handlers run.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvale/version.h"
#include "net/base/diag_log.h"
#include "setup/command_line.h"
#include "setup/installer_command_line.h"
#include "setup/program/program.h"
#include "setup/service_settings.h"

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
  const Wickstart::ServiceSettings settings = Wickstart::GetServiceSettings();
  Wickstart::ApplyTrustSettings(settings);
  Wickstart::ApplyAnalyticsSettings(settings);
  Wickstart::ApplyAgentSettings(settings);

  const int exit_code = Wickstart::RunSetupProgram();
  // Only now, with every object of the run destroyed, does the network library clean up.
  tzl_run_atexit();
  return exit_code;
}
