// The POSIX driver's queries: file and volume information, free space, paths and the current
// directory.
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

// Serves two callers: an open stream answers from its own cached record, while a path needs an
// info structure supplied by the caller, which is filled in place.
bool HandleFileInfo(Stack*, Request* r) {
  if (r->stream) {
    if (!RefreshStream(r->stream)) {
      FailErrno(kErrInvalid, errno);
      return false;
    }
    // This hands out a pointer into the stream record, not a copy. It dies when HandleClose
    // deletes the stream, and a later refresh overwrites what it shows.
    r->info = &r->stream->info;
    return true;
  }
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  if (!r->info) {
    Fail(kErrInvalid);
    return false;
  }
  struct statx st;
  int err = Check("stat", path);
  // An injected error skips the real call, so both kinds of failure leave through the same branch
  // below.
  if (!err && statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) err = errno;
  if (err) {
    FailErrno(kErrInvalid, err);
    return false;
  }
  FillInfo(st, r->info);
  // The path is a local string here, so a name pointing into it would dangle after the return.
  r->info->name = nullptr;
  return true;
}

// The answer goes into offset: 0 for nothing there, 1 for a file, 2 for a directory. A missing
// entry is still a success; only a path that is too long returns false.
bool HandleKind(Stack*, Request* r) {
  std::string path;
  r->offset = 0;
  if (!r->path) return true;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    r->offset = S_ISDIR(st.st_mode) ? 2 : 1;
  } else if (::lstat(path.c_str(), &st) == 0) {
    r->offset = 1;  // a link whose target is gone is still an entry
  }
  return true;
}

bool HandleIsReadOnly(Stack*, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  // The return value is the answer, so false can also mean failure, which sets the error state.
  // Only the owner's write bit counts: mode 0444 gives true, 0644 gives false.
  return !(st.st_mode & S_IWUSR);
}

bool HandleVolumeInfo(Stack*, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  struct statfs sf;
  if (::statfs(path.c_str(), &sf) != 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      r->supports_sparse = true;
      break;
    default:
      r->supports_sparse = false;
  }
  return true;
}

bool FreeSpaceOf(const std::string& dir, uint64_t* bytes, int* err) {
  uint64_t injected;
  if (platform::fault::CheckValue("freespace", dir, &injected)) {
    *bytes = injected;
    return true;
  }
  struct statvfs sv;
  // An empty directory stands for a bare file name, hence ".". The result is blocks times fragment
  // size: 1000 available blocks of 4096 bytes give 4096000.
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &sv) != 0) {
    *err = errno;
    return false;
  }
  *bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  return true;
}

bool HandleFreeSpace(Stack*, Request* r) {
  std::string path;
  r->offset = 0;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  // Asking about the directory lets the file itself be absent: "/data/a.bin" asks about "/data".
  std::string dir = DirectoryPart(path);
  if (dir.size() + 1 > kDirectoryPart) {
    FailErrno(kErrInvalid, ENAMETOOLONG);
    return false;
  }
  uint64_t bytes = 0;
  int err = 0;
  if (FreeSpaceOf(dir, &bytes, &err)) {
    r->offset = bytes;
    return true;
  }
  uint32_t w = Win32FromErrno(err);
  // Only absolute paths get the second try, for instance when the directory does not exist yet. If
  // the root fails too, the first error is the one reported.
  if (!IsDiskFull(w) && !path.empty() && path[0] == '/') {
    // Try again on the path's root.
    int err2 = 0;
    if (FreeSpaceOf("/", &bytes, &err2)) {
      r->offset = bytes;
      return true;
    }
  }
  FailErrno(kErrInvalid, err);
  return false;
}

bool HandleRootLength(Stack*, Request* r) {
  r->offset = static_cast<uint64_t>(RootLength(r->path));
  return r->offset != 0;
}

bool HandleIsAbsolute(Stack*, Request* r) { return IsAbsolute(r->path); }

bool HandleFullPath(Stack*, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  std::string cwd;
  // An absolute path never needs the current directory, so it resolves even if that directory has
  // been removed.
  if (path.empty() || path[0] != '/') {
    char buf[kPathBuffer];
    if (!::getcwd(buf, sizeof buf)) {
      FailErrno(kErrInvalid, errno);
      return false;
    }
    cwd = buf;
  }
  std::string full = NormalizePath(cwd, path);
  // Both parts can fit alone and still be too long together, such as 600 characters each, so the
  // joined path is checked again.
  if (full.size() + 1 > kPathBuffer) {
    FailErrno(kErrInvalid, ENAMETOOLONG);
    return false;
  }
  return PutText(r, full);
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// on every thread.
bool HandleSetCurrentDirectory(Stack*, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  if (::chdir(path.c_str()) != 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  return true;
}

bool HandleGetCurrentDirectory(Stack*, Request* r) {
  if (!r->text || r->text_size <= 0) {
    Fail(kErrInvalid);
    return false;
  }
  char buf[kPathBuffer];
  if (!::getcwd(buf, sizeof buf)) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  return PutText(r, buf);
}

}  // namespace Halvorn::File::posix
