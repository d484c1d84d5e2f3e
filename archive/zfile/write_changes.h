// Writing archive changes. A writable archive is changed in place: ahead of its first change it
// is prepared (a backup of its header and tail goes to a side file, which reaches the disk
// before the magic on disk is zeroed, so that an archive whose writing was interrupted is
// recognisable as unfinished and can be restored); when the last reference goes, the member
// table is compacted and "(listfile)", "(attributes)", the tables and finally the header are
// written. The backup is deleted only once the new header is on disk; when writing fails, the
// archive is restored from it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zendra {

struct Archive;

inline constexpr char kCacheBackupSuffix[] = ".writeCacheBackup";
inline constexpr uint32_t kBackupRecordSize = 32;

bool PrepareForWrite(Archive* archive);
// The archive's close hook once it was prepared.
bool WriteArchiveChanges(Archive* archive);
void CompactMembers(Archive* archive);

// The backup of the header and of the archive's bytes from tailStart (relative to the archive
// start) to its end.
bool WriteCacheBackup(Archive* archive, uint64_t tailStart);
std::string CacheBackupPath(const char* archivePath);
bool DeleteCacheBackup(const char* archivePath);

// A backup file's contents: the record, the header copy and the tail copy (pointing into the
// bytes it was parsed from).
struct CacheBackup {
  uint64_t start = 0;  // file offset of the header
  uint32_t headerLength = 0;
  uint64_t tail = 0;  // file offset of the tail
  uint32_t tailLength = 0;
  const uint8_t* header = nullptr;
  const uint8_t* tailBytes = nullptr;
};
// False (with the reason) unless the lengths agree with the file's size and its digest matches.
bool ParseCacheBackup(const uint8_t* bytes, size_t size, CacheBackup* out, std::string* why = nullptr);

enum class RestoreResult {
  Restored,      // the header and tail were written back; the backup is gone
  NoBackup,      // there is no backup beside the archive
  ArchiveWhole,  // the archive's header is whole (the backup was stale and is deleted)
  Invalid,       // the backup is damaged (its digest or lengths are wrong); nothing was changed
  Failed,        // the archive could not be written; the backup is kept
};
const char* RestoreResultText(RestoreResult result);
// Writes a backup's header and tail back into the archive, cuts the file at the tail's end and
// deletes the backup.
RestoreResult RestoreCacheBackup(const char* archivePath, std::string* why = nullptr);

// Tests fail a step of writing (1 compaction ... 11 flushing, 12 deleting the backup) by
// returning false from the hook.
using WriteStepHook = bool (*)(int step);
void SetWriteStepHook(WriteStepHook hook);

}  // namespace Zendra
