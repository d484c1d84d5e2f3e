// The IO handlers of archive members: they know how a member is stored (plainly at an offset, or
// in sectors that are each compressed, optionally enciphered and checksummed, behind a sector
// offset table) and turn member offsets into bytes. The archive read layer places one in each
// member's record at open and hands it every read and write.
//
// The writable kinds (sequential and in-place writers) are made by the member writers; this
// folder builds the read kinds.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "archive/io/archive_file.h"

namespace System_Zendra {

// What a handler takes from the archive (the read layer fills it at open).
struct HandlerContext {
  ArchiveFileHandle archiveFile;  // the file that holds the archive (or a companion file)
  uint64_t base = 0;              // the member's data position in that file
  uint32_t sectorSize = 0;        // the archive's sector size
  uint64_t archiveStart = 0;
  int32_t rawChunkSize = 0;               // of the archive's digest trailers
  std::vector<uint16_t> compressionList;  // the archive's list (write kinds)
};

class IOHandler {
 public:
  IOHandler(ArchiveFile* file, HandlerContext context);
  virtual ~IOHandler() = default;
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;

  // Slot 1: reads at base + offset through the archive file.
  virtual bool ReadData(void* buffer, uint64_t offset, uint32_t* count);
  // Slot 2: marks the file's readEntry as ReadData, then reads.
  virtual bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count);
  // Slot 3: the stored span of [offset, offset + length); localOnly asks the tables to be local.
  virtual bool GetPhysicalAddressSpan(uint64_t* offset, int32_t* length, bool localOnly);
  // Slot 4: writes at base + offset through the archive file (companion files); the read kinds
  // fail.
  virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t count);
  // Slot 5.
  virtual bool Finish() { return true; }
  // Slot 6: min(count, size - position), never negative.
  virtual uint32_t ClampReadSize(uint32_t count, uint64_t position);
  // Slot 7: base := the file's data position in the archive's file.
  virtual void RefreshBase() { m_context.base = m_context.archiveStart + m_file->entry.position; }
  // Slot 8.
  virtual bool GrowCapacity() { return true; }
  // Slot 9.
  virtual void SetExpectedSize(uint64_t) {}

  ArchiveFile* file() const { return m_file; }
  const HandlerContext& context() const { return m_context; }
  // The member's data position in the archive file changes when a writer places the member.
  void SetBase(uint64_t base) { m_context.base = base; }
  // A companion file takes the archive file's place (every raw read and write then passes its
  // MD5 block layer).
  void SetArchiveFile(ArchiveFileHandle file) { m_context.archiveFile = std::move(file); }

 protected:
  // Slot 10: read at base + offset through the archive file; true only when all bytes came.
  bool PerformRead(void* buffer, uint64_t offset, uint32_t count);
  // A failed read: a streamed archive fails (the storage fetches and retries); otherwise the
  // error handler's HandleNonStreamableFileError decides.
  bool RepairFailedRead(void* buffer, uint64_t offset, uint32_t count);

  ArchiveFile* m_file;
  HandlerContext m_context;
};

// Uncompressed members, read only.
class ZendraReadHandler : public IOHandler {
 public:
  using IOHandler::IOHandler;
  bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
  bool WriteData(const void*, uint64_t, uint32_t) override { return false; }
  uint32_t ClampReadSize(uint32_t count, uint64_t position) override;
};

// Sector-compressed members, read only.
class SectorReadHandler : public IOHandler {
 public:
  SectorReadHandler(ArchiveFile* file, HandlerContext context);
  bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
  bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) override;
  bool GetPhysicalAddressSpan(uint64_t* offset, int32_t* length, bool localOnly) override;
  bool WriteData(const void*, uint64_t, uint32_t) override { return false; }

  // Loads the sector table and the checksum table once (under the handler's lock).
  bool LoadTables(bool localOnly);
  uint32_t sectorCount() const { return m_sectorCount; }
  const std::vector<uint32_t>& sectorTable() const { return m_table; }
  bool hasChecksums() const { return !m_checksums.empty(); }
  uint32_t fileKey() const { return m_fileKey; }

 protected:
  bool InitializeSectorTable();
  bool ValidateSectorTable();
  bool InitializeChecksumTable();
  uint32_t ExpectedLength(uint32_t sector) const;
  // Sector transform: decipher, verify the checksum, decompress into exactly the expected length.
  bool TransformSector(uint32_t sector, uint8_t* stored, uint32_t storedLength, uint8_t* out);
  // Sectors first..last whole into out (their expected lengths in all).
  bool ReadAndDecompressData(uint32_t first, uint32_t last, uint8_t* out);
  bool FillCache(uint32_t sector);
  bool ReadSectors(uint8_t* buffer, uint64_t offset, uint32_t count);

  uint32_t m_sectorSize = 0;
  uint32_t m_fileKey = 0;
  bool m_enciphered = false;
  bool m_zcomp = true;  // the multiplexer; else the explode decoder
  bool m_singleUnit = false;
  bool m_invalidSingleUnit = false;
  std::vector<uint32_t> m_table;
  std::vector<uint32_t> m_checksums;
  uint32_t m_sectorCount = 0;
  std::vector<uint8_t> m_cache;
  int64_t m_cachedSector = -1;
  std::mutex m_lock;
  bool m_loaded = false;
};

// The largest single-unit member read (its one sector is decompressed whole).
inline constexpr uint64_t kMaxSingleUnitSize = uint64_t{64} << 20;

enum class HandlerKind { Read, ReadWrite, InPlace };

// The handler for a member: the sector variant when `sectored`. The writable kinds come from
// the factory the member writers install; without it they are not available (null).
IOHandler* MakeIOHandler(HandlerKind kind, bool sectored, ArchiveFile* file, HandlerContext context);
using WriteHandlerFactory = IOHandler* (*)(HandlerKind kind, bool sectored, ArchiveFile* file, HandlerContext context);
void SetWriteHandlerFactory(WriteHandlerFactory factory);

// The readEntry functions of a record.
bool ReadThroughData(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t* count);
bool ReadThroughInitialize(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t* count);
bool WriteThroughData(ArchiveFile* file, const void* buffer, uint64_t offset, uint32_t count);

}  // namespace System_Zendra
