// What the containerless update tells its caller: errors, progress and files it could not
// delete. The caller implements the reporter; the engine calls it from its worker thread (and
// from the caller's thread during creation and the check).
#pragma once

#include <cstdint>

namespace quarn {

namespace clupdater {

// The codes passed to OnError.
enum ErrorCode : int32_t {
  KeyError = 1,
  BuildConfigError = 2,
  CdnConfigError = 3,
  ArchiveGroupError = 4,
  InstallManifestError = 6,
  EncodingTableError = 7,
  InstallIoError = 8,
  InstallNotAvailable = 9,
  InstallFailed = 10,
  CleanupRolledBack = 11,
  CleanupNeedsRepair = 12,
  KeyringError = 13,
  InstallMissingCryptKey = 14,
  InstallInsufficientCapacity = 15,
  InstallDiskFull = 16,
};

}  // namespace clupdater

class ContainerlessReporter {
 public:
  virtual ~ContainerlessReporter() = default;
  virtual void OnError(clupdater::ErrorCode code, const char* text) {
    (void)code;
    (void)text;
  }
  // False asks the engine to stop.
  virtual bool OnProgress(int code, const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int count) {
    (void)code, (void)name, (void)a, (void)b, (void)c, (void)d, (void)count;
    return true;
  }
  // A displaced old file that could not be deleted after a commit; it is left in place.
  virtual void OnUndeletableFile(const char* path) { (void)path; }
};

}  // namespace quarn

namespace quarn_ContainerlessUpdate {

// The steps of a run as OnProgress names them.
enum ProgressCode : int {
  PROGRESS_BUILD_CONFIG = 1,
  PROGRESS_CDN_CONFIG = 2,
  PROGRESS_ENCODING_TABLE = 4,
  PROGRESS_INSTALL_MANIFEST = 5,
  PROGRESS_PATCH_MANIFEST = 6,
  PROGRESS_DATA_ARCHIVES = 7,
  PROGRESS_PATCH_ARCHIVES = 8,
  PROGRESS_INSTALL = 9,
  PROGRESS_FILES = 10,
  PROGRESS_FILE_DATA = 11,
  PROGRESS_POST_WORK = 12,
};

}  // namespace quarn_ContainerlessUpdate
