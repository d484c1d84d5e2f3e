// The pass over the installed build before an update installs anything: files the old build
// had and the new one does not are recorded for removal at the commit, and files the old
// build tagged "Volatile" (kept by the update, never removed) are registered as bases that
// patches of the new build may start from.
#pragma once

#include <string>
#include <vector>

#include "content/core/result.h"
#include "content/engine/install_files.h"

namespace quarn {
class ContainerlessWork;
class EncodingTable;
class InstallManifest;
}  // namespace quarn

namespace quarn_ContainerlessUpdate {

class PostWorkArray;

// What the pass works with; nothing is owned.
struct OldFilesContext {
  std::string sourceDirectory;  // the old build's folder (the install folder here)
  std::string tagQuery;         // the run's tag query
  bool caseSensitive = true;    // how names compare (the install folder's file system)
  PostWorkArray* postWork = nullptr;
  quarn::EncodingTable* oldEncodingTable = nullptr;  // none: no volatile bases
  VolatilePatchBases* volatileBases = nullptr;       // filled; none: no volatile bases
};

// Records the removal of every obsolete file that exists (its size goes to the work list's
// bytes freed) and registers the volatile files. The first removal that cannot be recorded
// ends the pass with its error (the run goes on: each file is then simply left).
quarn::Result PrepareOldFiles(quarn::ContainerlessWork& work, const quarn::InstallManifest& oldManifest,
                              const OldFilesContext& context);

// The names of the entries in name order with repeated names dropped.
std::vector<const quarn::InstallEntry*> SortedUniqueByName(std::vector<const quarn::InstallEntry*> entries,
                                                           bool caseSensitive);

// The entries of a (sorted, unique) whose names are not in b (sorted).
std::vector<const quarn::InstallEntry*> NamesNotIn(const std::vector<const quarn::InstallEntry*>& a,
                                                   const std::vector<const quarn::InstallEntry*>& b,
                                                   bool caseSensitive);

}  // namespace quarn_ContainerlessUpdate
