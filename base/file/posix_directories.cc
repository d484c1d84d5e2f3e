// The POSIX driver's operations on directories and entries: enumeration, creation and removal
// of directory trees, delete, move, copy and setting an entry's information.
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

}  // namespace Halvorn::File::posix
