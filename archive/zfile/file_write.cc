/*
 * Creates and deletes members in an archive's tables and keeps the hash table, the member table
 * and the name list in step. CreateMemberWithFlags reserves space, enters the name through
 * InsertHashEntry and opens a handle; a full hash table is enlarged by RebuildHashTable on the
 * way. An archive with a parent works on the parent's tables under a prefixed name, and one
 * without a file uses loose files on disk. The table changes run under the archive's lock.
 */
#include "archive/zfile/file_write.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/format_hash.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/member_open.h"
#include "archive/zfile/member_writers.h"
#include "archive/zfile/space.h"
#include "archive/zfile/write_changes.h"
#include "archive/zfile/zfile.h"
#include "base/file/file.h"
#include "base/strings/path.h"
#include "base/strings/string_util.h"

namespace Zendra {
namespace {

constexpr uint64_t kUnplaced = ~uint64_t{0};
constexpr size_t kMaxNameLength = 259;

bool HasLineBreak(const char* name) { return std::strpbrk(name, "\r\n") != nullptr; }

// The name as the tables keep it: '/' becomes '\\'; false when it is too long.
bool TableName(const std::string& name, std::string* out) {
  if (name.size() > kMaxNameLength) return false;
  *out = name;
  std::replace(out->begin(), out->end(), '/', '\\');
  return true;
}

// A loose file's host path for a name (as the loose-file check finds it with mode 1).
bool LoosePath(const char* name, char* out, size_t size) {
  char host[260];
  if (!Halvorn::String::CopyWithForwardSlashes(name, host, sizeof host)) return false;
  char joined[520];
  // The module lock covers the use of the base directory from the shared options. A name that
  // starts with '/' is taken as it is; others are joined to that directory.
  platform::CriticalSectionGuard guard(GetModuleLock());
  if (host[0] == '/') {
    Halvorn::String::Copy(joined, host, sizeof joined);
  } else if (!Halvorn::String::JoinPath(joined, sizeof joined, GetOptions().baseDirectory, host)) {
    return false;
  }
  return Halvorn::File::GetFullPath(joined, out, static_cast<int>(size));
}

struct NamedChecks {
  const char* name;
  uint32_t a, b;
};

}  // namespace

// The index must equal the current number of members, because the entry is appended only after its
// slot has been filled. A failed insertion leaves the member table unchanged.
bool InsertHashEntry(Archive* a, const char* name, const MemberEntry& entry, uint32_t index) {
  platform::CriticalSectionGuard guard(a->lock);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (InsertHashSlot(a->hashEntries.data(), static_cast<uint32_t>(a->hashEntries.size()), name, a->locale,
                       a->platform, index) >= 0) {
      a->members.push_back(entry);
      return true;
    }
    if (attempt == 1) break;
    // Doubles the table but goes to at least 65,536 slots: 4,096 becomes 65,536, and 65,536
    // becomes 131,072. One rebuild is tried, then one more insertion.
    const uint64_t grown = std::max<uint64_t>(uint64_t{a->hashEntries.size()} * 2, 0x10000);
    if (grown > kMaxTableEntries) break;
    if (grown >= 0x100000) DebugText("ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
    if (!RebuildHashTable(a, static_cast<uint32_t>(grown))) break;
  }
  DebugText("ZFileCreateFile: unable to insert an entry into the hash table!\n");
  return false;
}

// A slot keeps two check hashes but not the hash that picks its place, so the names are needed to
// place entries in a table of another size. One live entry without a known name makes the rebuild
// fail. The old table stays in use until the new one is complete.
bool RebuildHashTable(Archive* a, uint32_t n) {
  platform::CriticalSectionGuard guard(a->lock);
  // The slot mask n - 1 works just for powers of two.
  if (n == 0 || (n & (n - 1)) != 0) return false;
  const bool complete = AcquireListfile(a);
  if (!complete) return ReleaseListfile(a, false);
  std::vector<NamedChecks> names;
  names.reserve(a->nameList.size());
  for (const NameListEntry& e : a->nameList) {
    names.push_back({e.name, NameHash(e.name, NAME_HASH_CHECK_A), NameHash(e.name, NAME_HASH_CHECK_B)});
  }
  auto less = [](const NamedChecks& x, const NamedChecks& y) { return x.b != y.b ? x.b < y.b : x.a < y.a; };
  std::sort(names.begin(), names.end(), less);
  std::vector<HashEntry> table(n);
  const uint32_t mask = n - 1;
  for (const HashEntry& old : a->hashEntries) {
    // Free and deleted slots are both left behind, so the new table starts without deletion marks.
    if (old.memberIndex >= kSlotDeleted) continue;
    auto it = std::lower_bound(names.begin(), names.end(), NamedChecks{nullptr, old.checkA, old.checkB}, less);
    if (it == names.end() || it->a != old.checkA || it->b != old.checkB) return ReleaseListfile(a, false);
    const uint32_t start = NameHash(it->name, NAME_HASH_SLOT) & mask;
    uint32_t i = start;
    while (table[i].memberIndex < kSlotDeleted) {
      // Probes onward and wraps at the end: with 8 slots, a start at 7 goes on to 0.
      i = (i + 1) & mask;
      if (i == start) return ReleaseListfile(a, false);  // back at the start: full
    }
    table[i] = old;
  }
  a->hashEntries = std::move(table);
  a->header.hashEntryCount = n;
  return ReleaseListfile(a, true);
}

bool DeleteMemberEntry(Archive* a, const char* name) {
  platform::CriticalSectionGuard guard(a->lock);
  if (a->hashEntries.empty()) return false;
  const int64_t slot = FindHashSlot(a->hashEntries.data(), static_cast<uint32_t>(a->hashEntries.size()), name,
                                    a->locale, a->platform, true);
  if (slot < 0) return false;
  const uint32_t index = a->hashEntries[slot].memberIndex;
  if (index >= a->members.size()) return false;
  MemberEntry e = a->members[index];
  for (size_t i = 0; i < a->nameList.size();) {
    if (Halvorn::String::CompareNoCase(a->nameList[i].name, name) == 0) {
      // The last name fills the gap, so i stays put and that name is tested too. The order of the
      // list is not kept.
      a->nameList[i] = a->nameList.back();
      a->nameList.pop_back();
    } else {
      ++i;
    }
  }
  e.flags &= ~MEMBER_EXISTS;
  MarkHashSlotDeleted(a->hashEntries.data(), static_cast<uint32_t>(a->hashEntries.size()), static_cast<uint32_t>(slot));
  // The entry is marked but not removed, since that would shift the indexes other hash slots refer
  // to.
  a->members[index] = e;
  if (a->dataEnd != kUnknownDataEnd && e.position != kUnplaced) {
    AdjustDataEnd(a, e.position, e.storedSize, 0, false);
    // Its bytes went back to the data end: the entry holds no region any more.
    if (a->dataEnd <= e.position) {
      a->members[index].storedSize = 0;
      a->members[index].fileSize = 0;
    }
  }
  return true;
}

bool CreateMemberWithFlags(const char* rawName, uint64_t size, uint64_t archiveId, uint32_t entryFlags,
                           System_Zendra::ArchiveFileHandle* handle) {
  if (handle) handle->Release();
  if (!rawName || !handle || HasLineBreak(rawName)) return false;
  ArchiveLock lock(archiveId);
  if (!lock) return false;
  std::string name = rawName;
  // Taken before the rebind, while the lock still refers to the archive that owns the prefix.
  if (!lock->prefix.empty()) name = lock->prefix + name;
  if (lock->parentId) lock.Rebind(lock->parentId);
  Archive* a = lock.get();
  if (!a) return false;
  if (!a->file) {
    char path[260];
    if (!LoosePath(name.c_str(), path, sizeof path) || !Halvorn::File::CreateParentDirectory(path)) return false;
    *handle = System_Zendra::CreatePlainFile(path, OPEN_IN_PLACE);
    return static_cast<bool>(*handle);
  }
  if (!PrepareForWrite(a)) return false;
  std::string stored;
  if (!TableName(name, &stored)) return false;
  if (FindHashSlot(a->hashEntries.data(), static_cast<uint32_t>(a->hashEntries.size()), stored.c_str(), a->locale,
                   a->platform, false) >= 0) {
    return false;
  }
  // The block table keeps 32-bit sizes: a member that could need 4 GiB is refused rather than
  // truncated.
  if (size >= kMaxMemberSize || WorstStoredSize(size, a->sectorSize) >= kMaxMemberSize) return false;
  // From here on each failure has to give the reservation back.
  if (!ReserveSpace(a, size)) return false;
  MemberEntry entry;
  // The member has no place yet; the writing layers look for this value to allocate one on the
  // first write.
  entry.position = kUnplaced;
  entry.storedSize = 0;
  entry.fileSize = size;
  entry.flags = entryFlags;
  // Taken before the insertion appends the entry, so it is the index the entry will get.
  const uint32_t index = static_cast<uint32_t>(a->members.size());
  if (!InsertHashEntry(a, stored.c_str(), entry, index)) {
    ReleaseReservation(a, size);
    return false;
  }
  *handle = CreateMember(stored.c_str(), a, 0, entry, static_cast<int32_t>(index));
  if (!*handle) {
    // Undo the entry: the name is free again and the entry an empty record.
    const int64_t slot = FindHashSlot(a->hashEntries.data(), static_cast<uint32_t>(a->hashEntries.size()),
                                      stored.c_str(), a->locale, a->platform, false);
    if (slot >= 0) {
      MarkHashSlotDeleted(a->hashEntries.data(), static_cast<uint32_t>(a->hashEntries.size()),
                          static_cast<uint32_t>(slot));
    }
    ReleaseReservation(a, size);
    SetArchiveError(ERROR_TRANSFORM, "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID");
    return false;
  }
  if (!a->listfile) a->listfile = std::make_unique<Listfile>();
  const char* kept = AddListfileName(a->listfile.get(), stored.c_str());
  // The list keeps the pointer returned by the listfile, because the local string ends with this
  // call.
  a->nameList.push_back({kept, index});
  return true;
}

}  // namespace Zendra

using namespace Zendra;

bool ZFileCreateFile(const char* name, uint64_t size, uint64_t archiveId, System_Zendra::ArchiveFileHandle* handle) {
  return CreateMemberWithFlags(name, size, archiveId, MEMBER_NEW_MEMBER_FLAGS, handle);
}

// Returns 1 for a deleted member, 2 for a deleted loose file and 0 when nothing was deleted. The
// archive found by the search is held until the release at the end, so its prefix and parent can
// be read meanwhile.
int ZFileDeleteFile(uint64_t archiveId, const char* name) {
  if (archiveId == 0 || !name) return 0;
  uint64_t foundId = 0;
  Archive* found = nullptr;
  int64_t index = -1;
  char loose[260] = {};
  const int code = GetFileBlockEntry(name, nullptr, archiveId, 0, &foundId, &found, &index, loose, sizeof loose, -1);
  int result = 0;
  if (code == SEARCH_MEMBER && found) {
    ArchiveLock lock(foundId);
    std::string full = found->prefix + name;
    if (found->parentId) lock.Rebind(found->parentId);
    Archive* tables = lock.get();
    // An archive that cannot be prepared for writing still lets the entry go when its flags allow
    // that.
    if (tables && (PrepareForWrite(tables) || (tables->flags & ARCHIVE_DELETE_UNPREPARED))) {
      result = DeleteMemberEntry(tables, full.c_str()) ? 1 : 0;
    }
  } else if (code == SEARCH_LOOSE_OF_FILELESS_ARCHIVE || code == SEARCH_LOOSE_FILE) {
    result = Halvorn::File::Delete(loose) ? 2 : 0;
  }
  if (found) found->Release();
  return result;
}

bool ZFileWriteAtPosition(System_Zendra::ArchiveFileHandle* handle, const void* buffer, uint32_t count) {
  if (!handle || !*handle) return false;
  // Read before the write, so the position set afterwards is the same whether or not the write
  // moved it. A failed write returns before it is set.
  const uint64_t position = handle->GetPosition();
  if (!handle->Write(buffer, position, count)) return false;
  // A member's read layer advances the position itself; a plain file's stays where it was.
  handle->SetPosition(position + count);
  return true;
}
