/*
 * Builds a path for the planned entries in turn, hashes the file there, logs a bad status and
 * hands the status, good or bad, to RepairReport. An entry that fails only lowers the result, so
 * the pass still reaches the ones after it. A reporter that returns false ends the pass at once.
 */
#include "content/update/verify.h"

#include "content/core/path_ops.h"
#include "content/formats/install_manifest.h"
#include "content/repair/loose_file_check.h"
#include "content/update/reporter.h"
#include "content/update/sweep.h"
#include "net/base/diag_log.h"

namespace quarn_ContainerlessUpdate {

quarn::Result VerifyInstalledFiles(const std::string& installDirectory,
                                   const std::vector<const quarn::InstallEntry*>& entries,
                                   quarn::ContainerlessReporter* reporter) {
  SweepLeftovers(installDirectory, false);
  uint64_t total = 0;
  for (const quarn::InstallEntry* e : entries) total += e->ESize;
  if (reporter && !reporter->OnProgress(PROGRESS_FILES, nullptr, 0, total, 0, 0, 0)) return quarn::E_CANCEL;
  quarn::Result result = quarn::E_SUCCESS;
  uint64_t examined = 0;
  int count = 0;
  for (const quarn::InstallEntry* e : entries) {
    char path[quarn::PathOps::MAX_PATH_LENGTH];
    if (quarn::PathOps::Normalize(installDirectory.c_str(), path, e->Install.c_str())) {
      const quarn::ReportStatus status = CheckFileHash(path, *e);
      if (status != quarn::REPORT_VERIFIED) {
        result = quarn::E_FAILURE;
        LogCheckStatus(path, *e, status);
      }
      RepairReport(path, *e, status);
    } else {
      TZL_LOG(tzl::DIAG_ERROR, "repair", "failed to create the pathname");
      result = quarn::E_FAILURE;
    }
    // Entries that failed or got no path count too, so examined equals total after the last one.
    examined += e->ESize;
    ++count;
    // E_CANCEL replaces an E_FAILURE already noted, even when the reporter stops at the last
    // entry.
    if (reporter && !reporter->OnProgress(PROGRESS_FILES, e->Install.c_str(), examined, total, 0, 0, count)) {
      return quarn::E_CANCEL;
    }
  }
  return result;
}

}  // namespace quarn_ContainerlessUpdate
