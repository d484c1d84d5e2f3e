// Pieces shared by the POSIX driver's sources: its limits, error and path helpers, and the
// handler of each operation (the driver's table in posix_driver.cc names them).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file/file.h"

namespace Halvorn::File::posix {

constexpr size_t kPathBuffer = 1024;    // paths handed to the system
constexpr size_t kPatternBuffer = 512;  // directory enumeration pattern
constexpr size_t kDirectoryPart = 260;  // directory part of a path
constexpr uint32_t kCopyBlock = 10485760;
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

void Fail(int code);
// The code with the Win32 error an errno value stands for.
void FailErrno(int code, int err);
bool IsDiskFull(uint32_t win32);
// The path with '/' separators; false (code 8) when it is missing or would not fit in capacity
// bytes with its terminator.
bool TakePath(const char* path, size_t capacity, std::string* out);
// The directory part of a path (up to its last separator, without it; "/" for a file in the
// root; "" for a bare name).
std::string DirectoryPart(const std::string& path);
// Copies text into the request's output buffer; refuses when it does not fit.
bool PutText(Request* r, const std::string& text);
void FillInfo(const struct statx& st, FileInfo* info);
// Brings the stream's cached information up to date.
bool RefreshStream(StreamRecord* s);

bool HandleClose(Stack* stack, Request* r);
bool HandleCopy(Stack* stack, Request* r);
bool HandleCreateDirectory(Stack* stack, Request* r);
bool HandleDelete(Stack* stack, Request* r);
bool HandleEnumerate(Stack* stack, Request* r);
bool HandleFileInfo(Stack* stack, Request* r);
bool HandleFlush(Stack* stack, Request* r);
bool HandleFreeSpace(Stack* stack, Request* r);
bool HandleFullPath(Stack* stack, Request* r);
bool HandleGetCurrentDirectory(Stack* stack, Request* r);
bool HandleIsAbsolute(Stack* stack, Request* r);
bool HandleIsReadOnly(Stack* stack, Request* r);
bool HandleKind(Stack* stack, Request* r);
bool HandleMakeSparse(Stack* stack, Request* r);
bool HandleMove(Stack* stack, Request* r);
bool HandleOpen(Stack* stack, Request* r);
bool HandlePosition(Stack* stack, Request* r);
bool HandleRead(Stack* stack, Request* r);
bool HandleReadAt(Stack* stack, Request* r);
bool HandleRemoveDirectory(Stack* stack, Request* r);
bool HandleReopen(Stack* stack, Request* r);
bool HandleReserved(Stack* stack, Request* r);
bool HandleRootLength(Stack* stack, Request* r);
bool HandleSeek(Stack* stack, Request* r);
bool HandleSetCurrentDirectory(Stack* stack, Request* r);
bool HandleSetInfo(Stack* stack, Request* r);
bool HandleSetSize(Stack* stack, Request* r);
bool HandleShutdown(Stack* stack, Request* r);
bool HandleVolumeInfo(Stack* stack, Request* r);
bool HandleWrite(Stack* stack, Request* r);
bool HandleWriteAt(Stack* stack, Request* r);
bool HandleZeroRange(Stack* stack, Request* r);

}  // namespace Halvorn::File::posix
