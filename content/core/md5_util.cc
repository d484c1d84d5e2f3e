/*
 * Streams a file through an MD5 context in pieces and reports the outcome as a Result, with a
 * wrapper that stores the digest as a key. Once the file is open, the ways out of the read loop
 * share one exit that finishes the digest and closes the descriptor.
 */
#include "content/core/md5_util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "net/base/diag_log.h"
#include "net/base/file_functions.h"
#include "net/base/md5.h"

namespace quarn {

Result MD5Util::FileMD5(uint8_t digest[16], const char* path, size_t bufferSize, const std::atomic<bool>* cancel) {
  int fd = tzl_open(path, O_RDONLY, 0666);
  if (fd < 0) return E_FAILURE;
  if (bufferSize == 0) bufferSize = DEFAULT_BUFFER_SIZE;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
  tzl::MD5Context ctx;
  tzl::MD5Init(&ctx);
  ssize_t n;
  for (;;) {
    n = read(fd, buffer.get(), bufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tzl::MD5Update(&ctx, buffer.get(), static_cast<size_t>(n));
    // Tested after the update, so a flag set beforehand still lets one piece through.
    if (cancel && cancel->load(std::memory_order_relaxed)) break;
  }
  // Saved now because the calls below may change errno before it is logged.
  const int err = errno;
  tzl::MD5Final(&ctx, digest);
  close(fd);
  if (n < 0) {
    char text[64];
    TZL_LOG(tzl::DIAG_ERROR, "MD5Util", "Failed to get MD5 for %s : %s", path, strerror_r(err, text, sizeof text));
    return E_FAILURE;
  }
  // The flag is read again, so a cancel arriving after the last piece also gives E_CANCEL.
  if (cancel && cancel->load(std::memory_order_relaxed)) return E_CANCEL;
  return E_SUCCESS;
}

Result MD5Util::FileMD5Key(Key* key, const char* path) {
  uint8_t digest[16];
  Result r = FileMD5(digest, path, DEFAULT_BUFFER_SIZE);
  if (r == E_SUCCESS) *key = Key(digest, sizeof digest);
  return r;
}

}  // namespace quarn
