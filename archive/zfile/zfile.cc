/*
 * Resolves a name to an archive member or a loose file on disk, then opens, reads, positions and
 * closes it through a handle. GetFileBlockEntry is the centre: the open, exists and entry lookups
 * go through it, and it asks FindInArchive about one archive at a time until one gives an answer.
 * An answering archive comes back with a reference taken, which the caller has to release. The
 * module lock guards the shared options, while a writable archive's own lock is held as it is
 * searched. Reading works on an opened handle alone and includes the repair and retry loop.
 */
#include "archive/zfile/zfile.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/lookup3.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/member_open.h"
#include "base/file/file.h"
#include "base/strings/path.h"
#include "base/strings/string_util.h"

namespace Zendra {
namespace {

constexpr int kErrorNotFound = 2;
constexpr int kErrorOpenFailed = 104;
constexpr uint32_t kRetryDelays[] = {100, 200, 500, 1000, 1000};

void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
std::atomic<SleepFunction> g_sleep{&RealSleep};

// A null or all-zero digest means that the caller expects none, so FindInArchive skips its digest
// comparison.
bool IsZero(const uint8_t* md5) {
  if (!md5) return true;
  for (int i = 0; i < 16; ++i) {
    if (md5[i]) return false;
  }
  return true;
}

// A member name as a host path: '\\' separators become '/'.
bool HostPath(const char* name, char* out, size_t size) {
  return Halvorn::String::CopyWithForwardSlashes(name, out, size);
}

// With fileNameOnly the directories in the name are dropped, so the file is looked for directly in
// baseDirectory. Otherwise a name starting with a slash is used as it stands and others are joined
// to baseDirectory. The path is filled in before the existence check, so it can hold a candidate
// even when the result is false.
bool LooseExists(const char* relative, bool fileNameOnly, char* path, size_t size) {
  char host[260];
  if (!HostPath(fileNameOnly ? Halvorn::String::FileNamePart(relative) : relative, host, sizeof host)) return false;
  char joined[520];
  if (!fileNameOnly && host[0] == '/') {
    Halvorn::String::Copy(joined, host, sizeof joined);
  } else {
    platform::CriticalSectionGuard guard(GetModuleLock());
    if (!Halvorn::String::JoinPath(joined, sizeof joined, GetOptions().baseDirectory, host)) return false;
  }
  {
    platform::CriticalSectionGuard guard(GetModuleLock());
    if (!Halvorn::File::GetFullPath(joined, path, static_cast<int>(size))) return false;
  }
  return Halvorn::File::Exists(path) == 1;
}

// One query, shared by the archives searched in turn. The hash belongs to the name without a
// prefix, a negative sizeFilter turns the size check off, and the answer goes into record.
struct Search {
  const char* name;
  uint64_t hash;
  const uint8_t* md5;
  int64_t sizeFilter;
  uint32_t flags;
  SearchRecord* record;
};

int FindInArchive(Archive* archive, Search& s) {
  // An archive with searching off or on hold is passed over unless the caller asks for
  // OPEN_SEARCH_ALL.
  if (!(s.flags & OPEN_SEARCH_ALL) && (archive->searchEnable <= 0 || archive->searchHold > 0)) return SEARCH_NOT_FOUND;
  std::string full = s.name ? s.name : "";
  const bool prefixed = !archive->prefix.empty();
  if (prefixed) full = archive->prefix + full;
  if (archive->file) {
    // In a prefixed archive a loose file under the prefixed name wins over the member.
    if (prefixed && (s.flags & OPEN_LOOSE_BY_NAME) &&
        LooseExists(full.c_str(), false, s.record->loosePath, sizeof s.record->loosePath)) {
      return SEARCH_LOOSE_FILE;
    }
  } else {
    // Without a prefix each fileless archive would test the same path, so one miss is remembered
    // for the rest of the search. A prefixed name differs by archive and is tested every time.
    if (s.record->looseTried && !prefixed) return SEARCH_NOT_FOUND;
    if (LooseExists(full.c_str(), false, s.record->loosePath, sizeof s.record->loosePath)) {
      s.record->archive = archive;
      return SEARCH_LOOSE_OF_FILELESS_ARCHIVE;
    }
    if (!prefixed) s.record->looseTried = true;
    return SEARCH_NOT_FOUND;
  }
  // An archive with a parent has its members looked up in the parent's tables, yet the record
  // names the child as the answering archive.
  Archive* tables = archive->parentId ? GetArchivePtr(false, archive->parentId) : archive;
  if (!tables || !InitializeTables(tables)) return SEARCH_NOT_FOUND;
  // The prepared hash fits only the bare name; a prefixed name has to be hashed again.
  const int64_t index = tables->FindMemberIndex(full.c_str(), prefixed ? NameHash64(full.c_str()) : s.hash);
  if (index < 0) return SEARCH_NOT_FOUND;
  MemberEntry e;
  if (!tables->GetMemberEntry(static_cast<uint32_t>(index), &e)) return SEARCH_NOT_FOUND;
  // A digest or size mismatch counts as not found, so the search moves on to the next archive.
  // These checks come before the deletion marker is looked at, so a marker that fails them hides
  // nothing.
  if (!IsZero(s.md5) && std::memcmp(s.md5, e.md5, 16) != 0) return SEARCH_NOT_FOUND;
  if (!(e.flags & MEMBER_EXISTS)) return SEARCH_NOT_FOUND;
  if (s.sizeFilter >= 0 && static_cast<uint64_t>(s.sizeFilter) != e.storedSize) return SEARCH_NOT_FOUND;
  s.record->archive = archive;
  s.record->memberIndex = index;
  // SEARCH_DELETED is an answer too: it ends the search, so a copy in a later archive stays
  // hidden.
  return (e.flags & MEMBER_DELETION_MARKER) ? SEARCH_DELETED : SEARCH_MEMBER;
}

}  // namespace

// Null puts the real sleep back. The pointer is atomic because a read on another thread may load
// it meanwhile.
void SetReadRetrySleep(SleepFunction sleep) { g_sleep.store(sleep ? sleep : &RealSleep); }

bool FindLooseFile(const char* name, uint32_t modes, char* path, size_t pathSize) {
  if (!name) return false;
  if ((modes & OPEN_LOOSE_IN_BASE) && LooseExists(name, true, path, pathSize)) return true;
  if ((modes & OPEN_LOOSE_BY_NAME) && LooseExists(name, false, path, pathSize)) return true;
  return false;
}

int GetFileBlockEntry(const char* name, const uint8_t expectedMd5[16], uint64_t archiveId, uint32_t openFlags,
                      uint64_t* foundId, Archive** outArchive, int64_t* memberIndex, char* loosePath,
                      size_t loosePathSize, int64_t storedSizeFilter) {
  if (foundId) *foundId = 0;
  if (outArchive) *outArchive = nullptr;
  if (memberIndex) *memberIndex = -1;
  ArchiveRef given(archiveId);
  // Id 0 means no particular archive and is valid; a nonzero id that no longer resolves is an
  // error.
  if (archiveId != 0 && !given) {
    SetArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
    return SEARCH_NOT_FOUND;
  }
  const bool lockGiven = given && (given->flags & ARCHIVE_WRITABLE);
  // Held until the single exit at the bottom, so a return added in between would leave the archive
  // locked.
  if (lockGiven) given->lock.Enter();
  SearchRecord record;
  int code = SEARCH_NOT_FOUND;
  uint64_t answeredId = 0;
  if ((openFlags & (OPEN_LOOSE_BY_NAME | OPEN_LOOSE_IN_BASE)) &&
      FindLooseFile(name, openFlags & (OPEN_LOOSE_BY_NAME | OPEN_LOOSE_IN_BASE), record.loosePath,
                    sizeof record.loosePath)) {
    code = SEARCH_LOOSE_FILE;
  }
  if (code == SEARCH_NOT_FOUND && !(openFlags & OPEN_LOOSE_ONLY)) {
    Search s{name, NameHash64(name), expectedMd5, storedSizeFilter, openFlags, &record};
    if (archiveId == 0 || (openFlags & OPEN_LOWER_ARCHIVES)) {
      uint64_t ids[kArchiveSlotCount];
      const int n = std::min(ListOpenArchives(ids, kArchiveSlotCount), kArchiveSlotCount);
      int start = 0;
      if (openFlags & OPEN_LOWER_ARCHIVES) {
        // Only archives listed after the given one are searched. With ids 7, 5, 3 and archiveId 5,
        // start becomes 2 and only 3 is tried; an id that isn't listed leaves start at n, so
        // nothing is searched.
        start = n;
        for (int i = 0; i < n; ++i) {
          if (ids[i] == archiveId) start = i + 1;
        }
      }
      for (int i = start; i < n && code == SEARCH_NOT_FOUND; ++i) {
        ArchiveRef candidate(ids[i]);
        if (!candidate) continue;
        const bool lock = candidate->flags & ARCHIVE_WRITABLE;
        if (lock) candidate->lock.Enter();
        code = FindInArchive(candidate.get(), s);
        if (lock) candidate->lock.Leave();
        if (code != SEARCH_NOT_FOUND) answeredId = ids[i];
      }
    } else {
      code = FindInArchive(given.get(), s);
      if (code != SEARCH_NOT_FOUND) answeredId = archiveId;
    }
  }
  if (code == SEARCH_MEMBER || code == SEARCH_LOOSE_OF_FILELESS_ARCHIVE || code == SEARCH_DELETED) {
    // The loop's own reference ended with its pass, so a new one is taken by id for the caller. If
    // the archive has gone by then, the result falls back to not found.
    Archive* answering = GetArchivePtr(true, answeredId);
    if (!answering) {
      code = SEARCH_NOT_FOUND;
    } else {
      if (outArchive) {
        *outArchive = answering;
      } else {
        answering->Release();
      }
      if (foundId) *foundId = answeredId;
      if (code == SEARCH_MEMBER && memberIndex) *memberIndex = record.memberIndex;
    }
  }
  // Copied for every code, so the path has meaning only when the code is one of the two loose
  // ones.
  if (loosePath && loosePathSize) Halvorn::String::Copy(loosePath, record.loosePath, loosePathSize);
  if (lockGiven) given->lock.Leave();
  return code;
}

bool GetMemberEntryByName(const char* name, const uint8_t expectedMd5[16], uint64_t archiveId, uint32_t openFlags,
                          uint64_t* foundId, Archive** archive, MemberEntry* entry) {
  int64_t index = -1;
  Archive* found = nullptr;
  const int code = GetFileBlockEntry(name, expectedMd5, archiveId, openFlags, foundId, &found, &index, nullptr, 0, -1);
  if (code != SEARCH_MEMBER) {
    // Fileless and deleted answers carry a reference as well, which has to be dropped here.
    if (found) found->Release();
    return false;
  }
  Archive* tables = found->parentId ? GetArchivePtr(false, found->parentId) : found;
  if (!tables || !tables->GetMemberEntry(static_cast<uint32_t>(index), entry)) {
    found->Release();
    return false;
  }
  *archive = found;
  return true;
}

}  // namespace Zendra

using namespace Zendra;

int ZFileOpenFileEx(const char* name, const uint8_t expectedMd5[16], uint64_t archiveId, uint32_t openFlags,
                    System_Zendra::ArchiveFileHandle* out) {
  // The caller's old handle is closed first, so after a failed open it is empty rather than still
  // on the previous file.
  out->Release();
  uint64_t foundId = 0;
  Archive* archive = nullptr;
  int64_t index = -1;
  char loose[260] = {};
  const int code =
      GetFileBlockEntry(name, expectedMd5, archiveId, openFlags, &foundId, &archive, &index, loose, sizeof loose, -1);
  int pending = kErrorOpenFailed;
  int result = 0;
  System_Zendra::ArchiveFileHandle handle;
  if (code == SEARCH_NOT_FOUND || code == SEARCH_DELETED) {
    pending = kErrorNotFound;
  } else if (code == SEARCH_MEMBER) {
    Archive* tables = archive->parentId ? GetArchivePtr(false, archive->parentId) : archive;
    MemberEntry e;
    // An entry with none of the openable flags is accepted only if its sizes agree: 80 stored
    // bytes for a 100-byte file give ERROR_TRANSFORM.
    if (tables && tables->GetMemberEntry(static_cast<uint32_t>(index), &e) && (e.flags & MEMBER_EXISTS) &&
        ((e.flags & MEMBER_OPENABLE_MASK) || e.storedSize == e.fileSize)) {
      const char* memberName = name;
      std::string prefixed;
      if (!archive->prefix.empty()) {
        // The search matched the prefixed name, so the member has to be opened under that same
        // name.
        prefixed = archive->prefix + name;
        memberName = prefixed.c_str();
      }
      handle = OpenMember(memberName, archive, foundId, e, static_cast<int32_t>(index), openFlags);
      result = 1;
      if (handle && foundId != archive->id) handle.file()->archiveId = foundId;
    } else {
      pending = ERROR_TRANSFORM;
    }
  } else {
    handle = System_Zendra::OpenPlainFile(loose, openFlags);
    result = 2;
  }
  bool failed = false;
  // Gives back the search's reference. If that release fails, the open fails too and the new
  // handle is closed below.
  if (archive && !archive->Release()) failed = true;
  if (handle && !failed) {
    *out = std::move(handle);
    return result;
  }
  if (name && *name) SetArchiveError(pending, "ZFileOpenFileEx - %s", name);
  handle.Release();
  return 0;
}

int ZFileOpenFileEx(const char* name, uint64_t archiveId, uint32_t openFlags, System_Zendra::ArchiveFileHandle* out) {
  return ZFileOpenFileEx(name, nullptr, archiveId, openFlags, out);
}

bool ZFileReadFile(System_Zendra::ArchiveFileHandle* handle, void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  if (!handle || !*handle) return false;
  const uint64_t position = handle->GetPosition();
  // The size the stack reports: a delta member's record keeps its patch's size.
  const uint64_t size = handle->GetSize();
  if (position >= size) return read != nullptr;
  uint32_t done = 0;
  bool ok = handle->Read(buffer, position, count, &done);
  if (!ok) {
    if (handle->Repair()) {
      SleepFunction sleep = g_sleep.load();
      // Each pass reads again from the same position into the start of the buffer, then waits and
      // repairs before the next. If all fail, there have been six reads and 2800 ms of waiting.
      for (uint32_t delay : kRetryDelays) {
        ok = handle->Read(buffer, position, count, &done);
        if (ok) break;
        sleep(delay);
        if (!handle->Repair()) break;
      }
    } else {
      // When the first repair fails there is no retry loop, just one more read unless the option
      // forbids it. The option is copied out so that the module lock isn't held during the read.
      uint8_t noLastChance;
      {
        platform::CriticalSectionGuard guard(GetModuleLock());
        noLastChance = GetOptions().noLastChanceRead;
      }
      if (!noLastChance) ok = handle->Read(buffer, position, count, &done);
    }
  }
  // The position moves by the bytes the last attempt reported, even when the read failed.
  handle->SetPosition(position + done);
  if (read) *read = done;
  if (ok) return true;
  const uint64_t archiveId = handle->GetArchiveId();
  char archiveName[260] = {};
  if (archiveId && GetArchiveName(archiveName, sizeof archiveName, archiveId)) {
    SetArchiveError(0, "ZFileReadFile - %s - %s", handle->GetName(), archiveName);
  } else {
    SetArchiveError(0, "ZFileReadFile - %s", handle->GetName());
  }
  return false;
}

// The position isn't limited to the size; one past the end makes the next read take its
// end-of-file branch.
uint64_t ZFileSetFilePointer(System_Zendra::ArchiveFileHandle* handle, int64_t position) {
  const uint64_t p = position < 0 ? 0 : static_cast<uint64_t>(position);
  if (handle) handle->SetPosition(p);
  return p;
}

bool ZFileCloseFile(System_Zendra::ArchiveFileHandle* handle) { return handle ? handle->Release() : true; }

// No archive pointer is passed, so the search drops its own reference. With no open flags the
// separate loose-file check is skipped, but a fileless archive can still answer with code 2.
int ZFileExists(const char* name, uint64_t archiveId) {
  const int code = GetFileBlockEntry(name, nullptr, archiveId, 0, nullptr, nullptr, nullptr, nullptr, 0, -1);
  return code == SEARCH_DELETED ? SEARCH_NOT_FOUND : code;
}
