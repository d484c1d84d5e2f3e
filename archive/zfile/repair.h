// The repair log and the storage operations the handle repairs use. Making a range "remote"
// (dropping it from the local copy so that it is fetched again) belongs to the streaming storage
// and is installed with it; until then, range repairs fail. Deleting a member belongs to the
// write path, installed with the archive layers (RegisterArchiveLayers).
#pragma once

#include <cstdint>

namespace Halvorn::File {
struct StreamRecord;
}

namespace Zendra {

struct Archive;

inline constexpr char kRepairLogFile[] = "Logs/repair-on-demand.log";

// One line of "Logs/repair-on-demand.log" (C log channel 0, only while it is enabled).
void WriteRepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// InvalidateRange of the streaming file system.
using InvalidateRangeFunction = bool (*)(Halvorn::File::StreamRecord* stream, uint64_t offset, uint64_t length);
void SetInvalidateRangeFunction(InvalidateRangeFunction function);
bool InvalidateRange(Halvorn::File::StreamRecord* stream, uint64_t offset, uint64_t length);

// HasStreamingBackingStore of the streaming file system: the stream is streamed and keeps a local
// copy, so ranges made remote are fetched again. False for every stream until it is installed.
using RepairableStorageFunction = bool (*)(Halvorn::File::StreamRecord* stream);
void SetRepairableStorageFunction(RepairableStorageFunction function);
bool IsRepairableStorage(Halvorn::File::StreamRecord* stream);

// ZFileDeleteFile of the write path: 0 failed, 1 member removed, 2 loose file deleted.
using DeleteMemberFunction = int (*)(uint64_t archiveId, const char* name);
void SetDeleteMemberFunction(DeleteMemberFunction function);
int DeleteMember(uint64_t archiveId, const char* name);

}  // namespace Zendra
