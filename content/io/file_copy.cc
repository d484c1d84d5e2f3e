/*
 * Copies the content of one file to another path and deletes whole directory trees, each reporting
 * success as one bool. The copy first makes sure that both paths don't name the same file. The
 * deletion works depth first through directory descriptors instead of path strings, doesn't follow
 * links, and goes on with the remaining entries after one has failed.
 */
#include "content/io/file_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "content/io/write_all.h"
#include "net/base/file_functions.h"

namespace quarn {

bool CopyFile(const char* source, const char* destination) {
  int in = tzl_open(source, O_RDONLY, 0666);
  if (in < 0) return false;
  struct stat from, to;
  // Device and inode together identify a file, so this also catches hard links, symbolic links and
  // different spellings of one path.
  if (fstat(in, &from) == 0 && stat(destination, &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    // Truncating the destination would destroy the source.
    close(in);
    return true;
  }
  int out = tzl_open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    close(in);
    return false;
  }
  constexpr size_t kBufferSize = 65536;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer.get(), kBufferSize);
    // An interrupted read has moved no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (WriteAll(out, buffer.get(), static_cast<size_t>(n)) != 0) {
      ok = false;
      break;
    }
  }
  close(in);
  // A late write error can surface here. The source was only read, so its close needs no check.
  if (close(out) != 0) ok = false;
  return ok;
}

namespace {

// Empties the directory open as fd (which this takes over); true when every entry went.
bool EmptyDirectory(int fd) {
  // On success the stream owns fd and closedir releases it; on failure fd is still open and has to
  // be closed here.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, and other
    // calls in the loop may have set it.
    errno = 0;
    dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) ok = false;
      break;
    }
    const char* name = e->d_name;
    // Entering these would lead back into this directory or up to its parent.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    // A link is judged as a link, so it is unlinked itself and its target stays.
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: an entry swapped for a link since the status call is not entered.
      int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !EmptyDirectory(sub)) ok = false;
      // Tried even if the subdirectory couldn't be emptied; it then fails as well, and the result
      // is false either way.
      if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirfd(dir), name, 0) != 0) {
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool RemoveDirectoryTree(const char* directory) {
  if (!directory || !*directory) return false;
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = EmptyDirectory(fd);
  // The directory must be empty by now, so anything left inside makes this fail.
  if (tzl_rmdir(directory) != 0) return false;
  return ok;
}

}  // namespace quarn
