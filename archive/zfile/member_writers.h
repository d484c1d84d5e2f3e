// The writable IO handler kinds: members stored as they are (written sequentially, or rewritten
// in place in one write) and sector-compressed members (compressed sector by sector with the
// archive's compression list, with their sector table and checksum block; sequentially, or
// within their existing extent). The archive read layer hands them Write at the file's
// position, Flush and Close (Finish), and SetSize (GrowCapacity).
//
// A sequential sector writer cannot know its stored size ahead, so at its first raw write it is
// given the largest extent its member can need (every sector stored raw, the table and the
// checksum block) at the data end, and hands back what it did not use when it completes. The
// extent is its own from then on: no lock is held between calls, and writers of several members
// of one archive (on one thread or several) never overlap.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/io/io_handlers.h"

namespace Zendra {

struct Archive;

// The factory of the writable kinds (installed with the archive's layers).
System_Zendra::IOHandler* MakeWriteHandler(System_Zendra::HandlerKind kind, bool sectored,
                                           System_Zendra::ArchiveFile* file, System_Zendra::HandlerContext context);

// The archive that holds a member's data (the parent of a prefixed view).
Archive* DataArchiveOf(const System_Zendra::ArchiveFile* file);
// Stores the member's entry into the archive's member vector at its index (archive lock).
void StoreMemberEntry(Archive* archive, int32_t index, const MemberEntry& entry);

// The largest stored size a sector-compressed member of `fileSize` bytes can take: every
// sector raw, the sector table and the checksum block (none for a single unit).
uint64_t WorstStoredSize(uint64_t fileSize, uint32_t sectorSize);

// What the writable kinds share: the member's archive and the promise ZFileCreateFile made.
class WriterState {
 public:
  explicit WriterState(System_Zendra::ArchiveFile* file);
  Archive* archive() const { return m_archive; }
  // The member's data position is set: base, handler and companion follow.
  void Place(System_Zendra::IOHandler* handler, uint64_t position);
  // Releases the promise (once).
  void ReleasePromise();
  // The member's old extent (its stored bytes and trailer) when it had one.
  uint64_t oldPosition() const { return m_oldPosition; }
  uint64_t oldExtent() const { return m_oldExtent; }

 private:
  System_Zendra::ArchiveFile* m_file;
  Archive* m_archive;
  uint64_t m_promise;
  uint64_t m_oldPosition;
  uint64_t m_oldExtent;
};

class ZendraReadWriteHandler : public System_Zendra::ZendraReadHandler {
 public:
  ZendraReadWriteHandler(System_Zendra::ArchiveFile* file, System_Zendra::HandlerContext context);
  ~ZendraReadWriteHandler() override;
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finish() override;
  void SetExpectedSize(uint64_t size) override { m_expected = size; }

 protected:
  // The member is complete with what was written.
  void Complete();
  WriterState m_state;
  uint64_t m_written = 0;
  uint64_t m_expected = 0;
  uint64_t m_allocated = 0;  // bytes this writer placed for the member (with trailer)
  bool m_completed = false;
};

class ZendraInPlaceReadWriteHandler : public ZendraReadWriteHandler {
 public:
  using ZendraReadWriteHandler::ZendraReadWriteHandler;
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finish() override;
};

class SectorReadWriteHandler : public System_Zendra::SectorReadHandler {
 public:
  SectorReadWriteHandler(System_Zendra::ArchiveFile* file, System_Zendra::HandlerContext context);
  ~SectorReadWriteHandler() override;
  bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finish() override;
  bool GrowCapacity() override { return !m_started; }
  void SetExpectedSize(uint64_t size) override { m_expected = size; }

 protected:
  // The table for the member's file size; a member of fewer than two sectors becomes a single
  // unit (no stored table).
  void ResetTable();
  // Compresses sectors first..first + count - 1 into the work buffer and sets their table
  // entries (and checksums); the stored bytes are m_work[0, table[first + count] - table[first]).
  bool CompressSectors(const uint8_t* data, uint32_t first, uint32_t count);
  bool CompressAndWriteSectors(const uint8_t* data, uint32_t first, uint32_t count);
  // The checksum block (compressed with the zero-run code) for table[count]; sets table[count + 1].
  void BuildChecksumBlock(std::vector<uint8_t>* block);
  bool WriteChecksumTable();
  bool CompleteWrite();
  bool WriteRaw(const void* buffer, uint64_t offset, uint32_t count);
  virtual bool PlaceExtent();
  uint32_t UnitSize() const;

  WriterState m_state;
  std::vector<uint16_t> m_list;
  std::vector<uint8_t> m_pending;  // the bytes of a sector not yet complete
  std::vector<uint8_t> m_work;
  uint64_t m_written = 0;
  uint64_t m_expected = 0;
  uint64_t m_claimed = 0;  // the extent given at the first raw write (stored bytes)
  bool m_extentReserved = false;
  bool m_rawWritten = false;
  bool m_started = false;
  bool m_completed = false;
};

class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
 public:
  SectorInPlaceReadWriteHandler(System_Zendra::ArchiveFile* file, System_Zendra::HandlerContext context);
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finish() override;

 protected:
  bool PlaceExtent() override { return true; }
};

}  // namespace Zendra
