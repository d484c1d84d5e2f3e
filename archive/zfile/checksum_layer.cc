/*
 * Hashes member data in file order as it passes through a stack of I/O layers, either to check a
 * member against its expected MD5 or to record a CRC and MD5 for it. Reads and writes go to the
 * layers below first; their bytes then enter Feed, which calls FinishHash once the expected end is
 * reached. The running state hangs on the open file from ChecksumOpen to ChecksumClose. A
 * verification left partway at close is saved in the archive, and a later open of the same member
 * index continues it.
 */
#include "archive/zfile/checksum_layer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/hash/crc32.h"
#include "archive/hash/md5.h"
#include "archive/io/archive_file.h"
#include "archive/io/locality.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/delta_layer.h"
#include "base/strings/format.h"
#include "base/strings/hex.h"

namespace System_Zendra {

struct ChecksumState {
  uint32_t crc = 0;
  Zendra::Md5Context md5;
  // Every byte below this offset is already in the running hashes, so the next byte hashed must be
  // the one at this offset.
  uint64_t hashedUpTo = 0;
  uint64_t expectedEnd = 0;
  bool useCrc = false;
  bool useMd5 = false;
  bool verify = false;
  bool readOnly = false;
  bool finished = false;
  // Updates made: a mismatch found by the first and only one hashed the member in one read.
  uint32_t updates = 0;
};

}  // namespace System_Zendra

namespace Zendra {
namespace {

using System_Zendra::ArchiveFile;
using System_Zendra::ChecksumState;
using System_Zendra::IOLayer;
using System_Zendra::IORequest;

// Serves both as the size of one catch-up read and as the largest gap that is bridged whatever the
// member's size.
constexpr uint64_t kGapPiece = 1024;
constexpr size_t kReportLimit = 4096;

enum AttributeKinds : uint32_t { ATTRIBUTE_CRC = 1, ATTRIBUTE_MD5 = 4 };

ChecksumState* StateOf(IORequest* r) { return r->file ? r->file->checksum : nullptr; }

// The archive the file's archive id names, else the file's own archive.
Archive* ArchiveOf(const ArchiveFile* f) {
  if (f->archiveId) {
    if (Archive* a = GetArchivePtr(false, f->archiveId)) return a;
  }
  return f->archive;
}

// Resets progress only. The mode flags and expectedEnd stay, so the next read from offset 0
// verifies in the same way.
void Restart(ChecksumState* s) {
  s->crc = 0;
  s->md5.Init();
  s->hashedUpTo = 0;
  s->updates = 0;
  s->finished = false;
}

// The data must begin at hashedUpTo. Empty input returns early so that it does not raise updates,
// which FinishHash uses to recognise a single read.
void Update(ChecksumState* s, const uint8_t* data, uint64_t length) {
  if (length == 0) return;
  if (s->useCrc) s->crc = ComputeCrc32(data, length, s->crc);
  if (s->useMd5) s->md5.Update(data, length);
  s->hashedUpTo += length;
  ++s->updates;
}

std::string Report(const ArchiveFile* f, const uint8_t digest[16], uint64_t expectedEnd) {
  std::string text = Halvorn::String::UpperHexEncode(digest, 16);
  char line[64];
  std::snprintf(line, sizeof line, " %lld %d\n", static_cast<long long>(expectedEnd),
                System_Zendra::IsStreamingActive() ? 1 : 0);
  text += line;
  // Follows a delta member to its source files, one name per line. Each pass adds text, so the
  // size limit also ends a chain that loops.
  for (const ArchiveFile* link = f; link && text.size() < kReportLimit;) {
    std::string name;
    if (link->archiveId) {
      char buffer[260];
      if (GetArchiveName(buffer, sizeof buffer, link->archiveId)) name = buffer;
    }
    if (name.empty() && link->archive) name = link->archive->name;
    if (name.empty()) name = "<<Direct File>>";
    text += name + "\n";
    bool isDelta = false;
    const ArchiveFile* source = DeltaSourceFile(link, &isDelta);
    if (!isDelta) break;
    if (!source) {
      text += "<<Broken Delta File Found>>\n";
      break;
    }
    link = source;
  }
  if (text.size() > kReportLimit) text.resize(kReportLimit);
  return text;
}

// Runs when everything up to the expected end was hashed.
bool FinishHash(ArchiveFile* f, ChecksumState* s) {
  s->finished = true;
  // Final works on a copy, which leaves the running context in s unchanged.
  Md5Context copy = s->md5;
  uint8_t digest[16];
  copy.Final(digest);
  if (s->verify) {
    Archive* a = ArchiveOf(f);
    if (std::memcmp(digest, f->entry.md5, 16) == 0) {
      if (a) a->ClearVerifyMark(static_cast<uint32_t>(f->index));
      return true;
    }
    // A single read can be repeated whole, so its first mismatch only fails the request. After
    // several updates, or once the file is marked repaired, the mismatch is reported through the
    // hook instead.
    if (!f->repaired && s->updates == 1) {
      // One read from the start hashed it all: the caller's retry reads it again.
      Restart(s);
      return false;
    }
    VerifyFailureHook hook;
    {
      // The hook is copied under the module lock and called after the lock is released, so its
      // code does not run while the lock is held.
      platform::CriticalSectionGuard guard(GetModuleLock());
      hook = GetOptions().verifyFailureHook;
    }
    if (hook) hook(f->name ? f->name : "", Report(f, digest, s->expectedEnd).c_str());
    if (a) a->ClearVerifyMark(static_cast<uint32_t>(f->index));
    return false;
  }
  if (s->useCrc) f->entry.crc32 = s->crc;
  if (s->useMd5) std::memcpy(f->entry.md5, digest, 16);
  if (Archive* a = f->archive) {
    // A child archive's results go to its parent's member table. The index is tested against that
    // table under its lock, and a negative index updates only the open file's entry.
    Archive* data = a->parentId ? GetArchivePtr(false, a->parentId) : a;
    if (data && f->index >= 0) {
      platform::CriticalSectionGuard guard(data->lock);
      if (static_cast<size_t>(f->index) < data->members.size()) {
        MemberEntry& e = data->members[f->index];
        if (s->useCrc) e.crc32 = s->crc;
        if (s->useMd5) std::memcpy(e.md5, digest, 16);
      }
    }
  }
  return true;
}

// Hashes the bytes [offset, offset + length) of the file in file order; bytes between what was
// hashed and the offset are read through the layers below first, unless the jump is far.
bool Feed(IOLayer* node, ArchiveFile* f, ChecksumState* s, uint64_t offset, const uint8_t* data, uint64_t length) {
  if (s->finished) return true;
  const uint64_t end = offset + length;
  if (end <= s->hashedUpTo) return true;
  if (offset > s->hashedUpTo) {
    const uint64_t gap = offset - s->hashedUpTo;
    // A far jump is left unhashed and the read still succeeds. With an expected end of 100000 and
    // 2000 bytes hashed, a read at 11000 is bridged (gap 9000), while one at 13000 is not (gap
    // 11000).
    if (gap > kGapPiece && gap > s->expectedEnd / 10) return true;
    uint8_t piece[kGapPiece];
    while (s->hashedUpTo < offset) {
      const uint32_t want = static_cast<uint32_t>(std::min(kGapPiece, offset - s->hashedUpTo));
      uint32_t got = 0;
      // PassTransfer starts below this layer, so these reads do not come back into Feed. If one
      // fails or falls short, the caller's own request still succeeds and hashing can resume from
      // hashedUpTo.
      if (!System_Zendra::PassTransfer(node, f, System_Zendra::IO_READ, piece, s->hashedUpTo, want, &got) ||
          got != want) {
        return true;
      }
      Update(s, piece, static_cast<uint64_t>(want));
    }
  }
  // Drops the part already hashed. With hashedUpTo at 4096, 200 bytes at offset 4000 skip 96 and
  // add 104.
  const uint64_t skip = s->hashedUpTo - offset;
  Update(s, data + skip, length - skip);
  if (s->hashedUpTo >= s->expectedEnd) return FinishHash(f, s);
  return true;
}

bool ChecksumOpen(IOLayer* node, IORequest* r) {
  if (!System_Zendra::PassOn(node, r)) return false;
  ArchiveFile* f = r->file;
  auto* s = new ChecksumState();
  // The size the layers below report (a delta member's is its patched result's).
  IORequest size;
  size.op = System_Zendra::OperationCode(System_Zendra::IO_GET_SIZE);
  size.file = f;
  s->expectedEnd = System_Zendra::PassOn(node, &size) ? size.offset : f->entry.fileSize;
  s->readOnly = !(r->flags & System_Zendra::REQUEST_WRITING);
  uint32_t verifyOption;
  {
    platform::CriticalSectionGuard guard(GetModuleLock());
    verifyOption = GetOptions().verifyWithAttributes;
  }
  Archive* a = ArchiveOf(f);
  // Only a marked member opened without writing is verified. Other opens compute the kinds in
  // attributeFlags, which FinishHash then stores.
  if (f->entry.verify && verifyOption && s->readOnly) {
    s->verify = true;
    s->useMd5 = true;
    if (a) {
      platform::CriticalSectionGuard guard(a->lock);
      uint8_t expected[16];
      // A digest found by name replaces the one in the entry before any comparison.
      if (f->name && a->digests.Find(f->name, expected)) std::memcpy(f->entry.md5, expected, 16);
      for (auto it = a->savedChecksums.rbegin(); it != a->savedChecksums.rend(); ++it) {
        if (it->index != f->index) continue;
        s->hashedUpTo = it->hashedUpTo;
        s->md5 = it->md5;
        s->crc = it->crc;
        s->updates = 2;  // hashed across opens
        // A reverse iterator's base points one element past it, so it is advanced once to erase
        // the matching entry itself.
        a->savedChecksums.erase(std::next(it).base());
        break;
      }
    }
  } else {
    const uint32_t kinds = a ? a->attributeFlags : 0;
    s->useCrc = kinds & ATTRIBUTE_CRC;
    s->useMd5 = kinds & ATTRIBUTE_MD5;
  }
  f->checksum = s;
  return true;
}

bool ChecksumClose(IOLayer* node, IORequest* r) {
  ArchiveFile* f = r->file;
  ChecksumState* s = StateOf(r);
  // Only a started but incomplete verification is worth saving; a finished one has its result
  // already.
  if (s && s->verify && s->readOnly && !s->finished && s->hashedUpTo > 0 && s->hashedUpTo < s->expectedEnd) {
    uint32_t verifyOption;
    {
      platform::CriticalSectionGuard guard(GetModuleLock());
      verifyOption = GetOptions().verifyWithAttributes;
    }
    if (Archive* a = verifyOption ? ArchiveOf(f) : nullptr) {
      SavedChecksumState saved;
      saved.index = f->index;
      saved.hashedUpTo = s->hashedUpTo;
      saved.md5 = s->md5;
      saved.crc = s->crc;
      platform::CriticalSectionGuard guard(a->lock);
      a->savedChecksums.push_back(saved);
    }
  }
  delete s;
  f->checksum = nullptr;
  return System_Zendra::PassOn(node, r);
}

bool ChecksumRead(IOLayer* node, IORequest* r) {
  // The offset is taken before the call, so the hash position does not depend on what the layers
  // below leave in the request. The size is read afterwards, as they left it.
  const uint64_t offset = r->offset;
  if (!System_Zendra::PassOn(node, r)) return false;
  ChecksumState* s = StateOf(r);
  if (!s || r->size <= 0) return true;
  return Feed(node, r->file, s, offset, static_cast<const uint8_t*>(r->buffer), static_cast<uint64_t>(r->size));
}

bool ChecksumWrite(IOLayer* node, IORequest* r) {
  const uint64_t offset = r->offset;
  const int32_t size = r->size;
  if (!System_Zendra::PassOn(node, r)) return false;
  ChecksumState* s = StateOf(r);
  if (!s || size <= 0) return true;
  // A writer may set the member's size with its write (an in-place rewrite of fewer bytes).
  if (!s->verify) s->expectedEnd = r->file->entry.fileSize;
  return Feed(node, r->file, s, offset, static_cast<const uint8_t*>(r->buffer), static_cast<uint64_t>(size));
}

bool ChecksumSetSize(IOLayer* node, IORequest* r) {
  if (!System_Zendra::PassOn(node, r)) return false;
  // The new size travels in offset, as it does in the size query of ChecksumOpen.
  if (ChecksumState* s = StateOf(r)) s->expectedEnd = r->offset;
  return true;
}

IOLayer MakeChecksum() {
  IOLayer l;
  l.flags = STACK_CHECKSUM;
  l.operations[System_Zendra::IO_OPEN] = &ChecksumOpen;
  l.operations[System_Zendra::IO_CLOSE] = &ChecksumClose;
  l.operations[System_Zendra::IO_READ] = &ChecksumRead;
  l.operations[System_Zendra::IO_WRITE] = &ChecksumWrite;
  l.operations[System_Zendra::IO_SET_SIZE] = &ChecksumSetSize;
  return l;
}

}  // namespace

const IOLayer& ChecksumLayerTemplate() {
  // Built once, on the first call. It can be shared because the per-file state lives in
  // ChecksumState.
  static const IOLayer l = MakeChecksum();
  return l;
}

}  // namespace Zendra
