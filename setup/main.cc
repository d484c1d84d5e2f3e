#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/strings/string_util.h"
#include "corvale/version.h"
#include "setup/command_line.h"
#include "setup/download_data/embedded_data.h"
#include "setup/download_data/session_hash.h"
#include "setup/environment/environment_checks.h"
#include "setup/environment/permission_repair.h"
#include "setup/error_codes.h"
#include "setup/installer_command_line.h"
#include "setup/locator/locator.h"
#include "setup/logging/setup_logging.h"
#include "setup/main_log.h"
#include "setup/service_settings.h"
#include "setup/settings.h"
#include "setup/string_table.h"

namespace {

// Setup or launcher: the "mode" option; else the name of the program that started this one;
// else the embedded setting.
bool IsSetupMode(const Wickstart::Locator& locator, const Wickstart::InstallerCommandLine::Values& options) {
  if (!options.mode.empty()) return !Halvorn::String::EqualNoCase(options.mode.c_str(), "launcher");
  if (locator.has_process_path()) {
    std::string name = locator.process_file_name().empty() ? locator.program_file_name() : locator.process_file_name();
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    Halvorn::String::ToLower(name.data());
    return name.find("setup") != std::string::npos;
  }
  return !locator.settings().Get().is_launcher;
}

// The start of a run on its own: the data folder, the log files, the start-up lines, the
// download data and the session hash.
int RunStartup() {
  const Wickstart::InstallerCommandLine::Values& options = Wickstart::GetInstallerCommandLine().values();
  Wickstart::Locator locator;
  if (!locator.string_table_locale().empty()) {
    Wickstart::SelectStringTableLocale(locator.string_table_locale());
    locator.SetLocale(locator.string_table_locale());
  }
  const bool setup_mode = IsSetupMode(locator, options);

  bool restart_elevated = false;
  Wickstart::ElevationHooks hooks;
  hooks.elevated = options.elevated;
  hooks.restart_elevated = [&restart_elevated] { restart_elevated = true; };
  Wickstart::CreateDataDirectory(locator.data_folder(), hooks);
  std::string log_folder;
  const Wickstart::SetupLoggingResult logging =
      Wickstart::SetupLogging(log_folder, locator.GetSetupProductFolder(), setup_mode, options.elevated);
  restart_elevated = restart_elevated || logging.elevation_required;

  Wickstart::MainLog(2, std::string("Tessaline ") + (setup_mode ? "Setup" : "Launcher") + " " +
                            corvale::kProgramVersion + " started. ");
  Wickstart::MainLog(2, "Running from: " + locator.program_path());
  Wickstart::MainLog(2, "Configuration: locale=" + locator.locale() + " uid=" + locator.GetProductUid());
  if (Wickstart::IsUserAdmin()) Wickstart::MainLog(2, "Running as admin");

  const Wickstart::EmbeddedData embedded;
  std::string embedded_text;
  if (!options.metadata.empty()) {
    embedded_text = options.metadata;
    Wickstart::MainLog(2, "Embedded data found on command line: " + Wickstart::MaskForLog(embedded_text));
  } else {
    embedded_text = embedded.GetEncodedText();
    Wickstart::MainLog(2, "Embedded data found in binary: " + Wickstart::MaskForLog(embedded_text));
  }
  locator.SetEmbeddedData(embedded_text);
  Wickstart::TakeSessionHash(options.session, embedded.Get("session"), setup_mode);

  if (restart_elevated) Wickstart::MainLog(3, "An elevated restart is needed to go on");
  std::printf("Corvale Setup %s\n", corvale::kProgramVersion);
  tsln::log::ShutdownSinks();
  return restart_elevated ? 2 : 0;
}

}  // namespace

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

  try {
    return RunStartup();
  } catch (const Wickstart::WickstartException& e) {
    std::fprintf(stderr, "%s %s\n", Wickstart::FormatWickstartErrorCode(e.code()).c_str(),
                 Wickstart::DescribeException(e).c_str());
    return 1;
  }
}
