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
#include "base/file/posix_driver_internal.h"
#include "base/live_objects/live_objects.h"
#include "platform/fault/fault_injection.h"
#include "platform/win32_error.h"

namespace Halvorn::File {
namespace posix {

void Fail(int code) { SetLastError(code); }

void FailErrno(int code, int err) {
  SetWin32Error(Win32FromErrno(err));
  SetLastError(code);
}

bool IsDiskFull(uint32_t win32) { return win32 == platform::kErrorHandleDiskFull || win32 == platform::kErrorDiskFull; }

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

std::string DirectoryPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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

namespace {
Timestamp FromTimespec(int64_t sec, int64_t nsec) { return TimestampFromUnix(sec, nsec); }
}  // namespace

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

}  // namespace posix

const Driver& PosixDriver() {
  using namespace posix;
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
