/*
 * Repairs damaged parts of archives by dropping the bad range from the local copy, so that the
 * next read fetches it again, and then reading into the caller's buffer. Tables, sector tables and
 * MD5 blocks each have an entry point in the handler; where a range cannot be dropped, RepairFile
 * falls back to deleting the member and reading it through a new handle. Steps go to the repair
 * log, and outcomes go to three process-wide hooks. InstallRepairOnDemand connects all this to the
 * archive code.
 */
#include "archive/zfile/repair_on_demand.h"

#include <strings.h>
#include <atomic>
#include <cstring>
#include <string>

#include "archive/common/archive_error.h"
#include "archive/format/classic_tables.h"
#include "archive/hash/md5.h"
#include "archive/io/io_handlers.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/member_open.h"
#include "archive/zfile/repair.h"
#include "archive/zfile/zfile.h"
#include "base/strings/hex.h"

namespace Halvorn::Zendra {
namespace {

using System_Zendra::ArchiveFile;
using System_Zendra::ArchiveFileHandle;
using ::Zendra::ERROR_TRANSFORM;
using ::Zendra::SetArchiveError;
using ::Zendra::WriteRepairLog;

// Bounds the rounds of dropping and reading, so that storage which keeps returning bad data cannot
// hold the caller forever.
constexpr int kAttempts = 3;
// Longest key handed to a hook, in characters without the terminator.
constexpr size_t kMaxKey = 260;

// The types are taken from RepairHooks, so a changed hook signature there carries over to these
// slots.
std::atomic<decltype(RepairHooks::corrupted)> g_corrupted{nullptr};
std::atomic<decltype(RepairHooks::repaired)> g_repaired{nullptr};
std::atomic<decltype(RepairHooks::failed)> g_failed{nullptr};

// The hooks take an offset as two 32-bit halves: 0x123456789 is passed as low 0x23456789 and high
// 1.
uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
// Matches the %lld of the log formats.
long long Signed(uint64_t v) { return static_cast<long long>(v); }

// Passes a bare event name, while the other two hooks normally get a key that names archive and
// file. The hook is loaded once, so it cannot turn null between test and call.
void Corrupted(const char* event, uint64_t offset, uint32_t length) {
  if (auto hook = g_corrupted.load()) hook(event, Low(offset), High(offset), length);
}
void Repaired(const std::string& key, uint64_t offset, uint32_t amount) {
  if (auto hook = g_repaired.load()) hook(key.c_str(), Low(offset), High(offset), amount);
}
void Failed(const std::string& key, uint64_t offset, uint32_t amount, const char* error) {
  if (auto hook = g_failed.load()) hook(key.c_str(), Low(offset), High(offset), amount, error);
}

// "S-A-%s;F-%s;", "M-A-%s;F-%s;", "A-%s;F-%s;" with the archive's and the file's names.
std::string Key(const char* kind, const ArchiveFile* file) {
  // Missing names become empty text, so a null file with kind S- gives S-A-;F-; and the key keeps
  // its shape.
  std::string key = std::string(kind) + "A-" + (file && file->archiveName ? file->archiveName : "") + ";F-" +
                    (file && file->name ? file->name : "") + ";";
  // A long key loses its end, which can include part of the file name and the closing semicolon.
  if (key.size() > kMaxKey) key.resize(kMaxKey);
  return key;
}

// Never null, so the result can go straight into a std::string.
const char* Name(const ArchiveFile* file) { return file && file->name ? file->name : ""; }

// The storage under the file's IO handler: the file it reads and the member's place there.
bool StorageOf(const ArchiveFile* file, Halvorn::File::StreamRecord** stream, uint64_t* base) {
  // Without a handler there is no known place in storage. On this path the outputs stay as the
  // caller set them, which is why callers start them at null and 0.
  if (!file || !file->handler) return false;
  const System_Zendra::HandlerContext& context = file->handler->context();
  *stream = context.archiveFile.GetFileStream();
  *base = context.base;
  return *stream != nullptr;
}

// Asks about the stream the member is really read from, as known to its IO handler.
bool Repairable(const ArchiveFile* file) {
  Halvorn::File::StreamRecord* stream = nullptr;
  uint64_t base = 0;
  return StorageOf(file, &stream, &base) && !IsStorageReadOnly(stream);
}

// The read of the IO handler's own reads: base + offset through the file it reads.
bool ReadUnderHandler(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t length) {
  if (!file || !file->handler) return false;
  const System_Zendra::HandlerContext& context = file->handler->context();
  uint32_t done = 0;
  // The base turns the member's offset into one in the underlying file. A short read is a failure,
  // because callers expect the whole section.
  return context.archiveFile.Read(buffer, context.base + offset, length, &done) && done == length;
}

bool ReadThroughEntry(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t length) {
  // The count goes in as the number of bytes wanted and comes back as the number read, so it must
  // be set before the call and compared after it.
  uint32_t done = length;
  return file->readEntry && file->readEntry(file, buffer, offset, &done) && done == length;
}

bool EndsWithWav(const char* name) {
  const size_t n = std::strlen(name);
  // The length test comes first, since a name under four characters would put the pointer before
  // its start. Case is ignored, so A.WAV matches.
  return n >= 4 && ::strcasecmp(name + n - 4, ".wav") == 0;
}

// Each call makes a new handler, which the receiver of the pointer has to own.
ZndErrorHandler* MakeHandler() { return new ZndRepairOnDemandErrorHandler(); }

// Gives the static method the plain function form that SetTableRepairFunction takes.
bool RepairTable(const ArchiveFileHandle& file, void* buffer, uint64_t offset, uint32_t length,
                 const uint8_t expectedMd5[16]) {
  return ZndRepairOnDemandErrorHandler::HandleLoadAndVerify(file, buffer, offset, length, expectedMd5);
}

}  // namespace

// The three hooks are stored one after another, each atomically but not as a set, so a repair
// running meanwhile may see old and new ones mixed. A null member switches that hook off.
void SetRepairHooks(const RepairHooks& hooks) {
  g_corrupted.store(hooks.corrupted);
  g_repaired.store(hooks.repaired);
  g_failed.store(hooks.failed);
}

// Read-only here means that a dropped range could not be fetched again. Until a repairable-storage
// function is installed, and for a null stream, the answer is true.
bool IsStorageReadOnly(Halvorn::File::StreamRecord* stream) { return !::Zendra::IsRepairableStorage(stream); }

// Drops exactly one range, given relative to the member, and leaves the raw chunk digests alone;
// MarkRangeRemote is the variant that takes them along.
bool MarkOffsetRemote(ArchiveFile* file, uint32_t length, uint64_t offset) {
  Halvorn::File::StreamRecord* stream = nullptr;
  uint64_t base = 0;
  const std::string description = DescribeFile(file);
  // The base is added here, so callers must not add it themselves: offset 512 in a member at 4096
  // drops from 4608.
  const bool ok = StorageOf(file, &stream, &base) && ::Zendra::InvalidateRange(stream, base + offset, length);
  if (ok) {
    WriteRepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", description.c_str(),
                   Signed(base + offset), static_cast<int>(length));
    return true;
  }
  WriteRepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", description.c_str(),
                 Signed(base + offset), static_cast<int>(length));
  SetArchiveError(ERROR_TRANSFORM, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                  "MarkOffsetRemote", description.c_str(), Signed(base + offset), static_cast<int>(length));
  return false;
}

// Drops the damaged range and also the member's whole block of raw chunk digests, so that data is
// not checked against stale digests after it is fetched again.
bool MarkRangeRemote(ArchiveFile* file, uint32_t length, uint64_t offset) {
  Halvorn::File::StreamRecord* stream = nullptr;
  uint64_t base = 0;
  if (!StorageOf(file, &stream, &base)) return false;
  if (!::Zendra::InvalidateRange(stream, base + offset, length)) return false;
  // An entry without a stored size is measured by its file size.
  const uint64_t stored = file->entry.storedSize ? file->entry.storedSize : file->entry.fileSize;
  const uint64_t digests =
      ::Zendra::DigestBytesFor(file->handler->context().rawChunkSize, static_cast<int64_t>(stored));
  // The digests start right behind the stored bytes: with base 1000 and 5000 bytes stored, at
  // 6000. No digests means success; if dropping them fails, the result is false although the data
  // range has already been dropped.
  return digests == 0 || ::Zendra::InvalidateRange(stream, base + stored, digests);
}

// Drops a range of the file behind the handle. The offset counts from the start of that file and
// no base is added. True means only that the range was dropped; reading and checking it again is
// up to the caller.
bool RepairChunk(const ArchiveFileHandle& handle, uint32_t length, uint64_t offset) {
  const std::string description = DescribeFile(handle.file());
  WriteRepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", description.c_str(), Signed(offset),
                 static_cast<int>(length));
  Corrupted("Section_corrupted", offset, length);
  const bool ok = ::Zendra::InvalidateRange(handle.GetFileStream(), offset, length);
  if (ok) {
    WriteRepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", description.c_str(), Signed(offset),
                   static_cast<int>(length));
    Repaired(Key("S-", handle.file()), offset, length);
    return true;
  }
  WriteRepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", description.c_str(),
                 Signed(offset), static_cast<int>(length));
  Failed(Key("S-", handle.file()), offset, length, "make_remote_error");
  SetArchiveError(ERROR_TRANSFORM, "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                  "RepairChunk", description.c_str(), Signed(offset), static_cast<int>(length));
  return false;
}

// Repairs a block or hash table: drops its range, reads it again and compares the MD5, for up to
// three rounds. Only true means the buffer holds verified bytes; after false it may contain the
// last bad read.
bool ZndRepairOnDemandErrorHandler::HandleLoadAndVerify(const ArchiveFileHandle& file, void* buffer, uint64_t offset,
                                                        uint32_t length, const uint8_t expectedMd5[16]) {
  const std::string description = DescribeFile(file.file());
  WriteRepairLog("Detected Zendra B/H table error: file = %s, offset = %lld, length = %d\n", description.c_str(),
                 Signed(offset), static_cast<int>(length));
  // Checked before anything is dropped, because read-only storage has no source to fetch the range
  // from again.
  if (IsStorageReadOnly(file.GetFileStream())) {
    WriteRepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", file.GetName());
    return false;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // If the range cannot be dropped, another read would return the same local bytes, so the loop
    // ends at once.
    if (!RepairChunk(file, length, offset)) return false;
    uint32_t done = 0;
    // A failed or short read skips the MD5 comparison and uses up one attempt.
    if (file.Read(buffer, offset, length, &done) && done == length) {
      uint8_t digest[16];
      ::Zendra::Md5Digest(digest, buffer, length);
      if (std::memcmp(digest, expectedMd5, 16) == 0) {
        WriteRepairLog("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                       description.c_str(), Signed(offset), static_cast<int>(length));
        return true;
      }
      // An MD5 is 16 bytes, so 32 hex digits and the terminator.
      char expected[33];
      char computed[33];
      Halvorn::String::DigestToHex(expectedMd5, expected);
      Halvorn::String::DigestToHex(digest, computed);
      SetArchiveError(ERROR_TRANSFORM, "%s - fail md5 verification %s %s",
                      "Halvorn::Zendra::ZndRepairOnDemandErrorHandler::HandleLoadAndVerify", expected, computed);
    }
    WriteRepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                   description.c_str(), Signed(offset), static_cast<int>(length));
  }
  return false;
}

// Takes the range of the sector table within the member and passes it to RepairFile, which refills
// the table in place.
bool ZndRepairOnDemandErrorHandler::HandleInitSectorTableError(ArchiveFile* file, void* table, uint64_t offset,
                                                               uint32_t length) {
  WriteRepairLog("Detected ZND sector table error: file = %s, offset = %lld, length = %d\n", DescribeFile(file).c_str(),
                 Signed(offset), static_cast<int>(length));
  if (!file || !file->archive || !file->handler) return false;
  // Members with raw chunks are not repaired on this path; the error stays with the caller.
  if (file->handler->context().rawChunkSize != 0) return false;
  if (!Repairable(file)) {
    WriteRepairLog("Could not repair because the storage file (\"%s\") is readonly.\n",
                   file->handler->context().archiveFile.GetName());
    return false;
  }
  return RepairFile(file, table, offset, length);
}

// Repairs one section of a member: drop it, read it again under the IO handler, and drop it once
// more after each failed read. Success means that the full length was read; the content is not
// compared with a digest here.
bool RepairFile(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t length) {
  const std::string description = DescribeFile(file);
  WriteRepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", description.c_str(),
                 Signed(offset), static_cast<int>(length));
  Corrupted("Section_corrupted", offset, length);
  if (!MarkRangeRemote(file, length, offset)) {
    WriteRepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", description.c_str(),
                   Signed(offset), static_cast<int>(length));
    SetArchiveError(ERROR_TRANSFORM, "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
                    "RepairFile", description.c_str(), Signed(offset), static_cast<int>(length));
    // The section cannot be fetched again on its own, so the whole member is replaced instead, and
    // that result is the final one.
    return RepairCacheFile(file, buffer, offset, length);
  }
  WriteRepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", description.c_str(),
                 Signed(offset), static_cast<int>(length));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Reads below the handler's own processing, so the buffer receives the bytes as they are
    // stored.
    if (ReadUnderHandler(file, buffer, offset, length)) {
      WriteRepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n",
                     description.c_str(), Signed(offset), static_cast<int>(length));
      Repaired(Key("S-", file), offset, length);
      return true;
    }
    SetArchiveError(ERROR_TRANSFORM, "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                    "RepairFile", description.c_str(), Signed(offset), static_cast<int>(length));
    WriteRepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", description.c_str(),
                   Signed(offset), static_cast<int>(length));
    // A failed read may have left part of the range in the local copy, so it is dropped before the
    // next try. If that fails, the remaining tries are given up and read_error is reported.
    if (!MarkRangeRemote(file, length, offset)) break;
  }
  Failed(Key("S-", file), offset, length, "read_error");
  return false;
}

// Deletes the member and reads the section through a newly opened handle. The caller's own file
// object is not switched to the new one; only its buffer is filled.
bool RepairCacheFile(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t length) {
  if (!file) return false;
  // Copied because the name is still needed for the reopen and the log after the member is
  // deleted.
  const std::string name = Name(file);
  // ownArchiveId stands in when archiveId is 0.
  const uint64_t archiveId = file->archiveId ? file->archiveId : file->ownArchiveId;
  const bool deleted = ZFileDeleteFile(archiveId, name.c_str()) != 0;
  // WAV members are deleted but not read again, so the result is false even when the deletion
  // worked, and no hook is called.
  if (EndsWithWav(name.c_str())) {
    if (deleted) {
      WriteRepairLog("Deleted and skipped reloading cached WAV file %s\n", name.c_str());
    } else {
      SetArchiveError(ERROR_TRANSFORM, "%s -  Failed to delete %s", "RepairCacheFile", name.c_str());
    }
    return false;
  }
  const std::string key = Key("", file);
  if (!deleted) {
    WriteRepairLog("Failed to delete %s\n", name.c_str());
    Failed(key, offset, length, "delete_file_error");
    SetArchiveError(ERROR_TRANSFORM, "%s -  Error in deleting %s", "RepairCacheFile", name.c_str());
    return false;
  }
  WriteRepairLog("Successfully deleted %s\n", name.c_str());
  ArchiveFileHandle reopened;
  // Id 0 searches the open archives instead of the one just purged, so another archive can supply
  // the member.
  if (!ZFileOpenFileEx(name.c_str(), uint64_t{0}, 0, &reopened)) {
    WriteRepairLog("Failed to reopen %s\n", name.c_str());
    Failed(key, offset, length, "open_file_error");
    return false;
  }
  ZFileSetFilePointer(&reopened, static_cast<int64_t>(offset));
  uint32_t done = 0;
  const bool ok = ZFileReadFile(&reopened, buffer, length, &done) && done == length;
  if (ok) {
    WriteRepairLog("Successfully reloaded %s\n", name.c_str());
    Repaired(key, offset, length);
  } else {
    WriteRepairLog("Failed to reload %s\n", name.c_str());
    Failed(key, offset, length, "read_file_error");
  }
  // Reached after a good and a bad read alike, so the new handle does not stay open.
  ZFileCloseFile(&reopened);
  return ok;
}

// Goes straight to replacing the member, with no attempt to drop a range first.
bool ZndRepairOnDemandErrorHandler::HandleNonStreamableFileError(ArchiveFile* file, void* buffer, uint64_t offset,
                                                                 uint32_t length) {
  return RepairCacheFile(file, buffer, offset, length);
}

// Repairs a block whose MD5 did not match, in two stages: first the data, then its entry in the
// digest table, since either may be the damaged one. True means both were read again into the
// record; comparing them is left to the caller.
bool ZndRepairOnDemandErrorHandler::HandleMD5BlockError(const MD5BlockErrorRecord& record) {
  ArchiveFile* file = record.file;
  const std::string description = DescribeFile(file);
  WriteRepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", description.c_str(),
                 static_cast<int>(record.block), static_cast<int>(record.amount));
  // For this event the hook's offset arguments carry the block number, not a byte position.
  Corrupted("MD5block_corrupted", record.block, record.amount);
  // Leaves before the first drop; the hooks have seen the corruption but get no failure report.
  if (!file || !Repairable(file)) return false;
  const std::string key = Key("M-", file);
  // Widened before multiplying, because the product can pass 32 bits: block 70000 of 65536 bytes
  // starts at 4587520000.
  const uint64_t offset = uint64_t{record.block} * record.blockSize;
  if (!MarkOffsetRemote(file, record.amount, offset)) {
    WriteRepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
                   description.c_str(), static_cast<int>(record.block), static_cast<int>(record.amount));
    Failed(key, offset, record.amount, "make_remote_error");
    SetArchiveError(ERROR_TRANSFORM, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                    "Halvorn::Zendra::ZndRepairOnDemandErrorHandler::HandleMD5BlockError", description.c_str(),
                    static_cast<int>(record.block), static_cast<int>(record.amount));
    return false;
  }
  // Uses the file's own read entry, with an offset relative to the member, not the handler's base.
  if (!ReadThroughEntry(file, record.data, offset, record.amount)) {
    WriteRepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", description.c_str(),
                   Signed(offset), record.amount);
    Failed(key, offset, record.amount, "read_data_error");
    SetArchiveError(ERROR_TRANSFORM, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                    "Halvorn::Zendra::ZndRepairOnDemandErrorHandler::HandleMD5BlockError", description.c_str(),
                    Signed(offset), record.amount);
    return false;
  }
  WriteRepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", description.c_str(),
                 Signed(offset), record.amount);
  // Reported as soon as the data is back, so a failure in the digest stage can still follow under
  // the same key.
  Repaired(key, offset, record.amount);
  // Each digest takes 16 bytes: with the table at 8000, block 3 has its digest at 8048.
  const uint64_t digestAt = record.digestTablePosition + 16 * uint64_t{record.block};
  // Only this one digest is dropped; the rest of the table keeps its local copy.
  if (!MarkOffsetRemote(file, 16, digestAt)) {
    WriteRepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
                   description.c_str(), static_cast<int>(record.block), static_cast<int>(record.amount));
    Failed(key, digestAt, 16, "make_remote_error");
    SetArchiveError(ERROR_TRANSFORM, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                    "Halvorn::Zendra::ZndRepairOnDemandErrorHandler::HandleMD5BlockError", description.c_str(),
                    static_cast<int>(record.block), static_cast<int>(record.amount));
    return false;
  }
  // Overwrites the record's digest, so the caller's next comparison uses the value fetched again.
  if (!ReadThroughEntry(file, record.digest, digestAt, 16)) {
    WriteRepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", description.c_str(),
                   Signed(digestAt), 16u);
    Failed(key, digestAt, 16, "read_md5_error");
    SetArchiveError(ERROR_TRANSFORM, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                    "Halvorn::Zendra::ZndRepairOnDemandErrorHandler::HandleMD5BlockError", description.c_str(),
                    Signed(digestAt), 16u);
    return false;
  }
  WriteRepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", description.c_str(),
                 Signed(digestAt), 16u);
  Repaired("MD5block_repaired", digestAt, 16);
  return true;
}

// Both registrations are needed: the factory serves errors in open members, the table function
// those in block and hash tables.
void InstallRepairOnDemand() {
  ::Zendra::SetRepairHandlerFactory(&MakeHandler);
  ::Zendra::SetTableRepairFunction(&RepairTable);
}

// Clears both registrations. Handlers already made by the factory are not touched, and the hooks
// stay set.
void RemoveRepairOnDemand() {
  ::Zendra::SetRepairHandlerFactory(nullptr);
  ::Zendra::SetTableRepairFunction(nullptr);
}

}  // namespace Halvorn::Zendra
