// The update engine behind IContainerLessClientUpdate: its state, the creation steps, the
// update run and the check flow.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "content/engine/containerless_update.h"
#include "content/engine/install_files.h"
#include "content/formats/config.h"
#include "content/group/archive_index_group.h"
#include "content/keys/key_ring.h"
#include "content/keys/pangolin_coder.h"
#include "content/update/reporter.h"

namespace quarn {

class ContainerLessClientUpdateImpl : public IContainerLessClientUpdate {
 public:
  explicit ContainerLessClientUpdateImpl(const ContainerlessUpdateParams& params);
  ~ContainerLessClientUpdateImpl() override;
  ContainerLessClientUpdateImpl(const ContainerLessClientUpdateImpl&) = delete;
  ContainerLessClientUpdateImpl& operator=(const ContainerLessClientUpdateImpl&) = delete;

  // The creation steps: the installation row, the fetcher, the keys and the build
  // configuration. False after the failure was reported or logged.
  bool Init(const quarn_ContainerlessUpdate::ContentFetcherFactory& factory);

  bool Start() override;
  void Cancel() override;
  bool IsRunning(bool* succeeded) override;
  bool Check() override;
  void Stop() override { Cancel(); }
  tzl::Downloader* GetDownloader() override;

 private:
  void UpdateThreadMain();
  Result RunUpdate();
  Result RunCheck();
  // What a run knows of the installed build and the patches to the new one; each part may be
  // missing (the shortcuts it allows are then not taken).
  struct OldBuildInputs {
    quarn_ContainerlessUpdate::EncodingTableHolder encodingTable;
    quarn_ContainerlessUpdate::InstallManifestHolder manifest;
    quarn_ContainerlessUpdate::PatchManifestHolder patchManifest;
  };
  // Steps 14 and 15 of a run: plan over the install folder (and, with the old build, its
  // obsolete and volatile files) and install, the error reported.
  Result PlanAndInstall(quarn_ContainerlessUpdate::PostWorkArray& postWork,
                        quarn_ContainerlessUpdate::EncodingTableHolder& encodingTable,
                        quarn_ContainerlessUpdate::InstallManifestHolder& manifest, OldBuildInputs& old);
  // Steps 7 and 8: the patch archive group and the old build's encoding table and install
  // manifest, each only logged when it cannot be had. E_CANCEL ends the run.
  Result FetchOldBuildInputs(const BuildConfig& oldBuildConfig, const CdnConfig& cdnConfig, OldBuildInputs* old);
  // Steps 5 and 6: the CDN configuration and the data archive group (which replaces the
  // engine's). E_SUCCESS, else the run's result after the error was reported.
  Result FetchCdnInputs(CdnConfig* cdnConfig);
  // Steps 9 and 10: the build's encoding table and install manifest.
  Result FetchManifests(const BuildConfig& buildConfig, quarn_ContainerlessUpdate::EncodingTableHolder* encodingTable,
                        quarn_ContainerlessUpdate::InstallManifestHolder* manifest);
  Result InitPangolinKey();
  // OnProgress(code) with no name and all values 0; false when the reporter says stop or the
  // run is cancelled.
  bool Announce(int code);
  bool CancelRequested() const { return m_cancelRequested.load(); }
  // The reporter's error with the text formatted into 200 bytes (argument at "%s").
  void ReportError(clupdater::ErrorCode code, const char* format, const std::string& argument = std::string());

  ContainerlessUpdateParams m_params;
  bool m_sameDirectory = false;
  std::string m_cdnPath;
  std::string m_pangolinName;
  Key m_buildConfigKey;
  Key m_cdnConfigKey;
  std::string m_tags;

  KeyRing m_keyRing;
  PangolinCoder m_coder;
  std::unique_ptr<quarn_ContainerlessUpdate::ContentFetcher> m_fetcher;
  BuildConfig m_buildConfig;
  StaticArchiveIndexGroupPtr m_dataGroup;
  StaticArchiveIndexGroupPtr m_patchGroup;
  quarn_ContainerlessUpdate::VolatilePatchBases m_volatileBases;

  std::thread m_worker;
  std::atomic<bool> m_finished{true};
  std::atomic<bool> m_succeeded{false};
  std::atomic<bool> m_cancelRequested{false};
};

}  // namespace quarn
