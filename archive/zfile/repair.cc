/*
 * Holds the handle-level repairs and the replaceable functions they rely on. Repair first has the
 * member's stored range dropped from local storage; if that fails, it deletes the member and
 * reopens the same content from an archive further down the search order. The functions sit in
 * atomics shared by the whole process, and until one is installed its operation reports failure.
 */
#include "archive/zfile/repair.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "archive/format/archive_flags.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/zfile.h"
#include "base/clog/c_log.h"

namespace Zendra {
namespace {

std::atomic<InvalidateRangeFunction> g_invalidate{nullptr};
std::atomic<DeleteMemberFunction> g_delete{nullptr};
std::atomic<RepairableStorageFunction> g_repairable{nullptr};

}  // namespace

void WriteRepairLog(const char* format, ...) {
  // Checked first so that a disabled log costs no formatting.
  if (!Halvorn::Log::IsChannelEnabled(0)) return;
  va_list args;
  va_start(args, format);
  Halvorn::Log::WriteV(0, 0, kRepairLogFile, format, args);
  va_end(args);
}

void SetInvalidateRangeFunction(InvalidateRangeFunction function) { g_invalidate.store(function); }

bool InvalidateRange(Halvorn::File::StreamRecord* stream, uint64_t offset, uint64_t length) {
  // Loaded once into a local, so that a concurrent change cannot put null between the test and the
  // call.
  InvalidateRangeFunction f = g_invalidate.load();
  return f && stream && f(stream, offset, length);
}

void SetRepairableStorageFunction(RepairableStorageFunction function) { g_repairable.store(function); }

bool IsRepairableStorage(Halvorn::File::StreamRecord* stream) {
  RepairableStorageFunction f = g_repairable.load();
  return f && stream && f(stream);
}

void SetDeleteMemberFunction(DeleteMemberFunction function) { g_delete.store(function); }

int DeleteMember(uint64_t archiveId, const char* name) {
  DeleteMemberFunction f = g_delete.load();
  // Without a write path the answer is 0, the same as a failed deletion.
  return f ? f(archiveId, name) : 0;
}

}  // namespace Zendra

namespace System_Zendra {

using namespace Zendra;

bool ArchiveFileHandle::Repair() {
  if (!m_file) return false;
  {
    // The lock covers only the option; the repair itself runs without it.
    platform::CriticalSectionGuard guard(GetModuleLock());
    if (GetOptions().noRepair) return false;
  }
  // Neither repair is tried on a member whose patch chain is incomplete.
  if (!m_file->chainComplete) {
    if (m_file->archiveName) {
      WriteRepairLog("Repair of %s # %s: failed due to incomplete patch chain.\n", m_file->archiveName, GetName());
    } else {
      WriteRepairLog("Repair of %s: failed due to incomplete patch chain.\n", GetName());
    }
    return false;
  }
  if (!RepairRange()) {
    if (!PurgeCache()) return false;
    // Name and MD5 are copied because the handle is replaced below; the MD5 makes the reopen ask
    // for the same content.
    const std::string name = GetName();
    uint8_t md5[16];
    std::memcpy(md5, m_file->entry.md5, 16);
    ArchiveFileHandle reopened;
    if (!ZFileOpenFileEx(name.c_str(), md5, GetArchiveId(), OPEN_LOWER_ARCHIVES, &reopened)) return false;
    *this = std::move(reopened);
  }
  m_file->repaired = 1;
  return true;
}

bool ArchiveFileHandle::RepairRange() {
  if (!m_file) return false;
  ArchiveRef archive(GetArchiveId());
  if (!archive) return false;
  // A prefixed view has its tables in the parent, so file, start and chunk size are taken from
  // there.
  Archive* data = archive->parentId ? GetArchivePtr(false, archive->parentId) : archive.get();
  if (!data) return false;
  const uint64_t stored = m_file->entry.storedSize;
  // With raw chunks, the digests behind the stored bytes are dropped too, so that data and digests
  // are fetched again together.
  const uint64_t length =
      stored + (data->rawChunkSize() > 0 ? DigestBytesFor(data->rawChunkSize(), int64_t(stored)) : 0);
  const uint64_t position = data->archiveStart + m_file->entry.position;
  const bool ok = InvalidateRange(data->file.GetFileStream(), position, length);
  WriteRepairLog("Repair of %s: %s, %lld, %lld\n", GetName(), ok ? "success" : "failed",
                 static_cast<long long>(position), static_cast<long long>(length));
  return ok;
}

bool ArchiveFileHandle::PurgeCache() {
  if (!m_file) return false;
  const uint64_t id = GetArchiveId();
  uint32_t flags;
  {
    ArchiveRef archive(id);
    if (!archive) return false;
    // Copied out so that the archive reference is released before the deletion.
    flags = archive->flags;
  }
  // Deleting needs an archive opened with at least one of these two flags.
  if (!(flags & (ARCHIVE_WRITABLE | ARCHIVE_DELETE_UNPREPARED))) return false;
  const bool ok = DeleteMember(id, GetName()) != 0;
  WriteRepairLog("Cache Purge of %s: %s\n", GetName(), ok ? "success" : "failed");
  return ok;
}

}  // namespace System_Zendra
