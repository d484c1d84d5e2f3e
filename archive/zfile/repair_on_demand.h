// Repair on demand: members of archives that live in streaming storage are repaired by making
// their damaged byte ranges remote (dropped from the local copy, so that the next read fetches
// them again) and reading them again; where that cannot work, a cached member is deleted and
// loaded again from any source that has it. Every step goes to "Logs/repair-on-demand.log" and to
// the optional event hooks.
//
// The streaming file system installs the handler (InstallRepairOnDemand) together with the
// storage questions of repair.h; the IO layers choose it at open for archives that keep digests.
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"
#include "archive/io/error_handlers.h"

namespace Halvorn::Zendra {

class ZndRepairOnDemandErrorHandler : public ZndErrorHandler {
 public:
  bool HandleInitSectorTableError(System_Zendra::ArchiveFile* file, void* table, uint64_t offset,
                                  uint32_t length) override;
  bool HandleMD5BlockError(const MD5BlockErrorRecord& record) override;
  bool HandleNonStreamableFileError(System_Zendra::ArchiveFile* file, void* buffer, uint64_t offset,
                                    uint32_t length) override;

  // A table range of the archive file whose digest did not match: made remote and read again
  // (into buffer) up to three times until the bytes have the expected MD5.
  static bool HandleLoadAndVerify(const System_Zendra::ArchiveFileHandle& file, void* buffer, uint64_t offset,
                                  uint32_t length, const uint8_t expectedMd5[16]);
};

// The event hooks (all null unless the embedding application sets them). Offsets are passed as
// their low and high 32 bits.
struct RepairHooks {
  void (*corrupted)(const char* event, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) = nullptr;
  void (*repaired)(const char* key, uint32_t offsetLow, uint32_t offsetHigh, uint32_t amount) = nullptr;
  void (*failed)(const char* key, uint32_t offsetLow, uint32_t offsetHigh, uint32_t amount,
                 const char* error) = nullptr;
};
void SetRepairHooks(const RepairHooks& hooks);

// Storage that is not streamed with a local copy cannot be repaired by refetching.
bool IsStorageReadOnly(Halvorn::File::StreamRecord* stream);
// [base + offset, length) of the storage under the file's IO handler.
bool MarkOffsetRemote(System_Zendra::ArchiveFile* file, uint32_t length, uint64_t offset);
// The member's bytes [data position + offset, length) and then its whole digest trailer.
bool MarkRangeRemote(System_Zendra::ArchiveFile* file, uint32_t length, uint64_t offset);
// [offset, length) of the handle's own storage.
bool RepairChunk(const System_Zendra::ArchiveFileHandle& handle, uint32_t length, uint64_t offset);
// Makes the member's range remote and reads it again into buffer (three attempts); falls back to
// RepairCacheFile when the range cannot be made remote.
bool RepairFile(System_Zendra::ArchiveFile* file, void* buffer, uint64_t offset, uint32_t length);
// Deletes the member from its archive and reads [offset, length) of the name from any source
// that has it (".wav" members are deleted and not reloaded).
bool RepairCacheFile(System_Zendra::ArchiveFile* file, void* buffer, uint64_t offset, uint32_t length);

// Members opened from now on get the repair-on-demand handler, and table digests that do not
// match are repaired; Remove undoes both.
void InstallRepairOnDemand();
void RemoveRepairOnDemand();

}  // namespace Halvorn::Zendra
