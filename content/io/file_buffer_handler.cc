/*
 * Serves reads and writes by span over one file that is opened on first use, and copies, renames
 * or swaps that file on disk. The handler remembers where its descriptor stands and how large the
 * file is; requests that continue where the last one ended need no seek, and the size survives
 * closing. Rename and SwapName close the descriptor first, since they change which file a path
 * names. After a swap both handlers stay closed until their next request opens them again.
 */
#include "content/io/file_buffer_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "content/io/write_all.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn {

namespace {

// Both settings are shared by all handlers in the process; a null function means tzl_rename.
std::atomic<FileBufferHandler::RenameFn> g_rename{nullptr};
std::atomic<bool> g_useExchange{true};

int DoRename(const char* from, const char* to) {
  FileBufferHandler::RenameFn fn = g_rename.load();
  return fn ? fn(from, to) : tzl_rename(from, to);
}

// Returns what strerror_r returns, since the text need not be in the buffer passed in.
const char* ErrorText(int err, char* buffer, size_t size) { return strerror_r(err, buffer, size); }

}  // namespace

void FileBufferHandler::SetRenameForTesting(RenameFn fn, bool useExchange) {
  g_rename.store(fn);
  g_useExchange.store(useExchange);
}

FileBufferHandler::FileBufferHandler(std::string path, bool readOnly, bool deleteOnDestroy, uint64_t knownSize)
    : m_path(std::move(path)), m_readOnly(readOnly), m_filesize(knownSize), m_deleteOnDestroy(deleteOnDestroy) {}

FileBufferHandler::~FileBufferHandler() {
  Close(false);
  // Uses the current path: after a Rename the file at the new path is removed, and after a
  // SwapName the file that came from the other handler.
  if (m_deleteOnDestroy) tzl_unlink(m_path.c_str());
}

bool FileBufferHandler::Open() {
  if (m_fd >= 0) {
    TZL_LOG(tzl::DIAG_WARNING, "FileBufferHandler", "Tried to open file twice: '%s'", m_path);
    // The descriptor and position in use are kept, so a second Open does no harm to requests under
    // way.
    return true;
  }
  int flags = m_readOnly ? O_RDONLY : O_RDWR;
  tzl_stat_t st;
  // The size on disk replaces a size preset in the constructor. An existing file is opened without
  // truncation.
  if (tzl_stat(m_path.c_str(), &st) == 0) {
    m_filesize = static_cast<uint64_t>(st.st_size);
  } else {
    m_filesize = 0;
    flags |= O_CREAT | O_TRUNC;
  }
  m_fd = tzl_open(m_path.c_str(), flags, 0666);
  if (m_fd < 0) {
    char text[64];
    TZL_LOG(tzl::DIAG_ERROR, "FileBufferHandler", "Failed to open file: '%s': %s", m_path,
            ErrorText(errno, text, sizeof text));
    return false;
  }
  m_position = 0;
  return true;
}

void FileBufferHandler::Close(bool deleteFile) {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  // Size 0 may just mean that the file was never opened, so the disk is asked. SwapName relies on
  // this to exchange real sizes.
  if (m_filesize == 0) {
    tzl_stat_t st;
    if (tzl_stat(m_path.c_str(), &st) == 0) m_filesize = static_cast<uint64_t>(st.st_size);
  }
  if (deleteFile) {
    tzl_unlink(m_path.c_str());
    m_filesize = 0;
  }
  m_position = 0;
}

bool FileBufferHandler::SeekTo(uint64_t offset) {
  // m_position mirrors the descriptor's own offset. After a failed transfer it holds the largest
  // 64-bit value, which differs from ordinary offsets and so forces a real seek.
  if (offset == m_position) return true;
  ++m_seeks;
  if (lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  m_position = offset;
  return true;
}

QueryResult FileBufferHandler::Execute(const QueryParams& query) {
  QueryResult r;
  if (m_fd < 0 && !Open()) {
    TZL_LOG(tzl::DIAG_ERROR, "FileBufferHandler", "FileBufferHandler - Execute error");
    r.result = E_IO_ERROR;
    return r;
  }
  // kind is a set of bits. A write is handled first and returns, so size or read bits set beside
  // it have no effect.
  if (query.kind & QUERY_WRITE) {
    int err = 0;
    if (!SeekTo(query.span.offset)) {
      err = errno;
    } else if (query.span.size) {
      if (!query.buffer) {
        // Takes the same error path as a failed system call. A null buffer is accepted when there
        // is nothing to write.
        err = EINVAL;
      } else {
        err = WriteAll(m_fd, query.buffer, query.span.size);
      }
    }
    if (err != 0) {
      char text[64];
      TZL_LOG(tzl::DIAG_ERROR, "FileBufferHandler", "Failed to execute - write fail: %s(readonly: %d), %s", m_path,
              m_readOnly, ErrorText(err, text, sizeof text));
      // Where the descriptor stands after a failed write is unknown.
      m_position = ~uint64_t{0};
      r.result = ResultFromErrno(FileOp::kWrite, err);
      return r;
    }
    m_position += query.span.size;
    // Writes can only raise the size: with 110 bytes in the file, rewriting the first 10 leaves it
    // at 110.
    if (m_position > m_filesize) m_filesize = m_position;
    r.transferred = query.span.size;
    r.totalSize = m_filesize;
    return r;
  }
  if (query.kind & QUERY_SIZE) r.totalSize = m_filesize;
  if (query.kind & QUERY_READ) {
    r.totalSize = m_filesize;
    // A read without a buffer succeeds and reports just the total size, which lets a caller size
    // its buffer first.
    if (!query.buffer) return r;
    uint64_t offset, size;
    if (query.span.IsWhole()) {
      offset = 0;
      // The caller's buffer must hold the whole file, since no length comes with this span.
      size = m_filesize;
    } else {
      // With 110 bytes in the file, a span of 20 at offset 105 becomes 5 bytes at 105.
      const Span c = query.span.ClampBelow(m_filesize);
      offset = c.offset;
      size = c.size;
    }
    if (size == 0) return r;
    // Starts as a failure, so a failed seek takes the same branch as a failed read.
    long long n = -1;
    if (SeekTo(offset)) n = ReadFull(m_fd, query.buffer, size);
    if (n < 0) {
      TZL_LOG(tzl::DIAG_ERROR, "MemoryBufferHandler", "Failed to execute - read fail: %s, %d", m_path, errno);
      m_position = ~uint64_t{0};
      r.result = E_IO_ERROR;
      return r;
    }
    // Advances by the bytes that came, which can be fewer than asked for if the file has shrunk
    // since its size was taken.
    m_position += static_cast<uint64_t>(n);
    r.transferred = static_cast<uint64_t>(n);
  }
  return r;
}

bool FileBufferHandler::WriteToFile(const std::string& destination) {
  if (m_fd < 0 && !Open()) {
    TZL_LOG(tzl::DIAG_ERROR, "FileBufferHandler", "FileBufferHandler - WriteToFile error: '%s'", destination);
    return false;
  }
  char text[64];
  int out = tzl_open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    TZL_LOG(tzl::DIAG_ERROR, "FileBufferHandler", "Failed to create file '%s': %s", destination,
            ErrorText(errno, text, sizeof text));
    return false;
  }
  // Read by offset, so the handler's own position stays where it was.
  std::vector<uint8_t> chunk(8192);
  int err = 0;
  for (uint64_t offset = 0;;) {
    long long n = ReadFullAt(m_fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    err = WriteAll(out, chunk.data(), static_cast<size_t>(n));
    if (err) break;
    offset += static_cast<uint64_t>(n);
  }
  // Some write errors show up only at close, so its result counts too, but an earlier error is the
  // one reported. A failed copy leaves the partial destination in place.
  if (close(out) != 0 && err == 0) err = errno;
  if (err) {
    TZL_LOG(tzl::DIAG_ERROR, "FileBufferHandler", "Failed to write into '%s': %s", destination,
            ErrorText(err, text, sizeof text));
    return false;
  }
  return true;
}

bool FileBufferHandler::Rename(const std::string& newPath) {
  Close(false);
  // On failure m_path is unchanged and the handler stays closed; the next request opens the old
  // path again.
  if (DoRename(m_path.c_str(), newPath.c_str()) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, "MemoryBufferHandler", "Failed to rename - %s -> %s, %d", m_path, newPath, errno);
    return false;
  }
  m_path = newPath;
  // Open also refreshes size and position. If it fails, the result is false although the file has
  // moved and m_path already names the new place.
  return Open();
}

bool FileBufferHandler::SwapName(FileBufferHandler& other) {
  // A swap with itself has nothing to do and must not start the renames.
  if (&other == this) return true;
  Close(false);
  other.Close(false);
  char text[64];
  auto fail = [&](const std::string& from, const std::string& to, int err) {
    TZL_LOG(tzl::DIAG_ERROR, "MemoryBufferHandler", "Failed to rename in SwapName - %s -> %s, %s", from, to,
            ErrorText(err, text, sizeof text));
  };
  // Sizes follow the files.
  std::swap(m_filesize, other.m_filesize);
  if (g_useExchange.load()) {
    // The exchange is one atomic step, so no other process sees either name missing.
    if (renameat2(AT_FDCWD, other.m_path.c_str(), AT_FDCWD, m_path.c_str(), RENAME_EXCHANGE) == 0) return true;
    // These three codes mean that an exchange can't be done here, so plain renames are tried.
    // Others, such as ENOENT for a missing file, end the swap.
    if (errno != EINVAL && errno != ENOSYS && errno != EXDEV) {
      fail(other.m_path, m_path, errno);
      std::swap(m_filesize, other.m_filesize);
      return false;
    }
  }
  // Three renames through a temporary name; a failed step undoes the steps before it, so both
  // files keep their original names.
  const std::string temp = other.m_path + ".temp";
  auto undo = [&](const std::string& from, const std::string& to) {
    if (DoRename(from.c_str(), to.c_str()) != 0) {
      TZL_LOG(tzl::DIAG_ERROR, "MemoryBufferHandler", "Failed to undo a rename in SwapName - %s -> %s, %s", from, to,
              ErrorText(errno, text, sizeof text));
    }
  };
  bool ok = false;
  // With this file at A and the other at B, the steps are B to temp, A to B, temp to A.
  if (DoRename(other.m_path.c_str(), temp.c_str()) != 0) {
    fail(other.m_path, temp, errno);
  } else if (DoRename(m_path.c_str(), other.m_path.c_str()) != 0) {
    fail(m_path, other.m_path, errno);
    undo(temp, other.m_path);
  } else if (DoRename(temp.c_str(), m_path.c_str()) != 0) {
    fail(temp, m_path, errno);
    // Undone in reverse order: B has to go back to A before temp can return to B, or it would be
    // overwritten.
    undo(other.m_path, m_path);
    undo(temp, other.m_path);
  } else {
    ok = true;
  }
  if (!ok) std::swap(m_filesize, other.m_filesize);
  return ok;
}

}  // namespace quarn
