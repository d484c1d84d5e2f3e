#include "archive/io/md5_block_layer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/md5.h"
#include "archive/io/error_handlers.h"
#include "archive/io/io_handlers.h"

namespace System_Zendra {

// The layer's state in a companion's record.
struct MD5VerifyData {
  std::vector<uint8_t> table;  // 16 bytes per block
  uint32_t blockSize = 0;
  uint64_t dataSize = 0;  // the bytes the table describes
  bool writeMode = false;
  bool written = false;  // the layer has been written to
  bool loaded = false;   // the table was read (or is being built)
  uint64_t writtenUpTo = 0;
};

namespace {

using namespace Zendra;

constexpr int kAttempts = 3;

uint64_t Blocks(uint64_t size, uint32_t blockSize) { return (size + blockSize - 1) / blockSize; }

const char* NameOf(const ArchiveFile* f) { return f->name ? f->name : ""; }

// Member offsets, through the companion's own handler (the bytes of the archive file).
bool RawRead(ArchiveFile* f, void* buffer, uint64_t offset, uint64_t count) {
  for (uint64_t done = 0; done < count;) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, 1u << 30));
    const uint32_t want = piece;
    if (!f->readEntry || !f->readEntry(f, static_cast<uint8_t*>(buffer) + done, offset + done, &piece) ||
        piece != want) {
      return false;
    }
    done += piece;
  }
  return true;
}

bool RawWrite(ArchiveFile* f, const void* buffer, uint64_t offset, uint64_t count) {
  for (uint64_t done = 0; done < count;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, 1u << 30));
    if (!f->writeEntry || !f->writeEntry(f, static_cast<const uint8_t*>(buffer) + done, offset + done, piece)) {
      return false;
    }
    done += piece;
  }
  return true;
}

MD5VerifyData* StateOf(IORequest* r) { return r->file ? r->file->md5 : nullptr; }

// The digest table as stored behind the data; a failed read empties it.
bool LoadTable(ArchiveFile* f, MD5VerifyData* s) {
  if (s->loaded) return !s->table.empty() || s->dataSize == 0;
  s->loaded = true;
  const uint64_t bytes = Blocks(s->dataSize, s->blockSize) * 16;
  s->table.assign(bytes, 0);
  if (bytes == 0 || RawRead(f, s->table.data(), s->dataSize, bytes)) return true;
  SetArchiveError(ERROR_TRANSFORM, "%s - InitializeMD5Buffer fail %d %lld", NameOf(f), static_cast<int>(bytes),
                  static_cast<long long>(s->dataSize));
  if (s->writeMode) {
    // A writer rebuilds every digest it touches; the others stay unchecked (all zero).
    std::fill(s->table.begin(), s->table.end(), 0);
    return true;
  }
  s->table.clear();
  return false;
}

bool ZeroDigest(const uint8_t* digest) {
  for (int i = 0; i < 16; ++i) {
    if (digest[i]) return false;
  }
  return true;
}

bool Matches(const uint8_t* slot, const uint8_t* bytes, uint32_t length) {
  uint8_t digest[16];
  Md5Digest(digest, bytes, length);
  return std::memcmp(digest, slot, 16) == 0;
}

// System_Zendra::MD5VerifyData::ValidateBlock: block i's bytes against its digest, with up to
// three repairs through the error handler.
bool ValidateBlock(ArchiveFile* f, MD5VerifyData* s, uint64_t block, uint8_t* bytes, uint32_t length) {
  if ((block + 1) * 16 > s->table.size()) return false;
  uint8_t* slot = s->table.data() + block * 16;
  if (ZeroDigest(slot) && (s->writeMode || s->written)) return true;
  if (Matches(slot, bytes, length)) return true;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Halvorn::Zendra::MD5BlockErrorRecord record;
    record.file = f;
    record.data = bytes;
    record.digestTablePosition = s->dataSize;
    record.block = static_cast<uint32_t>(block);
    record.blockSize = s->blockSize;
    record.amount = length;
    record.digest = slot;
    const bool repaired = f->errorHandler && f->errorHandler->HandleMD5BlockError(record);
    SetArchiveError(ERROR_TRANSFORM, "%s - ValidateBlock fail %d %d %d %d", NameOf(f), static_cast<int>(block),
                    static_cast<int>(length), attempt, repaired ? 1 : 0);
    if (!repaired) return false;
    if (!RawRead(f, slot, s->dataSize + block * 16, 16) || !RawRead(f, bytes, block * s->blockSize, length)) {
      continue;
    }
    if (Matches(slot, bytes, length)) return true;
  }
  return false;
}

bool Md5Open(IOLayer*, IORequest* r) {
  if (r->size <= 0) return false;
  auto* s = new MD5VerifyData();
  s->blockSize = static_cast<uint32_t>(r->size);
  s->writeMode = (r->flags & OPEN_WRITE) != 0;
  if (r->entry) {
    // A writer starts from what is stored (nothing for a new member); a reader checks the
    // stored bytes, or the file's bytes of a member stored as it is.
    s->dataSize = r->entry->storedSize || s->writeMode ? r->entry->storedSize : r->entry->fileSize;
  }
  r->file->md5 = s;
  return true;
}

bool Md5Read(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  MD5VerifyData* s = StateOf(r);
  if (!s || r->size < 0 || r->offset < f->baseOffset) return false;
  const uint64_t m = r->offset - f->baseOffset;
  const uint64_t count = static_cast<uint32_t>(r->size);
  auto* out = static_cast<uint8_t*>(r->buffer);
  if (count == 0) return true;
  const uint64_t end = m + count;
  const uint64_t checkedEnd = std::min(end, s->dataSize);
  if (m < checkedEnd) {
    if (!LoadTable(f, s)) return false;
    const uint32_t B = s->blockSize;
    const uint64_t first = m / B, last = (checkedEnd - 1) / B;
    const uint64_t from = first * B, to = std::min((last + 1) * B, s->dataSize);
    std::vector<uint8_t> widened;
    uint8_t* bytes = out;
    if (from != m || to != checkedEnd) {
      widened.resize(to - from);
      bytes = widened.data();
    }
    if (!RawRead(f, bytes, from, to - from)) return false;
    for (uint64_t b = first; b <= last; ++b) {
      const uint64_t start = b * B;
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(B, s->dataSize - start));
      if (!ValidateBlock(f, s, b, bytes + (start - from), length)) return false;
    }
    if (bytes != out) std::memcpy(out, bytes + (m - from), checkedEnd - m);
  }
  // Bytes beyond the described data (none for the member's own reads) come unchecked.
  if (end > checkedEnd) {
    const uint64_t start = std::max(m, checkedEnd);
    if (!RawRead(f, out + (start - m), start, end - start)) return false;
  }
  return true;
}

// Writes [a, a + count) and recomputes the digest of every block it touches; the bytes of a
// touched block that the write leaves are read (and checked) first.
bool WriteAndDigest(ArchiveFile* f, MD5VerifyData* s, const uint8_t* data, uint64_t a, uint64_t count) {
  const uint32_t B = s->blockSize;
  const uint64_t e = a + count;
  const uint64_t oldSize = s->dataSize, newSize = std::max(oldSize, e);
  if (oldSize > 0 && !LoadTable(f, s)) return false;
  s->loaded = true;
  const uint64_t first = a / B, last = (e - 1) / B;
  // Edge blocks: the block as it was, checked, with the new bytes laid over it.
  std::vector<uint8_t> edges[2];
  for (int k = 0; k < 2; ++k) {
    const uint64_t b = k == 0 ? first : last;
    if (k == 1 && last == first) break;
    const uint64_t start = b * B, stop = std::min(start + B, newSize);
    const bool whole = a <= start && e >= stop;
    if (whole) continue;
    std::vector<uint8_t>& block = edges[k];
    block.assign(stop - start, 0);
    const uint64_t oldStop = std::min(stop, oldSize);
    if (oldStop > start) {
      if (!RawRead(f, block.data(), start, oldStop - start)) return false;
      if (!ValidateBlock(f, s, b, block.data(), static_cast<uint32_t>(oldStop - start))) return false;
    }
    const uint64_t from = std::max(a, start), to = std::min(e, stop);
    std::memcpy(block.data() + (from - start), data + (from - a), to - from);
  }
  if (!RawWrite(f, data, a, count)) return false;
  if (s->table.size() < Blocks(newSize, B) * 16) s->table.resize(Blocks(newSize, B) * 16, 0);
  for (uint64_t b = first; b <= last; ++b) {
    const uint64_t start = b * B, stop = std::min(start + B, newSize);
    const std::vector<uint8_t>* edge = b == first && !edges[0].empty()  ? &edges[0]
                                       : b == last && !edges[1].empty() ? &edges[1]
                                                                        : nullptr;
    const uint8_t* bytes = edge ? edge->data() : data + (start - a);
    Md5Digest(s->table.data() + b * 16, bytes, stop - start);
  }
  s->dataSize = newSize;
  s->writtenUpTo = std::max(s->writtenUpTo, e);
  s->written = true;
  return true;
}

bool Md5Write(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  MD5VerifyData* s = StateOf(r);
  if (!s || r->size < 0 || r->offset < f->baseOffset) return false;
  const uint64_t m = r->offset - f->baseOffset;
  const uint64_t count = static_cast<uint32_t>(r->size);
  if (count == 0) return true;
  const auto* data = static_cast<const uint8_t*>(r->buffer);
  if (m <= s->writtenUpTo) return WriteAndDigest(f, s, data, m, count);
  // The bytes between what was written and the write are zeroed first, so that every byte the
  // digests cover was written.
  std::vector<uint8_t> joined(m - s->writtenUpTo + count, 0);
  std::memcpy(joined.data() + (m - s->writtenUpTo), data, count);
  return WriteAndDigest(f, s, joined.data(), s->writtenUpTo, joined.size());
}

// The table behind what was written, when written to in write mode.
bool WriteTable(ArchiveFile* f, MD5VerifyData* s) {
  if (!s->writeMode || !s->written) return true;
  const uint32_t B = s->blockSize;
  const uint64_t size = s->writtenUpTo;
  const uint64_t blocks = Blocks(size, B);
  if (blocks == 0) return true;
  if (s->table.size() < blocks * 16) s->table.resize(blocks * 16, 0);
  if (size < s->dataSize) {
    // A rewrite that ended short of the old data: its last block ends at the new end.
    const uint64_t start = (blocks - 1) * B;
    std::vector<uint8_t> block(size - start);
    if (!RawRead(f, block.data(), start, block.size())) return false;
    Md5Digest(s->table.data() + (blocks - 1) * 16, block.data(), block.size());
  }
  return RawWrite(f, s->table.data(), size, blocks * 16);
}

bool Md5Close(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  MD5VerifyData* s = StateOf(r);
  const bool ok = !s || WriteTable(f, s);
  delete s;
  f->md5 = nullptr;
  delete f->handler;
  f->handler = nullptr;
  delete f->errorHandler;
  f->errorHandler = nullptr;
  return ok;
}

bool Md5MapSpan(IOLayer*, IORequest* r) {
  MD5VerifyData* s = StateOf(r);
  if (!s) return false;
  const uint64_t o = r->offset;
  if (o >= s->dataSize) return true;
  const uint64_t length = r->size < 0 ? 0 : static_cast<uint32_t>(r->size);
  const uint32_t B = s->blockSize;
  const uint64_t start = o / B * B;
  const uint64_t stop = std::min((o + length + B - 1) / B * B, s->dataSize);
  r->offset = start;
  r->size = static_cast<int32_t>(std::min<uint64_t>(std::max(stop, start) - start, INT32_MAX));
  return true;
}

IOLayer MakeMd5() {
  IOLayer l;
  l.flags = STACK_MD5_BLOCKS;
  l.operations[IO_OPEN] = &Md5Open;
  l.operations[IO_CLOSE] = &Md5Close;
  l.operations[IO_READ] = &Md5Read;
  l.operations[IO_WRITE] = &Md5Write;
  l.operations[IO_MAP_SPAN] = &Md5MapSpan;
  return l;
}

}  // namespace

const IOLayer& MD5BlockLayerTemplate() {
  static const IOLayer l = MakeMd5();
  return l;
}

bool IsCompanion(const ArchiveFileHandle& file) { return file.file() && file.file()->md5; }

void PlaceCompanion(const ArchiveFileHandle& file, uint64_t base) {
  ArchiveFile* f = file.file();
  if (!f || !f->md5) return;
  f->baseOffset = base;
  if (f->handler) f->handler->SetBase(base);
}

}  // namespace System_Zendra
