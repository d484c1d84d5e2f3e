/*
 * Prepares an archive for writing, writes its changes when it closes, and can take a broken write
 * back from a backup file. PrepareForWrite loads the tables, saves the header and the tail in the
 * backup, zeroes the magic on disk and installs WriteArchiveChanges as the close hook. That
 * function compacts the members, writes the listfile, attributes and tables, and finishes with the
 * header, which makes the archive whole again. The order carries the protection: the backup is
 * flushed before the magic goes, and it is deleted only after the new header is flushed. If
 * writing fails before the header is written, RestoreCacheBackup puts the saved bytes back.
 */
#include "archive/zfile/write_changes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "archive/common/archive_error.h"
#include "archive/common/little_endian.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/lookup3.h"
#include "archive/hash/md5.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/space.h"
#include "archive/zfile/table_writers.h"
#include "base/file/file.h"

namespace Zendra {
namespace {

// The position of a member that has no place yet. FindTail must skip it, since adding a size to it
// would wrap.
constexpr uint64_t kUnplaced = ~uint64_t{0};
// Marks a member without a new index in the map CompactMembers builds.
constexpr uint32_t kDropped = ~uint32_t{0};
// Members that belong to the archive itself. They do not count as live data in FindTail, and
// PrepareForWrite deletes their entries.
const char* const kSpecials[] = {"(attributes)", "(signature)", "(listfile)"};

std::atomic<WriteStepHook> g_stepHook{nullptr};

// Called before a step's work; a hook that returns false makes the step count as failed, so a
// write can be ended at a chosen point.
bool Step(int step) {
  WriteStepHook hook = g_stepHook.load(std::memory_order_acquire);
  return !hook || hook(step);
}

// ParseCacheBackup accepts just these three lengths, so a new one has to be added there as well.
uint32_t BackupHeaderLength(int version) { return version == 0 ? 32 : version == 1 ? 44 : 208; }

// The index is widened to a signed 64-bit value, so a negative lookup result can never equal it.
bool IsSpecialIndex(Archive* a, uint32_t index) {
  for (const char* name : kSpecials) {
    if (a->FindMemberIndex(name, NameHash64(name)) == static_cast<int64_t>(index)) return true;
  }
  return false;
}

// Where the bytes that writing may overwrite begin: the first special member or table that
// lies behind the archive's live member data (everything before it stays untouched), and the
// end of that live data, below which no new data is placed.
void FindTail(Archive* a, uint64_t* tailStart, uint64_t* liveEnd) {
  const uint64_t region = a->archiveEnd - a->archiveStart;
  // Live data begins no earlier than the end of the header, even when there are no members.
  uint64_t live = a->header.headerSize ? a->header.headerSize : HeaderSizeForVersion(a->header.version);
  for (uint32_t i = 0; i < a->members.size(); ++i) {
    const MemberEntry& e = a->members[i];
    if (!(e.flags & MEMBER_EXISTS) || e.position == kUnplaced || IsSpecialIndex(a, i)) continue;
    live = std::max(live, e.position + SizeWithChunkDigests(a->rawChunkSize(), e.storedSize));
  }
  uint64_t tail = region;
  auto consider = [&](uint64_t position) {
    // A special member or table in front of the live end is passed over, because a tail starting
    // there would take in live members. With live data up to 9,000, a listfile at 5,000 is
    // ignored, and tables at 9,400 and 9,900 give a tail start of 9,400.
    if (position >= live && position < tail) tail = position;
  };
  for (const char* name : kSpecials) {
    const uint64_t p = a->FindMemberPosition(name);
    if (p != kAbsentPosition) consider(p);
  }
  const ArchiveHeader& h = a->header;
  consider(h.HashTablePosition());
  consider(h.BlockTablePosition());
  if (h.extBlockTablePos) consider(h.extBlockTablePos);
  if (h.packedBlockTablePos) consider(h.packedBlockTablePos);
  if (h.hashEntryTablePos) consider(h.hashEntryTablePos);
  *tailStart = std::min(tail, region);
  *liveEnd = std::min(live, *tailStart);
}

// Reads the file in a single call with a 32-bit length, so a larger file fails, and so does a
// short read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  Halvorn::File::FileInfo info;
  if (!Halvorn::File::GetFileInfo(path.c_str(), &info)) return false;
  Halvorn::File::StreamRecord* s = nullptr;
  if (!Halvorn::File::Open(path.c_str(), Halvorn::File::kOpenRead | Halvorn::File::kOpenExisting, &s)) return false;
  out->resize(info.size);
  bool ok =
      info.size <= 0xFFFFFFFFu &&
      (info.size == 0 || Halvorn::File::ReadAtEx(s, out->data(), 0, static_cast<uint32_t>(info.size)) == info.size);
  Halvorn::File::Close(s);
  return ok;
}

// A short write counts as a failure; a zero length succeeds without touching the stream.
bool WriteFully(Halvorn::File::StreamRecord* s, const uint8_t* bytes, uint64_t offset, uint64_t length) {
  return length == 0 ||
         (length <= 0xFFFFFFFFu && Halvorn::File::WriteAtEx(s, bytes, offset, static_cast<uint32_t>(length)) == length);
}

}  // namespace

void SetWriteStepHook(WriteStepHook hook) { g_stepHook.store(hook, std::memory_order_release); }

std::string CacheBackupPath(const char* archivePath) {
  return std::string(archivePath ? archivePath : "") + kCacheBackupSuffix;
}

// Having no backup counts as success; false means that one exists and could not be deleted.
bool DeleteCacheBackup(const char* archivePath) {
  const std::string path = CacheBackupPath(archivePath);
  return Halvorn::File::Exists(path.c_str()) != 1 || Halvorn::File::Delete(path.c_str());
}

// Layout: a record with the archive start at 0, header length at 8, tail position at 16 and tail
// length at 24, then the header copy, the tail and a 16-byte MD5. Both positions are absolute in
// the file. It refuses once a close hook is set, because from then on the file may already hold
// changed bytes.
bool WriteCacheBackup(Archive* a, uint64_t tailStart) {
  if (!a->file || a->closeHook || a->name.empty() || !(a->flags & ARCHIVE_WRITABLE)) return false;
  const uint64_t region = a->archiveEnd - a->archiveStart;
  const uint32_t headerLength = BackupHeaderLength(a->header.version);
  // With the archive at 512, a region of 9,800 bytes and a tail start of 9,000, the tail begins at
  // 9,512 and is 800 bytes long. A tail start at or past the region's end gives an empty tail.
  const uint64_t tail = a->archiveStart + std::min(tailStart, region);
  const uint64_t tailLength = a->archiveEnd - tail;
  if (tailLength > 0xFFFFFFFFu - headerLength - 64) return false;
  // A small archive may end inside the copied header length: the copy ends with it (the rest of
  // the copy is zero, and a restore cuts the file at the archive's end again).
  const uint32_t headerBytes = static_cast<uint32_t>(std::min<uint64_t>(headerLength, region));
  std::vector<uint8_t> image(kBackupRecordSize + headerLength + tailLength + 16);
  WriteLe64(image.data(), a->archiveStart);
  WriteLe32(image.data() + 8, headerLength);
  WriteLe64(image.data() + 16, tail);
  WriteLe32(image.data() + 24, static_cast<uint32_t>(tailLength));
  uint32_t done = 0;
  if (!a->file.Read(image.data() + kBackupRecordSize, a->archiveStart, headerBytes, &done) || done != headerBytes) {
    return false;
  }
  if (tailLength &&
      (!a->file.Read(image.data() + kBackupRecordSize + headerLength, tail, static_cast<uint32_t>(tailLength), &done) ||
       done != tailLength)) {
    return false;
  }
  const std::string path = CacheBackupPath(a->name.c_str());
  // The archive opened whole, so a backup beside it is left from a write that finished.
  if (Halvorn::File::Exists(path.c_str()) == 1 && !Halvorn::File::Delete(path.c_str())) return false;
  Halvorn::File::StreamRecord* s = nullptr;
  if (!Halvorn::File::Open(path.c_str(), 0xC03, &s)) return false;
  const uint64_t body = kBackupRecordSize + headerLength + tailLength;
  bool ok = WriteFully(s, image.data(), 0, body);
  if (ok) {
    // The digest covers what the backup holds, read back from it.
    std::vector<uint8_t> back(body);
    ok = Halvorn::File::ReadAtEx(s, back.data(), 0, static_cast<uint32_t>(body)) == body;
    if (ok) {
      Md5Digest(image.data() + body, back.data(), back.size());
      // The flush puts the backup on disk before PrepareForWrite zeroes the magic; the other way
      // round, a crash could leave neither a whole header nor a backup.
      ok = WriteFully(s, image.data() + body, body, 16) && Halvorn::File::Flush(s);
    }
  }
  // Close stands first so that it runs even after a failure, and a failed close spoils the result
  // too.
  ok = Halvorn::File::Close(s) && ok;
  if (!ok) Halvorn::File::Delete(path.c_str());
  return ok;
}

const char* RestoreResultText(RestoreResult r) {
  switch (r) {
    case RestoreResult::Restored:
      return "restored";
    case RestoreResult::NoBackup:
      return "no backup";
    case RestoreResult::ArchiveWhole:
      return "the archive is whole; its backup was stale and is deleted";
    case RestoreResult::Invalid:
      return "the backup is damaged";
    case RestoreResult::Failed:
      return "the archive could not be written";
  }
  return "";
}

namespace {

// Whether the archive's header is whole: the write a backup was made for then finished (or
// never began), and the backup is stale.
bool HeaderWhole(Halvorn::File::StreamRecord* s, uint64_t start, uint64_t fileSize) {
  if (fileSize <= start) return false;
  uint8_t image[kMaxHeaderSize] = {};
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kMaxHeaderSize, fileSize - start));
  if (Halvorn::File::ReadAtEx(s, image, start, want) != want) return false;
  ArchiveHeader h;
  DecodeArchiveHeader(image, want, &h);
  // The first decoding only serves to learn the version. The second is limited to that version's
  // header size, so bytes behind a shorter header are not taken for its fields.
  DecodeArchiveHeader(image, std::min<uint32_t>(want, HeaderSizeForVersion(h.version)), &h);
  std::string reason;
  return ValidateArchiveHeader(h, image, fileSize - start, nullptr, &reason);
}

}  // namespace

// Fills *out only when every check has passed. Its header and tailBytes point into the given
// bytes, which must outlive it.
bool ParseCacheBackup(const uint8_t* bytes, size_t size, CacheBackup* out, std::string* why) {
  auto fail = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (!bytes || size < kBackupRecordSize + 16) return fail("the backup is too short");
  CacheBackup b;
  b.start = ReadLe64(bytes);
  b.headerLength = ReadLe32(bytes + 8);
  b.tail = ReadLe64(bytes + 16);
  b.tailLength = ReadLe32(bytes + 24);
  if (b.headerLength != 32 && b.headerLength != 44 && b.headerLength != 208) return fail("unknown header length");
  // The sum is 64 bits wide and must match exactly, which keeps both pointers below inside the
  // buffer. A 44-byte header and an 800-byte tail need the record size plus 860 bytes.
  if (size != kBackupRecordSize + uint64_t{b.headerLength} + b.tailLength + 16) return fail("lengths do not match");
  // The upper limit keeps tail + tailLength from overflowing when the archive is cut to size.
  if (b.tail < b.start || b.tail > (uint64_t{1} << 62)) return fail("the tail lies before the header");
  uint8_t digest[16];
  Md5Digest(digest, bytes, size - 16);
  if (std::memcmp(digest, bytes + size - 16, 16) != 0) return fail("digest mismatch");
  b.header = bytes + kBackupRecordSize;
  b.tailBytes = b.header + b.headerLength;
  *out = b;
  return true;
}

// Looks at the archive's header before writing anything, because old bytes put over a finished
// write would undo it. The reason in *why is set for each result except Restored.
RestoreResult RestoreCacheBackup(const char* archivePath, std::string* why) {
  auto fail = [&](RestoreResult r, const std::string& text) {
    if (why) *why = text;
    return r;
  };
  const std::string path = CacheBackupPath(archivePath);
  if (Halvorn::File::Exists(path.c_str()) != 1) return fail(RestoreResult::NoBackup, "no backup");
  std::vector<uint8_t> backup;
  const bool read = ReadWholeFile(path, &backup);
  CacheBackup b;
  std::string reason = "cannot read the backup";
  // The preset reason stays when the file cannot be read; ParseCacheBackup replaces it when a
  // check fails.
  const bool valid = read && ParseCacheBackup(backup.data(), backup.size(), &b, &reason);
  Halvorn::File::StreamRecord* s = nullptr;
  const uint32_t mode = Halvorn::File::kOpenRead | Halvorn::File::kOpenWrite | Halvorn::File::kOpenExisting;
  if (!Halvorn::File::Open(archivePath, mode, &s)) return fail(RestoreResult::Failed, "cannot open the archive");
  Halvorn::File::FileInfo info;
  bool ok = Halvorn::File::GetFileInfo(s, &info);
  // A whole header means the write the backup was made for finished, or never reached the
  // archive: the backup (even a damaged one, from a write that ended while making it) goes.
  if (ok && HeaderWhole(s, valid ? b.start : 0, info.size)) {
    Halvorn::File::Close(s);
    Halvorn::File::Delete(path.c_str());
    return fail(RestoreResult::ArchiveWhole, "the archive is whole");
  }
  // The header is broken and the backup cannot mend it, so both files are left as they are.
  if (!valid) {
    Halvorn::File::Close(s);
    return fail(RestoreResult::Invalid, reason);
  }
  ok = ok && WriteFully(s, b.header, b.start, b.headerLength) && WriteFully(s, b.tailBytes, b.tail, b.tailLength);
  // The archive ended with its tail; whatever a write added behind it goes.
  if (ok && info.size > b.tail + b.tailLength) ok = Halvorn::File::SetSize(s, b.tail + b.tailLength);
  ok = ok && Halvorn::File::Flush(s);
  ok = Halvorn::File::Close(s) && ok;
  if (!ok) return fail(RestoreResult::Failed, "cannot write the archive");
  // Deleted only after the restored bytes are flushed and the stream is closed. An earlier failure
  // keeps the backup, so the restore can be tried again.
  Halvorn::File::Delete(path.c_str());
  return RestoreResult::Restored;
}

// Calling it again is harmless: the close hook set at the end makes later calls return true at
// once. Each failure after AcquireListfile releases the listfile again.
bool PrepareForWrite(Archive* a) {
  platform::CriticalSectionGuard guard(a->lock);
  if (!(a->flags & ARCHIVE_WRITABLE)) return false;
  if (!a->file || a->closeHook) return true;
  // Read before InitializeTables, because a failed load resets the block count to 0 and the
  // archive would then look empty.
  const bool empty = a->header.hashEntryCount == 0 || a->header.blockEntryCount == 0;
  // Tables that failed to load would be written back empty: the members would be lost.
  if (!InitializeTables(a) && !empty) return false;
  if (a->tablesReset && !empty) return false;
  // Without a listfile that names every member the hash table cannot be rebuilt, so no write
  // could ever finish.
  if (!AcquireListfile(a)) {
    ReleaseListfile(a, false);
    SetArchiveError(ERROR_TRANSFORM, "PrepareForWrite - the listfile of %s does not name every member",
                    a->name.c_str());
    return false;
  }
  uint64_t tailStart = 0, liveEnd = 0;
  // Has to run before the special members are deleted below, since it finds them by name.
  FindTail(a, &tailStart, &liveEnd);
  if (!WriteCacheBackup(a, tailStart)) {
    ReleaseListfile(a, false);
    SetArchiveError(ERROR_TRANSFORM, "PrepareForWrite - cannot write the backup of %s", a->name.c_str());
    return false;
  }
  // The zeroed magic reaches the disk before any new byte does.
  static const uint8_t kZero[4] = {};
  // If the write or the flush fails, the magic may or may not be gone; the restore settles both
  // cases and removes the backup.
  if (!a->file.Write(kZero, a->archiveStart, 4) || !a->file.Flush()) {
    ReleaseListfile(a, false);
    RestoreCacheBackup(a->name.c_str());
    return false;
  }
  // From here on the data end cannot move back into live member data, as AdjustDataEnd stops at
  // this floor.
  a->writeFloor = liveEnd;
  a->dataEnd = kUnknownDataEnd;
  InitDataEnd(a, HeaderSizeForVersion(a->header.version));
  for (const char* name : kSpecials) DeleteMemberEntry(a, name);
  // The file may be resized only if the archive reaches its end. An archive ending at 9,800 in a
  // file of 12,000 bytes has other data behind it, which a resize would cut off.
  a->setFileSize = a->archiveEnd == a->file.GetSize();
  a->closeHook = &WriteArchiveChanges;
  a->preparedForWrite = true;
  return true;
}

// Drops entries that neither exist nor hold space, and renumbers the rest. Free regions with a
// size stay, so their space remains on record. If member 1 of three is dropped, the map is 0,
// dropped, 1: hash entries and names that pointed to 2 now point to 1, and those that pointed to 1
// are removed.
void CompactMembers(Archive* a) {
  RebuildFreeList(a);
  const size_t old = a->members.size();
  std::vector<uint32_t> map(old, kDropped);
  uint32_t kept = 0;
  for (size_t i = 0; i < old; ++i) {
    const MemberEntry& e = a->members[i];
    if (!(e.flags & MEMBER_EXISTS) && e.storedSize == 0) continue;
    map[i] = kept;
    // Moving entries within the vector works because kept never runs ahead of i.
    a->members[kept++] = e;
  }
  a->members.resize(kept);
  std::vector<uint32_t> orphans;
  for (uint32_t slot = 0; slot < a->hashEntries.size(); ++slot) {
    uint32_t& index = a->hashEntries[slot].memberIndex;
    // An index at or above the old count names no member, so it is left alone.
    if (index >= old) continue;
    if (map[index] == kDropped) {
      orphans.push_back(slot);  // a name whose member never completed
    } else {
      index = map[index];
    }
  }
  // Sorting through reverse iterators gives descending slots. Marking starts after the walk, so
  // each slot has been judged by its old index.
  std::sort(orphans.rbegin(), orphans.rend());
  for (uint32_t slot : orphans) {
    MarkHashSlotDeleted(a->hashEntries.data(), static_cast<uint32_t>(a->hashEntries.size()), slot);
  }
  for (size_t i = 0; i < a->nameList.size();) {
    uint32_t& index = a->nameList[i].memberIndex;
    if (index < old && map[index] == kDropped) {
      // The last name fills the gap, so the list's order is not kept. The index i does not
      // advance, because the name moved here has not been looked at yet.
      a->nameList[i] = a->nameList.back();
      a->nameList.pop_back();
      continue;
    }
    if (index < old) index = map[index];
    ++i;
  }
  // The list's indices changed; nothing is placed from it while the tables are written.
  a->freeList.clear();
}

// Each step runs only if all before it succeeded; the clean-up behind them runs in any case.
bool WriteArchiveChanges(Archive* a) {
  platform::CriticalSectionGuard guard(a->lock);
  a->locale = 0;
  a->platform = 0;
  a->writeState = 1;
  bool ok = Step(1);
  // Comes first because it renumbers the members, and the hash and block tables written later must
  // agree on the indices.
  if (ok) CompactMembers(a);
  std::string text;
  ok = ok && Step(3) && WriteArchiveListFile(a, &text);
  ok = ok && Step(4) && WriteAttributeFile(a);
  // Waits until the listfile and attributes have been added, so that the table's size and its
  // slots include them.
  ok = ok && Step(5) && RebuildHashTable(a, HashTableSizeFor(static_cast<uint32_t>(a->members.size())));
  ok = ok && Step(6) && WritePackedTables(a, text);
  ok = ok && Step(7) && WriteHashTable(a);
  bool wide = false;
  // The extended table must directly follow the block table, whose stored size the loader measures
  // up to it.
  ok = ok && Step(8) && WriteBlockTable(a, &wide) && (!wide || WriteExtendedBlockTable(a));
  // Separates two kinds of failure. Before the header is written the old state is restored; after
  // it the old tail must not go over the new tables, so the backup is neither restored nor
  // deleted.
  bool headerWritten = false;
  if (ok) {
    ok = Step(9) && WriteArchiveHeader(a);
    if (!ok) DebugText("*** WriteArchiveChanges: writing archive header failed\n");
    headerWritten = ok;
  }
  if (ok && a->setFileSize) {
    // The file ends with the archive but does not fall below minFileSize: start 512 and size 9,000
    // give 9,512, or 20,000 if that is the minimum.
    ok = Step(10) && a->file.SetSize(std::max(a->archiveStart + a->header.archiveSize, a->minFileSize));
  }
  if (ok) {
    ok = Step(11) && a->file.Flush();
    if (!ok) DebugText("*** WriteArchiveChanges: flushing archive failed\n");
  }
  // Pairs with the AcquireListfile in PrepareForWrite, on failure as well as on success.
  ReleaseListfile(a, ok);
  if (a->listfileAcquires > 0) DebugText("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
  if (a->preparedForWrite) {
    if (ok) {
      // The new header is on disk: the backup has done its work.
      if (Step(12)) DeleteCacheBackup(a->name.c_str());
    } else if (!headerWritten) {
      // The archive on disk has no magic and may have lost its tail: it gets both back.
      const RestoreResult r = RestoreCacheBackup(a->name.c_str());
      if (r != RestoreResult::Restored) {
        DebugText("*** WriteArchiveChanges: restoring \"%s\" from its backup failed: %s\n", a->name.c_str(),
                  RestoreResultText(r));
      }
    }
  }
  // Runs after failures too. Nothing behind this point may use the members or the hash entries of
  // such an archive, so it has to stay last.
  if (a->header.version >= 2) {
    std::vector<MemberEntry>().swap(a->members);
    std::vector<HashEntry>().swap(a->hashEntries);
  }
  return ok;
}

}  // namespace Zendra
