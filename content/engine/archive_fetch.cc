/*
 * Archive indexes are fetched one at a time, opened from memory and combined into a group that
 * finds which archive holds a key, and where. The two fetch functions use such a group to turn a
 * key into a byte range of an archive, which ContentFetcher then downloads. The group must
 * therefore be made first. A Result that tests true is a failure and is handed back to the caller.
 */
#include "content/engine/archive_fetch.h"

#include <vector>

#include "content/fetch/content_fetcher.h"
#include "content/formats/config.h"
#include "content/formats/encoding_table.h"
#include "content/update/reporter.h"

namespace quarn_ContainerlessUpdate {

namespace {

quarn::Result MakeArchiveGroup(ContentFetcher& fetcher, quarn::ContainerlessReporter* reporter,
                               const std::vector<quarn::Key>& archives, const std::vector<uint64_t>& indexSizes,
                               const quarn::Key& groupKey, const char* kind, int progressCode,
                               quarn::StaticArchiveIndexGroupPtr* group) {
  // Cleared first, so a cancellation or a failed index leaves the caller with an empty group, not
  // one from an earlier call.
  group->reset();
  const uint64_t count = archives.size();
  std::vector<quarn::StaticArchiveIndexPtr> indices;
  for (size_t i = 0; i < archives.size(); ++i) {
    // Reported before each fetch, counting from 1: three archives give 1 of 3, 2 of 3, 3 of 3. A
    // false return cancels before that index is requested; without a reporter the loop cannot be
    // cancelled here.
    if (reporter && !reporter->OnProgress(progressCode, "", i + 1, count, 0, 0, 0)) return quarn::E_CANCEL;
    MemoryObject bytes;
    // The configuration's index size, when it gives one, bounds what the fetch accepts.
    uint64_t size = i < indexSizes.size() ? indexSizes[i] : 0;
    // The size list may be shorter than the archive list: with three archives and two sizes, the
    // third call passes 0.
    if (quarn::Result r = fetcher.FetchFromCdn(archives[i], quarn::KeyRef(), nullptr, &bytes, &size, kind, false,
                                               progressCode, kIndexSuffix, nullptr)) {
      return r;
    }
    quarn::StaticArchiveIndexPtr index(new quarn::StaticArchiveIndex());
    // Read in its own statement because the order in which call arguments are evaluated is
    // unspecified, and Release could otherwise run before size().
    const uint64_t length = bytes.size();
    if (quarn::Result r = index->OpenFromMemory(bytes.Release(), length, archives[i])) return r;
    indices.push_back(index);
  }
  // Indexes were appended in archive order, so indices[i] belongs to archives[i]. One failure
  // returns earlier, so a group is never built from part of the list.
  return quarn::StaticArchiveIndexGroup::Create(group, groupKey, archives.data(),
                                                static_cast<uint32_t>(archives.size()), &indices);
}

}  // namespace

quarn::Result MakeDataArchiveGroup(ContentFetcher& fetcher, quarn::ContainerlessReporter* reporter,
                                   const quarn::CdnConfig& config, quarn::StaticArchiveIndexGroupPtr* group) {
  return MakeArchiveGroup(fetcher, reporter, config.archives, config.archiveIndexSizes, config.archiveGroup, kKindData,
                          PROGRESS_DATA_ARCHIVES, group);
}

quarn::Result MakePatchArchiveGroup(ContentFetcher& fetcher, quarn::ContainerlessReporter* reporter,
                                    const quarn::CdnConfig& config, quarn::StaticArchiveIndexGroupPtr* group) {
  return MakeArchiveGroup(fetcher, reporter, config.patchArchives, config.patchArchiveIndexSizes,
                          config.patchArchiveGroup, kKindPatch, PROGRESS_PATCH_ARCHIVES, group);
}

// Two lookups come before the download: the encoding table gives the key that dataGroup is
// searched with, and the group gives the archive and span. A miss in either ends the call before
// anything is fetched. The fetch is addressed by the archive's key, but contentKey goes along with
// it.
quarn::Result FetchFileFromArchive(ContentFetcher& fetcher, quarn::KeyRef contentKey,
                                   quarn::StaticArchiveIndexGroup& dataGroup, quarn::EncodingTable& encodingTable,
                                   quarn::FileBufferHandler* file, uint64_t* size) {
  quarn::Key eKey;
  if (quarn::Result r = encodingTable.GetEKey(contentKey, &eKey)) return r;
  quarn::Key archive;
  quarn::Span span;
  if (quarn::Result r = dataGroup.Find(eKey, &archive, &span)) return r;
  const ObjectRange range{span.offset, span.size};
  return fetcher.FetchFromCdn(archive, contentKey, file, nullptr, size, kKindData, true, PROGRESS_FILE_DATA, nullptr,
                              &range);
}

quarn::Result FetchPatchData(ContentFetcher& fetcher, quarn::KeyRef patchKey,
                             quarn::StaticArchiveIndexGroup& patchGroup, MemoryObject* bytes, uint64_t size) {
  quarn::Key archive;
  quarn::Span span;
  const quarn::Result found = patchGroup.Find(patchKey, &archive, &span);
  // Not being in an archive is an expected outcome here, unlike in FetchFileFromArchive; other
  // failures are returned.
  if (found != quarn::E_SUCCESS && found != quarn::E_NOT_FOUND) return found;
  const bool loose = found == quarn::E_NOT_FOUND;
  // A span at 4096 of 300 bytes asks for those 300 bytes of the archive. A loose patch is an
  // object of its own, so the range starts at 0 and its length is the caller's size, which is not
  // used when the group has the key.
  const ObjectRange range = loose ? ObjectRange{0, size} : ObjectRange{span.offset, span.size};
  uint64_t got = range.size;
  return fetcher.FetchFromCdn(loose ? patchKey : quarn::KeyRef(archive), patchKey, nullptr, bytes, &got, kKindPatch,
                              false, PROGRESS_FILE_DATA, nullptr, &range);
}

}  // namespace quarn_ContainerlessUpdate
