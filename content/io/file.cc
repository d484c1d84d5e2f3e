/*
 * Implements one file interface over two backings: a Unix descriptor and a memory buffer. The
 * descriptor file leaves the position to the kernel and uses -1 to mark itself closed, after which
 * its calls fail or do nothing. The memory file keeps a 32-bit size and position of its own and
 * moves to a new buffer when a write outgrows the old one. Read takes the wanted length and gives
 * back the count in the same variable.
 */
#include "content/io/file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "content/io/write_all.h"
#include "net/base/diag_log.h"

namespace quarn {

QUARN_POOLED_CLASS_IMPL(File, 8)
QUARN_POOLED_CLASS_IMPL(MemoryFile, 8)

Result IFile::GetSize(uint64_t* size) {
  // Goes through the virtual Stat, so it works for each kind of file; *size is written only on
  // success.
  FileInfo info;
  Result r = Stat(&info);
  if (r != E_SUCCESS) return r;
  if (!(info.flags & FileInfo::SIZE_VALID)) return E_INVALID_ARGUMENT;
  *size = static_cast<uint64_t>(info.size);
  return E_SUCCESS;
}

File::~File() {
  // A file released without Close would leak its descriptor.
  if (m_fd >= 0) close(m_fd);
}

Result File::Read(void* buffer, size_t* length) {
  if (m_fd < 0) return E_INVALID_ARGUMENT;
  ssize_t n;
  do {
    // A signal that arrives before data is no failure, so the call is repeated. One read may
    // return fewer bytes than asked for; a count of 0, not a short one, marks the end.
    n = read(m_fd, buffer, *length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *length = 0;
    return E_IO_ERROR;
  }
  *length = static_cast<size_t>(n);
  return E_SUCCESS;
}

Result File::Write(const void* data, size_t length) {
  if (m_fd < 0) return E_INVALID_ARGUMENT;
  int err = WriteAll(m_fd, data, length);
  return err ? ResultFromErrno(FileOp::kWrite, err) : E_SUCCESS;
}

int64_t File::Tell() {
  if (m_fd < 0) return 0;
  // Moving by 0 from the current place reports the position without changing it. A failure gives
  // 0, the same as the start of the file.
  off_t p = lseek(m_fd, 0, SEEK_CUR);
  return p < 0 ? 0 : static_cast<int64_t>(p);
}

Result File::Seek(int64_t* offset, int whence) {
  if (m_fd < 0) return E_INVALID_ARGUMENT;
  // The system call may know further whence values; the interface allows just these three.
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return E_INVALID_ARGUMENT;
  off_t p = lseek(m_fd, static_cast<off_t>(*offset), whence);
  if (p < 0) return E_IO_ERROR;
  *offset = static_cast<int64_t>(p);
  return E_SUCCESS;
}

Result File::Stat(FileInfo* info) {
  struct stat st;
  if (m_fd < 0 || fstat(m_fd, &st) != 0) {
    // A closed file never reaches fstat, so errno says nothing about it and EBADF is used instead.
    int err = m_fd < 0 ? EBADF : errno;
    char text[64];
    TZL_LOG(tzl::DIAG_ERROR, "File", "failed to stat file '%s': %s", m_path, strerror_r(err, text, sizeof text));
    return E_IO_ERROR;
  }
  *info = FileInfo();
  info->flags = FileInfo::MTIME_VALID | FileInfo::SIZE_VALID;
  info->is_directory = 0;
  info->mtime = static_cast<int64_t>(st.st_mtime) * 1000000;
  info->size = static_cast<int64_t>(st.st_size);
  return E_SUCCESS;
}

Result File::Close() {
  if (m_fd < 0) return E_SUCCESS;
  int r = close(m_fd);
  int err = errno;
  // Cleared even when close fails: the descriptor number may already belong to another file, and
  // the destructor must not close it again. errno is saved first because logging can change it.
  m_fd = -1;
  if (r == 0) return E_SUCCESS;
  char text[64];
  TZL_LOG(tzl::DIAG_ERROR, "File", "failed to close file '%s': %s", m_path, strerror_r(err, text, sizeof text));
  return ResultFromErrno(FileOp::kClose, err);
}

MemoryFile::~MemoryFile() {
  if (m_owned) tzl::Free(m_data);
}

Result MemoryFile::Read(void* buffer, size_t* length) {
  // Seek can leave the position past the end. Testing that first keeps the subtraction from
  // wrapping. With size 10 and position 8, a request for 5 bytes gets 2.
  if (m_position < m_size) {
    size_t n = std::min<size_t>(*length, m_size - m_position);
    if (n) std::memcpy(buffer, m_data + m_position, n);
    m_position += static_cast<uint32_t>(n);
    *length = n;
  } else {
    *length = 0;
  }
  return E_SUCCESS;
}

Result MemoryFile::Write(const void* data, size_t length) {
  if (m_readOnly) return E_INVALID_ARGUMENT;
  if (length == 0) return E_SUCCESS;
  // Added in 64 bits so that the 32-bit position can't wrap: 4294967290 plus 10 gives 4294967300,
  // which is over the limit and is refused.
  const uint64_t end = uint64_t{m_position} + length;
  if (end > m_size) {
    if (m_fixedSize || end > std::numeric_limits<uint32_t>::max()) return E_INSUFFICIENT_CAPACITY;
    // The new buffer is exactly as large as needed, so each further write past the end allocates
    // and copies again.
    auto* grown = static_cast<uint8_t*>(tzl::Allocate(end));
    if (m_size) std::memcpy(grown, m_data, m_size);
    // A position past the end leaves a gap: it reads as zeros.
    if (m_position > m_size) std::memset(grown + m_size, 0, m_position - m_size);
    // A borrowed buffer is left to its owner. From here on the file owns its memory, and the next
    // growth or the destructor frees it.
    if (m_owned) tzl::Free(m_data);
    m_data = grown;
    m_size = static_cast<uint32_t>(end);
    m_owned = true;
  }
  std::memcpy(m_data + m_position, data, length);
  m_position = static_cast<uint32_t>(end);
  return E_SUCCESS;
}

Result MemoryFile::Seek(int64_t* offset, int whence) {
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      m_position = static_cast<uint32_t>(*offset);
      return E_SUCCESS;
    case SEEK_CUR:
      base = m_position;
      break;
    case SEEK_END:
      base = m_size;
      break;
    default:
      return E_INVALID_ARGUMENT;
  }
  int64_t p;
  // Relative seeks are clamped instead of failing: 20 bytes back from the end of a 10-byte file
  // gives -10, which becomes 0. A sum too large for 64 bits ends at the 32-bit maximum.
  if (__builtin_add_overflow(base, *offset, &p)) p = *offset < 0 ? 0 : std::numeric_limits<int64_t>::max();
  if (p < 0) p = 0;
  if (p > std::numeric_limits<uint32_t>::max()) p = std::numeric_limits<uint32_t>::max();
  m_position = static_cast<uint32_t>(p);
  *offset = p;
  return E_SUCCESS;
}

Result MemoryFile::Stat(FileInfo* info) {
  *info = FileInfo();
  info->flags = FileInfo::SIZE_VALID;
  info->size = m_size;
  return E_SUCCESS;
}

}  // namespace quarn
