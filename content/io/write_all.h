// Writes that do not stop short: the file layer, the query handlers and the copy all write
// through these, so a partial write (a filling disk) is never reported as complete.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

// Writes all of data; 0 on success, else the error number (ENOSPC when the system accepted
// no further byte).
int WriteAll(int fd, const void* data, size_t size);
// The same at a file offset, leaving the descriptor's position alone.
int WriteAllAt(int fd, const void* data, size_t size, uint64_t offset);
// Reads until size bytes are in or the end of the file; returns the count or -1 (errno set).
long long ReadFull(int fd, void* data, size_t size);
long long ReadFullAt(int fd, void* data, size_t size, uint64_t offset);

}  // namespace quarn
