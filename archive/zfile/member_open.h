// Opening archive members through the IO stack: the archive read layer at the bottom of every
// member stack, and the open operations that choose a member's stack.
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"
#include "archive/io/io_layer.h"

namespace Halvorn::Zendra {
class ZndErrorHandler;
}

namespace Zendra {

struct Archive;

// The archive read layer's template (registered with the stack manager by the module).
const System_Zendra::IOLayer& ArchiveReadLayerTemplate();
// Registers the archive read layer's template (once).
void RegisterArchiveLayers();

// The stack flags of an open and a creation, by the rules of the open operations.
uint32_t MemberStackFlags(const Archive& archive, const MemberEntry& entry, uint32_t openFlags);
uint32_t CreatedMemberStackFlags(const Archive& archive, const MemberEntry& entry, uint32_t openFlags);

System_Zendra::ArchiveFileHandle OpenMember(const char* name, Archive* archive, uint64_t archiveId,
                                            const MemberEntry& entry, int32_t index, uint32_t openFlags);
System_Zendra::ArchiveFileHandle CreateMember(const char* name, Archive* archive, uint32_t openFlags,
                                              const MemberEntry& entry, int32_t index);

// The archive read layer's preparation of a member's record (entry, index, name, the archive's
// reference), which the metadata layer makes without opening the layers below.
bool PrepareMemberFile(System_Zendra::ArchiveFile* file, System_Zendra::IORequest* request);

// AttachCompanionFile: places a companion file (MD5 block layer, block size = the archive's
// raw chunk size) between the member's handler and the archive file, so that every raw read of
// the member is checked and every raw write keeps its digest table.
bool AttachCompanionFile(System_Zendra::ArchiveFile* member, int32_t blockSize, uint32_t openFlags);

// The error handler the repair-on-demand code installs for archives with a positive raw chunk
// size while repair is allowed; without it those members get the refusing handler.
using RepairHandlerFactory = Halvorn::Zendra::ZndErrorHandler* (*)();
void SetRepairHandlerFactory(RepairHandlerFactory factory);

}  // namespace Zendra
