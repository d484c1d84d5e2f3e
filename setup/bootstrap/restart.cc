// The restarts: as the newer setup that was downloaded, as the setup that started this one, or
// elevated; always after the code-signature check of the very file that is started.
#include <string>
#include <vector>

#include "base/process/process.h"
#include "setup/bootstrap/bootstrap.h"
#include "setup/installer_command_line.h"
#include "setup/launch_log.h"
#include "setup/main_log.h"
#include "setup/settings.h"

namespace Wickstart {

// Starts from a copy of the options given to this run, then overwrites those the run itself has
// settled, so that the next process inherits them. A value that is still empty leaves the copied
// option as it was. With "--lang=frFR" the copy keeps lang and gains "--locale=frFR".
InstallerCommandLine Bootstrap::MakeRestartCommandLine() const {
  InstallerCommandLine copy(options());
  const InstallerCommandLine::Values& values = options().values();
  copy.SetOption("cmdver", std::to_string(InstallerCommandLine::kCommandLineVersion));
  if (!session_hash_.empty()) copy.SetOption("session", session_hash_);
  if (!embedded_data_.empty()) copy.SetOption("metadata", embedded_data_);
  copy.SetOption("mode", setup_mode_ ? "setup" : "launcher");
  if (!values.installpath.empty()) copy.SetOption("installpath", values.installpath);
  const std::string locale = locator_->locale();
  if (!locale.empty()) copy.SetOption("locale", locale);
  const std::string region = locator_->GetRegion();
  if (!region.empty()) copy.SetOption("region", region);
  return copy;
}

void Bootstrap::Restart() {
  InstallerCommandLine copy = MakeRestartCommandLine();
  const std::string own_path = locator_->program_path();
  // A starter named by an earlier restart is passed on unchanged, so after several restarts
  // "processpath" still names the first program; without one, this program counts as the starter.
  const std::string starter = locator_->has_process_path() ? locator_->process_path() : own_path;
  std::string executable;
  bool elevated = false;
  switch (restart_reason_) {
    case RESTART_RUN_SETUP:
      executable = locator_->GetDownloadedSetupPath();
      copy.SetOption("processpath", starter);
      break;
    case RESTART_RUN_ORIGINAL:
      executable = starter;
      break;
    case RESTART_ELEVATE:
      // The "elevated" option marks a process that already came from an elevated restart; trying
      // again from there could loop, so it goes on to the errors below.
      if (!options().values().elevated && peers_.system.can_elevate()) {
        copy.SetOption("elevated", "");
        host_.SetRestartPending();
        executable = own_path;
        elevated = true;
        break;
      }
      // Tested before the tool case, so a tool run with secondary logon disabled reports the logon
      // error.
      if (!peers_.system.is_secondary_logon_enabled()) throw WickstartException(WKS_ERROR_SECONDARY_LOGON);
      if (locator_->settings().Get().is_tool) throw WickstartException(WKS_ERROR_NEED_ADMIN_TOOL);
      throw WickstartException(WKS_ERROR_NEED_ADMIN);
    default:
      throw WickstartException(WKS_ERROR_RELAUNCH_FAILED);
  }

  int32_t error = 0;
  if (Respawn(executable, copy, elevated, &error)) {
    RequestState(STATE_EXITING);
    return;
  }
  // Respawn sets a code only for a signature failure; 0 means the start itself failed, and the
  // reason is picked here.
  if (error != 0) throw WickstartException(error);
  if (elevated && !peers_.system.is_secondary_logon_enabled()) throw WickstartException(WKS_ERROR_SECONDARY_LOGON);
  throw WickstartException(WKS_ERROR_RELAUNCH_FAILED);
}

bool Bootstrap::Respawn(const std::string& executable, const InstallerCommandLine& options, bool elevated,
                        int32_t* error_code) {
  *error_code = 0;
  const Halvorn::Process::SignatureCheck check = Halvorn::Process::VerifyCodeSignature(executable.c_str());
  if (check.status != Halvorn::Process::SIGNATURE_VALID) {
    LogSignatureFailure(GetMainLogSource(), executable, check);
    *error_code = WKS_ERROR_SIGNATURE;
    return false;
  }
  Halvorn::Process::LaunchOptions launch;
  launch.mode = elevated ? Halvorn::Process::LAUNCH_ELEVATED : Halvorn::Process::LAUNCH_AS_IS;
  SerializeCommandLine(options, launch.arguments);
  // The start checks the signature again on the file it opens and starts that same file, so a
  // swap of the path after the check above cannot run other bytes.
  launch.require_signature = true;
  // ArgumentsForLog masks the session value, so the raw arguments must not be logged in its place.
  MainLog(2, "Respawning wickstart: path=" + executable + " elevate=" + (elevated ? "1" : "0") +
                 " arguments=" + ArgumentsForLog(launch.arguments));
  Halvorn::Process::LaunchResult result;
  if (Halvorn::Process::Launch(executable.c_str(), launch, &result)) return true;
  // Launch makes its own signature check, so a file can still be refused here after passing the
  // first one. Other failures leave the code at 0 for Restart to translate.
  if (result.code.load() == Halvorn::Process::LAUNCH_ERROR_SIGNATURE) {
    LogSignatureFailure(GetMainLogSource(), executable, result.signature);
    *error_code = WKS_ERROR_SIGNATURE;
  }
  return false;
}

}  // namespace Wickstart
