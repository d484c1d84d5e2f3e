#pragma once

// The setup's log files: one per run in the log folder, named after the mode, with old files of
// both modes pruned.

#include <string>
#include <vector>

namespace Wickstart {

inline constexpr char kSetupLogFileName[] = "tessaline-setup.log";
inline constexpr char kLauncherLogFileName[] = "tessaline-launcher.log";

// The log groups kept apart by the pruning, in this order.
std::vector<std::string> LogFileGroups();

struct SetupLoggingResult {
  std::string log_file;             // the run's log file (its name carries the start time)
  bool elevation_required = false;  // the log folder's permissions need an elevated restart
};

// Puts the log files in place: an empty `log_folder` becomes the setup product folder's "Logs";
// its permissions are repaired (depth 0); it is created when missing (a file in its place is
// deleted first); then the run's log file is opened and old ones are pruned. A folder that
// cannot be made leaves the run without its log file; nothing here raises.
SetupLoggingResult SetupLogging(std::string& log_folder, const std::string& setup_product_folder, bool setup_mode,
                                bool elevated);

}  // namespace Wickstart
