// The file layer: every file operation of the program is one request sent down a stack of
// drivers; the first driver from the top that handles the request's operation runs it. The
// default stack holds the null driver at the bottom and the POSIX driver above it; a library may
// push a driver of its own (the streaming driver) on top. Failures answer false (or 0) and leave
// a code, the last system error (as a Win32 code) and a chain of messages in the calling thread's
// error state; nothing is logged here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time/time.h"

namespace Halvorn::File {

// Operation codes: the byte offset of the handler slot in a driver's table of 32 handlers.
enum OpCode : uint32_t {
  kOpVolumeInfo = 0,
  kOpSetCurrentDirectory = 4,
  kOpClose = 8,
  kOpReserved = 12,
  kOpGetCurrentDirectory = 16,
  kOpEnumerate = 20,
  kOpKind = 24,
  kOpFlush = 28,
  kOpFileInfo = 32,
  kOpFreeSpace = 36,
  kOpPosition = 40,
  kOpRootLength = 44,
  kOpIsAbsolute = 48,
  kOpIsReadOnly = 52,
  kOpFullPath = 56,
  kOpCreateDirectory = 60,
  kOpMove = 64,
  kOpCopy = 68,
  kOpOpen = 72,
  kOpRead = 76,
  kOpReadAt = 80,
  kOpRemoveDirectory = 84,
  kOpReopen = 88,
  kOpSetSize = 92,
  kOpSetInfo = 96,
  kOpSeek = 100,
  kOpMakeSparse = 104,
  kOpZeroRange = 108,
  kOpDelete = 112,
  kOpWrite = 116,
  kOpWriteAt = 120,
  kOpShutdown = 124,
};
inline constexpr int kHandlerCount = 32;

// The layer's own attribute bits.
enum Attributes : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrArchive = 0x08,
  kAttrTemporary = 0x10,
  kAttrNormal = 0x20,
  kAttrDirectory = 0x40,
};

// Open flags.
enum OpenFlags : uint32_t {
  kOpenRead = 0x1,
  kOpenWrite = 0x2,
  kOpenShareRead = 0x4,
  kOpenShareWrite = 0x8,
  kOpenWriteThrough = 0x40,  // written through to the device before a write returns
  kOpenTemporary = 0x80,
  kOpenCreateAlways = 0x100,  // 0x400 means the same
  kOpenAtEnd = 0x200,         // position at the end after opening
  kOpenCreateAlways2 = 0x400,
  kOpenCreateNew = 0x800,
  kOpenExisting = 0x1000,  // none of the three: open always
  kOpenPreallocateFast = 0x2000,
  kOpenPreallocateSlow = 0x4000,
};

// Codes of the per-thread error state.
enum ErrorCode : int {
  kErrNone = 0,
  kErrCopySource = 2,
  kErrOpen = 4,
  kErrRead = 5,
  kErrWrite = 6,
  kErrEndOfFile = 7,  // also: fast preallocation failed in a system call
  kErrInvalid = 8,
  kErrUnsupported = 9,
  kErrDiskFull = 11,
};

// Set-information mask bits.
inline constexpr uint32_t kSetAttributes = 0x4;
inline constexpr uint32_t kSetModificationTime = 0x10;

// Nanoseconds since 2000-01-01 00:00:00 UTC.
using Timestamp = Halvorn::Time::Timestamp;

struct FileInfo {
  const char* name = nullptr;  // the stored path of an open stream; none for a path query
  uint64_t size = 0;
  uint64_t compressed_size = 0;  // bytes on disk
  uint32_t attributes = 0;
  Timestamp creation_time = 0;
  Timestamp modification_time = 0;
  Timestamp access_time = 0;
  int32_t kind = 0;     // 0 nothing, 1 file, 2 directory
  int32_t is_file = 0;  // 1 unless a plain directory
};

// An open file. Made by the open handler, freed by Close.
struct StreamRecord {
  int handle = -1;
  uint32_t flags = 0;
  // Written since the cached information was refreshed; set by writes of any thread, since
  // threads may write disjoint ranges of one open file at once.
  std::atomic<int> written = 0;
  int info_valid = 0;  // cached information valid
  FileInfo info;
  std::string path;
  bool sparse = false;        // marked sparse by MakeSparse
  void* streaming = nullptr;  // the streaming driver's state; null for records of other drivers
};

using ProgressCallback = bool (*)(uint64_t reached, void* user);

struct PreallocateRequest {
  uint64_t target_size = 0;
  int32_t state = 1;  // 2 fast failed, 3 slow reached the size, 4 fast done, 5 cancelled
  ProgressCallback progress = nullptr;
  void* user = nullptr;
  uint32_t chunk_size = 1000000;
  uint8_t sparse = 0;
};
enum PreallocateState : int32_t {
  kPreallocStart = 1,
  kPreallocFastFailed = 2,
  kPreallocSlowDone = 3,
  kPreallocFastDone = 4,
  kPreallocCancelled = 5,
};

// Directory visitor: (directory, entry name, user data, is-directory) → false ends the walk.
using EnumerateCallback = bool (*)(const char* directory, const char* name, void* user, bool is_directory);

// One request; lives on the caller's stack.
struct Request {
  uint32_t op = 0;
  const char* path = nullptr;
  const char* path2 = nullptr;  // move and copy target
  StreamRecord* stream = nullptr;
  FileInfo* info = nullptr;
  FileInfo set_info;
  uint32_t set_mask = 0;
  uint32_t flags = 0;
  void* buffer = nullptr;
  uint32_t count = 0;    // in: wanted, out: done
  uint64_t offset = 0;   // offset or size; also the value a query stores
  uint64_t length = 0;   // zero range
  int origin = 0;        // 0 begin, 1 current, 2 end
  char* text = nullptr;  // output text buffer
  int text_size = 0;
  bool recursive = false;
  void* enum_user = nullptr;
  EnumerateCallback enum_callback = nullptr;
  PreallocateRequest* prealloc = nullptr;
  bool zero_all = false;
  bool fail_if_exists = false;
  bool grant_access = false;
  bool supports_sparse = false;  // out
};

class Stack;
// A handler runs with a stack positioned at its own node, so it can pass a request further down.
using Handler = bool (*)(Stack* stack, Request* request);

struct Driver {
  Handler handlers[kHandlerCount] = {};
};

struct StackNode {
  StackNode* next = nullptr;
  Handler handlers[kHandlerCount] = {};
  const Driver* identity = nullptr;
  std::atomic<int> refs{1};
};

// A new node holding a copy of the driver's handlers, with one reference.
StackNode* NewStackNode(const Driver* driver, StackNode* next);

// One counted reference to a top node. A stack of one's own belongs to one thread. The default
// stack (GetDefaultStack) is shared: its changes are serialised and every thread may read it
// (top, InitDefault, CopyFrom) while another changes it; a top it replaced stays alive for the
// process's life, so a reader's node never goes away under it.
class Stack {
 public:
  Stack() = default;
  ~Stack() { Release(); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void InitDefault();
  // The default stack, starting below the streaming driver's node when one is installed.
  void InitBelowStreaming();
  // Refers to node (a new reference taken first, the old one released).
  void Assign(StackNode* node);
  void CopyFrom(const Stack& other);
  // Takes over a reference the caller owns.
  void Attach(StackNode* node);
  void Release();
  // Pushes a node of the driver on top (on the default stack, above its started drivers).
  void Push(const Driver* driver);
  // Pushes unless a node of the driver is on the stack already; true when it pushed.
  bool PushUnique(const Driver* driver);
  // Takes the top node off when it is the driver's; true when it did.
  bool Remove(const Driver* driver);
  void PushWin32Driver();
  StackNode* FindStreamingNode() const;
  StackNode* top() const { return top_.load(std::memory_order_acquire); }

 private:
  friend Stack* GetDefaultStack();
  // Replaces the top by `node` (whose reference the stack takes over).
  void Replace(StackNode* node);

  std::atomic<StackNode*> top_{nullptr};
  bool shared_ = false;  // the default stack
};

// The driver recognised as the streaming driver by InitBelowStreaming.
void SetStreamingDriver(const Driver* driver);

// Runs the request on the first node of the stack, from its top down, that has a handler.
bool Dispatch(Stack* stack, Request* request);
// Runs the request on the nodes below the one the stack is positioned at.
bool DispatchNext(Stack* stack, Request* request);

// The process-wide default stack (made on first use).
Stack* GetDefaultStack();
// The null driver and the POSIX driver.
const Driver& NullDriver();
const Driver& PosixDriver();
// Sends shutdown down the default stack and releases it (module shutdown).
void Shutdown();

// Per-thread error state.
struct ErrorRecord {
  ErrorRecord* previous = nullptr;
  int depth = 0;
  std::string text;  // "[depth] err=code text=message\n" + the previous text
  std::string message;
  int code = 0;
  intptr_t extra = 0;
  uint32_t win32 = 0;  // the thread's Win32 error when the record was made
};
int GetLastError();
void SetLastError(int code);
uint32_t GetWin32Error();
void SetWin32Error(uint32_t error);
void SetError(int code, const char* text, intptr_t extra);
// The head of the calling thread's chain, or null.
const ErrorRecord* GetErrorMessages();
// Frees the calling thread's chain and clears the code.
void ClearErrors();
inline constexpr int kMaxErrorRecords = 16;

// Public operations on the default stack.
bool VolumeSupportsSparseFiles(const char* path);
bool Close(StreamRecord* stream);
bool SetCurrentDirectory(const char* path);
bool GetCurrentDirectory(char* buffer, int size);
bool EnumerateDirectory(const char* path, void* user, EnumerateCallback callback, int flag);
int Exists(const char* path);
bool Flush(StreamRecord* stream);
bool GetFileInfo(const char* path, FileInfo* info);
const FileInfo* GetFileInfo(StreamRecord* stream);
bool GetFileInfo(StreamRecord* stream, FileInfo* info);
uint64_t GetFreeSpace(const char* path);
bool GetPosition(StreamRecord* stream, uint64_t* position);
int GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
bool IsReadOnly(const char* path);
bool GetFullPath(const char* path, char* buffer, int size);
bool CreateDirectory(const char* path, bool grant_access);
bool Move(const char* from, const char* to);
bool CopyFile(const char* from, const char* to, bool fail_if_exists);
bool Open(const char* path, uint32_t flags, StreamRecord** stream, PreallocateRequest* prealloc = nullptr);
bool Open(Stack* stack, const char* path, uint32_t flags, PreallocateRequest* prealloc, StreamRecord** stream);
bool Read(StreamRecord* stream, void* buffer, uint32_t count, uint32_t* done);
bool ReadAt(StreamRecord* stream, void* buffer, uint64_t offset, uint32_t count);
uint32_t ReadAtEx(StreamRecord* stream, void* buffer, uint64_t offset, uint32_t count);
bool RemoveDirectory(const char* path);
bool RemoveDirectoryRecursive(const char* path);
bool Reopen(StreamRecord* stream, uint32_t flags);
bool SetSize(StreamRecord* stream, uint64_t size);
bool ResetAttributes(const char* path);
bool SetAttributes(const char* path, uint32_t attributes);
bool SetModificationTime(StreamRecord* stream, Timestamp time);
bool Seek(StreamRecord* stream, int64_t offset, int origin);
bool MakeSparse(StreamRecord* stream, bool zero_all);
bool ZeroRange(StreamRecord* stream, uint64_t offset, uint64_t length);
bool Delete(const char* path);
bool Write(StreamRecord* stream, const void* buffer, uint32_t count);
bool WriteAt(StreamRecord* stream, const void* buffer, uint64_t offset, uint32_t count);
uint32_t WriteAtEx(StreamRecord* stream, const void* buffer, uint64_t offset, uint32_t count);
bool CreateParentDirectory(const char* path);
bool Preallocate(StreamRecord* stream, PreallocateRequest* request);
bool PreallocatePath(const char* path, uint32_t flags, PreallocateRequest* request);

}  // namespace Halvorn::File

// A node's reference.
namespace FileStack {
void Release(Halvorn::File::StackNode* node);
}
