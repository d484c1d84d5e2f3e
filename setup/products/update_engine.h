#pragma once

// The update engine as the product driver drives it: created per download with the product's
// folder, branch, installation info and reporter, started, polled until it ends, cancelled when
// the user quits (its downloader shut down as well). The product driver's tests put an engine
// of their own behind it.
//
// The content library's engine is not part of this build yet: until it is, the default factory
// makes none (the download then fails as an engine that could not be created). The types keep
// the engine's own member names, so that they become the engine's own once it is here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "content/core/key.h"
#include "content/formats/product_tables.h"
#include "content/update/reporter.h"
#include "net/downloader/downloader.h"

namespace Wickstart {

// The engine's parameter record; the driver sets the folders, the branch, the table, the
// rollback flag and the reporter.
struct UpdateEngineParams {
  std::string sourceDirectory;                          // the installed files
  std::string installDirectory;                         // where the new files go (the same path)
  std::string branch;                                   // the installation row; empty: the active one
  quarn::InstallationInfo* installationInfo = nullptr;  // not owned; outlives the engine
  std::string keyDirectory;
  std::string keyringText;
  quarn::Key oldBuildConfigKey;
  uint8_t UseTempForNew = 1;
  uint8_t RollbackOnFailure = 0;
  uint8_t EarlyCleanup = 0;
  uint8_t TrustFileSize = 0;
  uint8_t TrustUnchangedFiles = 0;
  uint8_t downloaderFlag = 0;
  uint64_t MaxExtraDownloadBytes = ~uint64_t{0};
  std::shared_ptr<tzl::DownloadListener> downloadListener;
  quarn::ContainerlessReporter* reporter = nullptr;  // not owned; outlives the engine
};

class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  // Starts the update on the engine's own thread.
  virtual bool Start() = 0;
  // Asks the run to end; in-flight downloads end.
  virtual void Cancel() = 0;
  // True while the run goes on; *succeeded tells whether it completed.
  virtual bool IsRunning(bool* succeeded) = 0;
  // Verifies the installed files.
  virtual bool Check() = 0;
  virtual void Stop() = 0;
  // The engine's downloader (the engine keeps it); may be none.
  virtual tzl::Downloader* GetDownloader() = 0;
};

// Makes an engine for the parameters; none when it cannot (the reporter was told why).
using UpdateEngineFactory = std::function<std::unique_ptr<UpdateEngine>(const UpdateEngineParams& params)>;

// The content library's engine.
UpdateEngineFactory ContentLibraryEngineFactory();

}  // namespace Wickstart
