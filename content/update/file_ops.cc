/*
 * Turns system calls into yes-or-no file operations that keep no state between calls. A FileId
 * goes out as text and comes back equal, which lets an identity outlive the process that took it.
 * The three sync functions share one helper that opens the path, runs a single flush call on the
 * descriptor and closes it.
 */
#include "content/update/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "content/io/file_copy.h"
#include "content/io/write_all.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

bool DeletePath(const std::string& path, bool recursive) {
  struct stat st;
  // lstat looks at the link itself, so a link to a folder takes the unlink branch and its target
  // stays. ENOTDIR means that a parent in the path is no folder, so nothing can exist there.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't delete the file - %s", path);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    bool ok = recursive ? quarn::RemoveDirectoryTree(path.c_str()) : (tzl_rmdir(path.c_str()) == 0 || errno == ENOENT);
    if (!ok) {
      TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't delete the folder - %s", path);
      return false;
    }
    return true;
  }
  if (tzl_unlink(path.c_str()) != 0 && errno != ENOENT) {
    TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't delete the file - %s", path);
    return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& path, const void* bytes, size_t size) {
  int fd = tzl_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  // A full write is not enough for true: fdatasync and close can still report a failure. O_TRUNC
  // has already dropped the old content, so false can leave a short file.
  bool ok = quarn::WriteAll(fd, bytes, size) == 0 && fdatasync(fd) == 0;
  if (close(fd) != 0) ok = false;
  return ok;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = tzl_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    long long n = quarn::ReadFull(fd, buffer, sizeof buffer);
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(n));
    // A short count marks the end: 5000 bytes arrive as 4096 and 904. A file of exactly 4096 bytes
    // takes a second round that reads 0.
    if (n < static_cast<long long>(sizeof buffer)) break;
  }
  close(fd);
  return content;
}

std::string FileId::ToText() const {
  // The nanoseconds are a plain count without leading zeros: 100 s and 5 ns end in "100.5", which
  // FromText reads back as 5.
  return std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(size) + ":" +
         std::to_string(mtimeSeconds) + "." + std::to_string(mtimeNanoseconds);
}

std::optional<FileId> FileId::FromText(std::string_view text) {
  FileId id;
  const char* p = text.data();
  const char* end = p + text.size();
  auto number = [&](auto* value, char separator) {
    auto r = std::from_chars(p, end, *value);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    // The last number must reach the end of the text, so trailing characters reject the whole
    // identity.
    if (separator == 0) return p == end;
    if (p == end || *p != separator) return false;
    ++p;
    return true;
  };
  if (number(&id.device, ':') && number(&id.inode, ':') && number(&id.size, ':') && number(&id.mtimeSeconds, '.') &&
      number(&id.mtimeNanoseconds, 0)) {
    return id;
  }
  return std::nullopt;
}

std::optional<FileId> IdentifyFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

namespace {

template <class F>
bool WithDescriptor(const std::string& path, int flags, F&& f) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = f(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool SyncFile(const std::string& path) { return WithDescriptor(path, O_RDONLY, fdatasync); }

bool SyncDirectory(const std::string& path) { return WithDescriptor(path, O_RDONLY | O_DIRECTORY, fsync); }

bool SyncFileSystem(const std::string& path) { return WithDescriptor(path, O_RDONLY, syncfs); }

}  // namespace quarn_ContainerlessUpdate
