/*
 * Settles the log folder's path, repairs its permissions, makes the folder and opens the run's log
 * file in it, in that order. The caller's log_folder is changed in place, so it holds the folder
 * really used.
 */
#include "setup/logging/setup_logging.h"

#include "base/file/file.h"
#include "base/log/log.h"
#include "setup/environment/environment_checks.h"
#include "setup/environment/permission_repair.h"

namespace Wickstart {

std::vector<std::string> LogFileGroups() { return {"tessaline-setup", "tessaline-launcher"}; }

SetupLoggingResult SetupLogging(std::string& log_folder, const std::string& setup_product_folder, bool setup_mode,
                                bool elevated) {
  SetupLoggingResult result;
  if (log_folder.empty()) log_folder = setup_product_folder + "/Logs";
  result.elevation_required = RepairPathPermissions(log_folder, 0, elevated);
  // 0 means nothing is there and 1 a file; with other answers the path is left alone.
  const int kind = Halvorn::File::Exists(log_folder.c_str());
  if (kind == 0) {
    MakeDirectory(log_folder, false);
  } else if (kind == 1 && Halvorn::File::Delete(log_folder.c_str())) {
    MakeDirectory(log_folder, false);
  }
  result.log_file = tsln::log::AddFileSink(log_folder, setup_mode ? kSetupLogFileName : kLauncherLogFileName);
  tsln::log::RemoveOldLogs(log_folder, LogFileGroups());
  return result;
}

}  // namespace Wickstart
