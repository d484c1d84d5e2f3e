// The containerless update: brings the loose files of a product's install folder to the
// build that the product's installation information names, taking everything from the
// content network (configurations, archive indices, encoding table, install manifest, file
// data). One engine serves one product: made by Create (which fetches the build
// configuration on the caller's thread), it runs an update on a worker thread of its own,
// tells the caller's reporter about progress and errors, can be cancelled, and ends every
// run with a commit or an undo of the file changes it prepared. Check verifies the installed
// files synchronously and deletes the corrupt ones, so that the next update fetches them.
//
// Threads: the caller's (Create, Check, Cancel, IsRunning, destruction), the worker (one per
// Start) and the content fetcher's pump thread, from which download progress reaches the
// reporter. The reporter and the installation information must outlive the engine. Cancel
// blocks while the downloader shuts down (at most 30 seconds); it must not be called from the
// reporter's download progress (the pump thread): answer false there instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "content/core/key.h"
#include "content/fetch/content_fetcher.h"

namespace quarn {

class ContainerlessReporter;
class InstallationInfo;

struct ContainerlessUpdateParams {
  std::string sourceDirectory;                    // the currently installed files (old versions, patch bases)
  std::string installDirectory;                   // where the new files go; the same path as the source here
  std::string branch;                             // the installation row's branch; empty: the active row
  InstallationInfo* installationInfo = nullptr;   // required; not owned
  std::string keyDirectory;                       // the folder of the Pangolin key file
  std::string keyringText;                        // loaded into the engine's keyring; empty: none
  Key oldBuildConfigKey;                          // the installed build's configuration; may be empty
  uint8_t UseTempForNew = 1;                      // 1: new files under temp names; 0: old files moved aside
  uint8_t RollbackOnFailure = 0;                  // undo every prepared change when the installation fails
  uint8_t EarlyCleanup = 0;                       // finish each file's replacement as soon as it is placed
  uint8_t TrustFileSize = 0;                      // a file of the manifest's size counts as current
  uint8_t TrustUnchangedFiles = 0;                // ... when its content key did not change since the old build
  uint8_t downloaderFlag = 0;                     // handed to the downloader (its fetch-event analysis)
  uint64_t MaxExtraDownloadBytes = ~uint64_t{0};  // cap on bytes beyond the plan; all ones: none
  std::shared_ptr<tzl::DownloadListener> downloadListener;
  ContainerlessReporter* reporter = nullptr;  // not owned; none: no reporter calls
};

class IContainerLessClientUpdate {
 public:
  virtual ~IContainerLessClientUpdate() = default;

  // Starts an update run on the worker thread; true (a run in progress goes on alone).
  virtual bool Start() = 0;
  // Requests cancellation: in-flight downloads end, the run ends with its rollback.
  virtual void Cancel() = 0;
  // True while a run is in progress; *succeeded tells whether the last run succeeded.
  virtual bool IsRunning(bool* succeeded) = 0;
  // Verifies the installed files on the caller's thread and deletes those whose content
  // differs; false when any failed or the check could not be made (not while a run is in
  // progress).
  virtual bool Check() = 0;
  // The same as Cancel.
  virtual void Stop() = 0;
  // The engine's downloader (the engine keeps it); none for a fetcher without one.
  virtual tzl::Downloader* GetDownloader() = 0;

  // The engine, or none after its creation failed (the reporter was told why, unless the
  // installation information or the downloader was missing: that is only logged).
  static std::unique_ptr<IContainerLessClientUpdate> Create(const ContainerlessUpdateParams& params);
  // The same with the content fetcher made by factory.
  static std::unique_ptr<IContainerLessClientUpdate> Create(
      const ContainerlessUpdateParams& params, const quarn_ContainerlessUpdate::ContentFetcherFactory& factory);
};

}  // namespace quarn
