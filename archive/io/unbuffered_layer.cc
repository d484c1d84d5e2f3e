// The unbuffered layer (stack flag 0x40).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/io/archive_file.h"
#include "archive/io/buffering_layers.h"
#include "base/file/file.h"

namespace System_Zendra {
namespace {

using namespace Zendra;

// Used when no alignment can be found out, and also the largest accepted. Being a power of two, it
// is a multiple of each smaller accepted alignment.
constexpr uint32_t kFallbackAlignment = 0x10000;

// Per-file state, created by UnbufferedOpen, reached through file->unbuffered and deleted by
// UnbufferedClose. The file below may be longer than logicalSize, because writes and size changes
// are padded to the alignment; aligned points into raw, so raw must not be resized later.
struct UnbufferedState {
  std::vector<uint8_t> raw;
  uint8_t* aligned = nullptr;
  uint64_t mask = 0;
  uint64_t logicalSize = 0;
};

UnbufferedState* StateOf(IORequest* r) { return static_cast<UnbufferedState*>(r->file->unbuffered); }

// The mask is the alignment minus 1, so the alignment must be a power of two: 5000 with mask 4095
// becomes 9095 & ~4095 = 8192.
uint64_t RoundUp(uint64_t v, uint64_t mask) { return (v + mask) & ~mask; }

// One OR tests address and length together, since a low bit set in either survives the mask. A
// count of 5000 with mask 4095 leaves 904 and goes through the bounce buffer.
bool Unaligned(const UnbufferedState* s, const void* buffer, uint32_t count) {
  return ((reinterpret_cast<uintptr_t>(buffer) | count) & s->mask) != 0;
}

bool UnbufferedOpen(IOLayer* node, IORequest* r) {
  if (!PassOn(node, r)) return false;
  ArchiveFile* f = r->file;
  auto* s = new UnbufferedState();
  s->logicalSize = f->entry.fileSize;
  s->mask = VolumeAlignment(f->file ? f->file->path.c_str() : r->name) - 1;
  // The mask's worth of extra bytes allows the start to move up to an aligned address and still
  // leaves kUnbufferedPiece bytes behind it.
  s->raw.resize(kUnbufferedPiece + s->mask);
  s->aligned = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(s->raw.data()), s->mask));
  f->unbuffered = s;
  return true;
}

// Aligned requests go down unchanged; others are read in pieces into the aligned buffer and copied
// out. r->size returns the bytes copied, and a short piece ends the loop.
bool UnbufferedRead(IOLayer* node, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  if (!s || r->size < 0) return false;
  const uint32_t count = static_cast<uint32_t>(r->size);
  if (!Unaligned(s, r->buffer, count)) return PassOn(node, r);
  auto* out = static_cast<uint8_t*>(r->buffer);
  uint32_t total = 0;
  bool ok = true;
  while (total < count) {
    const uint32_t piece = std::min(kUnbufferedPiece, count - total);
    const uint32_t transfer = static_cast<uint32_t>(RoundUp(piece, s->mask));
    uint32_t delivered = 0;
    ok = PassTransfer(node, r->file, IO_READ, s->aligned, r->offset + total, transfer, &delivered);
    // The transfer is rounded up, so it may deliver more than was asked for; the surplus must not
    // reach the caller's buffer.
    const uint32_t take = std::min(delivered, piece);
    std::memcpy(out + total, s->aligned, take);
    total += take;
    if (!ok || delivered < piece) break;
  }
  r->size = static_cast<int32_t>(total);
  // A failure after some bytes have arrived is still reported as success, with the shorter size.
  return ok || total > 0;
}

bool UnbufferedWrite(IOLayer* node, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  if (!s || r->size < 0) return false;
  const uint32_t count = static_cast<uint32_t>(r->size);
  const uint64_t end = r->offset + count;
  if (!Unaligned(s, r->buffer, count)) {
    if (!PassOn(node, r)) return false;
    s->logicalSize = std::max(s->logicalSize, end);
    return true;
  }
  const auto* in = static_cast<const uint8_t*>(r->buffer);
  for (uint32_t done = 0; done < count;) {
    const uint32_t piece = std::min(kUnbufferedPiece, count - done);
    const uint32_t transfer = static_cast<uint32_t>(RoundUp(piece, s->mask));
    const uint64_t at = r->offset + done;
    // The padding behind the piece keeps the bytes that are there: a padded write inside the
    // file would otherwise overwrite what follows.
    std::memset(s->aligned + piece, 0, transfer - piece);
    // The read covers the whole transfer, so it must come after the zeroing and before the new
    // bytes are copied in. At or past the logical end there is nothing to preserve.
    if (at + piece < s->logicalSize) {
      uint32_t got = 0;
      PassTransfer(node, r->file, IO_READ, s->aligned, at, transfer, &got);
    }
    std::memcpy(s->aligned, in + done, piece);
    if (!PassTransfer(node, r->file, IO_WRITE, s->aligned, at, transfer)) return false;
    done += piece;
  }
  s->logicalSize = std::max(s->logicalSize, end);
  return true;
}

// Answered from the state without asking the layers below, whose size may include padding.
bool UnbufferedGetSize(IOLayer*, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  if (!s) return false;
  r->offset = s->logicalSize;
  return true;
}

bool UnbufferedSetSize(IOLayer* node, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  if (!s || r->offset >= (uint64_t{1} << 32)) return false;
  const uint64_t size = r->offset;
  // The layers below get the rounded size, 8192 for 5000 with 4096-byte alignment, while
  // logicalSize keeps 5000 for UnbufferedGetSize and the trim on close.
  r->offset = RoundUp(size, s->mask);
  if (!PassOn(node, r)) return false;
  s->logicalSize = size;
  return true;
}

bool UnbufferedClose(IOLayer* node, IORequest* r) {
  ArchiveFile* f = r->file;
  UnbufferedState* s = StateOf(r);
  // Path and size are copied first, because the state is deleted and the file closed below before
  // the trimming needs them.
  const std::string path = f->file ? f->file->path : std::string();
  const uint64_t logical = s ? s->logicalSize : 0;
  delete s;
  f->unbuffered = nullptr;
  bool ok = PassOn(node, r);
  // What padding left behind the logical end goes.
  Halvorn::File::FileInfo info;
  if (!path.empty() && Halvorn::File::GetFileInfo(path.c_str(), &info) && info.size > logical) {
    Halvorn::File::StreamRecord* stream = nullptr;
    // Trimming goes through a separate stream, as the logical size need not be a multiple of the
    // alignment. If opening, resizing or closing it fails, the close as a whole reports failure.
    const bool trimmed = Halvorn::File::Open(path.c_str(), 4110, &stream) && Halvorn::File::SetSize(stream, logical);
    ok = (stream ? Halvorn::File::Close(stream) : false) && trimmed && ok;
  }
  return ok;
}

IOLayer MakeUnbuffered() {
  IOLayer l;
  l.flags = STACK_UNBUFFERED;
  l.operations[IO_OPEN] = &UnbufferedOpen;
  l.operations[IO_CLOSE] = &UnbufferedClose;
  l.operations[IO_READ] = &UnbufferedRead;
  l.operations[IO_WRITE] = &UnbufferedWrite;
  l.operations[IO_GET_SIZE] = &UnbufferedGetSize;
  l.operations[IO_SET_SIZE] = &UnbufferedSetSize;
  return l;
}

bool PowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

// Asks for the direct I/O offset alignment first, then for the file system's block size. Either is
// taken only if it is a power of two and at most 64 KiB, because callers subtract 1 to get a mask.
uint32_t VolumeAlignment(const char* path) {
  if (!path || !*path) return kFallbackAlignment;
#ifdef STATX_DIOALIGN
  struct statx sx;
  if (::statx(AT_FDCWD, path, 0, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
      PowerOfTwo(sx.stx_dio_offset_align) && sx.stx_dio_offset_align <= kFallbackAlignment) {
    return sx.stx_dio_offset_align;
  }
#endif
  struct statvfs vfs;
  if (::statvfs(path, &vfs) == 0 && PowerOfTwo(vfs.f_bsize) && vfs.f_bsize <= kFallbackAlignment) {
    return static_cast<uint32_t>(vfs.f_bsize);
  }
  return kFallbackAlignment;
}

const IOLayer& UnbufferedLayerTemplate() {
  static const IOLayer l = MakeUnbuffered();
  return l;
}

}  // namespace System_Zendra
