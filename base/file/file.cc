// The public operations of the file layer: each builds a request, runs it on the default stack
// and answers the handler's result (or the value it stored).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/file/file.h"
#include "base/file/file_internal.h"
#include "platform/fault/fault_injection.h"

namespace Halvorn::File {
namespace {

// The stack lives for this one call. The request is passed by pointer because handlers write their
// answers back into it, and the callers below read them after Run returns.
bool Run(Request* r) {
  Stack s;
  s.InitDefault();
  return Dispatch(&s, r);
}

// Sets the operation only; the other fields keep whatever Request's definition gives them, so a
// caller fills in just what its operation uses.
Request Make(uint32_t op) {
  Request r;
  r.op = op;
  return r;
}

Request OnStream(uint32_t op, StreamRecord* stream) {
  Request r = Make(op);
  r.stream = stream;
  return r;
}

Request OnPath(uint32_t op, const char* path) {
  Request r = Make(op);
  r.path = path;
  return r;
}

// Lets one fast preallocation run at a time in the whole process, whatever the stream. The slow
// method does not take it.
std::mutex g_fast_prealloc_mu;

// Fast preallocation: reserve the blocks and set the size in one call.
bool PreallocateFast(StreamRecord* s, PreallocateRequest* req) {
  std::lock_guard<std::mutex> lock(g_fast_prealloc_mu);
  const char* path = s->path.c_str();
  // The right to skip zeroing: nothing to ask for here, but a test can refuse it.
  if (int err = platform::fault::Check("privilege", s->path)) {
    SetWin32Error(Win32FromErrno(err));
    SetLastError(kErrUnsupported);
    Messagef(kErrUnsupported, "PreallocateFast/Win - request rights - %s", path);
    req->state = kPreallocFastFailed;
    return false;
  }
  // Records one failure in all three places, the system code, the layer's code and the request's
  // state, and answers false so that callers can return it directly. errno is passed as an
  // argument, before another call can change it.
  auto fail = [&](const char* what, int err) {
    SetWin32Error(Win32FromErrno(err));
    SetLastError(kErrEndOfFile);
    Messagef(kErrEndOfFile, "PreallocateFast/Win - %s - err %u - %s", what, GetWin32Error(), path);
    req->state = kPreallocFastFailed;
    return false;
  };
  if (s->handle < 0) return fail("SetFilePointerEx", EBADF);
  const off_t target = static_cast<off_t>(req->target_size);
  struct stat st;
  if (::fstat(s->handle, &st) != 0) return fail("SetFilePointerEx", errno);
  // fallocate can extend a file but not shorten it, so a longer file is cut first. With 300 bytes
  // and a target of 100, it is truncated to 100 and the blocks of that range are then reserved.
  if (st.st_size > target && ::ftruncate(s->handle, target) != 0) return fail("SetEndOfFile", errno);
  // fallocate rejects a length of zero, and for a target of 0 the truncation above has already
  // done the work.
  if (target > 0) {
    int err = platform::fault::Check("fallocate", s->path);
    if (!err && ::fallocate(s->handle, 0, 0, target) != 0) err = errno;
    if (err) return fail("SetEndOfFile", err);
  }
  // Leaves the file position at the target size, not where it stood before the call.
  if (::lseek(s->handle, target, SEEK_SET) < 0) return fail("SetFilePointerEx", errno);
  // The size has just changed behind the stream record, so information held there from before must
  // not be used again.
  s->info_valid = 0;
  req->state = kPreallocFastDone;
  return true;
}

// Slow preallocation: write zeros up to the target size.
bool PreallocateSlow(StreamRecord* s, PreallocateRequest* req) {
  const char* path = s->path.c_str();
  uint32_t chunk = req ? req->chunk_size : 1000000;
  // Keeps each write between 1,000,000 and 100,000,000 bytes: a request for 4,096 is raised to the
  // lower limit.
  if (chunk < 1000000) chunk = 1000000;
  if (chunk > 100000000) chunk = 100000000;
  // The nothrow form gives null when memory is short, so this becomes an ordinary failure and not
  // an exception. The trailing parentheses zero the buffer.
  std::unique_ptr<char[]> zeros(new (std::nothrow) char[chunk]());
  if (!zeros) {
    SetLastError(kErrUnsupported);
    Messagef(kErrUnsupported, "PreallocateSlow - memory - %s", path);
    return false;
  }
  FileInfo info;
  const FileInfo* cur = GetFileInfo(s);
  if (!cur) return false;
  info = *cur;
  uint64_t size = info.size;
  const uint64_t target = req->target_size;
  // A file that is too long is cut and the loop below then has nothing to do. Bytes already
  // present below the target are kept, not zeroed.
  if (size > target) {
    if (!SetSize(s, target)) return false;
    size = target;
  }
  // Starting at 500,000 with a target of 2,700,000 and the smallest chunk, this writes 1,000,000,
  // 1,000,000 and 200,000 bytes. The length fits 32 bits because it never exceeds the chunk.
  while (size < target) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, target - size));
    if (!WriteAt(s, zeros.get(), size, n)) {
      SetLastError(kErrUnsupported);
      Messagef(kErrUnsupported, "PreallocateSlow - filewrite - %s", path);
      return false;
    }
    size += n;
    // Called after each chunk with the size reached so far, which includes what the file held at
    // the start. Answering false cancels, even after the last chunk, and leaves the file as long
    // as it has become.
    if (req->progress && !req->progress(size, req->user)) {
      req->state = kPreallocCancelled;
      SetLastError(kErrUnsupported);
      Messagef(kErrUnsupported, "PreallocateSlow - canceled - %s", path);
      return false;
    }
  }
  req->state = kPreallocSlowDone;
  return true;
}

}  // namespace

// False also when the volume could not be queried.
bool VolumeSupportsSparseFiles(const char* path) {
  Request r = OnPath(kOpVolumeInfo, path);
  return Run(&r) && r.supports_sparse;
}

bool Close(StreamRecord* stream) {
  Request r = OnStream(kOpClose, stream);
  return Run(&r);
}

bool SetCurrentDirectory(const char* path) {
  Request r = OnPath(kOpSetCurrentDirectory, path);
  return Run(&r);
}

// The size travels with the buffer in the request, so it must be the buffer's real capacity.
bool GetCurrentDirectory(char* buffer, int size) {
  Request r = Make(kOpGetCurrentDirectory);
  r.text = buffer;
  r.text_size = size;
  return Run(&r);
}

bool EnumerateDirectory(const char* path, void* user, EnumerateCallback callback, int flag) {
  Request r = OnPath(kOpEnumerate, path);
  r.enum_user = user;
  r.enum_callback = callback;
  r.flags = static_cast<uint32_t>(flag);
  return Run(&r);
}

// Answers the kind of entry, not just yes or no. The callers below treat 2 as a directory; 0
// stands for a null path or a failed request.
int Exists(const char* path) {
  if (!path) return 0;
  Request r = OnPath(kOpKind, path);
  return Run(&r) ? static_cast<int>(r.offset) : 0;
}

bool Flush(StreamRecord* stream) {
  Request r = OnStream(kOpFlush, stream);
  return Run(&r);
}

bool GetFileInfo(const char* path, FileInfo* info) {
  Request r = OnPath(kOpFileInfo, path);
  r.info = info;
  return Run(&r);
}

// Null on failure. The caller gets a pointer to the information, not a copy; the overload below
// copies it for callers that need to keep it.
const FileInfo* GetFileInfo(StreamRecord* stream) {
  Request r = OnStream(kOpFileInfo, stream);
  return Run(&r) ? r.info : nullptr;
}

bool GetFileInfo(StreamRecord* stream, FileInfo* info) {
  const FileInfo* p = GetFileInfo(stream);
  // On failure the caller's structure is left untouched.
  if (!p) return false;
  *info = *p;
  return true;
}

// Zero can mean a full volume or a failed query; the result alone does not tell them apart.
uint64_t GetFreeSpace(const char* path) {
  Request r = OnPath(kOpFreeSpace, path);
  return Run(&r) ? r.offset : 0;
}

bool GetPosition(StreamRecord* stream, uint64_t* position) {
  Request r = OnStream(kOpPosition, stream);
  // The position is stored only on success, so the caller's variable keeps its old value
  // otherwise.
  if (!Run(&r)) return false;
  *position = r.offset;
  return true;
}

int GetRootLength(const char* path) {
  Request r = OnPath(kOpRootLength, path);
  return Run(&r) ? static_cast<int>(r.offset) : 0;
}

bool IsAbsolutePath(const char* path) {
  Request r = OnPath(kOpIsAbsolute, path);
  return Run(&r);
}

// False also covers a request that failed, so it does not prove that the path can be written.
bool IsReadOnly(const char* path) {
  Request r = OnPath(kOpIsReadOnly, path);
  return Run(&r);
}

bool GetFullPath(const char* path, char* buffer, int size) {
  Request r = OnPath(kOpFullPath, path);
  r.text = buffer;
  r.text_size = size;
  return Run(&r);
}

bool CreateDirectory(const char* path, bool grant_access) {
  Request r = OnPath(kOpCreateDirectory, path);
  // Always asks for the recursive form, unlike RemoveDirectory, which leaves this flag alone.
  r.recursive = true;
  r.grant_access = grant_access;
  return Run(&r);
}

bool Move(const char* from, const char* to) {
  Request r = OnPath(kOpMove, from);
  r.path2 = to;
  return Run(&r);
}

bool CopyFile(const char* from, const char* to, bool fail_if_exists) {
  Request r = OnPath(kOpCopy, from);
  r.path2 = to;
  r.fail_if_exists = fail_if_exists;
  return Run(&r);
}

// Runs on the caller's stack, which must already be initialised. The stream pointer is written
// only on success; the caller then owns the stream and ends it with Close.
bool Open(Stack* stack, const char* path, uint32_t flags, PreallocateRequest* prealloc, StreamRecord** stream) {
  Request r = OnPath(kOpOpen, path);
  r.flags = flags;
  r.prealloc = prealloc;
  if (!Dispatch(stack, &r)) return false;
  *stream = r.stream;
  return true;
}

// Takes the stream before the preallocation request, the reverse of the overload above.
bool Open(const char* path, uint32_t flags, StreamRecord** stream, PreallocateRequest* prealloc) {
  Stack s;
  s.InitDefault();
  return Open(&s, path, flags, prealloc, stream);
}

bool Read(StreamRecord* stream, void* buffer, uint32_t count, uint32_t* done) {
  Request r = OnStream(kOpRead, stream);
  r.buffer = buffer;
  r.count = count;
  bool ok = Run(&r);
  // The count goes in as the bytes wanted and comes back as the bytes done. It is handed over even
  // on failure, so a partial read can be seen.
  if (done) *done = r.count;
  return ok;
}

// True only when every byte was read: a read at or past the end answers false, with code 7
// left by the driver.
bool ReadAt(StreamRecord* stream, void* buffer, uint64_t offset, uint32_t count) {
  Request r = OnStream(kOpReadAt, stream);
  r.buffer = buffer;
  r.offset = offset;
  r.count = count;
  return Run(&r) && r.count == count;
}

// Answers the count left in the request, whatever Run said. If 40 of 100 bytes were read the
// answer is 40, where ReadAt would answer false.
uint32_t ReadAtEx(StreamRecord* stream, void* buffer, uint64_t offset, uint32_t count) {
  Request r = OnStream(kOpReadAt, stream);
  r.buffer = buffer;
  r.offset = offset;
  r.count = count;
  Run(&r);
  return r.count;
}

bool RemoveDirectory(const char* path) {
  Request r = OnPath(kOpRemoveDirectory, path);
  return Run(&r);
}

// Removes the directory and everything below it. Entries that cannot be removed stay, the rest
// goes, and the answer is false. Links inside the tree are removed, never followed.
bool RemoveDirectoryRecursive(const char* path) {
  // A file or a missing path is refused here, before the recursive request is built.
  if (Exists(path) != 2) return false;
  Request r = OnPath(kOpRemoveDirectory, path);
  r.recursive = true;
  return Run(&r);
}

bool Reopen(StreamRecord* stream, uint32_t flags) {
  Request r = OnStream(kOpReopen, stream);
  r.flags = flags;
  return Run(&r);
}

bool SetSize(StreamRecord* stream, uint64_t size) {
  Request r = OnStream(kOpSetSize, stream);
  r.offset = size;
  return Run(&r);
}

bool SetAttributes(const char* path, uint32_t attributes) {
  Request r = OnPath(kOpSetInfo, path);
  // The mask names the one field of set_info that is meant, so the others need no values.
  r.set_mask = kSetAttributes;
  r.set_info.attributes = attributes;
  return Run(&r);
}

bool ResetAttributes(const char* path) { return SetAttributes(path, kAttrNormal); }

bool SetModificationTime(StreamRecord* stream, Timestamp time) {
  Request r = OnStream(kOpSetInfo, stream);
  r.set_mask = kSetModificationTime;
  r.set_info.modification_time = time;
  return Run(&r);
}

bool Seek(StreamRecord* stream, int64_t offset, int origin) {
  Request r = OnStream(kOpSeek, stream);
  // The field is unsigned, so a negative offset travels as its two's complement: -10 becomes
  // 18446744073709551606 and converts back to -10.
  r.offset = static_cast<uint64_t>(offset);
  r.origin = origin;
  return Run(&r);
}

bool MakeSparse(StreamRecord* stream, bool zero_all) {
  Request r = OnStream(kOpMakeSparse, stream);
  r.zero_all = zero_all;
  return Run(&r);
}

bool ZeroRange(StreamRecord* stream, uint64_t offset, uint64_t length) {
  Request r = OnStream(kOpZeroRange, stream);
  r.offset = offset;
  r.length = length;
  return Run(&r);
}

bool Delete(const char* path) {
  Request r = OnPath(kOpDelete, path);
  return Run(&r);
}

bool Write(StreamRecord* stream, const void* buffer, uint32_t count) {
  Request r = OnStream(kOpWrite, stream);
  // Reads and writes share one buffer field without const, hence the cast.
  r.buffer = const_cast<void*>(buffer);
  r.count = count;
  return Run(&r);
}

bool WriteAt(StreamRecord* stream, const void* buffer, uint64_t offset, uint32_t count) {
  Request r = OnStream(kOpWriteAt, stream);
  r.buffer = const_cast<void*>(buffer);
  r.offset = offset;
  r.count = count;
  return Run(&r);
}

// The counterpart of ReadAtEx: a result below count shows a short write.
uint32_t WriteAtEx(StreamRecord* stream, const void* buffer, uint64_t offset, uint32_t count) {
  Request r = OnStream(kOpWriteAt, stream);
  r.buffer = const_cast<void*>(buffer);
  r.offset = offset;
  r.count = count;
  Run(&r);
  return r.count;
}

// True when the directory part of the path is empty, is a directory or was made. Something
// that is not a directory standing where the folder should be is a failure.
bool CreateParentDirectory(const char* path) {
  if (!path) return false;
  std::string p(path);
  for (char& c : p) {
    // Only this copy is changed, so that both kinds of separator are found by the search below.
    if (c == '\\') c = '/';
  }
  size_t slash = p.find_last_of('/');
  // A bare name such as "a.txt" has no directory part, so there is nothing to make.
  if (slash == std::string::npos) return true;
  // For "/a.txt" the slash is at 0 and the root itself is the directory; "x/y/a.txt" gives "x/y".
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  // The extra 1 is for the terminator: a directory of 259 characters passes and one of 260 is
  // refused.
  if (dir.size() + 1 > 260) {
    SetWin32Error(Win32FromErrno(ENAMETOOLONG));
    SetLastError(kErrInvalid);
    return false;
  }
  if (Exists(dir.c_str()) == 2) return true;
  if (CreateDirectory(dir.c_str(), true)) return true;
  // Creation also fails if another thread or process made the directory after the first check, so
  // a last look turns that case into success.
  return Exists(dir.c_str()) == 2;
}

bool Preallocate(StreamRecord* stream, PreallocateRequest* request) {
  if (!stream || !request) {
    SetLastError(kErrInvalid);
    return false;
  }
  // With both method flags set, a failed fast attempt falls through to the slow one, whose result
  // then decides. With neither set the answer is false.
  if ((stream->flags & kOpenPreallocateFast) && PreallocateFast(stream, request)) return true;
  if (stream->flags & kOpenPreallocateSlow) return PreallocateSlow(stream, request);
  return false;
}

bool PreallocatePath(const char* path, uint32_t flags, PreallocateRequest* request) {
  const uint32_t method = flags & (kOpenPreallocateFast | kOpenPreallocateSlow);
  // The method bits are kept out of the open and put on the stream afterwards, where Preallocate
  // looks for them. Write access is added because both methods change the file.
  uint32_t open_flags = (flags & ~(kOpenPreallocateFast | kOpenPreallocateSlow)) | kOpenWrite;
  StreamRecord* s = nullptr;
  if (!Open(path, open_flags, &s)) {
    if (method & kOpenPreallocateFast) {
      SetLastError(kErrOpen);
      Messagef(kErrOpen, "PreallocateFast/Win - Open - %s", path ? path : "");
    }
    return false;
  }
  s->flags |= method;
  bool ok = Preallocate(s, request);
  // Takes the bits off again before the stream is closed.
  s->flags &= ~method;
  // Saved because Close may replace the last error; it is put back only when the preallocation
  // failed. The file is closed but not deleted in that case.
  int code = GetLastError();
  Close(s);
  if (!ok) SetLastError(code);
  return ok;
}

}  // namespace Halvorn::File
