// The desktop application's launch: its command line, then a direct start after the code
// signature check of the program the agent names, or else a start through the agent.
//
// The arguments reach the program as a list (argv), each exactly as it is: the Windows
// program escapes quotes and trailing backslashes for its own command-line parser, which has
// no counterpart here.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/game_data.h"
#include "base/process/process.h"
#include "setup/agent_manager/agent_manager.h"
#include "setup/installer_command_line.h"
#include "setup/launch_log.h"
#include "setup/locator/locator.h"
#include "setup/settings.h"

namespace Wickstart {

namespace {

// LaunchProcess puts the name into its log line. A null result means the code has no name here,
// and the caller prints the number instead.
const char* LaunchErrorName(int32_t code) {
  switch (code) {
    case Halvorn::Process::LAUNCH_ERROR_PATH:
      return "PATH_DOES_NOT_EXIST";
    case Halvorn::Process::LAUNCH_ERROR_ARGUMENTS:
      return "BAD_ARGUMENT";
    case Halvorn::Process::LAUNCH_ERROR_START:
      return "FAILED";
    default:
      return nullptr;
  }
}

}  // namespace

// The path is empty when there is no client, when the agent has no resource for uid_, or when its
// record lacks the binary, the install folder or the relative path. LaunchProcess passes an empty
// path to the signature check like any other, and the launch then goes through the agent.
std::string AgentManager::GetClientExecutablePath() {
  Agent::GameResourceRef resource = client_ ? client_->FindGameResource(uid_) : Agent::GameResourceRef();
  if (!resource) return std::string();
  // The binary pointer is obtained through this handle, so the handle stays in scope until the
  // path has been joined.
  Agent::ScopedGameDataHandle data(resource->weak_data());
  const Agent::GameBinary* binary = data.FindGameBinary();
  const std::string& folder = data.Status().install_folder;
  if (!binary || folder.empty() || binary->relative_path.empty()) return std::string();
  return JoinPath(folder, binary->relative_path);
}

// Returns a copy of the list in the agent's record, or an empty list where no program is known.
// LaunchProcess appends it to the setup's own arguments.
std::vector<std::string> AgentManager::GetClientLaunchArguments() {
  Agent::GameResourceRef resource = client_ ? client_->FindGameResource(uid_) : Agent::GameResourceRef();
  if (!resource) return {};
  Agent::ScopedGameDataHandle data(resource->weak_data());
  const Agent::GameBinary* binary = data.FindGameBinary();
  return binary ? binary->launch_arguments : std::vector<std::string>();
}

// Adds nothing unless this manager has an install context, so a plain launch leaves the
// application's language, startup and region settings unmentioned. An empty region is left out
// rather than sent as an empty option.
void AgentManager::AddContextOptions(AppCommandLine& options) {
  if (!HasInstallContext()) return;
  options.SetOption("setlanguage", locator_->locale());
  options.SetOption("runonstartup", run_on_startup_.load() ? "true" : "false");
  const std::string region = locator_->GetRegion();
  if (!region.empty()) options.SetOption("setregion", region);
}

std::vector<std::string> AgentManager::MakeLaunchArguments() {
  AppCommandLine options;
  // The tool names no game: without an install context and extra arguments its list stays empty.
  if (!locator_->settings().Get().is_tool) {
    std::string folder = locator_->options().values().gamepath;
    // A game path given on the setup's command line wins. Otherwise the folder comes from the
    // process path if there is one, else from the program, without its trailing slash.
    if (folder.empty()) {
      folder =
          WithoutTrailingSlash(locator_->has_process_path() ? locator_->process_folder() : locator_->program_folder());
    }
    options.SetOption("gamepath", folder);
    options.SetOption("game", locator_->GetProductUid());
  }
  AddContextOptions(options);
  ParseCommandLine(options, locator_->options().extra_arguments());
  std::vector<std::string> arguments;
  SerializeCommandLine(options, arguments);
  return arguments;
}

std::vector<std::string> AgentManager::MakeInstallArguments() {
  AppCommandLine options;
  if (!locator_->settings().Get().is_tool) {
    options.SetOption("install", "");
    options.SetOption("game", locator_->GetProductUid());
    options.SetOption("installlocale", locator_->locale());
    const std::string region = locator_->GetRegion();
    if (!region.empty()) options.SetOption("installregion", region);
    options.SetOption("torrentinstall", "");
  }
  AddContextOptions(options);
  const RegionAnswer detected = locator_->DetectRegion();
  // The detected values travel under their own names, beside installregion, and each is sent only
  // if the lookup gave one.
  if (!detected.region.empty()) options.SetOption("detected-region", detected.region);
  if (!detected.country.empty()) options.SetOption("detected-country", detected.country);
  // The extra arguments are parsed into the same options and serialized with them:
  // --majorinstallver=5 takes its place among the options, while a bare word such as plain comes
  // after them.
  ParseCommandLine(options, locator_->options().extra_arguments());
  std::vector<std::string> arguments;
  SerializeCommandLine(options, arguments);
  const std::string metadata = locator_->embedded_data();
  // Added after serialization, so that it follows every option and reaches the application
  // unparsed.
  if (!metadata.empty()) arguments.push_back("Client.ExternalMetadata=" + metadata);
  return arguments;
}

void AgentManager::LaunchClientToLaunch(BootstrapHost& gui) {
  const std::vector<std::string> arguments = MakeLaunchArguments();
  // This uid is the product to be launched and serves the log line; the agent is asked for uid_,
  // which names the desktop application.
  const std::string uid = locator_->GetProductUid();
  AgentManagerLog(2, "Launching client to launch " + uid);
  if (LaunchProcess(arguments)) return;
  AgentManagerLog(2, "Agent launching client to launch " + uid);
  LaunchViaAgent(gui, arguments);
}

void AgentManager::LaunchClientToInstall(BootstrapHost& gui) {
  const std::vector<std::string> arguments = MakeInstallArguments();
  const std::string uid = locator_->GetProductUid();
  AgentManagerLog(2, "Launching client to install " + uid);
  if (LaunchProcess(arguments)) return;
  AgentManagerLog(2, "Asking Agent to launch client to install " + uid);
  LaunchViaAgent(gui, arguments);
}

// Returns false, without throwing, for each failure it detects, which sends the caller on to
// LaunchViaAgent.
bool AgentManager::LaunchProcess(const std::vector<std::string>& arguments) {
  const std::string path = GetClientExecutablePath();
  const Halvorn::Process::SignatureCheck check = Halvorn::Process::VerifyCodeSignature(path.c_str());
  if (check.status != Halvorn::Process::SIGNATURE_VALID) {
    LogSignatureFailure(AgentManagerLogSource(), path, check);
    return false;
  }
  Halvorn::Process::LaunchOptions options;
  options.arguments = arguments;
  for (const std::string& argument : GetClientLaunchArguments()) {
    // Whole strings are compared: a second --installlocale=enUS is dropped, but
    // --installlocale=deDE would be appended beside it.
    if (std::find(options.arguments.begin(), options.arguments.end(), argument) == options.arguments.end()) {
      options.arguments.push_back(argument);
    }
  }
  // An elevated setup starts the application with the user's normal rights; the file checked
  // is the file started.
  options.mode = Halvorn::Process::LAUNCH_UNELEVATED;
  options.require_signature = true;
  Halvorn::Process::LaunchResult result;
  result.monitor = true;
  const bool launched = Halvorn::Process::Launch(path.c_str(), options, &result);
  // Runs after a failed start as well, before the result is read and before it goes out of scope
  // with this function.
  Halvorn::Process::StopMonitor(&result);
  if (launched) {
    std::string line = "Launched " + path + " with args:";
    // The masked copy is logged, because the list can carry the download data.
    for (const std::string& argument : MaskArguments(options.arguments)) line += " " + argument;
    AgentManagerLog(2, line + ", pid: " + std::to_string(result.process_id.load()));
    return true;
  }
  const int32_t code = result.code.load();
  // The start makes its own signature check, so a file that passed the check above can still be
  // refused here. The details then come from the result, not from the earlier check.
  if (code == Halvorn::Process::LAUNCH_ERROR_SIGNATURE) {
    LogSignatureFailure(AgentManagerLogSource(), path, result.signature);
    return false;
  }
  const char* name = LaunchErrorName(code);
  AgentManagerLog(4, "Could not launch " + path + " (" + (name ? name : std::to_string(code)) + ")");
  return false;
}

void AgentManager::LaunchViaAgent(BootstrapHost& gui, const std::vector<std::string>& arguments) {
  AgentManagerLog(2, "Launching Pyrelle: arguments=" + ArgumentsForLog(arguments));
  // The record must be cleared before the request: an answer can arrive during LaunchGame itself,
  // and a later reset would wipe it.
  client_record_.Reset();
  client_->LaunchGame(uid_, arguments);
  // Any nonzero code ends the wait, even one that is not treated as a failure below.
  while (!gui.quit_requested() && !client_record_.done.load() && client_record_.error_code.load() == 0) {
    WaitStep(client_record_);
  }
  const int32_t code = client_record_.error_code.load();
  if (code == 2410) {
    AgentManagerLog(4, "Failed to launch Tessaline due to conflict: " + std::to_string(code));
    throw WickstartException(WKS_ERROR_CLIENT_BUSY);
  }
  // These codes fail the launch even if done is set too. 2410 lies within the second range, so its
  // own check has to come first; 810 lies in neither range and leaves the decision to done.
  if ((code >= 1 && code <= 3) || (code >= 2100 && code <= 3003)) {
    AgentManagerLog(4, "Failed to launch Tessaline via agent: " + std::to_string(code));
    throw WickstartException(WKS_ERROR_CLIENT_LAUNCH);
  }
  if (client_record_.done.load()) {
    AgentManagerLog(2, "Tessaline launched successfully.");
    return;
  }
  // Reached with done unset, after a quit request or a code outside the ranges above.
  AgentManagerLog(2, "Failed to launch Tessaline due to ongoing operations (or unknown).");
  throw WickstartException(WKS_ERROR_CLIENT_LAUNCH);
}

}  // namespace Wickstart
