// The work list of an update: which install-manifest entries the tags select, which of them
// are already current in the install folder, and how many bytes the run will fetch and write
// (or, with the early cleanup, how much extra disk space it needs). Planned once per run,
// then consumed by the installation step or the verification.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "content/core/key.h"

namespace quarn {

class ClientPatchManifest;
class EncodingTable;
class InstallManifest;
struct InstallEntry;

// The totals of a work list; they only grow during a run and feed progress code 10.
struct WorkTotals {
  uint64_t bytesPresent = 0;  // encoded sizes of entries found current (planning) or installed
  uint64_t bytesTotal = 0;    // encoded sizes of all selected entries
  uint64_t bytesToFetch = 0;  // planned download bytes
  // Without the early cleanup the content sizes of the entries to write; with it, after
  // FinishPlan, the extra disk space the run needs.
  uint64_t bytesToWrite = 0;
  uint64_t bytesDownloaded = 0;  // download bytes of the installation step
  int filesDone = 0;
  uint64_t bytesFreed = 0;  // sizes of the obsolete files the run removes
};

class ContainerlessWork {
 public:
  ContainerlessWork(bool earlyCleanup, bool checkLocalFiles, bool trustFileSize, bool trustUnchangedFiles);

  // What the planning estimates patches with (both optional, not owned).
  void SetPatchManifest(const ClientPatchManifest* manifest) { m_patchManifest = manifest; }
  void SetOldEncodingTable(EncodingTable* table) { m_oldEncodingTable = table; }

  // The old build's names and content keys (a repeated name keeps the last).
  void LoadOldEntries(const InstallManifest& oldManifest);

  // Walks the entries the tag query selects over baseDirectory (with stripVolatile the word
  // "Volatile" is removed from the query first): each is listed and counted. False when an
  // entry's path cannot be made (too long, or leaving the folder): such a file could not be
  // installed.
  bool Plan(const std::string& baseDirectory, const InstallManifest& manifest, const std::string& tagQuery,
            bool stripVolatile);
  // Completes the early-cleanup disk model (a floor of 1 MiB of free running space, less the
  // bytes freed).
  void FinishPlan();

  const std::vector<const InstallEntry*>& entries() const { return m_entries; }
  WorkTotals& totals() { return m_totals; }
  const WorkTotals& totals() const { return m_totals; }
  const std::string& baseDirectory() const { return m_baseDirectory; }
  bool earlyCleanup() const { return m_earlyCleanup; }
  bool trustFileSize() const { return m_trustFileSize; }
  bool trustUnchangedFiles() const { return m_trustUnchangedFiles; }
  uint64_t spaceNeeded() const { return m_spaceNeeded; }

  // Whether the old build had the entry's name with the same content key.
  bool IsUnchangedFromOldBuild(const InstallEntry& entry) const;

 private:
  bool OnFileReport(const char* path, const InstallEntry& entry, int status);
  uint64_t EstimateFetchBytes(const char* path, const InstallEntry& entry) const;

  std::vector<const InstallEntry*> m_entries;
  WorkTotals m_totals;
  const ClientPatchManifest* m_patchManifest = nullptr;
  EncodingTable* m_oldEncodingTable = nullptr;
  std::string m_baseDirectory;
  uint64_t m_freeRunningSpace = 0;
  uint64_t m_spaceNeeded = 0;
  bool m_earlyCleanup;
  bool m_checkLocalFiles;
  bool m_trustFileSize;
  bool m_trustUnchangedFiles;
  std::map<std::string, Key> m_oldBuildNames;
};

// The patch of the manifest that makes the entry's content from a base whose encoded key is
// baseEKey: the first match in manifest order. False when there is none.
bool FindPatchForFile(const ClientPatchManifest& manifest, KeyRef contentKey, KeyRef baseEKey, Key* patchKey,
                      uint64_t* patchSize);

}  // namespace quarn
