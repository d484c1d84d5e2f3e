#include "content/engine/install_files.h"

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

bool Cancelled(const InstallContext& c) { return c.cancelRequested && c.cancelRequested->load(); }

}  // namespace

std::string MakeEntryPath(const std::string& directory, const quarn::InstallEntry& entry) {
  if (entry.Install.empty()) return std::string();
  char path[quarn::PathOps::MAX_PATH_LENGTH];
  if (!quarn::PathOps::Normalize(directory.c_str(), path, entry.Install.c_str())) return std::string();
  return path;
}

Result FetchFile(const quarn::InstallEntry& entry, quarn::ContainerlessWork& work, const InstallContext& c,
                 uint64_t* downloaded, int64_t* unplanned) {
  *downloaded = 0;
  *unplanned = 0;
  const std::string target = MakeEntryPath(c.installDirectory, entry);
  if (target.empty()) return quarn::E_INVALID_PATH;
  const std::string base = MakeEntryPath(c.sourceDirectory, entry);

  tzl_stat_t st;
  if (tzl_stat(target.c_str(), &st) == 0) {
    // A hash already computed is always used; otherwise the size may be trusted.
    const bool trustSize = c.trustFileSize && !HashIsCached(st, target);
    if (FileIsCurrent(st, target, entry, trustSize)) return quarn::E_EXISTS;
  }
  quarn::WorkTotals& totals = work.totals();
  if (quarn::g_TrustedBySize.Contains(entry.Install)) {
    // The plan counted it as present by its size, but it is not current: the total grows.
    totals.bytesTotal += entry.ESize;
    if (c.reporter) {
      c.reporter->OnProgress(PROGRESS_FILES, "", totals.bytesPresent, totals.bytesTotal, totals.bytesDownloaded, 0,
                             totals.filesDone);
    }
  }
  if (Result r = c.postWork->CreateDirectories(target)) return r;

  std::string temp;
  if (!MakeTempName(target, &temp)) return quarn::E_INVALID_PATH;
  quarn::FileBufferHandler handler(temp, false, false);
  Result r = handler.Open() ? E_SUCCESS : quarn::E_IO_ERROR;
  uint64_t size = entry.CSize;
  if (r == E_SUCCESS) {
    r = FetchFileFromArchive(*c.fetcher, entry.CKey, *c.dataGroup, *c.encodingTable, &handler, &size);
  }
  if (r == quarn::E_NOT_FOUND) {
    // In no archive: the loose object, named by its encoded key.
    quarn::Key eKey;
    r = c.encodingTable->GetEKey(entry.CKey, &eKey);
    size = entry.CSize;
    if (r == E_SUCCESS) {
      r = c.fetcher->FetchFromCdn(eKey, entry.CKey, &handler, nullptr, &size, kKindData, true, PROGRESS_FILE_DATA,
                                  nullptr, nullptr);
    }
  }
  if (r == E_SUCCESS) {
    r = c.postWork->PlaceNewFile(base, target, handler);
    if (r == E_SUCCESS) *downloaded += entry.ESize;
  }
  if (r != E_SUCCESS) {
    handler.Close(true);
    tzl_unlink(temp.c_str());
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to fetch file - %s, CKey: %s", entry.Install, entry.CKey);
    return r;
  }
  handler.Close(false);
  return E_SUCCESS;
}

Result InstallFiles(quarn::ContainerlessWork& work, const InstallContext& c) {
  SweepLeftovers(c.installDirectory, false);
  quarn::WorkTotals& totals = work.totals();
  if (c.reporter &&
      !c.reporter->OnProgress(PROGRESS_FILES, nullptr, totals.bytesPresent, totals.bytesTotal, totals.bytesToFetch,
                              totals.bytesToWrite, static_cast<int>(work.entries().size()))) {
    return quarn::E_CANCEL;
  }
  if (c.trustFileSize && totals.bytesPresent == totals.bytesTotal) return E_SUCCESS;
  uint64_t unplannedTotal = 0;
  for (const quarn::InstallEntry* entry : work.entries()) {
    if (Cancelled(c)) return quarn::E_CANCEL;
    uint64_t downloaded = 0;
    int64_t unplanned = 0;
    const Result r = FetchFile(*entry, work, c, &downloaded, &unplanned);
    if (r == quarn::E_EXISTS) continue;
    if (r != E_SUCCESS) return Cancelled(c) ? quarn::E_CANCEL : r;
    totals.bytesPresent += entry->ESize;
    totals.bytesDownloaded += downloaded;
    if (unplanned > 0) {
      unplannedTotal += static_cast<uint64_t>(unplanned);
      if (unplannedTotal > c.maxExtraDownloadBytes) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "Too much bytes is downloaded against the expected bytes: %d > %d",
                unplannedTotal, c.maxExtraDownloadBytes);
        return quarn::E_INSUFFICIENT_CAPACITY;
      }
    }
    ++totals.filesDone;
    const std::string name = downloaded != entry->ESize ? entry->Install + " *" : entry->Install;
    if (c.reporter && !c.reporter->OnProgress(PROGRESS_FILES, name.c_str(), totals.bytesPresent, totals.bytesTotal,
                                              totals.bytesDownloaded, 0, totals.filesDone)) {
      return quarn::E_CANCEL;
    }
  }
  return E_SUCCESS;
}

}  // namespace quarn_ContainerlessUpdate
