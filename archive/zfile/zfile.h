// The public file interface of the archive library: finding a name across the open archives and
// the loose files beside them, opening, reading, positioning and closing members and loose files.
// Errors go to the file layer's per-thread error record (Win32 error numbers).
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"

namespace Zendra {

struct Archive;

// Search result codes of GetFileBlockEntry.
enum SearchResult : int {
  SEARCH_NOT_FOUND = 0,
  SEARCH_MEMBER = 1,
  SEARCH_LOOSE_OF_FILELESS_ARCHIVE = 2,
  SEARCH_LOOSE_FILE = 3,
  SEARCH_DELETED = 4,
};

// The result record: the member index (-1 when none), the answering archive, whether a loose
// file was tried, and the loose path.
struct SearchRecord {
  int64_t memberIndex = -1;
  Archive* archive = nullptr;
  bool looseTried = false;
  char loosePath[260] = {};
};

// The loose-file check (modes 1 and 2, relative to the module's baseDirectory, under the module
// lock). Member names use '\\'; on this system paths are joined with '/'.
bool FindLooseFile(const char* name, uint32_t modes, char* path, size_t pathSize);

// Searches: out archive carries one reference (release it) for codes 1, 2 and 4.
int GetFileBlockEntry(const char* name, const uint8_t expectedMd5[16], uint64_t archiveId, uint32_t openFlags,
                      uint64_t* foundId, Archive** archive, int64_t* memberIndex, char* loosePath, size_t loosePathSize,
                      int64_t storedSizeFilter);

// True only for a member (code 1); the archive reference is the caller's.
bool GetMemberEntryByName(const char* name, const uint8_t expectedMd5[16], uint64_t archiveId, uint32_t openFlags,
                          uint64_t* foundId, Archive** archive, MemberEntry* entry);

// The sleep between read retries (milliseconds); tests replace it.
using SleepFunction = void (*)(uint32_t milliseconds);
void SetReadRetrySleep(SleepFunction sleep);

}  // namespace Zendra

// 0 on failure, 1 for an archive member, 2 for a loose file.
int ZFileOpenFileEx(const char* name, const uint8_t expectedMd5[16], uint64_t archiveId, uint32_t openFlags,
                    System_Zendra::ArchiveFileHandle* handle);
int ZFileOpenFileEx(const char* name, uint64_t archiveId, uint32_t openFlags, System_Zendra::ArchiveFileHandle* handle);
// Reads at the handle's position and advances it; at the end: true with 0 bytes when `read` is
// given, false otherwise. A failed read is repaired and retried (100, 200, 500, 1000, 1000 ms).
bool ZFileReadFile(System_Zendra::ArchiveFileHandle* handle, void* buffer, uint32_t count, uint32_t* read);
// A negative position becomes 0; returns the stored position.
uint64_t ZFileSetFilePointer(System_Zendra::ArchiveFileHandle* handle, int64_t position);
// The close result; true for a null handle.
bool ZFileCloseFile(System_Zendra::ArchiveFileHandle* handle);
// The search code with 4 (deleted) turned into 0.
int ZFileExists(const char* name, uint64_t archiveId);
