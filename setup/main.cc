// The program's entry: the command line becomes the process-wide option set, the controller
// (with the bootstrap it owns) runs the state machine until its worker has finished, and the
// run's objects are gone before the network library's exit handlers run.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvale/version.h"
#include "net/base/diag_log.h"
#include "setup/bootstrap/headless_controller.h"
#include "setup/bootstrap/scripted_peers.h"
#include "setup/command_line.h"
#include "setup/installer_command_line.h"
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
  Wickstart::ApplyTrustSettings(Wickstart::GetServiceSettings());
  Wickstart::ApplyAnalyticsSettings(Wickstart::GetServiceSettings());

  int exit_code = 0;
  {
    // The window and the agent client are not part of this build yet: the run has no window,
    // and the agent client is the scripted one of a sandboxed test run, else one that reports
    // it is missing. The product drivers and analytics are the real ones (a test script may
    // script the product drivers too).
    Wickstart::BootstrapPeers peers;
    Wickstart::HeadlessController::Options options;
    if (std::shared_ptr<Wickstart::ScriptedPeers> scripted = Wickstart::LoadScriptedPeersFromEnvironment()) {
      scripted->Install(peers, false);
      options.language = scripted->script().language;
    }
    Wickstart::HeadlessController controller(std::move(peers), options);
    exit_code = controller.Run();
  }
  // Only now, with every object of the run destroyed, does the network library clean up.
  tzl_run_atexit();
  return exit_code;
}
