/*
 * Walks the manifest entries that a tag query selects, builds each one's path under the base
 * folder and hands it to two callbacks: one judges the file, the other hears about it before and
 * after. CheckFileHash and RepairReport are such callbacks, so a repair is the walk with these two
 * plugged in. The walk itself neither reads nor deletes files. Failures are logged on one channel
 * and turn the overall result false, but the walk goes on to the next entry unless the report
 * callback stops it.
 */
#include "content/repair/loose_file_check.h"

#include <vector>

#include "content/core/key.h"
#include "content/core/md5_util.h"
#include "content/core/path_ops.h"
#include "content/formats/install_manifest.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

using quarn::ReportStatus;

namespace {

constexpr const char* kChannel = "repair";

}  // namespace

bool CheckLooseFiles(const quarn::InstallManifest& manifest, const std::string& baseDirectory,
                     const std::string& tagQuery, const CheckCallback& check, const ReportCallback& report) {
  std::vector<uint8_t> selected;
  if (!manifest.SelectEntries(&selected, tagQuery)) return true;
  bool result = true;
  const auto& entries = manifest.entries();
  // Entries beyond the end of the bitmap count as not selected, and the second test keeps the
  // index inside it.
  for (size_t i = 0; i < entries.size() && i / 8 < selected.size(); ++i) {
    // Bits run from the highest down: entry 10 is in byte 1 under the mask 0x80 >> 2 = 0x20.
    if (!(selected[i / 8] & (0x80 >> (i % 8)))) continue;
    const quarn::InstallEntry& entry = entries[i];
    // The 1 is the separator between folder and name. The limit below is one less than the buffer,
    // which leaves room for the terminating zero.
    const size_t length = baseDirectory.size() + 1 + entry.Install.size();
    if (length > quarn::PathOps::MAX_PATH_LENGTH - 1) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "path limit exceeded - %d", static_cast<int>(length));
      result = false;
      // An entry without a usable path reaches neither callback, so the log line and the false
      // result are its only traces.
      continue;
    }
    char path[quarn::PathOps::MAX_PATH_LENGTH];
    if (!quarn::PathOps::Normalize(baseDirectory.c_str(), path, entry.Install.c_str())) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to create the pathname");
      result = false;
      continue;
    }
    // The answer to this first call is ignored; only the one after the check can stop the walk.
    report(path, entry, quarn::REPORT_CHECKING);
    const ReportStatus status = check(path, entry);
    if (status != quarn::REPORT_VERIFIED) {
      result = false;
      // Logged before the second report, which may delete the file.
      LogCheckStatus(path, entry, status);
    }
    if (!report(path, entry, status)) break;
  }
  return result;
}

void LogCheckStatus(const char* path, const quarn::InstallEntry& entry, ReportStatus status) {
  const std::string key = entry.CKey.ToHex();
  switch (status) {
    case quarn::REPORT_ERROR:
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "'UNKNOWN' error checking: %s - ckey: %s - size: %d", path, key, entry.CSize);
      break;
    case quarn::REPORT_MISSING:
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "File is missing: %s", path);
      break;
    case quarn::REPORT_VERIFY_FAILED:
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Verification failed for: %s - ckey: %s - size: %d", path, key, entry.CSize);
      break;
    case quarn::REPORT_UNREADABLE:
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to open file: %s", path);
      break;
    // Reached by numbers outside the named failures, which are printed as they are.
    default:
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Status (%d) returned while checking: %s - ckey: %s - size: %d",
              static_cast<int>(status), path, key, entry.CSize);
      break;
  }
}

ReportStatus CheckFileHash(const char* path, const quarn::InstallEntry& entry) {
  tzl_stat_t st;
  // The status is read first to tell a missing file from one that exists but cannot be hashed,
  // such as a folder. A failing status call of whatever cause counts as missing.
  if (tzl_stat(path, &st) != 0) return quarn::REPORT_MISSING;
  quarn::Key md5;
  if (quarn::MD5Util::FileMD5Key(&md5, path) != quarn::E_SUCCESS) return quarn::REPORT_UNREADABLE;
  // The entry's size is not compared; the digest alone decides.
  return md5 == entry.CKey ? quarn::REPORT_VERIFIED : quarn::REPORT_VERIFY_FAILED;
}

bool RepairReport(const char* path, const quarn::InstallEntry& entry, ReportStatus status) {
  if (status == quarn::REPORT_CHECKING) {
    TZL_LOG(tzl::DIAG_NOISE, kChannel, "Hash checking entry: %s - ckey: %s - size: %d", path, entry.CKey.ToHex(),
            entry.CSize);
  } else if (status == quarn::REPORT_VERIFY_FAILED) {
    // Only a file that was read and found different is deleted. An unreadable one stays, since its
    // content is unknown.
    tzl_unlink(path);
  }
  return true;
}

}  // namespace quarn_ContainerlessUpdate
