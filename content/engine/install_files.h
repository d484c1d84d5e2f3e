// The installation step of an update: every planned file that is not current is rebuilt from
// its old version and a patch (when the old build, the patch manifest and a patch for the old
// content are known) or fetched whole (a byte range of its archive, or its loose object),
// written under a temp name next to its target, checked against its content key and handed to
// the post-work array, which places it at the commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "content/core/key.h"
#include "content/core/result.h"

namespace quarn {
class ClientPatchManifest;
class ContainerlessReporter;
class ContainerlessWork;
class EncodingTable;
class StaticArchiveIndexGroup;
struct InstallEntry;
}  // namespace quarn

namespace quarn_ContainerlessUpdate {

class ContentFetcher;
class PostWorkArray;

// Local files whose content may serve as the base of a patch: encoded key → (content key,
// path). Filled by the old-build pass; empty on a fresh install.
using VolatilePatchBases = std::map<quarn::Key, std::pair<quarn::Key, std::string>>;

// What the installation step works with; nothing is owned.
struct InstallContext {
  std::string sourceDirectory;
  std::string installDirectory;
  ContentFetcher* fetcher = nullptr;
  quarn::ContainerlessReporter* reporter = nullptr;
  const std::atomic<bool>* cancelRequested = nullptr;
  bool trustFileSize = false;
  uint64_t maxExtraDownloadBytes = ~uint64_t{0};
  PostWorkArray* postWork = nullptr;
  quarn::StaticArchiveIndexGroup* dataGroup = nullptr;
  quarn::StaticArchiveIndexGroup* patchGroup = nullptr;
  quarn::EncodingTable* encodingTable = nullptr;
  quarn::EncodingTable* oldEncodingTable = nullptr;
  const quarn::ClientPatchManifest* patchManifest = nullptr;
  const VolatilePatchBases* volatileBases = nullptr;
};

// Sweeps the install folder's leftovers, reports the plan (progress 10), then installs every
// entry of the work list that is not current, reporting each (progress 10). E_CANCEL when
// the run is cancelled or the reporter says stop; E_INSUFFICIENT_CAPACITY when the bytes
// downloaded beyond the plan pass the cap; otherwise the first file's failure.
quarn::Result InstallFiles(quarn::ContainerlessWork& work, const InstallContext& context);

// One entry: E_EXISTS when its file is already current, E_SUCCESS once the new file is placed
// (downloaded receives the bytes fetched for it, unplanned those beyond the plan). A patch
// that fails falls back to the whole file, unless that would take the bytes beyond the plan
// past allowance: E_INSUFFICIENT_CAPACITY then, before anything more is downloaded.
quarn::Result FetchFile(const quarn::InstallEntry& entry, quarn::ContainerlessWork& work, const InstallContext& context,
                        uint64_t* downloaded, int64_t* unplanned, uint64_t allowance = ~uint64_t{0});

// How a patch attempt went, for the accounting of the bytes beyond the plan.
struct PatchOutcome {
  bool found = false;       // a patch from the base's content to the entry's was listed
  uint64_t patchSize = 0;   // its size
  uint64_t downloaded = 0;  // the patch bytes fetched
};

// Rebuilds the entry's file at target from base and the patch the manifest lists for the
// base's content (fetched as a range of its patch archive, or the loose patch), checking the
// output against the entry's content key, and places it. E_NOT_FOUND when no patch applies
// (no base, or none for its content); any other failure leaves nothing behind. A base in
// another folder that already holds the entry's content is copied to the target.
quarn::Result PatchFile(const std::string& target, const std::string& base, const quarn::InstallEntry& entry,
                        const InstallContext& context, PatchOutcome* outcome);

// The path of a registered volatile file that a patch of the entry's content starts from (the
// first such patch in manifest order), or empty.
std::string FindVolatilePatchBase(const quarn::InstallEntry& entry, const InstallContext& context);

// The folder joined with the entry's name; empty for an empty name or a path that cannot be
// made.
std::string MakeEntryPath(const std::string& directory, const quarn::InstallEntry& entry);

}  // namespace quarn_ContainerlessUpdate
