// The archive object, its counted references by id, and the accessors of its member entries
// whichever table form is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/format/archive_header.h"
#include "archive/format/classic_tables.h"
#include "archive/format/digest_index.h"
#include "archive/format/packed_tables.h"
#include "archive/hash/md5.h"
#include "archive/io/archive_file.h"
#include "platform/critical_section.h"

namespace Zendra {

struct Listfile;

inline constexpr uint64_t kUnknownDataEnd = ~uint64_t{0};

// A partly verified member's running checksums, kept between opens (the checksum layer).
struct SavedChecksumState {
  int32_t index = 0;
  uint64_t hashedUpTo = 0;
  Md5Context md5;
  uint32_t crc = 0;
};

// One entry of the archive's name list.
struct NameListEntry {
  const char* name = nullptr;
  uint32_t memberIndex = kSlotUnused;  // all ones for a special name
};

// Buffers an embedding application may attach; wiped and freed at close (which then reports
// failure).
struct AttachedBuffers {
  std::vector<uint8_t> buffers[3];
  std::string path;
};

struct Archive {
  Archive();
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  platform::CriticalSection lock;  // recursive: writes, lookups in writable archives, table loading
  uint64_t id = 0;
  System_Zendra::ArchiveFileHandle file;  // null for an archive without a file
  uint64_t parentId = 0;
  ArchiveHeader header;
  uint8_t headerImage[kMaxHeaderSize] = {};
  uint64_t archiveStart = 0;
  uint64_t archiveEnd = 0;
  uint32_t flags = 0;
  uint32_t sectorSize = 0;
  uint8_t compressTables = 0;
  uint8_t setFileSize = 0;
  uint64_t minFileSize = 0;
  std::string name;
  std::string prefix;
  uint32_t attributeFlags = 0;
  std::unique_ptr<PackedBlockTable> packedBlocks;
  std::unique_ptr<HashEntryTable> packedHashes;
  std::vector<MemberEntry> members;
  std::vector<HashEntry> hashEntries;
  std::map<uint64_t, uint64_t> ioTree;
  uint8_t tablesReset = 0;
  std::vector<SavedChecksumState> savedChecksums;
  uint8_t tablesLoaded = 0;
  uint16_t locale = 0;
  uint8_t platform = 0;
  uint32_t writeState = 0;
  std::vector<uint16_t> ioValues;
  std::unique_ptr<AttachedBuffers> attachedBuffers;
  bool (*closeHook)(Archive*) = nullptr;
  int32_t searchHold = 0;
  std::unique_ptr<Listfile> listfile;
  std::vector<NameListEntry> nameList;
  uint8_t listfileComplete = 0;
  int32_t listfileAcquires = 0;
  platform::CriticalSection secondLock;
  // Space management (space.h): positions relative to the archive start.
  uint64_t dataEnd = kUnknownDataEnd;
  uint64_t reserved = 0;
  platform::CriticalSection spaceLock;
  // Free regions by their size with digest trailer -> the member entry that holds each.
  std::multimap<uint64_t, uint32_t> freeList;
  // The data end never moves below this while the archive is prepared: the bytes below it are
  // the live data of the archive as stored, which a write that fails must find unchanged.
  uint64_t writeFloor = 0;
  DigestIndex digests;
  int32_t searchEnable = 0;
  // The compression list of the member writers; empty means zlib at its default level.
  std::vector<uint16_t> compressionList;
  // Set by the write path once the archive was prepared for writing.
  bool preparedForWrite = false;

  int32_t rawChunkSize() const { return header.rawChunkSize; }
  uint32_t memberCount() const { return packedBlocks ? packedBlocks->count : static_cast<uint32_t>(members.size()); }

  void AddRef();
  // The close result: true when nothing was to be done.
  bool Release();

  bool GetMemberEntry(uint32_t index, MemberEntry* entry) const;
  void SetMemberFileTime(uint32_t index, uint64_t time);
  void ClearVerifyMark(uint32_t index);
  // The member's data position, or 0x7FFFFFFFFFFFFFFF when absent.
  uint64_t FindMemberPosition(const char* name);
  uint64_t LowestSpecialPosition();
  // The member index of a name (classic lookup with neutral matches, or the packed name table),
  // or -1.
  int64_t FindMemberIndex(const char* name, uint64_t nameHash);
};

inline constexpr uint64_t kAbsentPosition = 0x7FFFFFFFFFFFFFFF;

// The archive of an id, or null (error 6 "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE" for an
// unknown or stale id; nothing for 0). With addRef the caller owns one reference.
Archive* GetArchivePtr(bool addRef, uint64_t id);

// Places a new archive in a free slot with count 1 and gives it its id: the slot number in the
// low byte and a generation above it, so that ids are never reused and later archives have
// higher ids. False when every slot is taken.
bool PlaceArchive(Archive* archive);

// Scope guards: a counted reference (ArchiveRef) and the reference with the archive lock held
// (ArchiveLock).
class ArchiveRef {
 public:
  explicit ArchiveRef(uint64_t id, bool locked = false);
  ~ArchiveRef();
  ArchiveRef(const ArchiveRef&) = delete;
  ArchiveRef& operator=(const ArchiveRef&) = delete;
  // Moves to another id, keeping the locked state.
  void Rebind(uint64_t id);
  Archive* get() const { return m_archive; }
  Archive* operator->() const { return m_archive; }
  explicit operator bool() const { return m_archive != nullptr; }

 private:
  void Drop();
  Archive* m_archive = nullptr;
  bool m_locked;
};

class ArchiveLock : public ArchiveRef {
 public:
  explicit ArchiveLock(uint64_t id) : ArchiveRef(id, true) {}
};

bool GetArchiveName(char* buffer, size_t length, uint64_t id);
// "%s#%s" of name and prefix when both are set, the prefix when only it is set, else the name.
bool GetArchiveDisplayName(char* buffer, size_t length, uint64_t id);
// The open archives' ids, highest first (at most 256).
int ListOpenArchives(uint64_t* ids, int capacity);

// Table loading (table_loading.cc).
bool InitializeTables(Archive* archive);
// Empties the tables: the archive then behaves as an empty archive.
void ResetTables(Archive* archive);

// What the repair-on-demand handler does with a table range whose digest did not match
// (HandleLoadAndVerify); none until it is installed, and then the mismatch fails.
using TableRepairFunction = bool (*)(const System_Zendra::ArchiveFileHandle& file, void* buffer, uint64_t offset,
                                     uint32_t length, const uint8_t expectedMd5[16]);
void SetTableRepairFunction(TableRepairFunction function);

}  // namespace Zendra
