/*
 * Opens and creates archive members as ArchiveFile objects on a stack of I/O layers, and supplies
 * the layer that talks to the archive itself. OpenMember and CreateMember choose the layers from
 * the entry and the open flags, and Open runs the request through the stack down to ReadOpen.
 * There PrepareMemberFile fills in the file and takes an archive reference, and a handler for
 * reading, writing or in-place work is made; ReadClose undoes this. For archives that keep block
 * digests, AttachCompanionFile then gives the handler a second file over the same data. A prefixed
 * archive's data is reached through its parent.
 */
#include "archive/zfile/member_open.h"

#include <atomic>
#include <mutex>

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/io/error_handlers.h"
#include "archive/io/io_handlers.h"
#include "archive/io/io_stack.h"
#include "archive/io/md5_block_layer.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/checksum_layer.h"
#include "archive/zfile/delta_layer.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/member_writers.h"
#include "archive/zfile/repair.h"
#include "archive/zfile/write_changes.h"

namespace Zendra {
namespace {

using System_Zendra::ArchiveFile;
using System_Zendra::IOLayer;
using System_Zendra::IORequest;

// Null until SetRepairHandlerFactory is called, which means no repair on demand. The release store
// there pairs with the acquire loads here, so a thread that sees the factory also sees what was
// set up before it.
std::atomic<RepairHandlerFactory> g_repairFactory{nullptr};

// zlib expands at most about 1,032-fold, the zero-run code 130-fold per block, both chained
// within one sector's length; a member claiming more than this per stored byte is refused.
constexpr uint64_t kMaxMemberExpansion = uint64_t{1} << 18;

bool NoRepair() {
  platform::CriticalSectionGuard guard(GetModuleLock());
  return GetOptions().noRepair != 0;
}

// What a member's handler takes from the archive that holds its data.
System_Zendra::HandlerContext ContextFor(const Archive& data, const MemberEntry& entry) {
  // `data` must be the archive that holds the bytes, not a prefixed view of it, because the base
  // is its start in the file plus the member's position.
  System_Zendra::HandlerContext context;
  context.archiveFile = data.file;
  context.archiveStart = data.archiveStart;
  context.base = data.archiveStart + entry.position;
  context.sectorSize = data.sectorSize;
  context.rawChunkSize = data.rawChunkSize();
  context.compressionList = data.compressionList;
  return context;
}

// In-place wins over writing when both flags are set. OPEN_WRITE on an archive that is not
// writable silently yields a reading handler.
System_Zendra::HandlerKind KindFor(const Archive& archive, uint32_t flags) {
  if (flags & OPEN_IN_PLACE) return System_Zendra::HandlerKind::InPlace;
  if ((flags & OPEN_WRITE) && (archive.flags & ARCHIVE_WRITABLE)) return System_Zendra::HandlerKind::ReadWrite;
  return System_Zendra::HandlerKind::Read;
}

// The standalone handler when asked for; the repair-on-demand handler for archives that keep
// digests while repair is allowed; else the refusing one.
Halvorn::Zendra::ZndErrorHandler* MakeErrorHandler(const Archive& data, uint32_t flags) {
  if (flags & OPEN_STANDALONE_REPAIR) return new Halvorn::Zendra::ZndStandaloneRepairErrorHandler();
  RepairHandlerFactory repair = g_repairFactory.load(std::memory_order_acquire);
  if (data.rawChunkSize() >= 1 && repair && !NoRepair()) {
    // A factory may return null; the refusing handler is then used, so the result is not null. The
    // file owns it and ReadClose deletes it.
    if (Halvorn::Zendra::ZndErrorHandler* h = repair()) return h;
  }
  return new Halvorn::Zendra::ZndErrorHandler();
}

// The companion's own error handler: refusing without repair on demand.
Halvorn::Zendra::ZndErrorHandler* MakeCompanionErrorHandler() {
  // There is no test of the chunk size as in MakeErrorHandler, because AttachCompanionFile has
  // already turned away sizes of 0 or less.
  RepairHandlerFactory repair = g_repairFactory.load(std::memory_order_acquire);
  if (repair && !NoRepair()) {
    if (Halvorn::Zendra::ZndErrorHandler* h = repair()) return h;
  }
  return new Halvorn::Zendra::ZndErrorHandler();
}

// The archive that holds the data of a (possibly prefixed) archive.
Archive* DataArchive(Archive* archive) { return archive->parentId ? GetArchivePtr(false, archive->parentId) : archive; }

bool ReadOpen(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  const bool reopen = r->flags & System_Zendra::REQUEST_REOPEN;
  // PrepareMemberFile takes the reference as its last fallible step is behind it, so a failure
  // here has nothing to give back.
  if (!PrepareMemberFile(f, r)) return false;
  Archive* archive = f->archive;
  // A reopen (the metadata layer's) keeps the reference its first open took.
  auto fail = [&] {
    if (!reopen) {
      // The pointer is cleared along with the release, so that a later ReadClose does not release
      // the archive a second time.
      f->archive = nullptr;
      archive->Release();
    }
    return false;
  };
  Archive* data = DataArchive(archive);
  uint64_t region = data ? data->archiveEnd - data->archiveStart : 0;
  // An archive being written grows past the end it had when it was opened.
  if (data && data->dataEnd != kUnknownDataEnd) region = std::max(region, data->dataEnd);
  // The position is checked first, so region - position cannot wrap around. The expansion limit is
  // 262144 with integer division: one stored byte allows a file size up to 524287, and zero stored
  // bytes allow up to 262143. Requests with REQUEST_WRITING skip these checks, as their sizes are
  // not yet backed by data.
  const MemberEntry& e = f->entry;
  // A member being read must lie inside its archive, and cannot expand beyond what any of the
  // block formats can make of its stored bytes; anything else is a hostile entry.
  const bool placed =
      (r->flags & System_Zendra::REQUEST_WRITING) ||
      (e.position <= region && e.storedSize <= region - e.position && e.fileSize / kMaxMemberExpansion <= e.storedSize);
  if (!data || !placed) return fail();
  System_Zendra::HandlerContext context = ContextFor(*data, f->entry);
  const System_Zendra::HandlerKind kind = KindFor(*archive, r->flags);
  // A raw open bypasses the sectored handler even for compressed members.
  const bool sectored = (f->entry.flags & MEMBER_COMPRESSION_MASK) && !(r->flags & OPEN_RAW);
  f->handler = System_Zendra::MakeIOHandler(kind, sectored, f, std::move(context));
  if (!f->handler) return fail();
  // A member opened again (the metadata layer's) keeps the error handler it was given.
  if (!f->errorHandler) f->errorHandler = MakeErrorHandler(*data, r->flags);
  return true;
}

bool ReadClose(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  bool ok = true;
  if (f->handler) {
    // Finish can fail, and its result becomes the result of the close, but everything is still
    // torn down. The archive reference goes last, after both handlers that work on the archive's
    // data. Each pointer is cleared, so a second close finds nothing to do.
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
  // An offset equal to the size passes this test, so a read at the end is not an error by itself;
  // a count clamped to 0 then succeeds with size 0.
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
  // readEntry may lower `count`, and both the position and the reported size follow the lowered
  // value.
  if (f->readEntry && f->readEntry(f, r->buffer, r->offset, &count)) {
    f->position += count;
    r->size = static_cast<int32_t>(count);
    return true;
  }
  r->size = 0;
  // A failed read returns false with size 0 and an unmoved position even when the error handler
  // succeeds; its success only keeps the archive error from being set here.
  if (!f->errorHandler || !f->errorHandler->HandleReadZNDFileError(f, r->buffer, f->position, count)) {
    SetArchiveError(ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", f->name,
                    static_cast<long long>(f->position), static_cast<int>(count));
  }
  return false;
}

bool ReadWrite(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  const uint32_t count = r->size < 0 ? 0 : static_cast<uint32_t>(r->size);
  // Unlike ReadRead, this works at the file's current position and ignores the request's offset. A
  // negative size is treated as 0, and the position moves only on success.
  if (f->writeEntry && f->writeEntry(f, r->buffer, f->position, count)) {
    f->position += count;
    return true;
  }
  if (f->errorHandler) f->errorHandler->HandleWriteFileError(f, r->buffer, f->position, count);
  return false;
}

bool ReadFlush(IOLayer*, IORequest* r) { return r->file->handler && r->file->handler->Finish(); }

// The size travels back in the request's offset field, the same field ReadSetSize takes it from.
bool ReadGetSize(IOLayer*, IORequest* r) {
  r->offset = r->file->entry.fileSize;
  return true;
}

bool ReadSetSize(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  // The comparison has to come before the assignment, which destroys the old size. Shrinking or
  // keeping the size needs no handler; growing does.
  const bool grows = r->offset > f->entry.fileSize;
  f->entry.fileSize = r->offset;
  return !grows || (f->handler && f->handler->GrowCapacity());
}

bool ReadMapSpan(IOLayer*, IORequest* r) {
  // Offset and size are both input and output: a logical range goes in, and the handler replaces
  // it with the physical span.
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
  // The templates must be registered before GetStack, which builds the stack from them.
  RegisterArchiveLayers();
  ArchiveFile* f = System_Zendra::AllocateArchiveFile();
  f->stack = System_Zendra::IOStackManager::GetStack(stackFlags);
  // The archive is set before the stack runs because PrepareMemberFile reads it from the file. It
  // is a borrowed pointer until that method adds the reference.
  f->archive = archive;
  f->archiveId = archiveId;
  f->openFlags = requestFlags;
  IORequest r;
  r.name = name;
  r.flags = requestFlags;
  r.entry = &entry;
  r.index = index;
  return System_Zendra::OpenOnStack(f, &r);
}

}  // namespace

// Runs for a first open only; a reopen returns early and keeps the entry, position, name and
// reference already there. Entry and name are copied, so the caller's may go away afterwards.
// f->name points into nameStorage, so that string must not change while the file is open.
bool PrepareMemberFile(ArchiveFile* f, IORequest* r) {
  Archive* archive = f->archive;
  if (!archive) return false;
  if (r->flags & System_Zendra::REQUEST_REOPEN) return true;
  if (!r->entry) return false;
  f->entry = *r->entry;
  f->index = r->index;
  f->position = 0;
  f->nameStorage = r->name ? r->name : "";
  f->name = f->nameStorage.data();
  // A non-zero id other than the archive's own must still resolve to an archive. All checks
  // precede AddRef, so false means that no reference was taken.
  if (f->archiveId != 0 && f->archiveId != archive->id && !GetArchivePtr(false, f->archiveId)) return false;
  archive->AddRef();
  // This points into the archive's own string and stays valid through the reference just taken.
  f->archiveName = archive->name.c_str();
  f->ownArchiveId = archive->id;
  return true;
}

// The companion covers the member's stored data through the digest block layer and a plain
// IOHandler. It ends up owned by the member's handler, and so must not outlive the member whose
// archive pointer it borrows. False means that the member has no companion, and both callers here
// then drop the handle.
bool AttachCompanionFile(ArchiveFile* member, int32_t blockSize, uint32_t openFlags) {
  if (blockSize <= 0 || !member->archive) return false;
  Archive* data = DataArchive(member->archive);
  if (!data) return false;
  if (!member->handler) {
    // The metadata layer reads a member before its stack has placed a handler.
    member->handler = new System_Zendra::IOHandler(member, ContextFor(*data, member->entry));
    if (!member->errorHandler) member->errorHandler = MakeErrorHandler(*data, openFlags);
  }
  System_Zendra::IOHandler* handler = member->handler;
  ArchiveFile* c = System_Zendra::AllocateArchiveFile();
  c->stack = System_Zendra::IOStackManager::GetStack(STACK_MD5_BLOCKS);
  IORequest r;
  r.name = member->name;
  r.flags = openFlags;
  r.entry = &member->entry;
  r.index = member->index;
  // The request's size field carries the digest block size to the layer here, not a byte count.
  r.size = blockSize;
  System_Zendra::ArchiveFileHandle companion = System_Zendra::OpenOnStack(c, &r);
  if (!companion) return false;
  c->entry = member->entry;
  c->index = member->index;
  c->archive = member->archive;  // the member holds the reference
  c->archiveId = member->archiveId;
  c->archiveName = member->archiveName;
  c->ownArchiveId = member->ownArchiveId;
  c->nameStorage = member->name ? member->name : "";
  c->name = c->nameStorage.data();
  c->file = handler->context().archiveFile.GetFileStream();
  // This is a copy, since the member's handler goes on using its own context. The base is read
  // before the copy is moved into the new handler.
  System_Zendra::HandlerContext context = handler->context();
  c->baseOffset = context.base;
  c->handler = new System_Zendra::IOHandler(c, std::move(context));
  c->errorHandler = MakeCompanionErrorHandler();
  // Ownership passes to the member's handler only now that the companion is complete; earlier
  // returns let the local handle drop it.
  handler->SetArchiveFile(std::move(companion));
  return true;
}

// The static object lives to the end of the program, as needed by the stack manager, which is
// given its address.
const IOLayer& ArchiveReadLayerTemplate() {
  static const IOLayer l = MakeArchiveRead();
  return l;
}

// Open calls this each time, and call_once makes the repeats cheap and concurrent first opens
// orderly. It also installs the write handler factory and the delete function.
void RegisterArchiveLayers() {
  static std::once_flag once;
  std::call_once(once, [] {
    System_Zendra::IOStackManager::RegisterLayerTemplate(STACK_ARCHIVE_READ, &ArchiveReadLayerTemplate());
    System_Zendra::IOStackManager::RegisterLayerTemplate(STACK_CHECKSUM, &ChecksumLayerTemplate());
    System_Zendra::IOStackManager::RegisterLayerTemplate(STACK_METADATA, &MetadataLayerTemplate());
    System_Zendra::IOStackManager::RegisterLayerTemplate(STACK_DELTA, &DeltaLayerTemplate());
    System_Zendra::SetWriteHandlerFactory(&MakeWriteHandler);
    // A handle's cache purge deletes its member through the write path.
    SetDeleteMemberFunction(&::ZFileDeleteFile);
  });
}

void SetRepairHandlerFactory(RepairHandlerFactory factory) {
  g_repairFactory.store(factory, std::memory_order_release);
}

// Checksums are checked when the entry asks for it and the module option allows it, unless the
// open is raw. An in-place open adds the layer whenever attribute bits 1 or 4 are kept, raw or
// not: flags of 2 give 2 & 5 = 0 and no layer, flags of 6 give 4 and the layer.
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

// For a new member the checksum layer depends on the archive's attribute bits instead of the
// entry's verify field and the module option, and a delta member gets the delta layer in place of
// the metadata layer.
uint32_t CreatedMemberStackFlags(const Archive& archive, const MemberEntry& entry, uint32_t openFlags) {
  uint32_t flags = STACK_ARCHIVE_READ;
  if ((archive.attributeFlags & (1 | 4)) && !(openFlags & OPEN_RAW)) flags |= STACK_CHECKSUM;
  if (openFlags & OPEN_LOCKED) flags |= STACK_LOCK;
  if (entry.flags & MEMBER_DELTA) flags |= STACK_DELTA;
  return flags;
}

System_Zendra::ArchiveFileHandle OpenMember(const char* name, Archive* archive, uint64_t archiveId,
                                            const MemberEntry& entry, int32_t index, uint32_t openFlags) {
  // A member opened to be written (in place, or with open flag 4 in a writable archive) is
  // written into a prepared archive, so that the write can be finished or undone.
  const bool writes = KindFor(*archive, openFlags) != System_Zendra::HandlerKind::Read;
  // Preparation comes before the open and acts on the archive that holds the data. If it fails, an
  // empty handle is returned and no file has been made.
  if (writes) {
    Archive* data = DataArchive(archive);
    if (!data || !PrepareForWrite(data)) return System_Zendra::ArchiveFileHandle();
  }
  System_Zendra::ArchiveFileHandle handle =
      Open(name, archive, archiveId, entry, index, MemberStackFlags(*archive, entry, openFlags), openFlags);
  Archive* data = handle ? DataArchive(archive) : nullptr;
  // Members with metadata bits get no companion at this point. For the others OPEN_WRITE is added
  // when writing, since an in-place open may lack that flag. If attaching fails the handle is
  // released, so the caller gets an empty one.
  if (data && data->rawChunkSize() > 0 && !(entry.flags & MEMBER_METADATA_MASK) &&
      !AttachCompanionFile(handle.file(), data->rawChunkSize(), openFlags | (writes ? uint32_t{OPEN_WRITE} : 0u))) {
    handle.Release();
  }
  return handle;
}

System_Zendra::ArchiveFileHandle CreateMember(const char* name, Archive* archive, uint32_t openFlags,
                                              const MemberEntry& entry, int32_t index) {
  // REQUEST_WRITING lets ReadOpen accept an entry whose data is not yet in the archive. The kind
  // of handler still depends on OPEN_WRITE or OPEN_IN_PLACE in openFlags.
  const uint32_t flags = openFlags | System_Zendra::REQUEST_WRITING;
  System_Zendra::ArchiveFileHandle handle =
      Open(name, archive, 0, entry, index, CreatedMemberStackFlags(*archive, entry, openFlags), flags);
  Archive* data = handle ? DataArchive(archive) : nullptr;
  // A member with both sizes 0 has no blocks to digest, so it goes without a companion.
  if (data && data->rawChunkSize() > 0 && (entry.storedSize || entry.fileSize) &&
      !AttachCompanionFile(handle.file(), data->rawChunkSize(), flags)) {
    handle.Release();
  }
  return handle;
}

}  // namespace Zendra
