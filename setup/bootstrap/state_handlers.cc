// The handlers of the bootstrap states: each does its work on the worker thread and names the
// next state, or restarts the program. Failures are left to the main loop's exception handling.
#include <algorithm>
#include <string>

#include "base/strings/string_util.h"
#include "base/util/small_utils.h"
#include "setup/bootstrap/bootstrap.h"
#include "setup/environment/environment_checks.h"
#include "setup/environment/permission_repair.h"
#include "setup/installer_command_line.h"
#include "setup/logging/crash_report_identity.h"
#include "setup/main_log.h"
#include "setup/settings.h"

namespace Wickstart {

namespace {

// The fourth number of an executable's file version; 0 when it cannot be read.
int32_t ReadFileBuild(const std::string& path) {
  // A negative fourth number also becomes 0, so an unreadable or odd file loses every comparison
  // with a real build. Version 1.18.3.3100 gives 3100.
  DottedVersion version;
  return ReadFileVersion(path, &version) ? std::max(version.revision, 0) : 0;
}

}  // namespace

// The instance check comes ahead of the folder repair, so a second setup leaves before it touches
// any permissions. Every path out requests the exiting or the update state, or triggers an
// elevated restart.
void Bootstrap::CheckEnvironment() {
  const InstallerCommandLine::Values& values = options().values();
  if (!locator_->has_process_path() && setup_mode_ && !values.elevated) {
    uint32_t count = 0;
    // Not being able to count is treated like finding another instance, except that no error is
    // raised.
    if (!peers_.system.count_other_instances(locator_->program_file_name(), &count)) {
      MainLog(4, "Failed to check if another instance of wickstart is running. Shutting down...");
      RequestState(STATE_EXITING);
      return;
    }
    if (count > 0) {
      MainLog(3, "Another instance of wickstart is running. Shutting down...");
      // The state is requested before the throw, so exiting is already asked for when the main
      // loop handles the exception. In the platform folder the run ends without the error.
      RequestState(STATE_EXITING);
      if (!locator_->in_platform_folder()) throw WickstartException(WKS_ERROR_ALREADY_RUNNING);
      return;
    }
  }

  bool elevation_required = false;
  for (const LeftoverFolder& folder : locator_->FindLeftoverFolders()) {
    MainLog(1, "Checking permissions on path: " + folder.first + " depth=" + std::to_string(folder.second));
    // One folder that needs elevation settles the matter: both checks below then lead to
    // RESTART_ELEVATE, so the remaining folders are not looked at in this run.
    if (RepairPathPermissions(folder.first, folder.second, values.elevated)) {
      elevation_required = true;
      break;
    }
  }

  // A setup run without a process path needs an administrator even when no folder asked for
  // elevation. Other runs restart only for a folder.
  if (!locator_->has_process_path() && setup_mode_) {
    if (!peers_.system.is_user_admin()) {
      TriggerRestart(RESTART_ELEVATE);
      return;
    }
    MainLog(1, "Elevation is unnecessary. The current user is an administrator.");
  }
  if (elevation_required) {
    TriggerRestart(RESTART_ELEVATE);
  } else {
    RequestState(STATE_UPDATE_WICKSTART);
  }
}

bool Bootstrap::RunsFromSetupProductFolder() const {
  // Case and a trailing slash are ignored, so two spellings of the same folder still match.
  // UpdateSelf relies on this both to refuse the download and to prevent a relaunch loop.
  return Halvorn::String::EqualNoCase(WithoutTrailingSlash(locator_->program_folder()).c_str(),
                                      WithoutTrailingSlash(locator_->GetSetupProductFolder()).c_str());
}

void Bootstrap::UpdateSelf() {
  ProductDriver& product = *setup_product_;
  if (flags_.self_update_allowed) {
    RouteQuarnTelemetry("product=wks");
    // Set ahead of Sync, which can throw, so that a failed attempt still counts as tried.
    flags_.self_update_tried = true;
    MainLog(1, "Checking for wickstart updates.");
    product.Sync([this](float) { SetZone(ZONE_REPLACESETUP, 0.0f); });
    if (product.installed_build() < product.remote_build()) {
      // A download would write over the setup that is running now, so this case goes on to the
      // agent with the present build.
      if (RunsFromSetupProductFolder()) {
        MainLog(3, "We need to patch but are running from the patching location. Continuing without patching.");
        RequestState(STATE_EXTRACT_AGENT);
        return;
      }
      // A download that ends without success (cancelled, or the engine gave up without naming
      // an error) leaves no new setup to run: the run goes on with this one.
      if (!product.Download([this](float fraction) { SetZone(ZONE_REPLACESETUP, fraction); })) {
        MainLog(3, "The setup update was not downloaded. Continuing without patching.");
        RequestState(STATE_EXTRACT_AGENT);
        return;
      }
      // The build is read from the file that arrived, not taken from the published number; an
      // unreadable file is reported as 0.
      analytics_->SendSelfPatch(ReadFileBuild(locator_->GetDownloadedSetupPath()));
    } else {
      MainLog(2, "We are currently up to date.");
    }
  }
  if (setup_mode_) {
    // The file counts as well as the published build, so a setup downloaded by an earlier run is
    // still used. If this build were 3094, the published one 3094 and the file 3100, newest would
    // be 3100 and the restart would follow without a download.
    const int32_t newest = std::max(product.remote_build(), ReadFileBuild(locator_->GetDownloadedSetupPath()));
    // The downloaded setup never starts itself again as "the new setup": with a published build
    // above its own it would relaunch itself without end.
    if (newest > kOwnBuild && !RunsFromSetupProductFolder()) {
      TriggerRestart(RESTART_RUN_SETUP);
      return;
    }
  }
  RequestState(STATE_EXTRACT_AGENT);
}

void Bootstrap::ExtractAgent() {
  ProductDriver& product = *agent_product_;
  const std::string& agent = locator_->agent_executable();
  DottedVersion version;
  // Either sign is enough: an executable without a readable version, or no installed version known
  // to the locator.
  const bool missing = !ReadFileVersion(agent, &version) || locator_->GetInstalledAgentVersion(1) == 0;
  RouteQuarnTelemetry("product=Agent");

  bool download = missing;
  if (missing) {
    MainLog(2, "Agent is missing. Will download Agent.");
  } else if (!setup_mode_) {
    // Outside setup mode an agent that is present is accepted as it is, without asking for a newer
    // build.
    flags_.agent_ready = true;
  } else {
    product.Sync([](float) {});
    if (product.installed_build() < product.remote_build()) {
      MainLog(2, "The installed agent is older than the one remotely available. Will download Agent.");
      download = true;
    } else {
      MainLog(2, "Agent is currently up to date.");
      flags_.agent_ready = true;
    }
  }

  if (download) {
    // An outdated agent was synced just above and has a remote build by now; a missing one
    // normally arrives here with 0 and needs its first Sync.
    if (product.remote_build() == 0) product.Sync([this](float) { SetZone(ZONE_INSTALLAGENT, 0.0f); });
    // A false result does not stop the run: it goes on to STATE_START_AGENT with agent_ready
    // false.
    flags_.agent_ready = product.Download([this](float fraction) { SetZone(ZONE_INSTALLAGENT, fraction); });
    if (flags_.agent_ready && peers_.locator.configure_crash_reporting) {
      SetCrashReportIdentity(locator_->agent_folder(), kOwnBuild);
    }
    flags_.agent_update_wanted = true;
    flags_.agent_downloaded = true;
  }

  // The removal is tried first on every run. The elevated check keeps a restarted run from
  // restarting again when the value still cannot be removed.
  if (!peers_.system.remove_agent_debugger_value() && !peers_.system.is_user_admin() && !options().values().elevated) {
    MainLog(2, "Elevation required: Restarting to fix Image File Execution options.");
    TriggerRestart(RESTART_ELEVATE);
    return;
  }
  RequestState(STATE_START_AGENT);
}

void Bootstrap::CheckAgent() {
  // The default next state; the request for exiting below replaces it.
  RequestState(STATE_UPDATE_AGENT);
  // An agent that answered but names no user, or another user, is not trusted with the run.
  // One that did not answer has left its failure in the agent manager's records, which the
  // next wait raises.
  if (agent_manager_->agent_answered() && IsAgentOfAnotherUser(agent_manager_->agent_user_id())) {
    MainLog(3, "Agent is running as another user. We can't safely perform work with agent. Shutting down...");
    RequestState(STATE_EXITING);
    if (!locator_->in_platform_folder()) throw WickstartException(WKS_ERROR_AGENT_OTHER_USER);
  }
}

void Bootstrap::CheckClient() {
  // This state and CheckUnregisteredClient form a loop that registration_tried ends: the first
  // miss goes to registration, a second one to installation.
  if (!agent_manager_->IsClientInstalled(host_)) {
    RequestState(flags_.registration_tried ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT);
  } else if (agent_manager_->IsClientUpdateInProgress()) {
    MainLog(1, "An update is in progress. Transitioning to update state to track the update.");
    RequestState(STATE_UPDATE_CLIENT);
  } else if (agent_manager_->IsClientLaunchInProgress()) {
    RequestState(STATE_LAUNCH_CLIENT);
  } else {
    RequestState(flags_.client_setup_mode ? STATE_UPDATE_CLIENT : STATE_LAUNCH_CLIENT);
  }
}

void Bootstrap::UpdateClient() {
  if (flags_.client_updated) {
    MainLog(1, "Already updated client. Skipping update");
  } else {
    // The branch is cleared ahead of UpdateClient, and only when an install path was given and a
    // branch is set.
    if (!options().values().installpath.empty() && !agent_manager_->GetClientBranch().empty()) {
      MainLog(2, "Beta branch detected on client, setting to retail branch");
      agent_manager_->ChangeClientBranch("");
    }
    // Set before the call, so entering this state again after a failure goes straight to the
    // launch.
    flags_.client_updated = true;
    agent_manager_->UpdateClient(host_);
  }
  RequestState(STATE_LAUNCH_CLIENT);
}

void Bootstrap::LaunchClient() {
  SetZone(ZONE_DONE, 0.0f);
  if (setup_mode_) {
    agent_manager_->LaunchClientToInstall(host_);
  } else {
    agent_manager_->LaunchClientToLaunch(host_);
  }
  // Reached only when the launch call returns; if it throws, the zone stays at 0 and the startup
  // telemetry is not sent.
  SetZone(ZONE_DONE, 1.0f);
  host_.SendRunOnStartupTelemetry();
  RequestState(STATE_EXITING);
}

void Bootstrap::CheckUnregisteredClient() {
  const std::string product_code = locator_->settings().Get().client_product_code;
  if (setup_mode_) {
    agent_manager_->RequestInstallInstructions(host_, product_code);
  } else {
    std::string folder;
    if (locator_->in_platform_folder()) {
      folder = options().values().clientdir;
      if (folder.empty()) folder = JoinPath(locator_->data_folder(), kPlatformFolderName);
    } else if (locator_->settings().Get().is_tool) {
      folder =
          WithoutTrailingSlash(locator_->has_process_path() ? locator_->process_folder() : locator_->program_folder());
    }
    // The folder is empty when the program is neither in the platform folder nor a tool; then
    // instructions are requested, as in setup mode.
    if (!folder.empty()) {
      agent_manager_->RegisterClientDir(host_, folder);
    } else {
      agent_manager_->RequestInstallInstructions(host_, product_code);
    }
  }
  // Set only once the calls above have returned, so a failure leaves registration still to be
  // tried.
  flags_.registration_tried = true;
  RequestState(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
  std::string install_path = options().values().installpath;
  // A path from the command line wins. Outside the platform folder an empty path is passed on as
  // it is.
  if (install_path.empty() && locator_->in_platform_folder()) {
    install_path = JoinPath(locator_->data_folder(), kPlatformFolderName);
  }
  std::string region = locator_->GetRegion();
  // Lowers the local copy in place, so "US" is passed on as "us".
  Halvorn::String::ToLower(region.data());
  agent_manager_->InstallClient(host_, locator_->GetPatchUrl("patch"), locator_->settings().Get().client_product_code,
                                locator_->locale(), region, locator_->in_platform_folder(), install_path);
  RequestState(STATE_UPDATE_CLIENT);
}

}  // namespace Wickstart
