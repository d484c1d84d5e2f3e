/*
 * Wraps POSIX file calls so that brief failures are outlasted. A path is first checked by
 * converting it to UTF-16; an attempt then usually asks the fault table and goes to the system
 * only if no error is injected. A failure that waiting may cure is tried again after
 * tzl_retry_sleep, up to 200 times for renames and once or twice elsewhere. The pauses share one
 * process-wide scale. A listing keeps its state in a tzl_DIR, which lives from tzl_opendir to
 * tzl_closedir.
 */
#include "net/base/file_functions.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/base/diag_log.h"
#include "platform/fault/fault_injection.h"

namespace {

std::atomic<unsigned> g_retryScale{1};

// The path must convert within the UTF-16 limit, as everywhere in the library.
bool CheckPath(const char* path) {
  char16_t wide[TZL_MAX_PATH];
  if (!path || !*path) {
    errno = ENOENT;
    return false;
  }
  // Zero stands for both invalid UTF-8 and more than 259 units, so both end as ENAMETOOLONG. The
  // converted text itself is not used.
  if (tzl_utf8_to_wide(path, wide) == 0) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Tests make the file functions fail the way Windows file systems do (a file in use, a brief
// lock, names without case) through the platform's fault table; each call below asks it
// first and takes an injected error number as the system's answer.
int Injected(const char* op, const char* path) { return platform::fault::Check(op, path); }

// The path the file system opens for path: itself, or on a simulated case-insensitive file
// system the existing entry whose name differs only in case.
std::string OpenedPath(const char* path) {
  std::string actual;
  if (platform::fault::ResolveCase(path, &actual)) return actual;
  return path;
}

int OpenOnce(const char* path, int flags, int mode) {
  if (int err = Injected("open", path)) {
    errno = err;
    return -1;
  }
  return open(OpenedPath(path).c_str(), flags | O_CLOEXEC, mode);
}

// The retry loop of renames: "not found" at once, access denied (a file in use, a scanner's
// lock) and unexpected errors up to 200 times 10 ms apart. flags are renameat2's.
int RenameWithRetries(const char* oldPath, const char* newPath, unsigned flags) {
  if (!CheckPath(oldPath) || !CheckPath(newPath)) return -1;
  // The count starts at 0 and the limit is tested after a failure, so a rename is tried at most
  // 201 times with 200 pauses, about 2 s at scale 1.
  for (int retries = 0;; ++retries) {
    // An exchange is also a rename ("move"); "exchange" alone tells it apart, for a file
    // system that cannot exchange.
    int err = flags ? platform::fault::Check("exchange", oldPath, newPath) : 0;
    if (err == 0) err = platform::fault::Check("move", oldPath, newPath);
    if (err == 0) {
      int r = flags ? renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, flags) : rename(oldPath, newPath);
      if (r == 0) return 0;
      err = errno;
    }
    // Has to come before the switch, where EINVAL would fall to the default branch and be retried
    // 200 times.
    if (flags && (err == EINVAL || err == ENOSYS)) {  // the file system cannot exchange
      errno = EINVAL;
      return -1;
    }
    switch (err) {
      case ENOENT:
      case ENOTDIR:
        errno = ENOENT;
        return -1;
      case ENOMEM:
      case EXDEV:
        errno = err;
        return -1;
      case EACCES:
      case EPERM:
        if (retries >= 200) {
          errno = EPERM;
          return -1;
        }
        break;
      default:
        if (retries >= 200) {
          TZL_LOG(tzl::DIAG_ERROR, "FileIO", "tzl_rename failed with unexpected error code : %d", err);
          errno = EIO;
          return -1;
        }
        break;
    }
    tzl_retry_sleep(10);
  }
}

}  // namespace

// A delay outside 1 to 10 counts as 1 ms. The sleep may change errno; the callers here make
// another attempt afterwards, whose failure sets it anew.
void tzl_retry_sleep(unsigned delayInMs) {
  if (!TZL_CHECK(delayInMs <= 10 && delayInMs > 0)) delayInMs = 1;
  unsigned scale = g_retryScale.load(std::memory_order_relaxed);
  if (scale == 0) return;
  timespec ts{0, static_cast<long>(delayInMs) * scale * 1000000L};
  // When a signal interrupts it, nanosleep stores the unslept rest in ts, so the loop sleeps only
  // that rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void tzl_set_retry_scale_for_testing(unsigned scale) { g_retryScale.store(scale, std::memory_order_relaxed); }

// The lead byte tells how many continuation bytes follow, and each of those adds six bits. For
// example f0 9f 98 80 gives 0x1f600; less 0x10000 that is 0xf600, whose upper ten bits make 0xd83d
// and lower ten 0xde00. After a return of 0 the buffer may hold a partial text without a
// terminator.
size_t tzl_utf8_to_wide(const char* text, char16_t* buffer) {
  if (!text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = 0;
  while (*p) {
    uint32_t cp;
    int extra;
    if (*p < 0x80) {
      cp = *p;
      extra = 0;
    } else if ((*p & 0xe0) == 0xc0) {
      cp = *p & 0x1f;
      extra = 1;
    } else if ((*p & 0xf0) == 0xe0) {
      cp = *p & 0x0f;
      extra = 2;
    } else if ((*p & 0xf8) == 0xf0) {
      cp = *p & 0x07;
      extra = 3;
    } else {
      return 0;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xc0) != 0x80) return 0;  // also stops at the terminator
      cp = cp << 6 | (*p & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // A form longer than needed is refused: c0 af decodes to 0x2f, below the 0x80 that two bytes
    // must reach. Encoded surrogates are refused as well.
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    size_t units = cp >= 0x10000 ? 2 : 1;
    // The extra 1 keeps room for the terminator: with n at 258 a single unit still fits (260), a
    // pair does not (261).
    if (n + units + 1 > TZL_MAX_PATH) return 0;
    if (units == 2) {
      cp -= 0x10000;
      buffer[n++] = static_cast<char16_t>(0xd800 + (cp >> 10));
      buffer[n++] = static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      buffer[n++] = static_cast<char16_t>(cp);
    }
  }
  buffer[n] = 0;
  return n;
}

// A missing path or, with O_EXCL, an existing file is a final answer; other failures get one more
// attempt after 10 ms.
int tzl_open(const char* path, int flags, int mode) {
  if (!CheckPath(path)) return -1;
  int fd = OpenOnce(path, flags, mode);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != EEXIST) {
    tzl_retry_sleep(10);
    fd = OpenOnce(path, flags, mode);
  }
  return fd;
}

// Repeats only a write that a signal interrupted before any byte went out. The result can be less
// than count, and the caller must then write the rest.
long tzl_write(int fd, const void* data, size_t count) {
  ssize_t n;
  do {
    n = write(fd, data, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int tzl_rename(const char* oldPath, const char* newPath) { return RenameWithRetries(oldPath, newPath, 0); }

int tzl_rename_exchange(const char* path1, const char* path2) {
  return RenameWithRetries(path1, path2, RENAME_EXCHANGE);
}

int tzl_unlink(const char* path) {
  if (!CheckPath(path)) return -1;
  auto once = [path] {
    if (int err = Injected("delete", path)) {
      errno = err;
      return -1;
    }
    return unlink(path);
  };
  if (once() == 0) return 0;
  if (errno == EACCES) {
    // A read-only file: make it writable and try once more.
    struct stat st;
    if (stat(path, &st) == 0 && chmod(path, st.st_mode | S_IWUSR) == 0) {
      if (once() == 0) return 0;
    } else {
      TZL_LOG(tzl::DIAG_ERROR, "FileIO", "Removing READ_ONLY attribute failed with error code: %d", errno);
    }
    // The calls above may have changed errno. EACCES makes the check below go on to the last
    // attempt, the third one if the chmod worked.
    errno = EACCES;
  }
  if (errno == ENOENT || errno == ENOTDIR) return -1;
  tzl_retry_sleep(10);
  return once();
}

int tzl_mkdir(const char* path) {
  if (!CheckPath(path)) return -1;
  auto once = [path] {
    if (int err = Injected("mkdir", path)) {
      errno = err;
      return -1;
    }
    return mkdir(path, 0777);
  };
  int r = once();
  // EEXIST is an answer, not a passing failure, so a caller that accepts an existing folder must
  // test for it.
  if (r != 0 && errno != ENOENT && errno != ENOTDIR && errno != EEXIST) {
    tzl_retry_sleep(1);
    r = once();
  }
  return r;
}

int tzl_rmdir(const char* path) {
  if (!CheckPath(path)) return -1;
  auto once = [path] {
    if (int err = Injected("rmdir", path)) {
      errno = err;
      return -1;
    }
    return rmdir(path);
  };
  int r = once();
  if (r != 0 && errno != ENOENT && errno != ENOTDIR && errno != ENOTEMPTY) {
    tzl_retry_sleep(1);
    r = once();
  }
  return r;
}

int tzl_access(const char* path, int mode) {
  if (!CheckPath(path)) return -1;
  int r = access(path, mode);
  if (r != 0 && errno != ENOENT && errno != ENOTDIR) {
    tzl_retry_sleep(1);
    r = access(path, mode);
  }
  return r;
}

// out is written only on success. Symbolic links are followed, and at most two attempts are made.
int tzl_stat(const char* path, tzl_stat_t* out) {
  if (!CheckPath(path)) return -1;
  for (int attempt = 0;; ++attempt) {
    struct stat st;
    int err = Injected("stat", path);
    if (err == 0 && stat(path, &st) == 0) {
      *out = tzl_stat_t{static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                        static_cast<uint32_t>(st.st_mode), static_cast<uint32_t>(st.st_nlink),
                        static_cast<uint32_t>(st.st_uid),  static_cast<uint32_t>(st.st_gid),
                        static_cast<uint64_t>(st.st_rdev), static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_atime), static_cast<int64_t>(st.st_mtime),
                        static_cast<int64_t>(st.st_ctime), static_cast<int64_t>(st.st_mtim.tv_nsec)};
      return 0;
    }
    if (err) errno = err;
    if (attempt > 0 || errno == ENOENT || errno == ENOTDIR) return -1;
    tzl_retry_sleep(1);
  }
}

// One listing in progress. Each entry that tzl_readdir returns is stored in the same member, so
// the returned pointer keeps its data only until the next call or tzl_closedir.
struct tzl_DIR {
  DIR* dir = nullptr;
  std::string path;
  std::string pattern;
  tzl_dirent entry{};
  bool endReached = false;
};

tzl_DIR* tzl_opendir(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    return nullptr;
  }
  if (!CheckPath(path)) return nullptr;
  auto* d = new tzl_DIR;
  d->path = path;
  char last = d->path.back();
  d->pattern = d->path + ((last == '/' || last == '\\') ? "*" : "/*");
  auto once = [path] {
    if (int err = Injected("enumerate", path)) {
      errno = err;
      return static_cast<DIR*>(nullptr);
    }
    return opendir(path);
  };
  d->dir = once();
  if (!d->dir) {
    tzl_retry_sleep(1);
    d->dir = once();
  }
  if (!d->dir) {
    // Kept because freeing the listing may change errno.
    int err = errno;
    delete d;
    errno = err;
    return nullptr;
  }
  return d;
}

tzl_dirent* tzl_readdir(tzl_DIR* d) {
  if (!d || !d->dir) {
    errno = EBADF;
    return nullptr;
  }
  if (d->endReached) return nullptr;
  const int saved = errno;
  for (;;) {
    // readdir returns null both at the end and on an error; a zeroed errno tells them apart. The
    // caller's value is put back for an entry and at the end.
    errno = 0;
    dirent* e = readdir(d->dir);
    if (!e) {
      if (errno != 0) {
        errno = EBADF;
        return nullptr;
      }
      d->endReached = true;
      errno = saved;
      return nullptr;
    }
    char16_t wide[TZL_MAX_PATH];
    size_t len = strlen(e->d_name);
    if (len > 255 || tzl_utf8_to_wide(e->d_name, wide) == 0) continue;  // a name that does not convert
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type out. The flag 0 makes fstatat follow a link to its target.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = fstatat(dirfd(d->dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    d->entry.d_reclen = 260;
    d->entry.d_type = isDir ? 4 : 8;
    memcpy(d->entry.d_name, e->d_name, len + 1);
    errno = saved;
    return &d->entry;
  }
}

// Frees d even when closedir fails, so the pointer must not be used after either result.
int tzl_closedir(tzl_DIR* d) {
  if (!d) {
    errno = EINVAL;
    return -1;
  }
  int r = 0;
  if (d->dir && closedir(d->dir) != 0) {
    errno = EBADF;
    r = -1;
  }
  delete d;
  return r;
}

// The text belongs to the listing and ends with tzl_closedir.
const char* tzl_dir_pattern(const tzl_DIR* dir) { return dir ? dir->pattern.c_str() : nullptr; }

int tzl_get_drive_type(const char* path) {
  if (!path || !*path) return 1;
  if ((path[0] == '/' && path[1] == '/') || (path[0] == '\\' && path[1] == '\\')) return 2;
  char16_t wide[TZL_MAX_PATH];
  if (tzl_utf8_to_wide(path, wide) == 0) return 1;
  // The kind of the file system that holds the path, or its nearest existing folder.
  std::string p = path;
  // With an absolute path the walk up below is sure to arrive at the root.
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return 1;
    p = std::string(cwd) + "/" + p;
  }
  struct statfs fs;
  // If only /dev/shm exists, /dev/shm/not-there/x is cut to /dev/shm/not-there and then to
  // /dev/shm.
  while (statfs(p.c_str(), &fs) != 0) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return 1;
    p.resize(slash == 0 ? 1 : slash);
    // At the root nothing is left to cut, so a failure here has to return or the loop would not
    // end.
    if (p == "/" && statfs("/", &fs) != 0) return 1;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517b:      // SMB
    case 0xff534d42:  // CIFS
    case 0xfe534d42:  // SMB2
      return 2;
    case 0x01021994:  // tmpfs
    case 0x858458f6:  // ramfs
      return 5;
    case 0x9660:      // ISO 9660
    case 0x15013346:  // UDF
      return 4;
    // File systems not listed above count as fixed.
    default:
      return 3;
  }
}
