/*
 * Implements the simple layers of the IO stack: a terminal that ends requests, storage in a file
 * stream or a memory block, and two wrappers that add a lock or shift offsets. Each layer is a
 * table of functions indexed by operation, and the wrappers do their part around PassOn, which
 * hands the request further down. Per-file state lives in the ArchiveFile that the request points
 * to, so the shared templates hold only flags and function pointers. The storage layers return
 * sizes in the request's offset and read counts in its size.
 */
#include "archive/io/basic_layers.h"

#include <cstdlib>
#include <cstring>

#include "archive/format/archive_flags.h"
#include "archive/io/archive_file.h"
#include "base/file/file.h"
#include "platform/critical_section.h"

namespace System_Zendra {
namespace {

using namespace Zendra;

bool Fail(IOLayer*, IORequest*) { return false; }
// Succeeds without touching the request, so the caller gets its own offset and length back as the
// mapped span.
bool SpanUnchanged(IOLayer*, IORequest*) { return true; }

IOLayer MakeTerminal() {
  IOLayer l;
  l.flags = STACK_TERMINAL;
  for (int i = 0; i < IO_OPERATION_COUNT; ++i) l.operations[i] = &Fail;
  // Must follow the loop, which would otherwise overwrite it with Fail.
  l.operations[IO_MAP_SPAN] = &SpanUnchanged;
  return l;
}

// FileLayer.
bool FileOpen(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  // An alternative name wins over the normal one, and the name recorded below is the one actually
  // opened.
  const char* path = r->altName ? r->altName : r->name;
  if (!path) return false;
  Halvorn::File::Stack stack;
  if (r->flag) {
    stack.InitBelowStreaming();
  } else {
    stack.InitDefault();
  }
  Halvorn::File::StreamRecord* stream = nullptr;
  if (!Halvorn::File::Open(&stack, path, r->flags, nullptr, &stream) || !stream) return false;
  Halvorn::File::FileInfo info;
  if (!Halvorn::File::GetFileInfo(stream, &info)) {
    // The stream is not in the record yet, so FileClose could not find it; it has to be closed
    // here.
    Halvorn::File::Close(stream);
    return false;
  }
  f->file = stream;
  f->entry.fileSize = f->entry.storedSize = info.size;
  f->nameStorage = path;
  // Points into nameStorage, so changing that string later would leave the name dangling.
  f->name = f->nameStorage.data();
  f->position = 0;
  return true;
}

bool FileClose(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  bool ok = true;
  // A record without a stream closes successfully, which also covers one whose reopen failed.
  if (f->file) ok = Halvorn::File::Close(f->file);
  f->file = nullptr;
  f->name = nullptr;
  return ok;
}

// Positioned transfer through the default stack with the in/out count.
bool Transfer(IORequest* r, uint32_t op) {
  if (!r->file->file || r->size < 0) return false;
  Halvorn::File::Request q;
  q.op = op;
  q.stream = r->file->file;
  q.buffer = r->buffer;
  q.offset = r->offset;
  q.count = static_cast<uint32_t>(r->size);
  Halvorn::File::Stack stack;
  stack.InitDefault();
  const bool ok = Halvorn::File::Dispatch(&stack, &q);
  // Stored whether or not the dispatch succeeded, so the request's size no longer holds the
  // requested count afterwards.
  r->size = static_cast<int32_t>(q.count);
  return ok;
}

bool FileRead(IOLayer*, IORequest* r) { return Transfer(r, Halvorn::File::kOpReadAt); }

bool FileWrite(IOLayer*, IORequest* r) {
  // Saved because Transfer overwrites the size with the actual count. A short write then counts as
  // a failure.
  const int32_t want = r->size;
  return Transfer(r, Halvorn::File::kOpWriteAt) && r->size == want;
}

bool FileFlush(IOLayer*, IORequest* r) { return r->file->file && Halvorn::File::Flush(r->file->file); }

bool FileGetSize(IOLayer*, IORequest* r) {
  if (!r->file->file) return false;
  Halvorn::File::FileInfo info;
  if (!Halvorn::File::GetFileInfo(r->file->file, &info)) return false;
  r->offset = info.size;
  return true;
}

bool FileSetSize(IOLayer*, IORequest* r) { return r->file->file && Halvorn::File::SetSize(r->file->file, r->offset); }

bool FileSetPosition(IOLayer*, IORequest* r) {
  return r->file->file && Halvorn::File::Seek(r->file->file, static_cast<int64_t>(r->offset), 0);
}

bool FileReopen(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  if (!f->file) return false;
  // Path and mode are copied out first, because they belong to the stream that is about to be
  // closed.
  const std::string path = f->file->path;
  const uint32_t mode = f->file->flags;
  Halvorn::File::Close(f->file);
  // If the open below fails, the null stream makes later reads and writes return false instead of
  // using the closed one.
  f->file = nullptr;
  return Halvorn::File::Open(path.c_str(), mode, &f->file) && f->file;
}

IOLayer MakeFile() {
  IOLayer l;
  l.flags = STACK_FILE;
  l.operations[IO_OPEN] = &FileOpen;
  l.operations[IO_CLOSE] = &FileClose;
  l.operations[IO_READ] = &FileRead;
  l.operations[IO_WRITE] = &FileWrite;
  l.operations[IO_FLUSH] = &FileFlush;
  l.operations[IO_GET_SIZE] = &FileGetSize;
  l.operations[IO_SET_SIZE] = &FileSetSize;
  l.operations[IO_SET_POSITION] = &FileSetPosition;
  l.operations[IO_REOPEN] = &FileReopen;
  return l;
}

// MemoryLayer: the file's memory pointer holds a MemoryState.
struct MemoryState {
  // Points either at a block the caller supplied or at `owned` in this same object, so a
  // MemoryState must not be copied or moved.
  MemoryBlock* block = nullptr;
  MemoryBlock owned;
  // True only when `owned` is in use; MemoryClose then frees its data and otherwise leaves the
  // caller's block alone.
  bool owns = false;
};

MemoryBlock* BlockOf(IORequest* r) {
  auto* s = static_cast<MemoryState*>(r->file->memory);
  return s ? s->block : nullptr;
}

// Sizes must stay below 4 GiB because the block stores them in 32 bits. Size 0 frees the data
// explicitly rather than relying on realloc with 0, whose result varies between implementations.
bool ResizeBlock(MemoryBlock* b, uint64_t size) {
  if (size >= (uint64_t{1} << 32)) return false;
  if (size == 0) {
    std::free(b->data);
    b->data = nullptr;
  } else {
    void* p = std::realloc(b->data, size);
    // A failed realloc leaves the old memory valid, so data and size stay as they were.
    if (!p) return false;
    b->data = static_cast<uint8_t*>(p);
    // Uses the old b->size, which is why the size is updated last. Growing from 100 to 160 clears
    // 60 bytes from index 100.
    if (size > b->size) std::memset(b->data + b->size, 0, size - b->size);
  }
  b->size = static_cast<uint32_t>(size);
  return true;
}

bool MemoryOpen(IOLayer*, IORequest* r) {
  auto* s = new MemoryState();
  if (r->buffer) {
    // The caller's block is used in place. Writes may reallocate its data, so the caller must
    // fetch the data pointer from the block again afterwards.
    s->block = static_cast<MemoryBlock*>(r->buffer);
  } else {
    s->owns = true;
    s->block = &s->owned;
    if (!ResizeBlock(s->block, kNewMemoryFileSize)) {
      delete s;
      return false;
    }
  }
  r->file->memory = s;
  r->file->entry.fileSize = r->file->entry.storedSize = s->block->size;
  return true;
}

bool MemoryClose(IOLayer*, IORequest* r) {
  auto* s = static_cast<MemoryState*>(r->file->memory);
  if (s && s->owns) std::free(s->owned.data);
  delete s;
  r->file->memory = nullptr;
  return true;
}

bool MemoryRead(IOLayer*, IORequest* r) {
  MemoryBlock* b = BlockOf(r);
  if (!b || r->offset > b->size || r->size < 0) return false;
  // Clips at the end of the block: 50 bytes at 80 in a block of 100 give 20. A read at exactly 100
  // succeeds with 0.
  const uint64_t n = std::min<uint64_t>(static_cast<uint32_t>(r->size), b->size - r->offset);
  if (n) std::memcpy(r->buffer, b->data + r->offset, n);
  r->size = static_cast<int32_t>(n);
  return true;
}

bool MemoryWrite(IOLayer*, IORequest* r) {
  MemoryBlock* b = BlockOf(r);
  if (!b || r->size < 0) return false;
  const uint64_t end = r->offset + static_cast<uint32_t>(r->size);
  if (end >= (uint64_t{1} << 32)) return false;
  // A write past the end grows the block first, and the gap is zeroed. Ten bytes at 150 in a block
  // of 100 give a size of 160 with zeros from 100 to 149.
  if (end > b->size && !ResizeBlock(b, end)) return false;
  if (r->size) std::memcpy(b->data + r->offset, r->buffer, static_cast<uint32_t>(r->size));
  return true;
}

bool MemoryFlush(IOLayer*, IORequest*) { return true; }

bool MemoryGetSize(IOLayer*, IORequest* r) {
  MemoryBlock* b = BlockOf(r);
  if (!b) return false;
  r->offset = b->size;
  return true;
}

bool MemorySetSize(IOLayer*, IORequest* r) {
  MemoryBlock* b = BlockOf(r);
  return b && ResizeBlock(b, r->offset);
}

IOLayer MakeMemory() {
  IOLayer l;
  l.flags = STACK_MEMORY;
  l.operations[IO_OPEN] = &MemoryOpen;
  l.operations[IO_CLOSE] = &MemoryClose;
  l.operations[IO_READ] = &MemoryRead;
  l.operations[IO_WRITE] = &MemoryWrite;
  l.operations[IO_FLUSH] = &MemoryFlush;
  l.operations[IO_GET_SIZE] = &MemoryGetSize;
  l.operations[IO_SET_SIZE] = &MemorySetSize;
  return l;
}

// LockLayer.
bool LockOpen(IOLayer* node, IORequest* r) {
  if (!PassOn(node, r)) return false;
  // A member opened again through another stack (the metadata layer's) keeps its lock.
  if (!r->file->lock) r->file->lock = new platform::CriticalSection();
  return true;
}

bool LockClose(IOLayer* node, IORequest* r) {
  // Runs without taking the lock, which is deleted right after. No other thread may still be using
  // the file, which holds when the close comes from the last handle's Release.
  const bool ok = PassOn(node, r);
  delete r->file->lock;
  r->file->lock = nullptr;
  return ok;
}

bool Locked(IOLayer* node, IORequest* r) {
  platform::CriticalSection* lock = r->file->lock;
  if (!lock) return PassOn(node, r);
  // Held until the layers below have finished, so requests on one file run through them one at a
  // time.
  platform::CriticalSectionGuard guard(*lock);
  return PassOn(node, r);
}

IOLayer MakeLock() {
  IOLayer l;
  l.flags = STACK_LOCK;
  l.operations[IO_OPEN] = &LockOpen;
  l.operations[IO_CLOSE] = &LockClose;
  // Covers the whole index range from IO_READ to IO_DROP_BUFFERS. An operation added outside that
  // range would not be locked.
  for (int i = IO_READ; i <= IO_DROP_BUFFERS; ++i) l.operations[i] = &Locked;
  return l;
}

// OffsetShiftLayer.
bool ShiftOffset(IOLayer* node, IORequest* r) {
  // Changes the request in place and does not undo it, so a layer above must keep its own copy of
  // the offset. With a baseOffset of 1000, offset 20 becomes 1020.
  r->offset += r->file->baseOffset;
  return PassOn(node, r);
}

bool ShiftSize(IOLayer* node, IORequest* r) {
  // The size exists only once the layers below have answered, so the subtraction comes after
  // PassOn. A size of 5000 below and a baseOffset of 1000 give 4000.
  if (!PassOn(node, r)) return false;
  r->offset -= r->file->baseOffset;
  return true;
}

IOLayer MakeOffsetShift() {
  IOLayer l;
  l.flags = STACK_NO_OFFSET_SHIFT;
  l.operations[IO_READ] = &ShiftOffset;
  l.operations[IO_WRITE] = &ShiftOffset;
  // A new size is an end position, so it shifts like an offset, the reverse of what ShiftSize
  // does.
  l.operations[IO_SET_SIZE] = &ShiftOffset;
  l.operations[IO_GET_SIZE] = &ShiftSize;
  return l;
}

}  // namespace

const IOLayer& TerminalLayerTemplate() {
  // The local static is built at the first call, so it does not depend on the order in which other
  // globals are initialised. The same holds for the templates below.
  static const IOLayer l = MakeTerminal();
  return l;
}
const IOLayer& FileLayerTemplate() {
  static const IOLayer l = MakeFile();
  return l;
}
const IOLayer& MemoryLayerTemplate() {
  static const IOLayer l = MakeMemory();
  return l;
}
const IOLayer& LockLayerTemplate() {
  static const IOLayer l = MakeLock();
  return l;
}
const IOLayer& OffsetShiftLayerTemplate() {
  static const IOLayer l = MakeOffsetShift();
  return l;
}

}  // namespace System_Zendra
