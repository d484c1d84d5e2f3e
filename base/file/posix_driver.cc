// The POSIX driver: the file layer's real file system. One handler per operation code turns a
// request into Linux calls; failures set the calling thread's error state with the Win32 codes
// callers branch on. Windows semantics Linux lacks (a file open elsewhere cannot be deleted,
// share modes, hidden and system attributes) are kept as a contract through the platform's
// fault table, which tests fill.
//
// Paths use '/'; a '\\' in a path counts as a separator too and is turned into '/'. A path
// longer than the buffer a handler keeps it in is refused (code 8), never cut.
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
#include "base/live_objects/live_objects.h"
#include "platform/fault/fault_injection.h"
#include "platform/win32_error.h"

namespace Halvorn::File {
namespace {

using platform::fault::Check;

constexpr size_t kPathBuffer = 1024;    // paths handed to the system
constexpr size_t kPatternBuffer = 512;  // directory enumeration pattern
constexpr size_t kDirectoryPart = 260;  // directory part of a path
constexpr uint32_t kCopyBlock = 10485760;

// ---- error helpers ----

void Fail(int code) { SetLastError(code); }

void FailErrno(int code, int err) {
  SetWin32Error(Win32FromErrno(err));
  SetLastError(code);
}

bool IsDiskFull(uint32_t win32) { return win32 == platform::kErrorHandleDiskFull || win32 == platform::kErrorDiskFull; }

// The path with '/' separators; false (code 8) when it is missing or would not fit in capacity
// bytes with its terminator.
bool TakePath(const char* path, size_t capacity, std::string* out) {
  if (!path) {
    Fail(kErrInvalid);
    return false;
  }
  size_t len = std::strlen(path);
  if (len + 1 > capacity) {
    FailErrno(kErrInvalid, ENAMETOOLONG);
    Messagef(kErrInvalid, "Path too long (%zu) - %.200s...", len, path);
    return false;
  }
  out->assign(path, len);
  for (char& c : *out) {
    if (c == '\\') c = '/';
  }
  return true;
}

// The directory part of a path (up to its last separator, without it; "/" for a file in the
// root; "" for a bare name).
std::string DirectoryPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies text into the request's output buffer; refuses when it does not fit.
bool PutText(Request* r, const std::string& text) {
  if (!r->text || r->text_size <= 0) {
    Fail(kErrInvalid);
    return false;
  }
  if (text.size() + 1 > static_cast<size_t>(r->text_size)) {
    SetWin32Error(platform::kErrorInsufficientBuffer);
    Fail(kErrInvalid);
    return false;
  }
  std::memcpy(r->text, text.c_str(), text.size() + 1);
  return true;
}

Timestamp FromTimespec(int64_t sec, int64_t nsec) { return TimestampFromUnix(sec, nsec); }

// ---- information ----

void FillInfo(const struct statx& st, FileInfo* info) {
  bool dir = S_ISDIR(st.stx_mode);
  info->size = dir ? 0 : st.stx_size;
  info->compressed_size = dir ? 0 : st.stx_blocks * 512;
  uint32_t attrs = dir ? kAttrDirectory : kAttrNormal;
  if (!(st.stx_mode & S_IWUSR)) attrs |= kAttrReadOnly;
  info->attributes = attrs;
  if (st.stx_mask & STATX_BTIME) {
    info->creation_time = FromTimespec(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  } else {
    info->creation_time = FromTimespec(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec);
  }
  info->modification_time = FromTimespec(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  info->access_time = FromTimespec(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
  info->kind = dir ? 2 : 1;
  info->is_file = dir ? 0 : 1;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

bool RefreshStream(StreamRecord* s) {
  if (s->info_valid && !s->written && !(s->flags & kOpenShareWrite)) return true;
  struct statx st;
  if (statx(s->handle, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) {
    s->info_valid = 0;
    return false;
  }
  FillInfo(st, &s->info);
  s->info.name = s->path.c_str();
  s->info_valid = 1;
  s->written = 0;
  return true;
}

// ---- open ----

int TranslateOpenFlags(uint32_t flags) {
  int o = O_CLOEXEC;
  bool rd = flags & kOpenRead, wr = flags & kOpenWrite;
  o |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreateNew) {
    o |= O_CREAT | O_EXCL;
  } else if (flags & (kOpenCreateAlways | kOpenCreateAlways2)) {
    o |= O_CREAT | O_TRUNC;
  } else if (!(flags & kOpenExisting)) {
    o |= O_CREAT;
  }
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
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

bool HandleOpen(Stack* stack, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer - 1, &path)) return false;
  uint32_t flags = r->flags;
  const uint32_t prealloc_bits = kOpenPreallocateFast | kOpenPreallocateSlow;
  if ((flags & prealloc_bits) && r->prealloc) {
    // The file is made and preallocated first; opening it afterwards must not truncate it.
    if (!PreallocatePath(path.c_str(), flags, r->prealloc)) return false;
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
  StreamRecord* s = r->stream ? r->stream : new StreamRecord;
  s->handle = fd;
  s->flags = r->flags;
  s->path = path;
  s->info_valid = 0;
  s->written = 0;
  RefreshStream(s);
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
  Halvorn::LiveObjects::OpenFiles().Remove(s);
  bool ok = true;
  if (s->handle >= 0 && ::close(s->handle) != 0) {
    FailErrno(kErrInvalid, errno);
    ok = false;
  }
  delete s;
  return ok;
}

bool HandleReopen(Stack*, Request* r) {
  StreamRecord* s = r->stream;
  if (!s) {
    Fail(kErrInvalid);
    return false;
  }
  uint32_t flags = (s->flags & ~kOpenWriteThrough) | r->flags;
  if (s->handle >= 0) ::close(s->handle);
  // The old descriptor is gone: a failed reopen must not leave its number behind, or later
  // writes would land in whatever file gets that number next.
  s->handle = -1;
  s->info_valid = 0;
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
  if (s && s->handle >= 0) return false;
  Fail(kErrInvalid);
  Messagef(kErrInvalid, "Win32 Execute - %s", s ? s->path.c_str() : "");
  return true;
}

// Reads at offset (or at the file pointer when offset is null).
bool PosixRead(StreamRecord* s, void* buffer, const uint64_t* offset, uint32_t* count) {
  if (BadHandle(s)) return false;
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
    ssize_t n = offset ? ::pread(s->handle, p + done, want - done, static_cast<off_t>(*offset + done))
                       : ::read(s->handle, p + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      *count = done;
      FailErrno(kErrRead, err);
      Messagef(kErrRead, "Win32 Read (%u) - %s %u %u", GetWin32Error(), s->path.c_str(), want, done);
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *count = done;
  if (done == 0) {
    // Nothing read: the position is at or past the end of the file.
    SetWin32Error(platform::kErrorHandleEof);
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
  s->written = 1;
  int err = Check("write", s->path);
  const auto* p = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (!err && done < want) {
    ssize_t n = offset ? ::pwrite(s->handle, p + done, want - done, static_cast<off_t>(*offset + done))
                       : ::write(s->handle, p + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) {
      err = ENOSPC;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  *count = done;
  if (!err) return true;
  SetWin32Error(Win32FromErrno(err));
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
  if (r->origin < 0 || r->origin > 2 ||
      ::lseek(s->handle, static_cast<off_t>(static_cast<int64_t>(r->offset)), whence) < 0) {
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
  s->info_valid = 0;
  if (err) {
    SetWin32Error(Win32FromErrno(err));
    Fail(IsDiskFull(GetWin32Error()) ? kErrDiskFull : kErrInvalid);
    return false;
  }
  return true;
}

// ---- information and queries ----

bool HandleFileInfo(Stack*, Request* r) {
  if (r->stream) {
    if (!RefreshStream(r->stream)) {
      FailErrno(kErrInvalid, errno);
      return false;
    }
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
  if (!err && statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) err = errno;
  if (err) {
    FailErrno(kErrInvalid, err);
    return false;
  }
  FillInfo(st, r->info);
  r->info->name = nullptr;
  return true;
}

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
  if (path.empty() || path[0] != '/') {
    char buf[kPathBuffer];
    if (!::getcwd(buf, sizeof buf)) {
      FailErrno(kErrInvalid, errno);
      return false;
    }
    cwd = buf;
  }
  std::string full = NormalizePath(cwd, path);
  if (full.size() + 1 > kPathBuffer) {
    FailErrno(kErrInvalid, ENAMETOOLONG);
    return false;
  }
  return PutText(r, full);
}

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

// ---- directories ----

bool HandleEnumerate(Stack*, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  std::string dir = path;
  if (dir.empty() || dir.back() != '/') dir += '/';
  // The pattern a search is made with: the folder, a separator and "*".
  if (dir.size() + 2 > kPatternBuffer) {
    FailErrno(kErrInvalid, ENAMETOOLONG);
    return false;
  }
  int err = Check("enumerate", path);
  int fd = err ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    FailErrno(kErrInvalid, err ? err : errno);
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    FailErrno(kErrInvalid, errno);
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strlen(e->d_name) + 1 > kPathBuffer) continue;
    // A link is never reported as a directory, whatever it points at: walks do not leave
    // the tree they were started on.
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (r->enum_callback && !r->enum_callback(dir.c_str(), e->d_name, r->enum_user, is_dir)) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

// Creates path and its missing parents.
bool HandleCreateDirectory(Stack*, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    Fail(kErrInvalid);
    return false;
  }
  // Shared folders are writable by the group, not by everyone.
  const mode_t mode = r->grant_access ? 0775 : 0777;
  // Cut components from the end until an existing directory is found.
  std::vector<std::string> missing;
  std::string cur = path;
  while (true) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        FailErrno(kErrInvalid, cur == path ? EEXIST : ENOTDIR);
        return false;
      }
      break;
    }
    if (errno != ENOENT) {
      FailErrno(kErrInvalid, errno);
      return false;
    }
    missing.push_back(cur);
    std::string parent = DirectoryPart(cur);
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int err = Check("mkdir", *it);
    if (!err && ::mkdir(it->c_str(), mode) != 0) {
      err = errno;
      struct stat st;
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = 0;
    } else if (!err && r->grant_access) {
      ::chmod(it->c_str(), mode);  // not narrowed by the umask
    }
    if (err) {
      FailErrno(kErrInvalid, err);
      return false;
    }
  }
  return true;
}

// Removes everything below the directory open at dir_fd (named path, for the fault table)
// without following any link: entries are removed relative to the open directory, and a
// subdirectory is entered only through O_NOFOLLOW. Goes on after failures; false when anything
// stayed.
bool RemoveTreeAt(int dir_fd, const std::string& path) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return false;
  }
  bool ok = true;
  std::vector<std::pair<std::string, bool>> entries;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    bool is_dir = ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(e->d_name, is_dir);
  }
  for (const auto& [name, is_dir] : entries) {
    std::string child = path + "/" + name;
    if (is_dir) {
      int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        ok = false;
        continue;
      }
      bool inner = RemoveTreeAt(fd, child);
      int err = Check("rmdir", child);
      if (!inner || err || ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else {
      int err = Check("delete", child);
      if (err || ::unlinkat(dir_fd, name.c_str(), 0) != 0) ok = false;
    }
  }
  ::closedir(d);
  return ok;
}

bool HandleRemoveDirectory(Stack*, Request* r) {
  std::string path;
  if (!r->path) {
    Fail(kErrInvalid);
    return false;
  }
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (r->recursive) {
    // The top itself must be a real directory, not a link to one.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      FailErrno(kErrInvalid, errno == ELOOP ? ENOTDIR : errno);
      return false;
    }
    if (!RemoveTreeAt(fd, path)) {
      FailErrno(kErrInvalid, EACCES);
      return false;
    }
  }
  int err = Check("rmdir", path);
  if (!err && ::rmdir(path.c_str()) != 0) err = errno;
  if (err) {
    FailErrno(kErrInvalid, err);
    return false;
  }
  return true;
}

bool HandleDelete(Stack*, Request* r) {
  std::string path;
  if (!TakePath(r->path, kPathBuffer, &path)) return false;
  int err = Check("delete", path);
  if (!err && ::unlink(path.c_str()) != 0) err = errno;
  if (err) {
    FailErrno(kErrInvalid, err);
    return false;
  }
  return true;
}

bool HandleMove(Stack*, Request* r) {
  std::string from, to;
  if (!TakePath(r->path, kPathBuffer, &from) || !TakePath(r->path2, kPathBuffer, &to)) return false;
  int err = Check("move", from);
  // Like the system's move: an existing target is not replaced.
  if (!err && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) err = errno;
  if (err) {
    FailErrno(kErrInvalid, err);
    return false;
  }
  return true;
}

// Runs an operation on the stack at this driver's node.
bool Run(Stack* stack, Request* r) { return Dispatch(stack, r); }

bool HandleCopy(Stack* stack, Request* r) {
  std::string from, to;
  if (!TakePath(r->path, kPathBuffer, &from) || !TakePath(r->path2, kPathBuffer, &to)) return false;
  Request open_src;
  open_src.op = kOpOpen;
  open_src.path = from.c_str();
  open_src.flags = kOpenRead | kOpenShareRead | kOpenExisting;
  if (!Run(stack, &open_src)) {
    Fail(kErrCopySource);
    return false;
  }
  StreamRecord* src = open_src.stream;
  Request open_dst;
  open_dst.op = kOpOpen;
  open_dst.path = to.c_str();
  open_dst.flags = kOpenWrite | (r->fail_if_exists ? kOpenCreateNew : kOpenCreateAlways2);
  if (!Run(stack, &open_dst)) {
    Fail(kErrOpen);
    Request c;
    c.op = kOpClose;
    c.stream = src;
    Run(stack, &c);
    return false;
  }
  StreamRecord* dst = open_dst.stream;
  uint64_t size = src->info.size;
  size_t block = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, size));
  std::unique_ptr<char[]> buf(block ? new char[block] : nullptr);
  bool ok = true;
  for (uint64_t off = 0; ok && off < size;) {
    Request rd;
    rd.op = kOpReadAt;
    rd.stream = src;
    rd.buffer = buf.get();
    rd.offset = off;
    rd.count = static_cast<uint32_t>(std::min<uint64_t>(block, size - off));
    uint32_t want = rd.count;
    ok = Run(stack, &rd) && rd.count == want;
    if (!ok) break;
    Request wr;
    wr.op = kOpWriteAt;
    wr.stream = dst;
    wr.buffer = buf.get();
    wr.offset = off;
    wr.count = want;
    ok = Run(stack, &wr) && wr.count == want;
    off += want;
  }
  // Keep the first error of the copy; closing must not overwrite it.
  int code = GetLastError();
  uint32_t win32 = GetWin32Error();
  Request c1;
  c1.op = kOpClose;
  c1.stream = src;
  Run(stack, &c1);
  Request c2;
  c2.op = kOpClose;
  c2.stream = dst;
  Run(stack, &c2);
  if (!ok) {
    Request del;
    del.op = kOpDelete;
    del.path = to.c_str();
    Run(stack, &del);
    SetLastError(code);
    SetWin32Error(win32);
  }
  return ok;
}

bool HandleSetInfo(Stack*, Request* r) {
  bool ok = true;
  if (r->set_mask & kSetModificationTime) {
    StreamRecord* s = r->stream;
    int err = 0;
    if (!s || s->handle < 0) {
      err = EBADF;
    } else if ((err = Check("setinfo", s->path)) == 0) {
      struct timespec ts[2];
      ts[0].tv_sec = 0;
      ts[0].tv_nsec = UTIME_OMIT;
      UnixFromTimestamp(r->set_info.modification_time, &ts[1].tv_sec, &ts[1].tv_nsec);
      if (::futimens(s->handle, ts) != 0) err = errno;
    }
    if (err) {
      FailErrno(kErrInvalid, err);
      ok = false;
    } else {
      s->info.modification_time = r->set_info.modification_time;
    }
  }
  if (r->set_mask & kSetAttributes) {
    std::string path;
    const char* p = r->path ? r->path : r->stream ? r->stream->path.c_str() : nullptr;
    if (!TakePath(p, kPathBuffer, &path)) return false;
    int err = Check("setinfo", path);
    struct stat st;
    if (!err && ::stat(path.c_str(), &st) != 0) err = errno;
    if (!err) {
      // Only the read-only bit has a counterpart here (the owner's and group's write bits);
      // hidden, system, archive and temporary are accepted and have no effect.
      mode_t mode = st.st_mode & 07777;
      mode_t want = (r->set_info.attributes & kAttrReadOnly) ? (mode & ~0222) : (mode | S_IWUSR);
      if (want != mode && ::chmod(path.c_str(), want) != 0) err = errno;
    }
    if (err) {
      FailErrno(kErrInvalid, err);
      ok = false;
    }
    if (r->stream) r->stream->info_valid = 0;
  }
  return ok;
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
  s->sparse = true;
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
  if (r->length && ::fallocate(s->handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r->offset),
                               static_cast<off_t>(r->length)) != 0) {
    FailErrno(kErrInvalid, errno);
    return false;
  }
  return true;
}

bool HandleReserved(Stack*, Request*) {
  Fail(kErrUnsupported);
  return false;
}

// Reports the streams still open and forgets them.
bool HandleShutdown(Stack*, Request*) {
  Halvorn::LiveObjects::PointerHashSet& open_files = Halvorn::LiveObjects::OpenFiles();
  Halvorn::LiveObjects::ReportLeaked(open_files, "struct Halvorn::File::StreamRecord",
                                     [](const void* p, char* text, size_t size) {
                                       const auto* s = static_cast<const StreamRecord*>(p);
                                       std::snprintf(text, size, "\"%s\"", s->path.c_str());
                                     });
  open_files.Clear();
  return true;
}

}  // namespace

const Driver& PosixDriver() {
  static const Driver d = [] {
    Driver x;
    auto set = [&x](uint32_t op, Handler h) { x.handlers[op / 4] = h; };
    set(kOpVolumeInfo, HandleVolumeInfo);
    set(kOpSetCurrentDirectory, HandleSetCurrentDirectory);
    set(kOpClose, HandleClose);
    set(kOpReserved, HandleReserved);
    set(kOpGetCurrentDirectory, HandleGetCurrentDirectory);
    set(kOpEnumerate, HandleEnumerate);
    set(kOpKind, HandleKind);
    set(kOpFlush, HandleFlush);
    set(kOpFileInfo, HandleFileInfo);
    set(kOpFreeSpace, HandleFreeSpace);
    set(kOpPosition, HandlePosition);
    set(kOpRootLength, HandleRootLength);
    set(kOpIsAbsolute, HandleIsAbsolute);
    set(kOpIsReadOnly, HandleIsReadOnly);
    set(kOpFullPath, HandleFullPath);
    set(kOpCreateDirectory, HandleCreateDirectory);
    set(kOpMove, HandleMove);
    set(kOpCopy, HandleCopy);
    set(kOpOpen, HandleOpen);
    set(kOpRead, HandleRead);
    set(kOpReadAt, HandleReadAt);
    set(kOpRemoveDirectory, HandleRemoveDirectory);
    set(kOpReopen, HandleReopen);
    set(kOpSetSize, HandleSetSize);
    set(kOpSetInfo, HandleSetInfo);
    set(kOpSeek, HandleSeek);
    set(kOpMakeSparse, HandleMakeSparse);
    set(kOpZeroRange, HandleZeroRange);
    set(kOpDelete, HandleDelete);
    set(kOpWrite, HandleWrite);
    set(kOpWriteAt, HandleWriteAt);
    set(kOpShutdown, HandleShutdown);
    return x;
  }();
  return d;
}

size_t OpenStreamCount() { return Halvorn::LiveObjects::OpenFiles().Size(); }

}  // namespace Halvorn::File
