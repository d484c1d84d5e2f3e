/*
 * Turns calls on a counted handle into requests that run down the file's layer stack, and closes
 * the file when its last handle goes. The plain-file functions translate open flags into stack
 * bits and a file mode, and OpenOnStack runs the open before any handle exists. The record
 * therefore starts with a count of 0, and the first handle raises it to 1. Answers come back in
 * the request itself: sizes in its offset field, transferred bytes in its size field.
 */
#include "archive/io/archive_file.h"

#include "archive/format/archive_flags.h"
#include "archive/io/io_stack.h"
#include "platform/critical_section.h"

namespace System_Zendra {
namespace {

using namespace Zendra;

IORequest MakeRequest(ArchiveFile* file, int index) {
  IORequest r;
  r.op = OperationCode(index);
  r.file = file;
  return r;
}

// Treats a missing file or stack as a failed request, so callers need no separate check for a
// record without a stack.
bool Send(ArchiveFile* file, IORequest* r) { return file && file->stack && RunOperation(file->stack, r); }

}  // namespace

ArchiveFileHandle::ArchiveFileHandle(ArchiveFile* file) : m_file(file) {
  // Relaxed order is enough for an increment: whoever passes the file in already keeps it alive.
  if (m_file) m_file->refCount.fetch_add(1, std::memory_order_relaxed);
}

ArchiveFileHandle::ArchiveFileHandle(const ArchiveFileHandle& other) : ArchiveFileHandle(other.m_file) {}

ArchiveFileHandle& ArchiveFileHandle::operator=(const ArchiveFileHandle& other) {
  if (other.m_file != m_file) {
    // The copy takes the new reference, and after the swap its destructor drops the old one, which
    // may close that file.
    ArchiveFileHandle copy(other);
    std::swap(m_file, copy.m_file);
  }
  return *this;
}

ArchiveFileHandle& ArchiveFileHandle::operator=(ArchiveFileHandle&& other) noexcept {
  if (this != &other) {
    // The old file may be closed here, and its close result is discarded. Call Release directly
    // when that result matters.
    Release();
    m_file = other.m_file;
    other.m_file = nullptr;
  }
  return *this;
}

bool ArchiveFileHandle::Release() {
  ArchiveFile* f = m_file;
  // Cleared first, so a second Release or the destructor does nothing.
  m_file = nullptr;
  // Only the caller that takes the count from 1 to 0 goes on. The acquire-release order makes the
  // other threads' earlier work on the record visible before it is closed and freed.
  if (!f || f->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  IORequest r = MakeRequest(f, IO_CLOSE);
  const bool ok = Send(f, &r);
  // The record is freed even if the close failed, so a false result cannot be retried.
  FreeArchiveFile(f);
  return ok;
}

bool ArchiveFileHandle::Read(void* buffer, uint64_t offset, uint32_t count, uint32_t* done) const {
  if (done) *done = 0;
  if (!m_file) return false;
  IORequest r = TransferRequest(m_file, IO_READ, buffer, offset, count);
  const bool ok = Send(m_file, &r);
  // Filled in on failure too, since layers may report a partial count. A negative size becomes 0.
  if (done) *done = r.size > 0 ? static_cast<uint32_t>(r.size) : 0;
  return ok;
}

bool ArchiveFileHandle::Write(const void* buffer, uint64_t offset, uint32_t count) const {
  if (!m_file) return false;
  // Reads and writes share one request type with a non-const buffer, hence the cast.
  IORequest r = TransferRequest(m_file, IO_WRITE, const_cast<void*>(buffer), offset, count);
  return Send(m_file, &r);
}

bool ArchiveFileHandle::Flush() const {
  if (!m_file) return true;
  IORequest r = MakeRequest(m_file, IO_FLUSH);
  return Send(m_file, &r);
}

bool ArchiveFileHandle::SetSize(uint64_t size) const {
  if (!m_file) return true;
  IORequest r = MakeRequest(m_file, IO_SET_SIZE);
  r.offset = size;
  return Send(m_file, &r);
}

uint64_t ArchiveFileHandle::GetSize() const {
  if (!m_file) return ~uint64_t{0};
  IORequest r = MakeRequest(m_file, IO_GET_SIZE);
  return Send(m_file, &r) ? r.offset : ~uint64_t{0};
}

bool ArchiveFileHandle::MapSpan(uint64_t* offset, int32_t* length, bool flag) const {
  if (!m_file) return false;
  IORequest r = MakeRequest(m_file, IO_MAP_SPAN);
  r.offset = *offset;
  r.size = *length;
  r.flag = flag;
  // On failure the caller's offset and length stay as they were.
  if (!Send(m_file, &r)) return false;
  *offset = r.offset;
  *length = r.size;
  return true;
}

uint64_t ArchiveFileHandle::GetPosition() const { return m_file ? m_file->position : ~uint64_t{0}; }
void ArchiveFileHandle::SetPosition(uint64_t position) const {
  if (m_file) m_file->position = position;
}
uint64_t ArchiveFileHandle::GetStoredSize() const { return m_file ? m_file->entry.storedSize : ~uint64_t{0}; }
uint64_t ArchiveFileHandle::GetFileSize() const { return m_file ? m_file->entry.fileSize : ~uint64_t{0}; }
uint64_t ArchiveFileHandle::GetDataPosition() const { return m_file ? m_file->entry.position : 0; }
// The pointer is borrowed from the record, so it must not be used after the last handle is
// released.
const char* ArchiveFileHandle::GetName() const { return m_file && m_file->name ? m_file->name : ""; }
uint64_t ArchiveFileHandle::GetArchiveId() const {
  if (!m_file) return 0;
  return m_file->archiveId ? m_file->archiveId : m_file->ownArchiveId;
}
Halvorn::File::StreamRecord* ArchiveFileHandle::GetFileStream() const { return m_file ? m_file->file : nullptr; }
void ArchiveFileHandle::SetMd5BaseOffset(uint64_t offset) const {
  if (m_file) m_file->baseOffset = offset;
}

ArchiveFile* AllocateArchiveFile() { return new ArchiveFile(); }

void FreeArchiveFile(ArchiveFile* file) {
  // A file whose stack failed after the lock layer opened keeps its lock until here.
  if (file) delete file->lock;
  delete file;
}

// Takes over the record: after a failed open it is already freed, and the caller must not touch
// it.
ArchiveFileHandle OpenOnStack(ArchiveFile* file, IORequest* request) {
  request->op = OperationCode(IO_OPEN);
  request->file = file;
  if (!file->stack || !RunOperation(file->stack, request)) {
    FreeArchiveFile(file);
    return ArchiveFileHandle();
  }
  return ArchiveFileHandle(file);
}

namespace {

ArchiveFileHandle OpenPlain(const char* path, uint32_t stackFlags, uint32_t mode, uint32_t openFlags) {
  ArchiveFile* f = AllocateArchiveFile();
  f->stack = IOStackManager::GetStack(stackFlags);
  IORequest r;
  r.name = path;
  r.flags = mode;
  // FileOpen reads this flag to choose the file stack that starts below streaming.
  r.flag = (openFlags & OPEN_BELOW_STREAMING) ? 1 : 0;
  return OpenOnStack(f, &r);
}

}  // namespace

ArchiveFileHandle OpenPlainFile(const char* path, uint32_t openFlags) {
  uint32_t stack = STACK_FILE;
  if (openFlags & OPEN_LOCKED) stack |= STACK_LOCK;
  // Unbuffered access brings the align unit layer with it, which gathers partial units in aligned
  // buffers.
  if (openFlags & OPEN_UNBUFFERED) stack |= STACK_UNBUFFERED | STACK_ALIGN_UNIT;
  if (openFlags & OPEN_WRITE_VERIFY) stack |= STACK_WRITE_VERIFY;
  uint32_t mode = (openFlags & OPEN_FILE_MODE_13) ? 13 : 5;
  // With OPEN_WRITE alone the mode is 5 | 514 = 519; with no flags it is 5 | 4096 = 4101.
  mode |= (openFlags & OPEN_WRITE) ? 514 : 4096;
  mode |= openFlags & OPEN_UNBUFFERED;
  return OpenPlain(path, stack, mode, openFlags);
}

// Of the flags that add layers on open, only OPEN_LOCKED counts here; the unbuffered and
// write-verify flags add none.
ArchiveFileHandle CreatePlainFile(const char* path, uint32_t openFlags) {
  uint32_t stack = STACK_FILE;
  if (openFlags & OPEN_LOCKED) stack |= STACK_LOCK;
  const uint32_t mode = (openFlags & OPEN_LOOSE_BY_NAME) ? 1031 : 3079;
  return OpenPlain(path, stack, mode, openFlags);
}

}  // namespace System_Zendra
