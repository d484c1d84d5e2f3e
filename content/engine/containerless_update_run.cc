// The update run and the check flow of the engine.
#include "content/engine/archive_fetch.h"
#include "content/engine/containerless_update_impl.h"
#include "content/engine/containerless_work.h"
#include "content/engine/old_files.h"
#include "content/formats/install_manifest.h"
#include "content/update/post_work_array.h"
#include "content/update/sweep.h"
#include "content/update/verify.h"
#include "net/base/diag_log.h"

namespace quarn {

using namespace quarn_ContainerlessUpdate;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
// Used for the messages about making the archive groups; the other messages here go to kChannel.
constexpr const char* kRunChannel = "Containerless Update";

// Translates a failed install's result for the reporter. Results without a code of their own
// become InstallFailed, among them E_INVALID_PATH from a failed plan and E_NOT_FOUND from
// CheckSelection.
clupdater::ErrorCode InstallErrorCode(Result r) {
  switch (r) {
    case E_NOT_AVAILABLE:
      return clupdater::InstallNotAvailable;
    case E_INSUFFICIENT_CAPACITY:
      return clupdater::InstallInsufficientCapacity;
    case E_DISK_FULL:
      return clupdater::InstallDiskFull;
    case E_IO_ERROR:
      return clupdater::InstallIoError;
    case E_MISSING_CRYPTKEY:
      return clupdater::InstallMissingCryptKey;
    default:
      return clupdater::InstallFailed;
  }
}

// A plan that selects nothing of a build that has files would "install" nothing and succeed:
// the tags do not fit the build (a manifest without the platform's tag, a mistyped query).
Result CheckSelection(const ContainerlessWork& work, const InstallManifest& manifest, const std::string& tags) {
  // An empty selection is an error just when there was something to select: 0 of 120 manifest
  // files gives E_NOT_FOUND, 0 of 0 is a success.
  if (!work.entries().empty() || manifest.entries().empty()) return E_SUCCESS;
  TZL_LOG(tzl::DIAG_ERROR, kChannel, "no file of the build matches the tags '%s' (%d files in the manifest)", tags,
          static_cast<uint32_t>(manifest.entries().size()));
  return E_NOT_FOUND;
}

}  // namespace

// Builds the plan, prepares the old build's files, then installs. Each step runs only while r is
// E_SUCCESS, and a failure of any of them is reported once at the end. The manifest must be
// loaded, as it is dereferenced without a test; the parts of old may be empty.
Result ContainerLessClientUpdateImpl::PlanAndInstall(PostWorkArray& postWork, EncodingTableHolder& encodingTable,
                                                     InstallManifestHolder& manifest, OldBuildInputs& old) {
  ContainerlessWork work(m_params.EarlyCleanup != 0, true, m_params.TrustFileSize != 0,
                         m_params.TrustUnchangedFiles != 0);
  // Patches need the old build's encoding table (the base's encoded key); without the old
  // build every file that is not current is fetched whole.
  const quarn::ClientPatchManifest* patchManifest =
      old.encodingTable.get() ? old.patchManifest.manifest.get() : nullptr;
  // The same pointer goes into the install context below, so planning and installing agree on
  // whether patches are in use.
  work.SetPatchManifest(patchManifest);
  work.SetOldEncodingTable(old.encodingTable.get());
  // Without the old manifest there are no old content keys to compare with, so no file can count
  // as unchanged since the old build.
  if (old.manifest.manifest) work.LoadOldEntries(*old.manifest.manifest);
  Result r = E_SUCCESS;
  if (!work.Plan(m_params.installDirectory, *manifest.manifest, m_tags, false)) {
    r = E_INVALID_PATH;  // a file of the build cannot be placed in the install folder
  } else {
    r = CheckSelection(work, *manifest.manifest, m_tags);
  }
  // Old files are handled only when the update works in place. With a separate install folder the
  // source files are left alone.
  if (r == E_SUCCESS && old.manifest.manifest && m_sameDirectory) {
    OldFilesContext oldFiles;
    oldFiles.sourceDirectory = m_params.sourceDirectory;
    oldFiles.tagQuery = m_tags;
    oldFiles.caseSensitive = ProbeCaseSensitivity(m_params.installDirectory);
    oldFiles.postWork = &postWork;
    oldFiles.oldEncodingTable = old.encodingTable.get();
    // The install context receives this same object, which is how the volatile patch bases found
    // here reach InstallFiles.
    oldFiles.volatileBases = &m_volatileBases;
    // A removal that cannot be recorded leaves that file and the rest in place; the run goes on.
    PrepareOldFiles(work, *old.manifest.manifest, oldFiles);
  }
  if (r == E_SUCCESS) {
    // Called after the old files were prepared, because PrepareOldFiles still works on the plan.
    work.FinishPlan();
    // The context holds plain pointers to members and to the caller's objects; all of them stay
    // alive until InstallFiles returns.
    InstallContext context;
    context.sourceDirectory = m_params.sourceDirectory;
    context.installDirectory = m_params.installDirectory;
    context.fetcher = m_fetcher.get();
    context.reporter = m_params.reporter;
    context.cancelRequested = &m_cancelRequested;
    context.trustFileSize = m_params.TrustFileSize != 0;
    context.maxExtraDownloadBytes = m_params.MaxExtraDownloadBytes;
    context.postWork = &postWork;
    context.dataGroup = m_dataGroup.get();
    // Null as long as no run has made a patch archive group.
    context.patchGroup = m_patchGroup.get();
    context.encodingTable = encodingTable.get();
    context.oldEncodingTable = old.encodingTable.get();
    context.patchManifest = patchManifest;
    context.volatileBases = &m_volatileBases;
    r = InstallFiles(work, context);
  }
  // A cancel is the user's wish and not an error, so it reaches the caller without a report.
  if (r != E_SUCCESS && r != E_CANCEL) {
    ReportError(InstallErrorCode(r), "Failed to install - error: %s", ResultName(r));
  }
  return r;
}

// Everything here is optional: a failed fetch is logged, its part of old stays empty and the
// result is still E_SUCCESS. Only a cancel ends the run.
Result ContainerLessClientUpdateImpl::FetchOldBuildInputs(const BuildConfig& oldBuildConfig, const CdnConfig& cdnConfig,
                                                          OldBuildInputs* old) {
  if (cdnConfig.patchArchiveCount() > 0) {
    if (!Announce(PROGRESS_PATCH_ARCHIVES)) return E_CANCEL;
    StaticArchiveIndexGroupPtr patchGroup;
    const Result r = MakePatchArchiveGroup(*m_fetcher, m_params.reporter, cdnConfig, &patchGroup);
    // The flag is asked as well because Cancel shuts the downloader down, and a fetch broken off
    // that way may come back with some other error.
    if (r == E_CANCEL || CancelRequested()) return E_CANCEL;
    if (r != E_SUCCESS) {
      TZL_LOG(tzl::DIAG_WARNING, kRunChannel, "Failed to make the Patch Archives group - %s", ResultName(r));
    } else {
      TZL_LOG(tzl::DIAG_INFO, kRunChannel, "Succeeded to make the Patch Archives group");
      // Stored only after success; a failed attempt leaves m_patchGroup as it was.
      m_patchGroup = patchGroup;
    }
  }
  if (!Announce(PROGRESS_ENCODING_TABLE)) return E_CANCEL;
  Result r = m_fetcher->FetchEncodingTable(&old->encodingTable, oldBuildConfig);
  if (r != E_SUCCESS) {
    if (r == E_CANCEL || CancelRequested()) return E_CANCEL;
    // Emptied so that the tests of encodingTable.get() in PlanAndInstall see no table, whatever
    // the failed fetch left behind.
    old->encodingTable.table.reset();
    TZL_LOG(tzl::DIAG_WARNING, kChannel, "Failed to fetch Encoding table of the previous build - %s",
            oldBuildConfig.encodingKeys[1]);
    // Ends here because the install manifest is fetched through this encoding table and cannot be
    // had without it.
    return E_SUCCESS;
  }
  if (!Announce(PROGRESS_INSTALL_MANIFEST)) return E_CANCEL;
  r = m_fetcher->FetchInstallManifest(&old->manifest, old->encodingTable, oldBuildConfig);
  if (r != E_SUCCESS || !old->manifest.manifest) {
    if (r == E_CANCEL || CancelRequested()) return E_CANCEL;
    // The encoding table is kept: patches remain possible, while the removal of old files and the
    // comparison with old entries fall away.
    old->manifest.manifest.reset();
    TZL_LOG(tzl::DIAG_WARNING, kChannel, "Failed to fetch Install manifest of the previous build - %s",
            oldBuildConfig.installKeys[0]);
  }
  return E_SUCCESS;
}

// Shared by the update and the check. Unlike the old build's inputs these are required, so a
// failure is reported and ends the run.
Result ContainerLessClientUpdateImpl::FetchCdnInputs(CdnConfig* cdnConfig) {
  if (!Announce(PROGRESS_CDN_CONFIG)) return E_CANCEL;
  if (m_fetcher->FetchCdnConfig(cdnConfig, m_cdnConfigKey) != E_SUCCESS) {
    // Asked before the report, so that a download broken off by Cancel is not announced as a
    // configuration error.
    if (CancelRequested()) return E_CANCEL;
    ReportError(clupdater::CdnConfigError, "Failed to fetch CDN config - %s", m_cdnConfigKey.ToHex());
    return E_FAILURE;
  }
  if (!Announce(PROGRESS_DATA_ARCHIVES)) return E_CANCEL;
  // Made in a local first: m_dataGroup changes only once the new group is complete.
  StaticArchiveIndexGroupPtr dataGroup;
  const Result r = MakeDataArchiveGroup(*m_fetcher, m_params.reporter, *cdnConfig, &dataGroup);
  if (r != E_SUCCESS) {
    if (r == E_CANCEL || CancelRequested()) return E_CANCEL;
    ReportError(clupdater::ArchiveGroupError, "Failed to make the CDN Archives group - %s", ResultName(r));
    return r;
  }
  TZL_LOG(tzl::DIAG_INFO, kRunChannel, "Succeeded to make the CDN Archives group");
  m_dataGroup = dataGroup;
  return E_SUCCESS;
}

// The required counterpart of FetchOldBuildInputs. The order is fixed, since the install manifest
// is fetched with the help of the encoding table.
Result ContainerLessClientUpdateImpl::FetchManifests(const BuildConfig& buildConfig, EncodingTableHolder* encodingTable,
                                                     InstallManifestHolder* manifest) {
  if (!Announce(PROGRESS_ENCODING_TABLE)) return E_CANCEL;
  Result r = m_fetcher->FetchEncodingTable(encodingTable, buildConfig);
  if (r != E_SUCCESS) {
    if (r == E_CANCEL || CancelRequested()) return E_CANCEL;
    ReportError(clupdater::EncodingTableError, "Failed to fetch Encoding table - %s",
                buildConfig.encodingKeys[1].ToHex());
    return r;
  }
  if (!Announce(PROGRESS_INSTALL_MANIFEST)) return E_CANCEL;
  r = m_fetcher->FetchInstallManifest(manifest, *encodingTable, buildConfig);
  if (r != E_SUCCESS || !manifest->manifest) {
    if (r == E_CANCEL || CancelRequested()) return E_CANCEL;
    ReportError(clupdater::InstallManifestError, "Failed to fetch Install manifest - %s",
                buildConfig.installKeys[0].ToHex());
    // A success without a manifest becomes E_FAILURE; returned as it is, the caller would go on
    // and dereference a null manifest.
    return r != E_SUCCESS ? r : E_FAILURE;
  }
  return E_SUCCESS;
}

// Gathers the inputs, opens the transaction, then plans, installs and settles. The required inputs
// are fetched before the transaction exists, so a failure among them ends the run before any file
// change is prepared.
Result ContainerLessClientUpdateImpl::RunUpdate() {
  if (!Announce(PROGRESS_BUILD_CONFIG)) return E_CANCEL;
  // The installed build's configuration; without it there is no old build to work from.
  BuildConfig oldBuildConfig;
  bool haveOldBuild = false;
  if (!m_params.oldBuildConfigKey.empty()) {
    // A failure costs only the shortcuts: the run goes on as if no old build had been named, and
    // FetchOldBuildInputs is skipped.
    haveOldBuild = m_fetcher->FetchBuildConfig(&oldBuildConfig, m_params.oldBuildConfigKey) == E_SUCCESS;
    if (!haveOldBuild) {
      if (CancelRequested()) return E_CANCEL;
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "Couldn't read the old build config - %s", m_params.oldBuildConfigKey);
    }
  }
  // The same code a second time, now for the new build. Nothing is fetched here, as Init already
  // filled m_buildConfig.
  if (!Announce(PROGRESS_BUILD_CONFIG)) return E_CANCEL;
  if (m_buildConfigKey.empty()) {
    ReportError(clupdater::BuildConfigError, "no build configuration key specified");
    return E_INVALID_ARGUMENT;
  }
  // Init does not test this key, so an empty one is first noticed here.
  if (m_cdnConfigKey.empty()) {
    ReportError(clupdater::CdnConfigError, "no CDN configuration key specified");
    return E_INVALID_ARGUMENT;
  }

  CdnConfig cdnConfig;
  // Relies on E_SUCCESS being zero: any other result is true in the condition and is returned at
  // once.
  if (Result r = FetchCdnInputs(&cdnConfig)) return r;
  OldBuildInputs old;
  if (haveOldBuild) {
    if (Result r = FetchOldBuildInputs(oldBuildConfig, cdnConfig, &old)) return r;
  }
  EncodingTableHolder encodingTable;
  InstallManifestHolder manifest;
  if (Result r = FetchManifests(m_buildConfig, &encodingTable, &manifest)) return r;

  // The transaction settles a run that was interrupted in the install folder before anything
  // looks at the files there.
  PostWorkArray postWork(m_params.sourceDirectory, m_params.installDirectory, m_params.UseTempForNew != 0,
                         m_params.EarlyCleanup != 0, m_params.reporter);
  // A build without a patch manifest key has no patches, and the step is passed over without a
  // progress call.
  if (!m_buildConfig.patchKeys[0].empty()) {
    if (!Announce(PROGRESS_PATCH_MANIFEST)) return E_CANCEL;
    // Fetched even when there is no old build; PlanAndInstall then ignores it, because patches
    // need the old encoding table.
    const Result r = m_fetcher->FetchPatchManifest(&old.patchManifest, m_buildConfig.patchKeys[0]);
    if (r != E_SUCCESS || !old.patchManifest.manifest) {
      if (r == E_CANCEL || CancelRequested()) return E_CANCEL;
      old.patchManifest.manifest = nullptr;
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "Failed to fetch Patch manifest - %s", m_buildConfig.patchKeys[0]);
    }
  }

  if (!Announce(PROGRESS_INSTALL)) return E_CANCEL;
  TZL_LOG(tzl::DIAG_INFO, kChannel, "Update Start: old build config(%s), old IM(%s)",
          haveOldBuild ? m_params.oldBuildConfigKey.ToHex() : std::string("None"),
          old.manifest.manifest ? "loaded" : "None");
  // Not returned at once on failure: FinishRun has to see the result, as it decides between commit
  // and rollback.
  const Result installed = PlanAndInstall(postWork, encodingTable, manifest, old);
  // The commit or rollback, and the run's result: as FinishRun gives it.
  Result r = FinishRun(postWork, installed, m_params.RollbackOnFailure != 0, m_params.reporter);
  if (r != E_SUCCESS && !postWork.earlyFinished().empty()) {
    // The early cleanup made these files final as they came: no rollback brings the old ones
    // back, the folder holds a mix of both builds.
    const auto& done = postWork.earlyFinished();
    TZL_LOG(tzl::DIAG_ERROR, kChannel,
            "The update failed after the early cleanup had finished %d files: the install "
            "folder holds a mixed build",
            static_cast<uint32_t>(done.size()));
    for (const std::string& path : done) TZL_LOG(tzl::DIAG_ERROR, kChannel, "Already finished - %s", path);
    // E_ROLLBACK would tell the caller that the old build is back, which is untrue for the files
    // listed above. Other results, such as E_CANCEL, are kept.
    if (r == E_ROLLBACK) r = E_FAILURE;
  }
  return r;
}

// Verifies against the build of the old configuration key, the one installed, and falls back to
// the new build when that key is empty or its configuration cannot be fetched. Works on a local
// configuration and leaves m_buildConfig alone, but replaces m_dataGroup through FetchCdnInputs.
Result ContainerLessClientUpdateImpl::RunCheck() {
  if (InitPangolinKey() != E_SUCCESS) {
    ReportError(clupdater::KeyError, "Failed to initialize with the pangolin key - %s", m_pangolinName);
    return E_INVALID_PANGOLINKEY;
  }
  if (!Announce(PROGRESS_BUILD_CONFIG)) return E_CANCEL;
  BuildConfig buildConfig;
  // The starting value sends an empty old key down the same path as a failed fetch.
  Result r = E_NOT_FOUND;
  if (!m_params.oldBuildConfigKey.empty()) r = m_fetcher->FetchBuildConfig(&buildConfig, m_params.oldBuildConfigKey);
  if (r != E_SUCCESS) {
    if (CancelRequested()) return E_CANCEL;
    TZL_LOG(tzl::DIAG_INFO, kChannel, "Couldn't read the old build config - %s", m_params.oldBuildConfigKey);
    if (m_fetcher->FetchBuildConfig(&buildConfig, m_buildConfigKey) != E_SUCCESS) {
      if (CancelRequested()) return E_CANCEL;
      ReportError(clupdater::BuildConfigError, "Failed to fetch Build config - %s", m_buildConfigKey.ToHex());
      return E_FAILURE;
    }
  }

  CdnConfig cdnConfig;
  if (Result s = FetchCdnInputs(&cdnConfig)) return s;
  EncodingTableHolder encodingTable;
  InstallManifestHolder manifest;
  if (Result s = FetchManifests(buildConfig, &encodingTable, &manifest)) return s;

  // The last two arguments are the trust settings, off here whatever the parameters say: a damaged
  // file of the right size would otherwise count as current.
  ContainerlessWork work(m_params.EarlyCleanup != 0, false, false, false);
  // A file whose path cannot be made cannot be verified either.
  const bool planned = work.Plan(m_params.installDirectory, *manifest.manifest, m_tags, false);
  // Without this a tag query that matches nothing would verify no files and report success.
  if (Result s = CheckSelection(work, *manifest.manifest, m_tags)) return s;
  r = VerifyInstalledFiles(m_params.installDirectory, work.entries(), m_params.reporter);
  // An incomplete plan does not stop the check: the planned files are still verified, and only a
  // success is then turned into E_FAILURE. A failure or cancel from the verification keeps its own
  // result.
  return r == E_SUCCESS && !planned ? E_FAILURE : r;
}

}  // namespace quarn
