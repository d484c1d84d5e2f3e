// The align unit (stack flag 0x80) and the write verification layer (0x100).
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/io/archive_file.h"
#include "archive/io/buffering_layers.h"
#include "base/file/file.h"

namespace System_Zendra {
namespace {

using namespace Zendra;

// Marks a slot that holds no unit. As the largest uint64_t it sorts behind every real offset in
// FlushUnits, and because adding a unit size to it wraps round, range checks test for it first.
constexpr uint64_t kEmpty = ~uint64_t{0};
constexpr uint64_t kBufferAlignment = 0x10000;
constexpr int kRangeError = 10;

// ---- IOAlignUnit ----

struct Slot {
  uint64_t offset = kEmpty;
  // Nonzero while the buffer holds bytes that the layers below have not received. WriteBack clears
  // it only after a successful transfer.
  uint32_t dirty = 0;
  // Points into AlignUnitState::raw and is not owned by the slot. It travels with the slot when
  // slots change places, so the data itself never moves.
  uint8_t* buffer = nullptr;
};

struct AlignUnitState {
  uint64_t base = 0;
  // The size callers see, including writes that are still only in the cache.
  uint64_t logicalSize = 0;
  // How far the layers below are known to hold data. GetUnit reads nothing past it and fills the
  // rest of a unit with zeros.
  uint64_t physicalSize = 0;
  uint32_t unitSize = kAlignUnitSize;
  Slot slots[kAlignUnitSlots];  // most recently used first
  std::unique_ptr<uint8_t[]> raw;
  // The aligned start inside raw. Null means the buffers do not exist yet or were dropped, and
  // AllocateBuffers then resets the slots before the next lookup.
  uint8_t* buffers = nullptr;
};

AlignUnitState* UnitsOf(IORequest* r) { return static_cast<AlignUnitState*>(r->file->alignUnit); }

// Runs at the first cached access, so a file that is only read or written in whole units never
// pays for the buffers.
bool AllocateBuffers(AlignUnitState* s) {
  if (s->buffers) return true;
  s->raw.reset(new (std::nothrow) uint8_t[kAlignUnitSlots * uint64_t{s->unitSize} + kBufferAlignment - 1]);
  if (!s->raw) return false;
  const uintptr_t p = reinterpret_cast<uintptr_t>(s->raw.get());
  // Rounds up to the next multiple of 0x10000: a raw address of 0x12345 gives 0x20000. The extra
  // 0xFFFF bytes in the allocation leave room for this shift.
  s->buffers = reinterpret_cast<uint8_t*>((p + kBufferAlignment - 1) & ~(kBufferAlignment - 1));
  for (int i = 0; i < kAlignUnitSlots; ++i) {
    s->slots[i] = Slot();
    s->slots[i].buffer = s->buffers + uint64_t{s->unitSize} * i;
  }
  return true;
}

// Writes one slot if it is dirty and leaves it cached. On failure the slot stays dirty, so a later
// flush tries it again.
bool WriteBack(IOLayer* node, ArchiveFile* f, AlignUnitState* s, Slot& slot) {
  if (!slot.dirty || slot.offset == kEmpty) return true;
  // Clips the last unit so its zero padding does not lengthen the file. With 100-byte units and a
  // logical size of 230, the unit at 200 writes 30 bytes.
  const uint64_t n = std::min<uint64_t>(s->unitSize, s->logicalSize > slot.offset ? s->logicalSize - slot.offset : 0);
  if (n && !PassTransfer(node, f, IO_WRITE, slot.buffer, slot.offset, n, nullptr)) return false;
  s->physicalSize = std::max(s->physicalSize, slot.offset + n);
  slot.dirty = 0;
  return true;
}

// Shifts the slots before i back by one and puts slot i first: for i = 2, A B C D becomes C A B D.
// References to slots taken earlier then name other units, so callers use slots[0] afterwards.
void MoveToFront(AlignUnitState* s, int i) {
  const Slot slot = s->slots[i];
  for (int k = i; k > 0; --k) s->slots[k] = s->slots[k - 1];
  s->slots[0] = slot;
}

// The unit at `offset` (a multiple of the unit size) in slot 0.
bool GetUnit(IOLayer* node, ArchiveFile* f, AlignUnitState* s, uint64_t offset, bool forWrite) {
  if (!AllocateBuffers(s)) return false;
  int found = -1;
  for (int i = 0; i < kAlignUnitSlots; ++i) {
    if (s->slots[i].offset == offset) found = i;
  }
  if (found < 0) {
    // On a miss the last slot, the least recently used one, gives up its buffer. Its dirty bytes
    // must go out before the read overwrites them.
    found = kAlignUnitSlots - 1;
    Slot& victim = s->slots[found];
    if (!WriteBack(node, f, s, victim)) return false;
    // Emptied before the read, so that a failed or short read cannot leave half-replaced bytes to
    // be found under the old offset.
    victim.offset = kEmpty;
    const uint64_t present = s->physicalSize > offset ? std::min<uint64_t>(s->unitSize, s->physicalSize - offset) : 0;
    uint32_t got = 0;
    if (present && (!PassTransfer(node, f, IO_READ, victim.buffer, offset, present, &got) || got != present))
      return false;
    // The part of the unit past the physical end reads as zeros rather than as leftovers of the
    // previous unit.
    std::memset(victim.buffer + present, 0, s->unitSize - present);
    victim.offset = offset;
    victim.dirty = 0;
  }
  MoveToFront(s, found);
  if (forWrite) s->slots[0].dirty = 1;
  return true;
}

// Dirty cached units that overlap [from, to) reach the layers below first.
bool WriteBackRange(IOLayer* node, ArchiveFile* f, AlignUnitState* s, uint64_t from, uint64_t to) {
  for (Slot& slot : s->slots) {
    // Two ranges overlap when each starts before the other ends. Units that only touch `from` or
    // `to` are left alone.
    if (slot.offset != kEmpty && slot.offset < to && slot.offset + s->unitSize > from && !WriteBack(node, f, s, slot)) {
      return false;
    }
  }
  return true;
}

// The layers below open first because the size is asked of them. IO_GET_SIZE returns its answer in
// the request's offset field.
bool AlignOpen(IOLayer* node, IORequest* r) {
  if (!PassOn(node, r)) return false;
  auto* s = new AlignUnitState();
  IORequest size;
  size.op = OperationCode(IO_GET_SIZE);
  size.file = r->file;
  if (!PassOn(node, &size)) {
    delete s;
    return false;
  }
  s->logicalSize = s->physicalSize = size.offset;
  r->file->alignUnit = s;
  return true;
}

bool AlignRead(IOLayer* node, IORequest* r) {
  AlignUnitState* s = UnitsOf(r);
  if (!s || r->size < 0) return false;
  ArchiveFile* f = r->file;
  const uint64_t o = r->offset;
  // A read that starts exactly at the logical end passes this check and succeeds with zero bytes;
  // one that starts beyond it is a range error.
  if (o < s->base || o > s->logicalSize) {
    Halvorn::File::SetLastError(kRangeError);
    SetArchiveError(kRangeError, "IOAlignUnit::Read - Range Error");
    r->size = 0;
    return false;
  }
  // Clipped to the logical end, so a read that crosses it succeeds with fewer bytes and r->size
  // tells how many.
  uint64_t count = std::min<uint64_t>(static_cast<uint32_t>(r->size), s->logicalSize - o);
  auto* out = static_cast<uint8_t*>(r->buffer);
  uint64_t at = o, done = 0;
  const uint64_t U = s->unitSize;
  // Copies n bytes that must lie within one unit, then advances `at` and `done` together. The two
  // stay in step so that out + done matches file offset `at`.
  auto fromCache = [&](uint64_t n) {
    const uint64_t unit = at / U * U;
    if (!GetUnit(node, f, s, unit, false)) return false;
    std::memcpy(out + done, s->slots[0].buffer + (at - unit), n);
    at += n, done += n;
    return true;
  };
  bool ok = true;
  // An unaligned start goes through the cache up to the next unit boundary. With 100-byte units,
  // 270 bytes at 50 in a longer file split into 50 cached, 200 read straight at 100, and 20 cached
  // from the unit at 300.
  if (count && at % U) ok = fromCache(std::min(count, U - at % U));
  const uint64_t end = o + count;
  if (ok && at < end) {
    if (end == s->logicalSize) {
      // The rest ends at the file's end: read straight, not padded to a unit.
      ok = WriteBackRange(node, f, s, at, end);
      uint32_t got = 0;
      ok = ok && PassTransfer(node, f, IO_READ, out + done, at, end - at, &got) && got == end - at;
      if (ok) at = end, done = count;
    } else {
      const uint64_t whole = (end - at) / U * U;
      if (whole) {
        // Straight reads bypass the cache, so newer bytes held in dirty slots must reach the
        // layers below first or the caller would get old data.
        ok = WriteBackRange(node, f, s, at, at + whole);
        uint32_t got = 0;
        ok = ok && PassTransfer(node, f, IO_READ, out + done, at, whole, &got) && got == whole;
        if (ok) at += whole, done += whole;
      }
      if (ok && at < end) ok = fromCache(end - at);
    }
  }
  // Set on failure too: it counts the pieces that were completed before the one that failed.
  r->size = static_cast<int32_t>(done);
  return ok;
}

// Splits a write as AlignRead splits a read: a partial first unit into the cache, whole units
// straight down, and a partial last unit into the cache. Cached parts reach the file only through
// a later write-back.
bool AlignWrite(IOLayer* node, IORequest* r) {
  AlignUnitState* s = UnitsOf(r);
  if (!s || r->size < 0 || r->offset < s->base) return false;
  ArchiveFile* f = r->file;
  const auto* in = static_cast<const uint8_t*>(r->buffer);
  const uint64_t U = s->unitSize;
  uint64_t at = r->offset, done = 0;
  const uint64_t end = r->offset + static_cast<uint32_t>(r->size);
  auto toCache = [&](uint64_t n) {
    const uint64_t unit = at / U * U;
    // GetUnit loads the unit's present content first, so bytes around the written part survive
    // when the whole unit is written back.
    if (!GetUnit(node, f, s, unit, true)) return false;
    std::memcpy(s->slots[0].buffer + (at - unit), in + done, n);
    at += n, done += n;
    // Must grow with the copy, because WriteBack clips to logicalSize and would otherwise cut off
    // newly appended bytes.
    s->logicalSize = std::max(s->logicalSize, at);
    return true;
  };
  if (at < end && at % U && !toCache(std::min(end - at, U - at % U))) return false;
  const uint64_t whole = (end - at) / U * U;
  if (whole) {
    // Cached units wholly inside are replaced by what is written straight through.
    for (Slot& slot : s->slots) {
      // Dropping dirty content here loses nothing the caller wants, since the write covers the
      // unit completely. Keeping it would let a later flush put old bytes over the new ones.
      if (slot.offset != kEmpty && slot.offset >= at && slot.offset + U <= at + whole) {
        slot.offset = kEmpty;
        slot.dirty = 0;
      }
    }
    if (!PassTransfer(node, f, IO_WRITE, const_cast<uint8_t*>(in + done), at, whole, nullptr)) return false;
    at += whole, done += whole;
    s->logicalSize = std::max(s->logicalSize, at);
    s->physicalSize = std::max(s->physicalSize, at);
  }
  if (at < end && !toCache(end - at)) return false;
  return true;
}

// Writes dirty units in ascending file order. Only pointers are sorted, so the slots keep their
// recency order, and a failed unit does not stop the attempts on the others.
bool FlushUnits(IOLayer* node, ArchiveFile* f, AlignUnitState* s) {
  Slot* order[kAlignUnitSlots];
  for (int i = 0; i < kAlignUnitSlots; ++i) order[i] = &s->slots[i];
  std::sort(order, order + kAlignUnitSlots, [](const Slot* a, const Slot* b) { return a->offset < b->offset; });
  bool ok = true;
  for (Slot* slot : order) ok = WriteBack(node, f, s, *slot) && ok;
  return ok;
}

bool AlignFlush(IOLayer* node, IORequest* r) {
  AlignUnitState* s = UnitsOf(r);
  // The flush is still passed on when a unit fails, so what did arrive below is flushed; the
  // result reports both.
  const bool units = !s || FlushUnits(node, r->file, s);
  return PassOn(node, r) && units;
}

bool AlignGetSize(IOLayer*, IORequest* r) {
  AlignUnitState* s = UnitsOf(r);
  if (!s) return false;
  // Answered here rather than below, because the layers below may not yet know of appended bytes
  // that are only cached.
  r->offset = s->logicalSize;
  return true;
}

bool AlignSetSize(IOLayer* node, IORequest* r) {
  AlignUnitState* s = UnitsOf(r);
  if (!s) return false;
  const uint64_t size = r->offset;
  if (s->buffers && size < s->logicalSize) {
    // Walks from the back so that dropping a slot shifts only slots already visited, and none is
    // skipped.
    for (int i = kAlignUnitSlots - 1; i >= 0; --i) {
      Slot& slot = s->slots[i];
      if (slot.offset == kEmpty) continue;
      if (slot.offset >= size) {
        // Units past the new end go to the back, empty.
        Slot dropped = slot;
        for (int k = i; k < kAlignUnitSlots - 1; ++k) s->slots[k] = s->slots[k + 1];
        dropped.offset = kEmpty;
        dropped.dirty = 0;
        s->slots[kAlignUnitSlots - 1] = dropped;
      } else if (slot.offset + s->unitSize > size) {
        // Clears the cut-off tail of the unit that straddles the new end, so growing the file
        // later does not bring old bytes back. For a 100-byte unit at 200 and a new size of 230,
        // 70 bytes from index 30 are cleared.
        std::memset(slot.buffer + (size - slot.offset), 0, slot.offset + s->unitSize - size);
      }
    }
  }
  if (!PassOn(node, r)) return false;
  s->logicalSize = size;
  // Growth leaves this unchanged: GetUnit supplies zeros for the added range without reading it.
  s->physicalSize = std::min(s->physicalSize, size);
  return true;
}

bool AlignDropBuffers(IOLayer* node, IORequest* r) {
  AlignUnitState* s = UnitsOf(r);
  // Dirty units are written before their buffers go.
  if (s && s->buffers) {
    // A failure keeps the buffers and their dirty units, so the call can be repeated.
    if (!FlushUnits(node, r->file, s)) return false;
    s->buffers = nullptr;
    s->raw.reset();
  }
  return PassOn(node, r);
}

bool AlignClose(IOLayer* node, IORequest* r) {
  AlignUnitState* s = UnitsOf(r);
  // Has to come before PassOn, which closes the file these units are written to.
  const bool units = !s || !s->buffers || FlushUnits(node, r->file, s);
  delete s;
  r->file->alignUnit = nullptr;
  // The file below is closed even when a unit could not be written: nobody could close it
  // later (the handle that closed it is gone).
  return PassOn(node, r) && units;
}

IOLayer MakeAlignUnit() {
  IOLayer l;
  l.flags = STACK_ALIGN_UNIT;
  l.operations[IO_OPEN] = &AlignOpen;
  l.operations[IO_CLOSE] = &AlignClose;
  l.operations[IO_READ] = &AlignRead;
  l.operations[IO_WRITE] = &AlignWrite;
  l.operations[IO_FLUSH] = &AlignFlush;
  l.operations[IO_GET_SIZE] = &AlignGetSize;
  l.operations[IO_SET_SIZE] = &AlignSetSize;
  l.operations[IO_DROP_BUFFERS] = &AlignDropBuffers;
  return l;
}

// ---- WriteVerifyLayer ----

struct WriteVerifyState {
  uint64_t base = 0;
  uint32_t blockSize = kWriteVerifyBlock;
  // The file size as this layer knows it: taken at open, raised by writes and replaced by
  // VerifySetSize. It decides whether a write may end in a partial block.
  uint64_t trackedSize = 0;
  std::unique_ptr<uint8_t[]> raw;  // a 4,096-aligned block for what is read back
  uint8_t* readBack = nullptr;
};

WriteVerifyState* VerifyOf(IORequest* r) { return static_cast<WriteVerifyState*>(r->file->writeVerify); }

// Starts from 0 instead of Adler-32's usual 1. Both sides of the comparison use the same start, so
// the results remain comparable.
uint32_t Adler0(const uint8_t* data, uint64_t n) {
  return static_cast<uint32_t>(adler32(0, data, static_cast<uInt>(n)));
}

bool VerifyOpen(IOLayer* node, IORequest* r) {
  if (!PassOn(node, r)) return false;
  // The file's size from its stream's information (or from below for a file without one).
  uint64_t size = ~uint64_t{0};
  Halvorn::File::FileInfo info;
  if (r->file->file) {
    if (Halvorn::File::GetFileInfo(r->file->file, &info)) size = info.size;
  } else {
    IORequest q;
    q.op = OperationCode(IO_GET_SIZE);
    q.file = r->file;
    if (PassOn(node, &q)) size = q.offset;
  }
  if (size == ~uint64_t{0}) return false;
  auto* s = new WriteVerifyState();
  s->trackedSize = size;
  r->file->writeVerify = s;
  return true;
}

bool VerifyWrite(IOLayer* node, IORequest* r) {
  WriteVerifyState* s = VerifyOf(r);
  if (!s || r->size < 0 || r->offset < s->base) return false;
  const uint64_t count = static_cast<uint32_t>(r->size);
  const uint64_t B = s->blockSize;
  const uint64_t end = r->offset + count;
  // Whole blocks only, except for a write that ends the file.
  if ((r->offset - s->base) % B != 0 || (end < s->trackedSize && count % B != 0)) return false;
  // Offset and data are copied before PassOn because layers below may change the request in place,
  // as the offset shift layer does with r->offset.
  const uint64_t offset = r->offset;
  const auto* data = static_cast<const uint8_t*>(r->buffer);
  if (!PassOn(node, r)) return false;
  // Raised before the check, since the read-back length below is computed from it. A false result
  // after this point therefore does not mean that nothing was written.
  s->trackedSize = std::max(s->trackedSize, end);
  if (!s->readBack) {
    s->raw.reset(new (std::nothrow) uint8_t[B + 4095]);
    if (!s->raw) return false;
    s->readBack = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(s->raw.get()) + 4095) & ~uintptr_t{4095});
  }
  // Reads each written block back through the layers below and compares checksums. The last block
  // may be short, and both n and `back` shrink to fit it.
  for (uint64_t at = 0; at < count; at += B) {
    const uint64_t n = std::min(B, count - at);
    const uint64_t back = std::min<uint64_t>(B, s->trackedSize - (offset + at));
    uint32_t got = 0;
    if (!PassTransfer(node, r->file, IO_READ, s->readBack, offset + at, back, &got) || got < n) return false;
    if (Adler0(s->readBack, n) != Adler0(data + at, n)) return false;
  }
  return true;
}

bool VerifySetSize(IOLayer* node, IORequest* r) {
  WriteVerifyState* s = VerifyOf(r);
  if (!s) return false;
  // An unchanged size succeeds at once and is not sent down.
  if (r->offset == s->trackedSize) return true;
  if (!PassOn(node, r)) return false;
  s->trackedSize = r->offset;
  return true;
}

bool VerifyGetSize(IOLayer*, IORequest* r) {
  WriteVerifyState* s = VerifyOf(r);
  if (!s) return false;
  r->offset = s->trackedSize;
  return true;
}

bool VerifyClose(IOLayer* node, IORequest* r) {
  delete VerifyOf(r);
  r->file->writeVerify = nullptr;
  return PassOn(node, r);
}

IOLayer MakeWriteVerify() {
  IOLayer l;
  l.flags = STACK_WRITE_VERIFY;
  l.operations[IO_OPEN] = &VerifyOpen;
  l.operations[IO_CLOSE] = &VerifyClose;
  l.operations[IO_WRITE] = &VerifyWrite;
  // Needs no work of its own: writes have already gone down by the time VerifyWrite returns.
  l.operations[IO_FLUSH] = &PassOn;
  l.operations[IO_GET_SIZE] = &VerifyGetSize;
  l.operations[IO_SET_SIZE] = &VerifySetSize;
  return l;
}

}  // namespace

const IOLayer& AlignUnitLayerTemplate() {
  // Built once, at the first call, and shared from then on. It holds no per-file state, which
  // hangs off the ArchiveFile instead.
  static const IOLayer l = MakeAlignUnit();
  return l;
}

const IOLayer& WriteVerifyLayerTemplate() {
  static const IOLayer l = MakeWriteVerify();
  return l;
}

}  // namespace System_Zendra
