/*
 * Works through the planned entries one by one and keeps the byte accounts that decide whether the
 * run may go on. InstallFiles hands FetchFile what is left of the extra-download cap; FetchFile
 * tries the file on disk, a patch, an archive range and the loose object in that order, and passes
 * back what it cost. Both change the totals held by the work list. The context's fetcher,
 * postWork, dataGroup and encodingTable are used without a null check, while the reporter, the
 * cancel flag and the patch tables may be null.
 */
#include "content/engine/install_files.h"

#include <algorithm>

#include "content/core/path_ops.h"
#include "content/engine/archive_fetch.h"
#include "content/engine/containerless_work.h"
#include "content/fetch/content_fetcher.h"
#include "content/formats/encoding_table.h"
#include "content/formats/install_manifest.h"
#include "content/io/file_buffer_handler.h"
#include "content/repair/file_hash.h"
#include "content/update/post_work_array.h"
#include "content/update/reporter.h"
#include "content/update/sweep.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

using quarn::E_SUCCESS;
using quarn::Result;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

// A null flag means the run cannot be cancelled through it.
bool Cancelled(const InstallContext& c) { return c.cancelRequested && c.cancelRequested->load(); }

}  // namespace

// Callers must test for the empty result: FetchFile turns it into E_INVALID_PATH, and
// PrepareOldFiles skips the entry.
std::string MakeEntryPath(const std::string& directory, const quarn::InstallEntry& entry) {
  if (entry.Install.empty()) return std::string();
  char path[quarn::PathOps::MAX_PATH_LENGTH];
  if (!quarn::PathOps::Normalize(directory.c_str(), path, entry.Install.c_str())) return std::string();
  return path;
}

Result FetchFile(const quarn::InstallEntry& entry, quarn::ContainerlessWork& work, const InstallContext& c,
                 uint64_t* downloaded, int64_t* unplanned, uint64_t allowance) {
  *downloaded = 0;
  *unplanned = 0;
  const std::string target = MakeEntryPath(c.installDirectory, entry);
  if (target.empty()) return quarn::E_INVALID_PATH;
  tzl_stat_t st;
  if (tzl_stat(target.c_str(), &st) == 0) {
    // A hash already computed is always used; otherwise the size may be trusted.
    const bool trustSize = c.trustFileSize && !HashIsCached(st, target);
    if (FileIsCurrent(st, target, entry, trustSize)) return quarn::E_EXISTS;
  }
  // The file the new one replaces; a patch may start from a volatile file instead (looked for
  // only for files that change: it walks the patch manifest).
  const std::string oldPath = MakeEntryPath(c.sourceDirectory, entry);
  std::string base = FindVolatilePatchBase(entry, c);
  if (base.empty()) base = oldPath;
  quarn::WorkTotals& totals = work.totals();
  // The plan counted it as present by its size, but it is not current: whatever it costs
  // was not planned.
  const bool trusted = quarn::g_TrustedBySize.Contains(entry.Install);
  // InstallFiles adds ESize to bytesPresent once the file is done, although the plan already
  // counted it there, so the total has to grow by the same amount. With 4000 of 5000 present and
  // an ESize of 1000, the total becomes 6000 and the finished file brings present to 5000, leaving
  // the 1000 that were really missing.
  if (trusted) {
    totals.bytesTotal += entry.ESize;
    if (c.reporter) {
      c.reporter->OnProgress(PROGRESS_FILES, "", totals.bytesPresent, totals.bytesTotal, totals.bytesDownloaded, 0,
                             totals.filesDone);
    }
  }
  // The folder has to exist before a patch output or the temp file can be written beside the
  // target. The test relies on E_SUCCESS being zero.
  if (Result r = c.postWork->CreateDirectories(target)) return r;

  // Signed, because the difference taken below is negative when a patch is larger than the encoded
  // file.
  const int64_t eSize = static_cast<int64_t>(entry.ESize);
  if (!base.empty() && c.patchGroup && c.oldEncodingTable && c.patchManifest) {
    PatchOutcome patch;
    const Result r = PatchFile(target, base, entry, c, &patch);
    *downloaded += patch.downloaded;
    if (r == E_SUCCESS) {
      *unplanned = trusted ? static_cast<int64_t>(patch.downloaded) : 0;
      return E_SUCCESS;
    }
    // A patch that failed during a cancel must not fall through to a whole download.
    if (r == quarn::E_CANCEL || Cancelled(c)) return quarn::E_CANCEL;
    // With an ESize of 1000 and a planned patch of 300, a patch that fetched nothing leaves 700
    // unplanned, since its 300 go towards the file. Once patch bytes were fetched, the planned
    // share is spent and all 1000 are unplanned.
    if (patch.found && !trusted) {
      // The plan counted the patch; the whole file costs its encoded size besides what the
      // patch already cost.
      *unplanned = patch.downloaded ? eSize : eSize - static_cast<int64_t>(patch.patchSize);
    }
  }
  // Nothing was planned for such a file, so the bytes of a failed patch count as well: 300 fetched
  // and an ESize of 1000 give 1300.
  if (trusted) *unplanned = static_cast<int64_t>(*downloaded) + eSize;
  // Checked before the temp file is opened, so a refusal leaves nothing to clean up. Zero or
  // negative values pass even when the allowance is 0.
  if (*unplanned > 0 && static_cast<uint64_t>(*unplanned) > allowance) return quarn::E_INSUFFICIENT_CAPACITY;

  std::string temp;
  if (!MakeTempName(target, &temp)) return quarn::E_INVALID_PATH;
  quarn::FileBufferHandler handler(temp, false, false);
  Result r = handler.Open() ? E_SUCCESS : quarn::E_IO_ERROR;
  uint64_t size = entry.CSize;
  if (r == E_SUCCESS) {
    r = FetchFileFromArchive(*c.fetcher, entry.CKey, *c.dataGroup, *c.encodingTable, &handler, &size);
  }
  // Only E_NOT_FOUND leads to the loose object; any other failure, a cancel included, goes
  // straight to the cleanup below.
  if (r == quarn::E_NOT_FOUND) {
    // In no archive: the loose object, named by its encoded key.
    quarn::Key eKey;
    r = c.encodingTable->GetEKey(entry.CKey, &eKey);
    // Set again because the archive attempt was given a pointer to size and may have changed it.
    size = entry.CSize;
    if (r == E_SUCCESS) {
      r = c.fetcher->FetchFromCdn(eKey, entry.CKey, &handler, nullptr, &size, kKindData, true, PROGRESS_FILE_DATA,
                                  nullptr, nullptr);
    }
  }
  if (r == E_SUCCESS) {
    // The handler is still open here and is closed only after the placement, on both paths.
    r = c.postWork->PlaceNewFile(oldPath, target, handler);
    if (r == E_SUCCESS) *downloaded += entry.ESize;
  }
  if (r != E_SUCCESS) {
    // Also reached when Open failed. Closing comes before the unlink, so no handle is still open
    // on the temp file when its name goes.
    handler.Close(true);
    tzl_unlink(temp.c_str());
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to fetch file - %s, CKey: %s", entry.Install, entry.CKey);
    return r;
  }
  handler.Close(false);
  return E_SUCCESS;
}

Result InstallFiles(quarn::ContainerlessWork& work, const InstallContext& c) {
  // Has to come before the loop, which creates temp files of its own in this folder.
  SweepLeftovers(c.installDirectory, false);
  quarn::WorkTotals& totals = work.totals();
  // The plan report differs from the later ones: its name is null, and the two arguments after the
  // total carry the bytes to fetch and to write, where later calls pass the bytes downloaded and
  // 0.
  if (c.reporter &&
      !c.reporter->OnProgress(PROGRESS_FILES, nullptr, totals.bytesPresent, totals.bytesTotal, totals.bytesToFetch,
                              totals.bytesToWrite, static_cast<int>(work.entries().size()))) {
    return quarn::E_CANCEL;
  }
  // Without size trust the loop runs even when everything seems present, so that FetchFile checks
  // each file.
  if (c.trustFileSize && totals.bytesPresent == totals.bytesTotal) return E_SUCCESS;
  uint64_t unplannedTotal = 0;
  for (const quarn::InstallEntry* entry : work.entries()) {
    if (Cancelled(c)) return quarn::E_CANCEL;
    uint64_t downloaded = 0;
    int64_t unplanned = 0;
    // Stops at 0 instead of wrapping round, as these are unsigned: a cap of 500 with 200 used
    // leaves 300.
    const uint64_t allowance = c.maxExtraDownloadBytes > unplannedTotal ? c.maxExtraDownloadBytes - unplannedTotal : 0;
    const Result r = FetchFile(*entry, work, c, &downloaded, &unplanned, allowance);
    // A current file changes no totals and is not reported.
    if (r == quarn::E_EXISTS) continue;
    // A refused fetch always ends the run here: FetchFile refuses only what exceeds the allowance,
    // so adding it passes the cap. A trusted file rebuilt from a patch is measured only now, after
    // its download.
    if (r == quarn::E_INSUFFICIENT_CAPACITY || (r == E_SUCCESS && unplanned > 0)) {
      unplannedTotal += static_cast<uint64_t>(std::max<int64_t>(unplanned, 0));
      if (unplannedTotal > c.maxExtraDownloadBytes) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "Too much bytes is downloaded against the expected bytes: %d > %d",
                unplannedTotal, c.maxExtraDownloadBytes);
        return quarn::E_INSUFFICIENT_CAPACITY;
      }
    }
    if (r != E_SUCCESS) return Cancelled(c) ? quarn::E_CANCEL : r;
    totals.bytesPresent += entry->ESize;
    totals.bytesDownloaded += downloaded;
    ++totals.filesDone;
    // The star marks a file whose download differs from its encoded size: 300 patch bytes for a
    // file of 1000, but also 1300 when a failed patch came before the whole file.
    const std::string name = downloaded != entry->ESize ? entry->Install + " *" : entry->Install;
    if (c.reporter && !c.reporter->OnProgress(PROGRESS_FILES, name.c_str(), totals.bytesPresent, totals.bytesTotal,
                                              totals.bytesDownloaded, 0, totals.filesDone)) {
      return quarn::E_CANCEL;
    }
  }
  return E_SUCCESS;
}

}  // namespace quarn_ContainerlessUpdate
