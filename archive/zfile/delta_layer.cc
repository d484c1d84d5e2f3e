/*
 * Serves a member stored as a patch as if it were the patched file, and lays such members down on
 * writing. For reading, ResolveMetadata checks the leading header, swaps the metadata layer for
 * the delta layer and opens again; DeltaOpen then narrows the entry to the patch data and opens
 * the source. DeltaRead follows the sources to a plain member and applies the patches from there
 * back up. DeltaWrite places a new patch behind room for a header, which DeltaClose fills in. The
 * delta layer's steps share one DeltaData, held by the file until close.
 */
#include "archive/zfile/delta_layer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/common/archive_error.h"
#include "archive/common/little_endian.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/md5.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_handlers.h"
#include "archive/io/io_stack.h"
#include "archive/io/md5_block_layer.h"
#include "archive/patch/patch.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/member_open.h"
#include "archive/zfile/member_writers.h"
#include "archive/zfile/space.h"
#include "archive/zfile/zfile.h"

namespace System_Zendra {

// State of one delta file, made by DeltaOpen and freed by DeltaClose. The source handle keeps the
// earlier version open, and since that file may have a DeltaData too, the handles form the chain.
struct DeltaData {
  uint32_t deltaSize = 0;
  uint64_t resultSize = 0;  // the entry's file size ahead of the adjustment
  // Set after the first write has gone through; DeltaClose takes it as the sign that a header is
  // due.
  bool chunksParsed = false;
  // The whole patched result, kept for partial reads; its contents count while appliedValid is
  // set.
  std::vector<uint8_t> applied;
  bool appliedValid = false;
  ArchiveFile* file = nullptr;
  IOLayer* node = nullptr;  // the delta layer's node in the file's stack
  ArchiveFileHandle source;
  // Where the header goes in the archive, relative to its start; all ones until DeltaWrite has
  // allocated space.
  uint64_t initialPosition = ~uint64_t{0};
  uint32_t sourceSize = 0;
  uint32_t patchResultSize = 0;
  uint8_t sourceMd5[16] = {};
  uint8_t resultMd5[16] = {};
  uint8_t patchMd5[16] = {};   // the header's MD5 of the patch data
  Zendra::Md5Context written;  // of the patch bytes written
  bool chainChecked = false;
};

}  // namespace System_Zendra

namespace Zendra {
namespace {

using System_Zendra::ArchiveFile;
using System_Zendra::ArchiveFileHandle;
using System_Zendra::DeltaData;
using System_Zendra::IOLayer;
using System_Zendra::IORequest;

constexpr int kErrorRead = 104;
constexpr int kErrorCorrupt = 131;
constexpr uint32_t kMetadataReadLimit = 256;
constexpr int kMaxChainLength = 64;
// A patched result is built whole in memory: larger claims are refused before any allocation.
constexpr uint64_t kMaxResultSize = uint64_t{1} << 30;
constexpr uint64_t kUnplaced = ~uint64_t{0};

const char* NameOf(const ArchiveFile* f) { return f->name ? f->name : ""; }

// With this archive flag the patch bytes themselves are served, and neither the chain nor the
// source is needed.
bool RawDelta(const ArchiveFile* f) { return f->archive && (f->archive->flags & ARCHIVE_RAW_DELTA); }

// Reads through the layers below the delta layer.
bool ReadBelow(IOLayer* node, ArchiveFile* f, void* buffer, uint64_t offset, uint32_t count) {
  // A short transfer counts as a failure, so callers need not look at the byte count.
  uint32_t done = 0;
  return System_Zendra::PassTransfer(node, f, System_Zendra::IO_READ, buffer, offset, count, &done) && done == count;
}

// DeltaSource: the patch data as the chunk searches see it.
class DeltaSource : public Halvorn::Patch::PatchSource {
 public:
  DeltaSource(IOLayer* node, ArchiveFile* file, uint64_t length) : m_node(node), m_file(file), m_length(length) {}
  bool ReadAt(uint64_t offset, void* destination, uint32_t count) override {
    // Compared by subtraction so that offset + count cannot overflow: with a length of 100, offset
    // 90 and count 20 fail because 20 > 10.
    if (offset > m_length || count > m_length - offset) return false;
    return ReadBelow(m_node, m_file, destination, offset, count);
  }

 private:
  IOLayer* m_node;
  ArchiveFile* m_file;
  uint64_t m_length;
};

// The "PTCH" sizes and the "MD5_" digests of a patch.
bool ParseChunks(Halvorn::Patch::PatchSource& source, DeltaData* d) {
  uint64_t at = 0;
  Halvorn::Patch::ChunkHeader header;
  uint8_t bytes[Halvorn::Patch::kMd5ChunkSize];
  if (!Halvorn::Patch::FindPatchChunk(source, 0, &at, &header) ||
      !source.ReadAt(at, bytes, Halvorn::Patch::kPatchChunkSize)) {
    return false;
  }
  // The first 8 bytes of either chunk are skipped. The sizes follow at 8 and 12 here, the two
  // 16-byte digests at 8 and 24 in the MD5 chunk.
  d->sourceSize = ReadLe32(bytes + 8);
  d->patchResultSize = ReadLe32(bytes + 12);
  if (!Halvorn::Patch::FindMd5Chunk(source, 0, &at, &header) ||
      !source.ReadAt(at, bytes, Halvorn::Patch::kMd5ChunkSize)) {
    return false;
  }
  std::memcpy(d->sourceMd5, bytes + 8, 16);
  std::memcpy(d->resultMd5, bytes + 24, 16);
  return true;
}

// An all-zero digest stands for one not yet read from the patch.
bool Zero(const uint8_t* digest) {
  for (int i = 0; i < 16; ++i) {
    if (digest[i]) return false;
  }
  return true;
}

// System_Zendra::DeltaData::OpenSrcFile: the earlier version, searched in the archives after
// this one.
bool OpenSource(ArchiveFile* f, DeltaData* d) {
  // A source that is already open is kept, so later checks of the chain cost no new search.
  if (d->source) return true;
  const uint64_t id = f->archiveId ? f->archiveId : (f->archive ? f->archive->id : 0);
  if (!ZFileOpenFileEx(NameOf(f), d->sourceMd5, id, OPEN_LOWER_ARCHIVES, &d->source)) {
    SetArchiveError(ERROR_TRANSFORM, "%s - fail to open ", NameOf(f));
    return false;
  }
  return true;
}

// The chain test at open: the digests from the patch, and the source opened.
bool CheckChain(ArchiveFile* f, DeltaData* d) {
  // DeltaWrite or an earlier check may have filled the digests already; the patch is parsed here
  // just when both are still zero. They must be known before OpenSource, which passes sourceMd5 to
  // the search.
  if (Zero(d->sourceMd5) && Zero(d->resultMd5)) {
    DeltaSource source(d->node, f, d->deltaSize);
    if (!ParseChunks(source, d)) return false;
  }
  return OpenSource(f, d);
}

// Runs the close through the current stack, which reaches DeltaClose and frees f->delta if it is
// set, then leaves the file on stack 0. A DeltaData not yet stored in f->delta has to be deleted
// by the caller.
void ErrorAndClose(ArchiveFile* f) {
  SetArchiveError(kErrorCorrupt, "%s - error and close", NameOf(f));
  IORequest close;
  close.op = System_Zendra::OperationCode(System_Zendra::IO_CLOSE);
  close.file = f;
  System_Zendra::RunOperation(f->stack, &close);
  f->stack = System_Zendra::IOStackManager::GetStack(0);
}

bool Fail(ArchiveFile* f) {
  f->chainComplete = 0;
  return false;
}

}  // namespace

// System_Zendra::ReadAndInitializeMetadata.
bool ResolveMetadata(ArchiveFile* f) {
  // Resolving replaces the stack by one without this flag, so a second call ends here.
  if (!f->stack || !(f->stack->flags & STACK_METADATA)) return true;
  Archive* a = DataArchiveOf(f);
  if (!a) return false;
  if (a->rawChunkSize() >= 1 &&
      !System_Zendra::IsCompanion(f->handler ? f->handler->context().archiveFile : ArchiveFileHandle())) {
    AttachCompanionFile(f, a->rawChunkSize(), f->openFlags);
  }
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kMetadataReadLimit, f->entry.storedSize));
  uint8_t header[kMetadataReadLimit] = {};
  uint32_t got = want;
  // An entry with its own reader is read from offset 0 of the member; otherwise the bytes come
  // straight from the archive file, past the layers. In both cases got receives the real length.
  if (f->readEntry) {
    if (!f->readEntry(f, header, 0, &got)) {
      SetArchiveError(kErrorRead, "%s - fail in readFunc ", NameOf(f));
      return false;
    }
  } else if (!a->file.Read(header, a->archiveStart + f->entry.position, want, &got)) {
    SetArchiveError(kErrorRead, "%s - fail in Read", NameOf(f));
    return false;
  }
  // Eight bytes cover the length and flags tested next. The buffer starts zeroed, so a read of
  // exactly 8 bytes leaves a delta size of 0, which DeltaOpen refuses.
  if (got < 8) {
    SetArchiveError(kErrorRead, "%s - read incomplete %d", NameOf(f), static_cast<int>(got));
    return false;
  }
  // Byte 2 belongs to the little-endian length field; a length of 28 leaves it 0.
  if (header[2] != 0 || ReadLe32(header + 4) != kMetadataFlags) {
    SetArchiveError(kErrorCorrupt, "%s - meta corrupted %u %d", NameOf(f), header[2],
                    static_cast<int>(ReadLe32(header + 4)));
    return false;
  }
  f->stack = System_Zendra::IOStackManager::GetStack((f->stack->flags & ~uint32_t{STACK_METADATA}) | STACK_DELTA);
  IORequest r;
  r.op = System_Zendra::OperationCode(System_Zendra::IO_OPEN);
  r.file = f;
  r.name = f->name;
  // The reopen flag tells DeltaOpen that the request's buffer holds the header just read.
  r.flags = f->openFlags | System_Zendra::REQUEST_REOPEN;
  r.entry = &f->entry;
  r.index = f->index;
  r.buffer = header;
  if (!System_Zendra::RunOperation(f->stack, &r)) {
    ErrorAndClose(f);
    return false;
  }
  return true;
}

namespace {

bool MetadataOpen(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  if (!PrepareMemberFile(f, r)) return false;
  f->openFlags = r->flags;
  // Without one of these conditions the header is left unread until the first read, so opening a
  // member does not yet need its source.
  if ((r->flags & OPEN_RESOLVE_METADATA) || RawDelta(f)) return ResolveMetadata(f);
  return true;
}

bool MetadataRead(IOLayer*, IORequest* r) {
  ArchiveFile* f = r->file;
  if (!ResolveMetadata(f)) return false;
  // Running the request again on a stack that still had this layer would come straight back here
  // without end.
  if (f->stack->flags & STACK_METADATA) return false;
  return System_Zendra::RunOperation(f->stack, r);
}

bool MetadataGetSize(IOLayer*, IORequest* r) {
  // No header is needed for the size: the entry holds the patched size until DeltaOpen narrows it
  // to the patch.
  r->offset = r->file->entry.fileSize;
  return true;
}

// Walks the chain from the source down: every link's metadata is resolved; a link without a
// delta state ends a complete chain, one whose metadata fails or that has no source a broken
// one.
bool WalkChain(ArchiveFile* f, DeltaData* d) {
  // Resolving a link opens its own source, so the chain grows by one link a turn. If A is a delta
  // on B and B on plain C, the loop resolves B, moves to C, finds no delta there and ends.
  if (d->chainChecked) return true;
  if (!CheckChain(f, d)) return Fail(f);
  ArchiveFile* link = d->source.file();
  for (int depth = 0; link; ++depth) {
    if (depth > kMaxChainLength || !ResolveMetadata(link)) {
      // Letting the source go makes the next read search for it again, since OpenSource keeps a
      // handle that is set.
      d->source.Release();
      return Fail(f);
    }
    if (!link->delta) break;
    if (!link->delta->source) {
      d->source.Release();
      return Fail(f);
    }
    link = link->delta->source.file();
  }
  d->chainChecked = true;
  return true;
}

// System_Zendra::DeltaData::ReadSource: the earlier version whole, checked against its MD5.
bool ReadSource(ArchiveFile* f, DeltaData* d, std::vector<uint8_t>* out) {
  // Size, length read and MD5 must all match the patch's claims. After the first mismatch the
  // source gets one repair and one more try; if the repair fails there is no second try. An empty
  // source skips the read but is still checked by digest.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t size = d->source.GetSize();
    if (size != ~uint64_t{0} && size <= kMaxResultSize && size == d->sourceSize) {
      out->resize(size);
      uint32_t done = 0;
      if (size == 0 || (d->source.Read(out->data(), 0, static_cast<uint32_t>(size), &done) && done == size)) {
        uint8_t digest[16];
        Md5Digest(digest, out->data(), out->size());
        if (std::memcmp(digest, d->sourceMd5, 16) == 0) return true;
      }
    }
    SetArchiveError(kErrorRead, "%s - Read source error %u", NameOf(f), d->sourceSize);
    if (attempt == 0 && !d->source.Repair()) break;
  }
  return false;
}

// System_Zendra::DeltaData::PatchLevel: one record's patch applied to its source's bytes.
bool PatchLevel(DeltaData* d, const std::vector<uint8_t>& source, uint8_t* out) {
  ArchiveFile* f = d->file;
  std::vector<uint8_t> patch(d->deltaSize);
  bool read = false;
  for (int attempt = 0; attempt < 2 && !read; ++attempt) {
    uint8_t digest[16];
    // The comma expression computes the digest before the comparison uses it, and the && skips
    // both when the read failed.
    read = ReadBelow(d->node, f, patch.data(), 0, d->deltaSize) &&
           (Md5Digest(digest, patch.data(), patch.size()), std::memcmp(digest, d->patchMd5, 16) == 0);
    if (!read) {
      SetArchiveError(kErrorRead, "%s - Read delta error %lld %u", NameOf(f), 0LL, d->deltaSize);
      ArchiveFileHandle handle(f);
      if (attempt == 0 && !handle.Repair()) break;
    }
  }
  if (!read) return false;
  std::unique_ptr<Halvorn::Patch::Patch> opened = Halvorn::Patch::OpenPatch(patch.data(), d->deltaSize);
  // Both sizes are compared before Apply, because out has room for exactly resultSize bytes and
  // the source buffer for its own size.
  if (!opened || opened->TargetSize() != d->resultSize || opened->SourceSize() != source.size() ||
      !opened->Apply(source.data(), static_cast<uint32_t>(source.size()), out, static_cast<uint32_t>(d->resultSize))) {
    return false;
  }
  uint8_t digest[16];
  Md5Digest(digest, out, d->resultSize);
  return std::memcmp(digest, d->resultMd5, 16) == 0;
}

// System_Zendra::DeltaData::PatchIntoBuffer: the whole result into out.
bool PatchIntoBuffer(DeltaData* d, uint8_t* out) {
  // Collected newest first: the requested file is at index 0 and the record whose source is a
  // plain member comes last.
  std::vector<DeltaData*> chain{d};
  for (ArchiveFile* link = d->source.file(); link && link->delta && chain.size() <= kMaxChainLength;
       link = link->delta->source.file()) {
    chain.push_back(link->delta);
  }
  // Every record is checked before the first byte is read, so an oversized claim or a lost source
  // further down costs no work.
  for (DeltaData* record : chain) {
    if (ArchiveFile* s = record->source.file()) s->entry.crc32 = 0;
    if (!record->source || record->resultSize > kMaxResultSize) return false;
  }
  DeltaData* deepest = chain.back();
  std::vector<uint8_t> input;
  if (!ReadSource(deepest->file, deepest, &input)) return false;
  // Counts down from the deepest record. With two records, record 1 turns the plain source into an
  // intermediate version, and record 0 turns that into the final result, written directly to out
  // without another copy.
  for (size_t i = chain.size(); i-- > 0;) {
    DeltaData* record = chain[i];
    if (i == 0) {
      if (!PatchLevel(record, input, out)) {
        SetArchiveError(kErrorCorrupt, "%s - PatchLevel error", NameOf(record->file));
        return false;
      }
      break;
    }
    std::vector<uint8_t> next(record->resultSize);
    if (!PatchLevel(record, input, next.data())) {
      SetArchiveError(kErrorCorrupt, "%s - PatchLevel error", NameOf(record->file));
      return false;
    }
    input.swap(next);
  }
  return true;
}

bool DeltaOpen(IOLayer* node, IORequest* r) {
  ArchiveFile* f = r->file;
  auto* d = new DeltaData();
  d->file = f;
  d->node = node;
  // Two ways in: a reopen by ResolveMetadata brings the header of a stored delta, while a plain
  // open, as for a member to be written, has no header yet.
  if (r->flags & System_Zendra::REQUEST_REOPEN) {
    const auto* header = static_cast<const uint8_t*>(r->buffer);
    d->deltaSize = header ? ReadLe32(header + 8) : 0;
    if (header) std::memcpy(d->patchMd5, header + 12, 16);
    // Has to be saved before fileSize is overwritten with the patch size below.
    d->resultSize = f->entry.fileSize;
    // System_Zendra::DeltaData::AdjustHandleBlockEntry: the patch data follow the header.
    if (d->deltaSize == 0) {
      SetArchiveError(ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0", NameOf(f));
      delete d;
      ErrorAndClose(f);
      return false;
    }
    // The first test keeps the subtraction from wrapping. A stored size of 1,000 leaves room for a
    // delta of at most 972 bytes.
    if (f->entry.storedSize < kMetadataHeaderSize || d->deltaSize > f->entry.storedSize - kMetadataHeaderSize) {
      SetArchiveError(kErrorCorrupt, "%s - InitializeDeltaData error", NameOf(f));
      delete d;
      ErrorAndClose(f);
      return false;
    }
    // From here the entry describes the patch alone, so the layers below open and read it as an
    // ordinary member of deltaSize bytes.
    f->entry.position += kMetadataHeaderSize;
    f->entry.storedSize -= kMetadataHeaderSize;
    f->entry.fileSize = d->deltaSize;
    System_Zendra::IOHandler* old = f->handler;
    // Detached so that the layers below set up a handler for the moved entry; the old one is kept
    // until its archive file has been passed on.
    f->handler = nullptr;
    const bool opened = System_Zendra::PassOn(node, r);
    if (old) {
      // The handler the metadata read used hands its archive file (a companion) on.
      if (opened && f->handler) f->handler->SetArchiveFile(old->context().archiveFile);
      delete old;
    }
    f->delta = d;
    if (!opened || (!RawDelta(f) && !CheckChain(f, d))) {
      // If the layers below failed, d is freed here and the pointer cleared, so the close cannot
      // free it twice. If just the chain check failed, d stays on the file and DeltaClose frees
      // it.
      if (!opened) f->delta = nullptr, delete d;
      f->chainComplete = 0;
      ErrorAndClose(f);
      return false;
    }
    return true;
  }
  if (!System_Zendra::PassOn(node, r)) {
    SetArchiveError(kErrorCorrupt, "%s - stack open error", NameOf(f));
    delete d;
    return false;
  }
  d->resultSize = f->entry.fileSize;
  f->delta = d;
  return true;
}

bool DeltaClose(IOLayer* node, IORequest* r) {
  ArchiveFile* f = r->file;
  DeltaData* d = f->delta;
  bool ok = true;
  // Holds only for a delta that has been written; after a read, closing just frees the state.
  if (d && d->chunksParsed && d->initialPosition != kUnplaced) {
    Archive* a = DataArchiveOf(f);
    if (a && a->file && f->handler) {
      // The header in front of the patch: its length, flags, size and digest.
      uint8_t header[kMetadataHeaderSize];
      const uint64_t written = f->entry.fileSize;
      WriteLe32(header, kMetadataHeaderSize);
      WriteLe32(header + 4, kMetadataFlags);
      WriteLe32(header + 8, static_cast<uint32_t>(written));
      // Finishes a copy, so the running digest stays as it was. The 16 bytes fill the header from
      // 12 to its end at 28.
      Md5Context copy = d->written;
      copy.Final(header + 12);
      ok = f->handler->context().archiveFile.Write(header, a->archiveStart + d->initialPosition, kMetadataHeaderSize);
      f->handler->SetExpectedSize(written);
      MemberEntry& e = f->entry;
      // The entry turns from the patch into the member. For a patch of 1,000 bytes stored in 600,
      // with a result of 50,000, the header says 1,000 and the entry gets a stored size of 628 and
      // a file size of 50,000.
      e.position = d->initialPosition;
      e.fileSize = d->patchResultSize;
      std::memcpy(e.md5, d->resultMd5, 16);
      e.crc32 = 0;  // the patch's CRC, not the member's: unknown
      e.storedSize += kMetadataHeaderSize;
      e.deltaFlag = 1;
      // Without its header the member cannot be read back, so it is not marked as existing.
      if (!ok) e.flags &= ~MEMBER_EXISTS;
      StoreMemberEntry(a, f->index, e);
      // Compares the room taken, patch length plus header, with the room used: 1,028 against 628
      // bytes in the example above.
      AdjustDataEnd(a, d->initialPosition, written + kMetadataHeaderSize, e.storedSize, false);
    }
  }
  delete d;
  f->delta = nullptr;
  return System_Zendra::PassOn(node, r) && ok;
}

bool DeltaRead(IOLayer* node, IORequest* r) {
  ArchiveFile* f = r->file;
  DeltaData* d = f->delta;
  if (!d || RawDelta(f)) return System_Zendra::PassOn(node, r);
  if (r->size < 0 || !WalkChain(f, d)) return false;
  const uint64_t offset = r->offset;
  // Reading at or past the end succeeds with 0 bytes. Otherwise the count is cut to what is left:
  // a result of 100 bytes read at 90 for 64 gives 10.
  if (offset >= d->resultSize) {
    r->size = 0;
    return true;
  }
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(r->size), d->resultSize - offset));
  auto* out = static_cast<uint8_t*>(r->buffer);
  if (!d->appliedValid) {
    // A read of the whole file is patched straight into the caller's buffer and not kept. A
    // partial read builds the result once, and later reads are copied from it.
    if (offset == 0 && count == d->resultSize) {
      if (!PatchIntoBuffer(d, out)) return false;
      r->size = static_cast<int32_t>(count);
      return true;
    }
    d->applied.resize(d->resultSize);
    if (!PatchIntoBuffer(d, d->applied.data())) {
      SetArchiveError(kErrorCorrupt, "%s - PatchIntoAppliedBuffer error %lld %d %llu", NameOf(f),
                      static_cast<long long>(offset), static_cast<int>(count),
                      static_cast<unsigned long long>(d->resultSize));
      d->applied.clear();
      return false;
    }
    d->appliedValid = true;
  }
  std::memcpy(out, d->applied.data() + offset, count);
  r->size = static_cast<int32_t>(count);
  return true;
}

bool DeltaWrite(IOLayer* node, IORequest* r) {
  ArchiveFile* f = r->file;
  DeltaData* d = f->delta;
  if (!d || r->size < 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(r->buffer);
  const uint32_t count = static_cast<uint32_t>(r->size);
  // The chunks are looked for in this buffer alone, so the first write must contain both of them,
  // or it fails before any space is allocated.
  if (!d->chunksParsed) {
    Halvorn::Patch::PatchMemory memory(bytes, count);
    if (!ParseChunks(memory, d)) return false;
  }
  if (f->entry.position == kUnplaced) {
    Archive* a = DataArchiveOf(f);
    if (!a || !f->handler) return false;
    // Room for the whole patch (the file's size) and the header in front of it.
    const uint64_t size = std::max<uint64_t>(count, f->entry.fileSize) + kMetadataHeaderSize;
    d->initialPosition = AllocateSpace(a, size, false, false);
    // The companion starts at the header, while the entry points 28 bytes further on, to the
    // patch. The handler must then refresh its base, because the entry's position has changed
    // since the open.
    System_Zendra::PlaceCompanion(f->handler->context().archiveFile, a->archiveStart + d->initialPosition);
    f->entry.position = d->initialPosition + kMetadataHeaderSize;
    f->handler->RefreshBase();
  }
  if (!System_Zendra::PassOn(node, r)) return false;
  // Updated after the write below has succeeded, so the digest covers just bytes that were
  // accepted.
  d->written.Update(bytes, count);
  d->chunksParsed = true;
  return true;
}

bool DeltaGetSize(IOLayer*, IORequest* r) {
  DeltaData* d = r->file->delta;
  if (!d) return false;
  r->offset = RawDelta(r->file) ? d->deltaSize : d->resultSize;
  return true;
}

IOLayer MakeMetadata() {
  IOLayer l;
  l.flags = STACK_METADATA;
  l.operations[System_Zendra::IO_OPEN] = &MetadataOpen;
  l.operations[System_Zendra::IO_READ] = &MetadataRead;
  l.operations[System_Zendra::IO_GET_SIZE] = &MetadataGetSize;
  return l;
}

IOLayer MakeDelta() {
  IOLayer l;
  l.flags = STACK_DELTA;
  l.operations[System_Zendra::IO_OPEN] = &DeltaOpen;
  l.operations[System_Zendra::IO_CLOSE] = &DeltaClose;
  l.operations[System_Zendra::IO_READ] = &DeltaRead;
  l.operations[System_Zendra::IO_WRITE] = &DeltaWrite;
  l.operations[System_Zendra::IO_GET_SIZE] = &DeltaGetSize;
  return l;
}

}  // namespace

const IOLayer& MetadataLayerTemplate() {
  static const IOLayer l = MakeMetadata();
  return l;
}

const IOLayer& DeltaLayerTemplate() {
  static const IOLayer l = MakeDelta();
  return l;
}

// The pointer is borrowed from the delta's source handle, which DeltaClose drops with the rest of
// the state.
const ArchiveFile* DeltaSourceFile(const ArchiveFile* file, bool* isDelta) {
  *isDelta = file && file->delta;
  return *isDelta ? file->delta->source.file() : nullptr;
}

// Both digests are zero until the patch has been parsed, which does not happen when a stored delta
// is opened raw.
bool DeltaDigests(const ArchiveFile* file, uint8_t sourceMd5[16], uint8_t resultMd5[16]) {
  if (!file || !file->delta) return false;
  std::memcpy(sourceMd5, file->delta->sourceMd5, 16);
  std::memcpy(resultMd5, file->delta->resultMd5, 16);
  return true;
}

}  // namespace Zendra
