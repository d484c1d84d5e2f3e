// The POSIX driver's stream operations: open, close and reopen, reads and writes, flush, file
// pointer, size, sparse files and zeroed ranges.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/file/file_internal.h"
#include "base/file/posix_driver_internal.h"
#include "base/live_objects/live_objects.h"
#include "platform/fault/fault_injection.h"
#include "platform/win32_error.h"

namespace Halvorn::File::posix {

using platform::fault::Check;

// ---- open ----

int TranslateOpenFlags(uint32_t flags) {
  // Close-on-exec keeps the descriptor from leaking into programs started by exec.
  int o = O_CLOEXEC;
  bool rd = flags & kOpenRead, wr = flags & kOpenWrite;
  o |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  // The order sets precedence: create-new beats create-always, which beats existing. With none of
  // them set, a missing file is created and a present one keeps its contents.
  if (flags & kOpenCreateNew) {
    o |= O_CREAT | O_EXCL;
  } else if (flags & (kOpenCreateAlways | kOpenCreateAlways2)) {
    o |= O_CREAT | O_TRUNC;
  } else if (!(flags & kOpenExisting)) {
    o |= O_CREAT;
  }
  // With O_DSYNC each write waits until its data has reached the storage.
  if (flags & kOpenWriteThrough) o |= O_DSYNC;
  return o;
}

// Opens path with flags; the descriptor or -1 with errno set. Directories are refused.
int OpenPath(const std::string& path, uint32_t flags) {
  if (int err = Check("open", path)) {
    errno = err;
    return -1;
  }
  int fd = ::open(path.c_str(), TranslateOpenFlags(flags), 0666);
  if (fd < 0) return -1;
  struct stat st;
  // Linux lets a directory be opened read-only, so it can only be refused after the open. errno is
  // set after close, which could change it.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

bool HandleOpen(Stack* stack, Request* r) {
  std::string path;
  // One byte less than the other handlers allow: the longest path accepted here has 1022
  // characters.
  if (!TakePath(r->path, kPathBuffer - 1, &path)) return false;
  uint32_t flags = r->flags;
  const uint32_t prealloc_bits = kOpenPreallocateFast | kOpenPreallocateSlow;
  if ((flags & prealloc_bits) && r->prealloc) {
    // The file is made and preallocated first; opening it afterwards must not truncate it.
    if (!PreallocatePath(path.c_str(), flags, r->prealloc)) return false;
    // Create-new has to go as well, since O_EXCL would refuse the file that preallocation has just
    // made.
    flags &= ~(prealloc_bits | kOpenCreateAlways | kOpenCreateAlways2 | kOpenCreateNew);
    flags |= kOpenExisting;
  }
  flags &= ~prealloc_bits;
  int fd = OpenPath(path, flags);
  if (fd < 0) {
    SetWin32Error(Win32FromErrno(errno, true));
    Fail(kErrOpen);
    Messagef(kErrOpen, "Win32 Open (%u) - '%s'", GetWin32Error(), path.c_str());
    return false;
  }
  // A record supplied by the caller is reused. HandleClose deletes it either way, so it must have
  // come from new.
  StreamRecord* s = r->stream ? r->stream : new StreamRecord;
  s->handle = fd;
  // The request's own flags are kept, not the trimmed copy: RefreshStream looks in them for shared
  // writing and HandleReopen builds on them.
  s->flags = r->flags;
  s->path = path;
  s->info_valid = 0;
  s->written = 0;
  // A failure here does not fail the open; info_valid stays 0 and the next query tries again.
  RefreshStream(s);
  // This moves the pointer once and is not append mode: a later seek can go back and overwrite.
  if (flags & kOpenAtEnd) ::lseek(fd, 0, SEEK_END);
  Halvorn::LiveObjects::OpenFiles().Add(s);
  r->stream = s;
  (void)stack;
  return true;
}

bool HandleClose(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s) {
    Fail(kErrInvalid);
    return false;
  }
  // Unregister before the delete, because HandleShutdown reads the path through every pointer
  // still in the set.
  Halvorn::LiveObjects::OpenFiles().Remove(s);
  bool ok = true;
  if (s->handle >= 0 && ::close(s->handle) != 0) {
    FailErrno(kErrInvalid, errno);
    ok = false;
  }
  // The record is freed even when close reported an error, so the caller must not use or close the
  // stream again after a false return.
  delete s;
  return ok;
}

bool HandleReopen(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s) {
    Fail(kErrInvalid);
    return false;
  }
  // Old flags carry over and new ones are added. Write-through alone is dropped unless this
  // request asks for it again.
  uint32_t flags = (s->flags & ~kOpenWriteThrough) | r->flags;
  if (s->handle >= 0) ::close(s->handle);
  // The old descriptor is gone: a failed reopen must not leave its number behind, or later
  // writes would land in whatever file gets that number next.
  s->handle = -1;
  s->info_valid = 0;
  // The file is opened again by name and the new descriptor starts at position 0. After a failure
  // the record is still registered, so it still needs HandleClose.
  int fd = OpenPath(s->path, flags & ~(kOpenPreallocateFast | kOpenPreallocateSlow));
  if (fd < 0) {
    SetWin32Error(Win32FromErrno(errno, true));
    Fail(kErrOpen);
    Messagef(kErrOpen, "Win32 Close (%u)", GetWin32Error());
    return false;
  }
  s->handle = fd;
  s->flags = flags;
  RefreshStream(s);
  return true;
}

// ---- reads and writes ----

bool BadHandle(StreamRecord* s) {
  // True means the handle is unusable and the error is already set, so callers just return false.
  if (s && s->handle >= 0) return false;
  Fail(kErrInvalid);
  Messagef(kErrInvalid, "Win32 Execute - %s", s ? s->path.c_str() : "");
  return true;
}

// Reads at offset (or at the file pointer when offset is null).
bool PosixRead(StreamRecord* s, void* buffer, const uint64_t* offset, uint32_t* count) {
  if (BadHandle(s)) return false;
  // count is the size wanted on entry and the bytes actually moved on return, also after a
  // failure.
  uint32_t want = *count;
  *count = 0;
  if (want == 0) return true;
  if (int err = Check("read", s->path)) {
    FailErrno(kErrRead, err);
    Messagef(kErrRead, "Win32 Read (%u) - %s %u %u", GetWin32Error(), s->path.c_str(), want, 0u);
    return false;
  }
  auto* p = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < want) {
    // pread leaves the file pointer alone, so positioned reads do not disturb sequential ones on
    // the same stream.
    ssize_t n = offset ? ::pread(s->handle, p + done, want - done, static_cast<off_t>(*offset + done))
                       : ::read(s->handle, p + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Save errno first, since the reporting calls may change it.
      int err = errno;
      *count = done;
      FailErrno(kErrRead, err);
      Messagef(kErrRead, "Win32 Read (%u) - %s %u %u", GetWin32Error(), s->path.c_str(), want, done);
      return false;
    }
    // A short read is a success: asking for 100 bytes with 60 left reads 60, then 0, and returns
    // true with count 60.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *count = done;
  if (done == 0) {
    // Nothing read: the position is at or past the end of the file.
    SetWin32Error(platform::kErrorHandleEof);
    // End of file returns true with count 0 and the error set, so callers must look at the count
    // or the error, not just the result.
    Fail(kErrEndOfFile);
    Messagef(kErrEndOfFile, "Win32 Read - End of File - %s", s->path.c_str());
  }
  return true;
}

bool PosixWrite(StreamRecord* s, const void* buffer, const uint64_t* offset, uint32_t* count) {
  if (BadHandle(s)) return false;
  uint32_t want = *count;
  *count = 0;
  if (want == 0) return true;
  // Set before the attempt, so that even a write failing halfway makes RefreshStream fetch the
  // size and times again.
  s->written = 1;
  int err = Check("write", s->path);
  const auto* p = static_cast<const char*>(buffer);
  uint32_t done = 0;
  // An injected error skips the loop and leaves count at 0.
  while (!err && done < want) {
    ssize_t n = offset ? ::pwrite(s->handle, p + done, want - done, static_cast<off_t>(*offset + done))
                       : ::write(s->handle, p + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // Treating a zero-byte write as a full disk keeps the loop from spinning forever.
    if (n == 0) {
      err = ENOSPC;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  *count = done;
  if (!err) return true;
  SetWin32Error(Win32FromErrno(err));
  // A full disk gets its own code. If 40 of 100 bytes went out before the error, count is 40 and
  // the result is still false.
  int code = IsDiskFull(GetWin32Error()) ? kErrDiskFull : kErrWrite;
  Fail(code);
  Messagef(code, "Win32 Write (%u) - %s", GetWin32Error(), s->path.c_str());
  return false;
}

bool HandleRead(Stack*, Request* r) { return PosixRead(r->stream, r->buffer, nullptr, &r->count); }
bool HandleReadAt(Stack*, Request* r) { return PosixRead(r->stream, r->buffer, &r->offset, &r->count); }
bool HandleWrite(Stack*, Request* r) { return PosixWrite(r->stream, r->buffer, nullptr, &r->count); }
bool HandleWriteAt(Stack*, Request* r) { return PosixWrite(r->stream, r->buffer, &r->offset, &r->count); }

bool HandleFlush(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s || s->handle < 0) {
    Fail(kErrInvalid);
    return false;
  }
  int err = Check("flush", s->path);
  // HandleClose does not sync, so a caller who needs the data on storage must flush first.
  if (!err && ::fsync(s->handle) != 0) err = errno;
  if (err) {
    FailErrno(kErrInvalid, err);
    return false;
  }
  return true;
}

bool HandlePosition(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s || s->handle < 0) {
    Fail(kErrInvalid);
    return false;
  }
  // Seeking by 0 from the current position reports it without moving.
  off_t pos = ::lseek(s->handle, 0, SEEK_CUR);
  if (pos < 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  r->offset = static_cast<uint64_t>(pos);
  return true;
}

bool HandleSeek(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s || s->handle < 0) {
    Fail(kErrInvalid);
    return false;
  }
  int whence = r->origin == 1 ? SEEK_CUR : r->origin == 2 ? SEEK_END : SEEK_SET;
  // An origin outside 0 to 2 is rejected before lseek runs. The unsigned offset carries a signed
  // distance: -10 from the end is stored as 2^64 - 10 and the cast turns it back into -10.
  if (r->origin < 0 || r->origin > 2 ||
      ::lseek(s->handle, static_cast<off_t>(static_cast<int64_t>(r->offset)), whence) < 0) {
    // errno means something only if lseek ran, so a bad origin supplies EINVAL itself.
    int err = r->origin < 0 || r->origin > 2 ? EINVAL : errno;
    SetWin32Error(Win32FromErrno(err));
    Fail(IsDiskFull(GetWin32Error()) ? kErrDiskFull : kErrInvalid);
    return false;
  }
  return true;
}

bool HandleSetSize(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s || s->handle < 0) {
    Fail(kErrInvalid);
    return false;
  }
  // ftruncate leaves the file pointer where it was.
  int err = Check("truncate", s->path);
  if (!err && ::ftruncate(s->handle, static_cast<off_t>(r->offset)) != 0) err = errno;
  // The cached size is dropped whether or not the call worked, so the next query asks the system.
  s->info_valid = 0;
  if (err) {
    SetWin32Error(Win32FromErrno(err));
    Fail(IsDiskFull(GetWin32Error()) ? kErrDiskFull : kErrInvalid);
    return false;
  }
  return true;
}

bool HandleMakeSparse(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s || s->handle < 0) {
    Fail(kErrInvalid);
    return false;
  }
  struct stat st;
  if (::fstat(s->handle, &st) != 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  // Sparse is only a mark in this record, and HandleZeroRange requires it. It stays set even if
  // punching the hole below fails.
  s->sparse = true;
  // fallocate refuses a length of 0, so an empty file is skipped. Punching frees the blocks but
  // keeps the size, and the range then reads as zeros.
  if (r->zero_all && st.st_size > 0 &&
      ::fallocate(s->handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  return true;
}

bool HandleZeroRange(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s || s->handle < 0) {
    Fail(kErrInvalid);
    return false;
  }
  if (!s->sparse) return false;  // only files marked sparse
  // A zero length counts as done for the same reason. A range beyond the end does not grow the
  // file.
  if (r->length && ::fallocate(s->handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r->offset),
                               static_cast<off_t>(r->length)) != 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  return true;
}

}  // namespace Halvorn::File::posix
