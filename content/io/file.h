// Files of the content library's file layer: the counted interface quarn::IFile, a file over a
// descriptor (quarn::File) and a file over a memory buffer (quarn::MemoryFile). Both come from
// fixed pools. A file is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "content/core/result.h"
#include "content/util/file_options.h"
#include "content/util/freelist.h"
#include "net/base/util.h"

namespace quarn {

// What Stat fills in.
struct FileInfo {
  enum : uint32_t { MTIME_VALID = 1, SIZE_VALID = 2 };
  uint32_t flags = 0;
  uint8_t is_directory = 0;
  int64_t mtime = 0;  // microseconds since 1970-01-01 UTC
  int64_t size = 0;
  int64_t reserved0 = 0;
  uint32_t reserved1 = 0;
  int64_t reserved2 = 0;
  int64_t reserved3 = -1;
  int64_t reserved4 = 0;
};

class IFile : public tzl::RefCountBase<IFile> {
 public:
  virtual bool CanRead() = 0;
  virtual bool IsWritable() = 0;
  virtual bool CanSeek() = 0;
  virtual bool Supports(int feature) = 0;
  virtual bool CanStat() { return true; }
  virtual int64_t NativeHandle() { return 0; }
  virtual void Flush() {}
  virtual FileOptions Options() { return FileOptions(); }
  // Reads at most *length bytes; *length receives the count (0 at the end of the file).
  virtual Result Read(void* buffer, size_t* length) = 0;
  // Writes all of data: a write that stops short is a failure (E_DISK_FULL on a full disk).
  virtual Result Write(const void* data, size_t length) = 0;
  virtual int64_t Tell() = 0;
  // whence 0 (set), 1 (current) or 2 (end); the new absolute position is written back.
  virtual Result Seek(int64_t* offset, int whence) = 0;
  virtual Result Stat(FileInfo* info) = 0;
  virtual uint64_t Alignment() = 0;
  virtual Result Control(int) { return E_UNSUPPORTED_QUERY_TYPE; }
  virtual Result Close() = 0;
  virtual std::string Path() { return std::string(); }

  // The size from Stat; E_INVALID_ARGUMENT when Stat gives none.
  Result GetSize(uint64_t* size);
};

using FilePtr = tzl::RefPtr<IFile>;

// A file over a descriptor. The descriptor is closed by Close, or at the latest when the last
// reference goes.
class File : public IFile {
  QUARN_POOLED_CLASS(File);

 public:
  File(std::string pathText, int fd) : m_path(std::move(pathText)), m_fd(fd) {}
  ~File() override;

  bool CanRead() override { return true; }
  bool IsWritable() override { return false; }
  bool CanSeek() override { return true; }
  bool Supports(int) override { return true; }
  Result Read(void* buffer, size_t* length) override;
  Result Write(const void* data, size_t length) override;
  int64_t Tell() override;
  Result Seek(int64_t* offset, int whence) override;
  Result Stat(FileInfo* info) override;
  uint64_t Alignment() override { return 0; }
  Result Close() override;
  std::string Path() override { return m_path; }

 private:
  std::string m_path;
  int m_fd;  // -1 once closed
};

// A file over a memory buffer: read-only, fixed-size (writes stay inside the buffer) or
// growable (a write past the end moves the content to a larger buffer, which it then owns).
// Owned buffers come from tzl::Allocate.
class MemoryFile : public IFile {
  QUARN_POOLED_CLASS(MemoryFile);

 public:
  MemoryFile(void* data, uint32_t size, bool readOnly, bool fixedSize, bool owned)
      : m_data(static_cast<uint8_t*>(data)),
        m_size(size),
        m_readOnly(readOnly),
        m_fixedSize(fixedSize),
        m_owned(owned) {}
  ~MemoryFile() override;

  bool CanRead() override { return true; }
  bool IsWritable() override { return !m_readOnly; }
  bool CanSeek() override { return true; }
  bool Supports(int) override { return true; }
  Result Read(void* buffer, size_t* length) override;
  Result Write(const void* data, size_t length) override;
  int64_t Tell() override { return m_position; }
  Result Seek(int64_t* offset, int whence) override;
  Result Stat(FileInfo* info) override;
  uint64_t Alignment() override { return 0; }
  Result Close() override { return E_SUCCESS; }

  const uint8_t* data() const { return m_data; }
  uint32_t size() const { return m_size; }

 private:
  uint8_t* m_data;
  uint32_t m_size;
  uint32_t m_position = 0;
  bool m_readOnly;
  bool m_fixedSize;
  bool m_owned;
};

}  // namespace quarn
