// The write side of the file interface: creating members in a writable archive (with hash table
// growth), writing them, deleting members, and the hash table operations behind them.
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"

namespace Zendra {

struct Archive;
struct MemberEntry;

// Members of this size or more are refused: the block table keeps 32-bit sizes.
inline constexpr uint64_t kMaxMemberSize = uint64_t{1} << 32;

// Inserts the name into the classic hash table (growing it when full) and appends the entry to
// the member vector as member `index`.
bool InsertHashEntry(Archive* archive, const char* name, const MemberEntry& entry, uint32_t index);
// Rebuilds the hash table with `count` slots (a power of two) from the name list; fails when the
// listfile does not name every member.
bool RebuildHashTable(Archive* archive, uint32_t count);
// Removes a member from the classic tables; its entry stays as free space.
bool DeleteMemberEntry(Archive* archive, const char* name);

// ZFileCreateFile with the new entry's flags given (0x04000200 there): 0 makes a member stored
// as it is, 0x00100000 a delta member (written through the delta layer).
bool CreateMemberWithFlags(const char* name, uint64_t size, uint64_t archiveId, uint32_t entryFlags,
                           System_Zendra::ArchiveFileHandle* handle);

}  // namespace Zendra

// Creates a member of `size` bytes (or a loose file beside an archive without a file of its
// own); the handle writes it from position 0. False for names with line breaks, existing names,
// too little space and sizes of 4 GiB or more.
bool ZFileCreateFile(const char* name, uint64_t size, uint64_t archiveId, System_Zendra::ArchiveFileHandle* handle);
// 0 failed, 1 member removed, 2 loose file deleted.
int ZFileDeleteFile(uint64_t archiveId, const char* name);
// Writes at the handle's position and advances it.
bool ZFileWriteAtPosition(System_Zendra::ArchiveFileHandle* handle, const void* buffer, uint32_t count);
