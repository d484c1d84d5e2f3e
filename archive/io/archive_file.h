// The open-file record of the IO stack and its counted handle, and the open operations of plain
// files. Members are opened by the archive code (archive/zfile/member_open.h), which places
// the member's IO handler and error handler in the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/format/classic_tables.h"
#include "archive/io/io_layer.h"

namespace Halvorn::File {
struct StreamRecord;
}
namespace Halvorn::Zendra {
class ZndErrorHandler;
}
namespace platform {
class CriticalSection;
}
namespace Zendra {
struct Archive;
}

namespace System_Zendra {

class IOHandler;
struct ChecksumState;
struct DeltaData;
struct MD5VerifyData;

// How the archive read layer reads: through the handler's ReadData, or its InitializeAndRead until
// the sector table is loaded.
using ReadEntry = bool (*)(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t* count);
using WriteEntry = bool (*)(ArchiveFile* file, const void* buffer, uint64_t offset, uint32_t count);

inline constexpr int32_t kNoEntryIndex = -2;

// One per open; shared by handles. The layers' states hang off it.
struct ArchiveFile {
  Zendra::MemberEntry entry;  // for a plain file both sizes are the file's size at open
  int32_t index = kNoEntryIndex;
  uint64_t position = 0;                        // of the archive read layer
  Halvorn::File::StreamRecord* file = nullptr;  // the FileLayer's stream
  char* name = nullptr;
  ChecksumState* checksum = nullptr;
  platform::CriticalSection* lock = nullptr;
  IOHandler* handler = nullptr;
  Halvorn::Zendra::ZndErrorHandler* errorHandler = nullptr;
  ReadEntry readEntry = nullptr;
  WriteEntry writeEntry = nullptr;
  IOLayer* stack = nullptr;
  Zendra::Archive* archive = nullptr;
  uint64_t archiveId = 0;  // the archive to read from when it differs from `archive`; 0: archive
  std::atomic<int32_t> refCount{0};
  void* memory = nullptr;
  void* unbuffered = nullptr;
  void* alignUnit = nullptr;
  void* writeVerify = nullptr;
  DeltaData* delta = nullptr;
  MD5VerifyData* md5 = nullptr;
  uint64_t baseOffset = 0;
  uint8_t repaired = 0;
  uint8_t chainComplete = 1;
  // The member name (members); a plain file's name is a copy owned by the FileLayer.
  std::string nameStorage;
  // The archive's name for messages ("%s # %s"); null for files of no archive.
  const char* archiveName = nullptr;
  // The archive's id (ArchiveFileHandle::GetArchiveId when archiveId is 0).
  uint64_t ownArchiveId = 0;
  // The handler and error handler objects, owned by the record (destroyed by the read layer's
  // Close).
  void* handlerStorage = nullptr;
  // The open flags the member was opened with (the metadata layer opens the member again later).
  uint32_t openFlags = 0;
};

// A counted reference to an ArchiveFile. The last release sends Close down the file's stack and
// frees the record. A handle to no file answers every query with its null value.
class ArchiveFileHandle {
 public:
  ArchiveFileHandle() = default;
  // Takes a reference of the file.
  explicit ArchiveFileHandle(ArchiveFile* file);
  ArchiveFileHandle(const ArchiveFileHandle& other);
  ArchiveFileHandle& operator=(const ArchiveFileHandle& other);
  ArchiveFileHandle(ArchiveFileHandle&& other) noexcept : m_file(other.m_file) { other.m_file = nullptr; }
  ArchiveFileHandle& operator=(ArchiveFileHandle&& other) noexcept;
  ~ArchiveFileHandle() { Release(); }

  explicit operator bool() const { return m_file != nullptr; }
  ArchiveFile* file() const { return m_file; }

  // Requests down the file's stack.
  bool Read(void* buffer, uint64_t offset, uint32_t count, uint32_t* done = nullptr) const;
  bool Write(const void* buffer, uint64_t offset, uint32_t count) const;
  bool Flush() const;
  bool SetSize(uint64_t size) const;
  uint64_t GetSize() const;  // all ones on failure or null
  bool MapSpan(uint64_t* offset, int32_t* length, bool flag) const;
  // Drops this handle's reference; the last one closes and frees the file. The result is the
  // close result (true when nothing was closed).
  bool Release();

  uint64_t GetPosition() const;  // all ones when null
  void SetPosition(uint64_t position) const;
  uint64_t GetStoredSize() const;  // all ones when null
  uint64_t GetFileSize() const;    // all ones when null
  uint64_t GetDataPosition() const;
  const char* GetName() const;  // "" when null
  uint64_t GetArchiveId() const;
  Halvorn::File::StreamRecord* GetFileStream() const;
  void SetMd5BaseOffset(uint64_t offset) const;

  // Repair operations (used by the read retry of the file interface). They live with the archive
  // code (archive/zfile/handle_repair.cc), which knows archives and the streaming storage.
  bool Repair();
  bool RepairRange();
  bool PurgeCache();

 private:
  ArchiveFile* m_file = nullptr;
};

// An initialised record with refCount 0, repaired 0, chainComplete 1.
ArchiveFile* AllocateArchiveFile();
// Frees a record whose stack Open failed or that was closed.
void FreeArchiveFile(ArchiveFile* file);
// Sends Open down the file's stack with the request; on success a handle, else the record is
// freed and the handle is null.
ArchiveFileHandle OpenOnStack(ArchiveFile* file, IORequest* request);

// Plain files: stack 0x1 (+0x10 with open flag 0x20, +0xC0 with 0x40, +0x100 with 0x80); file mode
// 13 with open flag 0x8000 else 5, plus 514 with open flag 4 else 4096, plus 0x40 as given.
ArchiveFileHandle OpenPlainFile(const char* path, uint32_t openFlags);
// Creates (mode 1031 with open flag 1, else 3079).
ArchiveFileHandle CreatePlainFile(const char* path, uint32_t openFlags);

}  // namespace System_Zendra
