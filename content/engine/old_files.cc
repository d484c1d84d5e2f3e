/*
 * Compares the old build with the new one by name and sorts the differences into files to remove
 * and files to patch from. PrepareOldFiles builds name-sorted lists with OldList and
 * SortedUniqueByName and subtracts them with NamesNotIn, so every step must use the same
 * caseSensitive value. The work list must already hold the new build's plan, or every old file
 * would look obsolete.
 */
#include "content/engine/old_files.h"

#include <algorithm>
#include <cstring>

#include "content/engine/containerless_work.h"
#include "content/formats/encoding_table.h"
#include "content/formats/install_manifest.h"
#include "content/formats/tags.h"
#include "content/repair/file_hash.h"
#include "content/update/post_work_array.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"
#include "net/base/util.h"

namespace quarn_ContainerlessUpdate {

using quarn::E_SUCCESS;
using quarn::InstallEntry;
using quarn::Result;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
constexpr const char* kVolatile = "Volatile";

// Without case sensitivity "README.txt" and "Readme.txt" give 0 and count as one file; with it the
// first sorts before the second.
int CompareNames(const InstallEntry* a, const InstallEntry* b, bool caseSensitive) {
  return caseSensitive ? std::strcmp(a->Install.c_str(), b->Install.c_str())
                       : tzl::StrCaseCmp(a->Install.c_str(), b->Install.c_str());
}

// The old build's entries the query selects in the folder, in name order, each name once.
std::vector<const InstallEntry*> OldList(const quarn::InstallManifest& manifest, const OldFilesContext& c,
                                         bool stripVolatile) {
  // This list is gone on return and only its entry pointers leave, so they must point at entries
  // that outlive it, as the manifest's do.
  quarn::ContainerlessWork list(true, false, false, false);
  // A name that cannot be made in the folder is left out: there is no such file to handle.
  list.Plan(c.sourceDirectory, manifest, c.tagQuery, stripVolatile);
  return SortedUniqueByName(list.entries(), c.caseSensitive);
}

}  // namespace

// Takes the vector by value, so the caller's order stays as it was. The stable sort lets the first
// of several equal names survive: a.bin, Readme.txt, a.bin becomes Readme.txt, a.bin when case
// counts.
std::vector<const InstallEntry*> SortedUniqueByName(std::vector<const InstallEntry*> entries, bool caseSensitive) {
  // The pointers are sorted, never the entries; any number of them.
  std::stable_sort(entries.begin(), entries.end(), [caseSensitive](const InstallEntry* a, const InstallEntry* b) {
    return CompareNames(a, b, caseSensitive) < 0;
  });
  // std::unique drops only neighbouring repeats, which is why the sort comes first.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [caseSensitive](const InstallEntry* a, const InstallEntry* b) {
                              return CompareNames(a, b, caseSensitive) == 0;
                            }),
                entries.end());
  return entries;
}

// Walks both lists once, with j only moving forward, so an unsorted list would give wrong answers.
// For a = {a, c, d} and b = {b, c}, the result is {a, d}.
std::vector<const InstallEntry*> NamesNotIn(const std::vector<const InstallEntry*>& a,
                                            const std::vector<const InstallEntry*>& b, bool caseSensitive) {
  std::vector<const InstallEntry*> out;
  size_t j = 0;
  for (const InstallEntry* e : a) {
    while (j < b.size() && CompareNames(b[j], e, caseSensitive) < 0) ++j;
    if (j < b.size() && CompareNames(b[j], e, caseSensitive) == 0) continue;
    out.push_back(e);
  }
  return out;
}

Result PrepareOldFiles(quarn::ContainerlessWork& work, const quarn::InstallManifest& oldManifest,
                       const OldFilesContext& c) {
  // Leaving the volatile files out here is what keeps them from the removal loop below.
  const std::vector<const InstallEntry*> kept = OldList(oldManifest, c, true);
  const std::vector<const InstallEntry*> next = SortedUniqueByName(work.entries(), c.caseSensitive);
  Result result = E_SUCCESS;
  for (const InstallEntry* e : NamesNotIn(kept, next, c.caseSensitive)) {
    const std::string path = MakeEntryPath(c.sourceDirectory, *e);
    tzl_stat_t st;
    // A file that is already missing needs no removal and adds nothing to the freed bytes.
    if (path.empty() || tzl_stat(path.c_str(), &st) != 0) continue;
    result = c.postWork->RemoveOldFile(path, std::string());
    if (result != E_SUCCESS) {
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "Couldn't prepare the removal of the old file - %s", path);
      // Ends only the removals: the volatile files are still registered, and this error is
      // returned at the end.
      break;
    }
    work.totals().bytesFreed += st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  quarn::TagQuery query;
  // The query serves only as a test: if the old manifest's tags cannot parse it, there are no
  // volatile files to look for.
  if (!c.volatileBases || !c.oldEncodingTable || !oldManifest.tags().ParseQuery(kVolatile, &query)) return result;
  const std::vector<const InstallEntry*> withVolatile = OldList(oldManifest, c, false);
  // The same selection with and without volatile files differs in just those files.
  for (const InstallEntry* e : NamesNotIn(withVolatile, kept, c.caseSensitive)) {
    const std::string path = MakeEntryPath(c.sourceDirectory, *e);
    uint8_t md5[16];
    quarn::Key eKey;
    // The key comes from the content on disk, not from the manifest, as the file may have changed
    // since it was installed. Content without an encoded key in the old table is passed over. Of
    // two files with the same content, the later name replaces the earlier in the map.
    if (path.empty() || StatAndCachedFileMD5(path, md5) != E_SUCCESS ||
        c.oldEncodingTable->GetEKey(quarn::KeyRef(md5, 16), &eKey) != E_SUCCESS) {
      continue;
    }
    (*c.volatileBases)[eKey] = {quarn::Key(md5, 16), path};
  }
  return result;
}

}  // namespace quarn_ContainerlessUpdate
