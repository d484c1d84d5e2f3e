/*
 * Builds the work list of an update and its byte totals. LoadOldEntries comes before Plan, which
 * lets the loose-file walk select entries and hands each report to OnFileReport; that lists the
 * entry, compares it with the file on disk and adds to the totals. FinishPlan comes last, once
 * bytesFreed is filled in, and matters only with the early cleanup.
 */
#include "content/engine/containerless_work.h"

#include "content/formats/encoding_table.h"
#include "content/formats/install_manifest.h"
#include "content/formats/patch_manifest.h"
#include "content/repair/file_hash.h"
#include "content/repair/loose_file_check.h"
#include "net/base/file_functions.h"

namespace quarn {

namespace {

constexpr uint64_t kMinFreeRunningSpace = 1048576;

}  // namespace

ContainerlessWork::ContainerlessWork(bool earlyCleanup, bool checkLocalFiles, bool trustFileSize,
                                     bool trustUnchangedFiles)
    : m_earlyCleanup(earlyCleanup),
      m_checkLocalFiles(checkLocalFiles),
      m_trustFileSize(trustFileSize),
      m_trustUnchangedFiles(trustUnchangedFiles) {}

void ContainerlessWork::LoadOldEntries(const InstallManifest& oldManifest) {
  for (const InstallEntry& e : oldManifest.entries()) m_oldBuildNames[e.Install] = e.CKey;
}

bool ContainerlessWork::IsUnchangedFromOldBuild(const InstallEntry& entry) const {
  auto it = m_oldBuildNames.find(entry.Install);
  return it != m_oldBuildNames.end() && it->second == entry.CKey;
}

bool ContainerlessWork::Plan(const std::string& baseDirectory, const InstallManifest& manifest,
                             const std::string& tagQuery, bool stripVolatile) {
  std::string query = tagQuery;
  if (stripVolatile) {
    for (size_t at; (at = query.find("Volatile")) != std::string::npos;) query.erase(at, 8);
  }
  m_baseDirectory = baseDirectory;
  // The first callback answers verified without looking at the file; the comparison with the disk
  // is done in OnFileReport.
  return quarn_ContainerlessUpdate::CheckLooseFiles(
      manifest, baseDirectory, query, [](const char*, const InstallEntry&) { return REPORT_VERIFIED; },
      [this](const char* path, const InstallEntry& entry, ReportStatus status) {
        return OnFileReport(path, entry, status);
      });
}

bool ContainerlessWork::OnFileReport(const char* path, const InstallEntry& entry, int status) {
  // Only the checking report counts an entry, so its later reports don't add it twice.
  if (status != REPORT_CHECKING) return true;
  m_totals.bytesTotal += entry.ESize;
  // Keeps a pointer, not a copy: the entry must outlive this object.
  m_entries.push_back(&entry);
  if (!m_checkLocalFiles) return true;
  tzl_stat_t st;
  const bool exists = tzl_stat(path, &st) == 0;
  if (exists) {
    const bool trust = m_trustUnchangedFiles && IsUnchangedFromOldBuild(entry);
    if (quarn_ContainerlessUpdate::FileIsCurrent(st, path, entry, trust)) {
      m_totals.bytesPresent += entry.ESize;
      return true;
    }
  }
  // Skipped when unchanged files are trusted, as the estimate may have to hash the local file.
  if (!m_trustUnchangedFiles) m_totals.bytesToFetch += EstimateFetchBytes(path, entry);
  if (!m_earlyCleanup) {
    m_totals.bytesToWrite += entry.CSize;
    return true;
  }
  // The early-cleanup disk model: the new file comes in before the old one goes.
  const uint64_t s = entry.CSize;
  const uint64_t e = exists && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // With nothing free, a missing 10-byte file needs 10 and leaves 0 free; replacing a 6-byte file
  // with 6 bytes then needs 6 more (16 in all) and leaves 6 free.
  if (m_freeRunningSpace < s) {
    m_spaceNeeded += s - m_freeRunningSpace;
    m_freeRunningSpace = s;
  }
  m_freeRunningSpace = m_freeRunningSpace - s + e;
  return true;
}

uint64_t ContainerlessWork::EstimateFetchBytes(const char* path, const InstallEntry& entry) const {
  // The local file's MD5 serves as its content key; the old encoding table turns that into the
  // encoded key a patch is based on. If any step fails, the full encoded size counts.
  if (!m_trustUnchangedFiles && m_patchManifest && m_oldEncodingTable) {
    uint8_t md5[16];
    Key baseEKey;
    Key patchKey;
    uint64_t patchSize = 0;
    if (quarn_ContainerlessUpdate::StatAndCachedFileMD5(path, md5) == E_SUCCESS &&
        m_oldEncodingTable->GetEKey(KeyRef(md5, 16), &baseEKey) == E_SUCCESS &&
        FindPatchForFile(*m_patchManifest, entry.CKey, baseEKey, &patchKey, &patchSize)) {
      return patchSize;
    }
  }
  return entry.ESize;
}

void ContainerlessWork::FinishPlan() {
  if (!m_earlyCleanup) return;
  if (m_freeRunningSpace < kMinFreeRunningSpace) m_spaceNeeded += kMinFreeRunningSpace - m_freeRunningSpace;
  // The comparison keeps the unsigned subtraction from wrapping when more is freed than needed.
  m_totals.bytesToWrite = m_totals.bytesFreed >= m_spaceNeeded ? 0 : m_spaceNeeded - m_totals.bytesFreed;
}

bool FindPatchForFile(const ClientPatchManifest& manifest, KeyRef contentKey, KeyRef baseEKey, Key* patchKey,
                      uint64_t* patchSize) {
  PatchEntry patch;
  if (!manifest.FindPatch(contentKey, baseEKey, &patch)) return false;
  *patchKey = patch.patchKey;
  *patchSize = patch.patchSize;
  return true;
}

}  // namespace quarn
