#include "archive/zfile/member_open.h"

#include <atomic>
#include <mutex>

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/io/error_handlers.h"
#include "archive/io/io_handlers.h"
#include "archive/io/io_stack.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"

namespace Zendra {
namespace {

using System_Zendra::ArchiveFile;
using System_Zendra::IOLayer;
using System_Zendra::IORequest;

std::atomic<RepairHandlerFactory> g_repairFactory{nullptr};

// zlib expands at most about 1,032-fold, the zero-run code 130-fold per block, both chained
// within one sector's length; a member claiming more than this per stored byte is refused.
constexpr uint64_t kMaxMemberExpansion = uint64_t{1} << 18;

bool NoRepair() {
  platform::CriticalSectionGuard guard(GetModuleLock());
  return GetOptions().noRepair != 0;
}

// The archive that holds the data of a (possibly prefixed) archive.
Archive* DataArchive(Archive* archive) { return archive->parentId ? GetArchivePtr(false, archive->parentId) : archive; }

bool ReadOpen(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  Archive* archive = f->archive;
  if (!archive) return false;
  if (!(r->flags & System_Zendra::REQUEST_REOPEN)) {
    if (!r->entry) return false;
    f->entry = *r->entry;
    f->index = r->index;
    f->position = 0;
    f->nameStorage = r->name ? r->name : "";
    f->name = f->nameStorage.data();
    if (f->archiveId != 0 && f->archiveId != archive->id && !GetArchivePtr(false, f->archiveId)) return false;
    archive->AddRef();
  }
  Archive* data = DataArchive(archive);
  const uint64_t region = data ? data->archiveEnd - data->archiveStart : 0;
  const MemberEntry& e = f->entry;
  // A member being read must lie inside its archive, and cannot expand beyond what any of the
  // block formats can make of its stored bytes; anything else is a hostile entry.
  const bool placed =
      (r->flags & System_Zendra::REQUEST_WRITING) ||
      (e.position <= region && e.storedSize <= region - e.position && e.fileSize / kMaxMemberExpansion <= e.storedSize);
  if (!data || !placed) {
    archive->Release();
    return false;
  }
  f->archiveName = archive->name.c_str();
  f->ownArchiveId = archive->id;
  System_Zendra::HandlerContext context;
  context.archiveFile = data->file;
  context.archiveStart = data->archiveStart;
  context.base = data->archiveStart + f->entry.position;
  context.sectorSize = data->sectorSize;
  context.rawChunkSize = data->rawChunkSize();
  context.compressionList = data->compressionList;
  System_Zendra::HandlerKind kind = System_Zendra::HandlerKind::Read;
  if (r->flags & OPEN_IN_PLACE) {
    kind = System_Zendra::HandlerKind::InPlace;
  } else if ((r->flags & OPEN_WRITE) && (archive->flags & ARCHIVE_WRITABLE)) {
    kind = System_Zendra::HandlerKind::ReadWrite;
  }
  const bool sectored = (f->entry.flags & MEMBER_COMPRESSION_MASK) && !(r->flags & OPEN_RAW);
  f->handler = System_Zendra::MakeIOHandler(kind, sectored, f, std::move(context));
  if (!f->handler) {
    archive->Release();
    return false;
  }
  RepairHandlerFactory repair = g_repairFactory.load(std::memory_order_acquire);
  if (r->flags & OPEN_STANDALONE_REPAIR) {
    f->errorHandler = new Halvorn::Zendra::ZndStandaloneRepairErrorHandler();
  } else if (data->rawChunkSize() >= 1 && repair && !NoRepair()) {
    f->errorHandler = repair();
  }
  if (!f->errorHandler) f->errorHandler = new Halvorn::Zendra::ZndErrorHandler();
  return true;
}

bool ReadClose(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  bool ok = true;
  if (f->handler) {
    ok = f->handler->Finish();
    delete f->handler;
    f->handler = nullptr;
  }
  delete f->errorHandler;
  f->errorHandler = nullptr;
  if (f->archive) {
    Archive* archive = f->archive;
    f->archive = nullptr;
    archive->Release();
  }
  return ok;
}

// System_Zendra::zendra_read.
bool ReadRead(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  const uint64_t size = f->entry.fileSize;
  if (r->offset > size || r->size < 0 || !f->handler) {
    SetArchiveError(ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", f->name,
                    static_cast<long long>(r->offset), static_cast<unsigned long long>(size));
    r->size = 0;
    return false;
  }
  f->position = r->offset;
  uint32_t count = f->handler->ClampReadSize(static_cast<uint32_t>(r->size), r->offset);
  if (count == 0) {
    r->size = 0;
    return true;
  }
  if (f->readEntry && f->readEntry(f, r->buffer, r->offset, &count)) {
    f->position += count;
    r->size = static_cast<int32_t>(count);
    return true;
  }
  r->size = 0;
  if (!f->errorHandler || !f->errorHandler->HandleReadZNDFileError(f, r->buffer, f->position, count)) {
    SetArchiveError(ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", f->name,
                    static_cast<long long>(f->position), static_cast<int>(count));
  }
  return false;
}

bool ReadWrite(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  const uint32_t count = r->size < 0 ? 0 : static_cast<uint32_t>(r->size);
  if (f->writeEntry && f->writeEntry(f, r->buffer, f->position, count)) {
    f->position += count;
    return true;
  }
  if (f->errorHandler) f->errorHandler->HandleWriteFileError(f, r->buffer, f->position, count);
  return false;
}

bool ReadFlush(IOLayer*, IORequest* r) { return r->file->handler && r->file->handler->Finish(); }

bool ReadGetSize(IOLayer*, IORequest* r) {
  r->offset = r->file->entry.fileSize;
  return true;
}

bool ReadSetSize(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  const bool grows = r->offset > f->entry.fileSize;
  f->entry.fileSize = r->offset;
  return !grows || (f->handler && f->handler->GrowCapacity());
}

bool ReadMapSpan(IOLayer*, IORequest* r) {
  return r->file->handler && r->file->handler->GetPhysicalAddressSpan(&r->offset, &r->size, r->flag != 0);
}

IOLayer MakeArchiveRead() {
  IOLayer l;
  l.flags = STACK_ARCHIVE_READ;
  l.operations[System_Zendra::IO_OPEN] = &ReadOpen;
  l.operations[System_Zendra::IO_CLOSE] = &ReadClose;
  l.operations[System_Zendra::IO_READ] = &ReadRead;
  l.operations[System_Zendra::IO_WRITE] = &ReadWrite;
  l.operations[System_Zendra::IO_FLUSH] = &ReadFlush;
  l.operations[System_Zendra::IO_GET_SIZE] = &ReadGetSize;
  l.operations[System_Zendra::IO_SET_SIZE] = &ReadSetSize;
  l.operations[System_Zendra::IO_MAP_SPAN] = &ReadMapSpan;
  return l;
}

System_Zendra::ArchiveFileHandle Open(const char* name, Archive* archive, uint64_t archiveId, const MemberEntry& entry,
                                      int32_t index, uint32_t stackFlags, uint32_t requestFlags) {
  RegisterArchiveLayers();
  ArchiveFile* f = System_Zendra::AllocateArchiveFile();
  f->stack = System_Zendra::IOStackManager::GetStack(stackFlags);
  f->archive = archive;
  f->archiveId = archiveId;
  IORequest r;
  r.name = name;
  r.flags = requestFlags;
  r.entry = &entry;
  r.index = index;
  return System_Zendra::OpenOnStack(f, &r);
}

}  // namespace

const IOLayer& ArchiveReadLayerTemplate() {
  static const IOLayer l = MakeArchiveRead();
  return l;
}

void RegisterArchiveLayers() {
  static std::once_flag once;
  std::call_once(once, [] {
    System_Zendra::IOStackManager::RegisterLayerTemplate(STACK_ARCHIVE_READ, &ArchiveReadLayerTemplate());
  });
}

void SetRepairHandlerFactory(RepairHandlerFactory factory) {
  g_repairFactory.store(factory, std::memory_order_release);
}

uint32_t MemberStackFlags(const Archive& archive, const MemberEntry& entry, uint32_t openFlags) {
  uint32_t flags = STACK_ARCHIVE_READ;
  if (openFlags & OPEN_LOCKED) flags |= STACK_LOCK;
  const bool attributesKept = archive.attributeFlags & (1 | 4);
  uint32_t verify;
  {
    platform::CriticalSectionGuard guard(GetModuleLock());
    verify = GetOptions().verifyWithAttributes;
  }
  if (entry.verify && verify && !(openFlags & OPEN_RAW)) flags |= STACK_CHECKSUM;
  if ((openFlags & OPEN_IN_PLACE) && attributesKept) flags |= STACK_CHECKSUM;
  if (entry.flags & MEMBER_METADATA_MASK) flags |= STACK_METADATA;
  return flags;
}

uint32_t CreatedMemberStackFlags(const Archive& archive, const MemberEntry& entry, uint32_t openFlags) {
  uint32_t flags = STACK_ARCHIVE_READ;
  if ((archive.attributeFlags & (1 | 4)) && !(openFlags & OPEN_RAW)) flags |= STACK_CHECKSUM;
  if (openFlags & OPEN_LOCKED) flags |= STACK_LOCK;
  if (entry.flags & MEMBER_DELTA) flags |= STACK_DELTA;
  return flags;
}

System_Zendra::ArchiveFileHandle OpenMember(const char* name, Archive* archive, uint64_t archiveId,
                                            const MemberEntry& entry, int32_t index, uint32_t openFlags) {
  // Open flag 0x200 first prepares the archive for writing, which the write path provides; the
  // in-place handler kinds come with it.
  return Open(name, archive, archiveId, entry, index, MemberStackFlags(*archive, entry, openFlags), openFlags);
}

System_Zendra::ArchiveFileHandle CreateMember(const char* name, Archive* archive, uint32_t openFlags,
                                              const MemberEntry& entry, int32_t index) {
  return Open(name, archive, 0, entry, index, CreatedMemberStackFlags(*archive, entry, openFlags),
              openFlags | System_Zendra::REQUEST_WRITING);
}

}  // namespace Zendra
