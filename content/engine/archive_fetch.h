// The fetches of an update that go through the archive index groups: the groups of a CDN
// configuration's data and patch archives, built from their fetched indices, and a file's
// data fetched as a byte range of the archive that holds it.
#pragma once

#include <cstdint>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/group/archive_index_group.h"

namespace quarn {
struct CdnConfig;
class ContainerlessReporter;
class EncodingTable;
class FileBufferHandler;
}  // namespace quarn

namespace quarn_ContainerlessUpdate {

class ContentFetcher;
class MemoryObject;

// Fetches the index of every archive the configuration lists under "archives" (kind "data",
// progress code 7: one call per index with a = its number from 1, b = the count; false from
// the reporter gives E_CANCEL) and makes the group of "archive-group" from them.
quarn::Result MakeDataArchiveGroup(ContentFetcher& fetcher, quarn::ContainerlessReporter* reporter,
                                   const quarn::CdnConfig& config, quarn::StaticArchiveIndexGroupPtr* group);
// The same over "patch-archives" and "patch-archive-group" (kind "patch", progress code 8).
quarn::Result MakePatchArchiveGroup(ContentFetcher& fetcher, quarn::ContainerlessReporter* reporter,
                                    const quarn::CdnConfig& config, quarn::StaticArchiveIndexGroupPtr* group);

// The file of that content key into file (decoded and verified against the content key),
// fetched as the byte range of the data archive that holds its first encoded key; progress
// code 11. E_NOT_FOUND when no archive holds it (the caller fetches the loose object then).
// size: the decoded size it expects; out, the decoded size.
quarn::Result FetchFileFromArchive(ContentFetcher& fetcher, quarn::KeyRef contentKey,
                                   quarn::StaticArchiveIndexGroup& dataGroup, quarn::EncodingTable& encodingTable,
                                   quarn::FileBufferHandler* file, uint64_t* size);

// A patch's raw bytes into memory, verified against the patch key: the byte range of the patch
// archive that holds it, else (not in the group) the loose patch object over the patch's
// size. Kind "patch", no decoding, progress code 11. size: the patch's size.
quarn::Result FetchPatchData(ContentFetcher& fetcher, quarn::KeyRef patchKey,
                             quarn::StaticArchiveIndexGroup& patchGroup, MemoryObject* bytes, uint64_t size);

}  // namespace quarn_ContainerlessUpdate
