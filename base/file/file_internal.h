// Pieces shared by the file layer's sources (not for callers of the layer).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file/file.h"

namespace Halvorn::File {

// The Win32 error code an errno value stands for (creating_file: the answer of a file create,
// where an existing entry is "file exists" rather than "already exists").
uint32_t Win32FromErrno(int err, bool creating_file = false);

Timestamp TimestampFromUnix(int64_t seconds, int64_t nanoseconds);
void UnixFromTimestamp(Timestamp t, time_t* seconds, long* nanoseconds);

// Length of the root part of a path: 1 for "/", the server and share part with its trailing
// separator for "//server/share/..."; 0 when there is no root.
int RootLength(const char* path);
bool IsAbsolute(const char* path);
// cwd joined with path, with "." and ".." resolved and separators collapsed (no link is
// resolved); a trailing '/' of path is kept.
std::string NormalizePath(const std::string& cwd, const std::string& path);

// SetError with a printf-style text (cut at 2,047 bytes).
void Messagef(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Streams currently open through the POSIX driver.
size_t OpenStreamCount();

}  // namespace Halvorn::File
