// Whether the bytes a member read needs are on disk: an archive may itself be a streamed file
// whose bytes are only partly local. The answer comes from the storage's chunk bitfield
// (IsRangeLocal) and the archive's layout: a member's stored bytes at its data position, the
// table of 16-byte block digests right after them when the archive keeps digests, and for a delta
// member every earlier version along its chain.
//
// Locality values of the functions that follow delta chains: 1 local, 0 not local, -1 not found
// (or not decidable).
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"

namespace System_Zendra {

// What a LocalityHelper reads about the file it asks for.
class LocalityHelper {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    // The stored span of a logical range (member offsets), asking the tables to be local.
    virtual bool MapSpan(uint64_t* offset, uint64_t* length) = 0;
    virtual const char* GetName() = 0;
    virtual uint64_t GetArchiveId() = 0;
    virtual ArchiveFile* GetFile() = 0;
    // The stream of the archive's own file, or null.
    virtual Halvorn::File::StreamRecord* GetArchiveStorage() = 0;
    // The stream of the file's own FileLayer, or null.
    virtual Halvorn::File::StreamRecord* GetOwnStorage() = 0;
  };

  // Over an open archive file handle.
  class HZFileSource : public Source {
   public:
    explicit HZFileSource(const ArchiveFileHandle& handle) : m_handle(handle) {}
    bool MapSpan(uint64_t* offset, uint64_t* length) override;
    const char* GetName() override { return m_handle.GetName(); }
    uint64_t GetArchiveId() override { return m_handle.GetArchiveId(); }
    ArchiveFile* GetFile() override { return m_handle.file(); }
    Halvorn::File::StreamRecord* GetArchiveStorage() override;
    Halvorn::File::StreamRecord* GetOwnStorage() override;

   private:
    ArchiveFileHandle m_handle;
  };

  // Takes the source.
  LocalityHelper(Source* source, uint64_t offset, uint64_t length);
  virtual ~LocalityHelper();
  LocalityHelper(const LocalityHelper&) = delete;
  LocalityHelper& operator=(const LocalityHelper&) = delete;

  virtual bool IsNameLocal() = 0;
  virtual bool IsWholeFileLocal() = 0;
  virtual bool IsSpanLocal() = 0;
  // Whether [offset, offset + length) of the file can be read without a fetch.
  virtual bool IsLocal();

 protected:
  Source* m_source;
  ArchiveFile* m_file;
  uint64_t m_offset;
  uint64_t m_length;
};

class IsLogicalLocalHelper : public LocalityHelper {
 public:
  using LocalityHelper::LocalityHelper;
  bool IsNameLocal() override;
  bool IsWholeFileLocal() override;
  bool IsSpanLocal() override;
};

// 1 or 0; 1 for a null handle.
uint8_t IsLogicalRangeLocal(const ArchiveFileHandle& handle, uint64_t offset, uint64_t length);
// The member's whole stored data and digest table (its chain for a delta member); 1 for a null
// handle.
int32_t IsArchiveFileLocal(const ArchiveFileHandle& handle);
// The member of that name (in that archive, 0: any searchable one) and, for a delta member,
// every earlier version along its chain.
int32_t IsPathLocal(const char* name, uint64_t archiveId);

}  // namespace System_Zendra
