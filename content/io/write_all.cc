/*
 * Repeats the system's read and write calls until the whole request is done, the file ends or an
 * error occurs. Two loops hold the shared logic, and the public functions pass in the call to
 * repeat. The loops hand over the count done so far, which the positioned variants add to the
 * offset and the others ignore because the descriptor advances by itself.
 */
#include "content/io/write_all.h"

#include <errno.h>
#include <unistd.h>

namespace quarn {

namespace {

template <class Op>
int WriteLoop(const void* data, size_t size, Op op) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    // If 4 of 10 bytes are accepted, the next call gets p + 4, 6 bytes and done 4. Bytes written
    // before an error stay in the file.
    ssize_t n = op(p + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

template <class Op>
long long ReadLoop(void* data, size_t size, Op op) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = op(p + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error discards the count, even if earlier rounds had filled part of data.
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

}  // namespace

int WriteAll(int fd, const void* data, size_t size) {
  return WriteLoop(data, size, [fd](const uint8_t* p, size_t n, size_t) { return write(fd, p, n); });
}

int WriteAllAt(int fd, const void* data, size_t size, uint64_t offset) {
  return WriteLoop(data, size, [fd, offset](const uint8_t* p, size_t n, size_t done) {
    return pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

long long ReadFull(int fd, void* data, size_t size) {
  return ReadLoop(data, size, [fd](uint8_t* p, size_t n, size_t) { return read(fd, p, n); });
}

long long ReadFullAt(int fd, void* data, size_t size, uint64_t offset) {
  return ReadLoop(data, size, [fd, offset](uint8_t* p, size_t n, size_t done) {
    return pread(fd, p, n, static_cast<off_t>(offset + done));
  });
}

}  // namespace quarn
