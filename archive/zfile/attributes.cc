// Reading "(attributes)": version (not checked), flags, then the flagged arrays.
#include <cstring>

#include "archive/common/little_endian.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/lookup3.h"
#include "archive/io/locality.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/zfile.h"

namespace Zendra {
namespace {

// These bits form the kinds word at byte 4 of the member and archive->attributeFlags.
// checksum_layer.cc repeats the CRC and MD5 values to test the same field, so both enums must
// agree.
enum AttributeKinds : uint32_t {
  ATTRIBUTE_CRC = 1,
  ATTRIBUTE_TIME = 2,
  ATTRIBUTE_MD5 = 4,
  ATTRIBUTE_DELTA = 8,
};

}  // namespace

bool ReadAttributes(Archive* archive, bool requireLocal) {
  System_Zendra::ArchiveFileHandle handle;
  if (!ZFileOpenFileEx("(attributes)", archive->id, OPEN_SEARCH_ALL, &handle)) {
    // An archive that has no such member is accepted; one that lists it but cannot open it is a
    // failure.
    return archive->FindMemberIndex("(attributes)", NameHash64("(attributes)")) < 0;
  }
  const uint64_t b = archive->memberCount();
  const uint64_t size = handle.GetFileSize();
  // Bounds the size before the member is read into memory. The known arrays take at most 4 + 8 +
  // 16 + 4 = 32 bytes per member, so 10 members need up to 328 bytes against a limit of 5128.
  bool ok = size >= 8 && size <= b * 512 + 8;
  if (ok && requireLocal) {
    const MemberEntry& e = handle.file()->entry;
    ok = System_Zendra::IsRangeLocal(archive->file.GetFileStream(), archive->archiveStart + e.position,
                                     SizeWithChunkDigests(archive->rawChunkSize(), e.storedSize));
  }
  std::vector<uint8_t> data;
  if (ok) ok = ReadWholeMember(&handle, &data);
  ZFileCloseFile(&handle);
  if (!ok) return false;

  const uint32_t kinds = ReadLe32(data.data() + 4);
  const uint64_t remaining = size - 8;
  uint64_t expected = 0;
  if (kinds & ATTRIBUTE_CRC) expected += b * 4, archive->attributeFlags |= ATTRIBUTE_CRC;
  if (kinds & ATTRIBUTE_TIME) expected += b * 8, archive->attributeFlags |= ATTRIBUTE_TIME;
  if (kinds & ATTRIBUTE_MD5) expected += b * 16, archive->attributeFlags |= ATTRIBUTE_MD5;
  uint64_t deltaBytes = 0;
  // With 10 members and CRCs, expected is 40 here. A remainder of 42 selects the 2-byte bit form;
  // for other lengths 40 delta bytes are assumed, and the length check below decides.
  if (kinds & ATTRIBUTE_DELTA) {
    // The form this library writes is ceil((b - 1) / 8) bytes; other writers stored b × 4.
    deltaBytes = remaining == expected + (b + 6) / 8 ? (b + 6) / 8 : b * 4;
    expected += deltaBytes;
    archive->attributeFlags |= ATTRIBUTE_DELTA;
  }
  const bool onlyKnown = (kinds & ~uint32_t{ATTRIBUTE_CRC | ATTRIBUTE_TIME | ATTRIBUTE_MD5 | ATTRIBUTE_DELTA}) == 0;
  // Extra bytes are tolerated only when an unknown flag is set, since they may be that kind's
  // array.
  if (remaining < expected || (onlyKnown && remaining != expected)) return false;

  PackedBlockTable* packed = archive->packedBlocks.get();
  // The arrays follow each other in this order without padding. Each loop moves p even past values
  // it does not store, or the next array would be read from the wrong place.
  const uint8_t* p = data.data() + 8;
  if (kinds & ATTRIBUTE_CRC) {
    for (uint64_t j = 0; j < b; ++j, p += 4) {
      if (packed) {
        // With packed tables the values go there instead of into members, and only for kinds the
        // archive's flags keep. The index test covers a table shorter than b.
        if ((archive->flags & ARCHIVE_KEEP_CRC) && j < packed->crcs.size()) packed->crcs[j] = ReadLe32(p);
      } else {
        archive->members[j].crc32 = ReadLe32(p);
      }
    }
  }
  if (kinds & ATTRIBUTE_TIME) {
    for (uint64_t j = 0; j < b; ++j, p += 8) {
      if (packed) {
        if ((archive->flags & ARCHIVE_KEEP_TIME) && j < packed->times.size()) packed->times[j] = ReadLe64(p);
      } else {
        archive->members[j].fileTime = ReadLe64(p);
      }
    }
  }
  if (kinds & ATTRIBUTE_MD5) {
    for (uint64_t j = 0; j < b; ++j, p += 16) {
      if (packed) {
        if ((archive->flags & ARCHIVE_KEEP_MD5) && j < packed->md5s.size()) std::memcpy(packed->md5s[j].data(), p, 16);
      } else {
        std::memcpy(archive->members[j].md5, p, 16);
      }
    }
  }
  if (kinds & ATTRIBUTE_DELTA) {
    // The last member has no bit. Writing j + 1 < b avoids the wrap of b - 1 when b is 0. Bits run
    // from the high end: member 10 is byte 1, mask 0x20.
    for (uint64_t j = 0; j + 1 < b && j / 8 < deltaBytes; ++j) {
      const uint8_t bit = (p[j / 8] >> (7 - j % 8)) & 1;
      if (packed) {
        if ((archive->flags & ARCHIVE_KEEP_DELTA) && j / 8 < packed->deltaFlags.size()) {
          packed->deltaFlags[j / 8] =
              static_cast<uint8_t>((packed->deltaFlags[j / 8] & ~(0x80 >> (j % 8))) | (bit << (7 - j % 8)));
        }
      } else {
        archive->members[j].deltaFlag = bit;
      }
    }
  }
  for (uint32_t j = 0; j < b; ++j) archive->ClearVerifyMark(j);
  return true;
}

bool WriteAttributeFile(Archive* archive) {
  const uint64_t c = archive->members.size();
  const uint64_t m = c + 1;  // the attributes member is the last
  // The buffers start zeroed and the loop fills c slots, so the attributes member's own values
  // stay 0. Its missing delta bit makes (c + 7) / 8 equal the reader's (b + 6) / 8: 2 bytes for c
  // = 9, b = 10.
  std::vector<uint8_t> crcs(m * 4), times(m * 8), md5s(m * 16), deltas((c + 7) / 8);
  // The kinds the archive keeps are written even when every value is 0 (an archive of empty
  // members), so that members added later get them too.
  uint32_t kinds = archive->attributeFlags & (ATTRIBUTE_CRC | ATTRIBUTE_TIME | ATTRIBUTE_MD5);
  for (uint64_t j = 0; j < c; ++j) {
    const MemberEntry& e = archive->members[j];
    WriteLe32(crcs.data() + 4 * j, e.crc32);
    WriteLe64(times.data() + 8 * j, e.fileTime);
    std::memcpy(md5s.data() + 16 * j, e.md5, 16);
    if (e.crc32) kinds |= ATTRIBUTE_CRC;
    if (e.fileTime) kinds |= ATTRIBUTE_TIME;
    for (uint8_t b : e.md5) {
      if (b) kinds |= ATTRIBUTE_MD5;
    }
    // Delta flags are not among the kinds kept above, so their array is written only when some
    // member has one set.
    if (e.deltaFlag) {
      deltas[j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
      kinds |= ATTRIBUTE_DELTA;
    }
  }
  if (kinds == 0) return true;
  // Sized to the arrays the flags announce, which is what a reader accepts.
  uint64_t size = 8;
  if (kinds & ATTRIBUTE_CRC) size += crcs.size();
  if (kinds & ATTRIBUTE_TIME) size += times.size();
  if (kinds & ATTRIBUTE_MD5) size += md5s.size();
  if (kinds & ATTRIBUTE_DELTA) size += deltas.size();
  DeleteMemberEntry(archive, "(attributes)");
  System_Zendra::ArchiveFileHandle handle;
  if (!ZFileCreateFile("(attributes)", size, archive->id, &handle)) {
    DebugText("*** WriteAttributeFile: creating attributes file failed\n");
    return false;
  }
  bool ok = true;
  // A failed write is remembered in ok but does not return, so the handle still reaches the close
  // below.
  auto put = [&](const std::vector<uint8_t>& bytes, const char* failure) {
    if (!bytes.empty() && !ZFileWriteAtPosition(&handle, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
      DebugText("%s", failure);
      ok = false;
    }
  };
  std::vector<uint8_t> header(8);
  WriteLe32(header.data(), 100);
  WriteLe32(header.data() + 4, kinds);
  put(header, "*** WriteAttributeFile: writing attributes file header failed\n");
  if (kinds & ATTRIBUTE_CRC) put(crcs, "*** WriteAttributeFile: writing attributes file CRC block failed\n");
  if (kinds & ATTRIBUTE_TIME) put(times, "*** WriteAttributeFile: writing attributes file time block failed\n");
  if (kinds & ATTRIBUTE_MD5) put(md5s, "*** WriteAttributeFile: writing attributes file MD5 block failed\n");
  if (kinds & ATTRIBUTE_DELTA) put(deltas, "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n");
  if (!ZFileCloseFile(&handle)) {
    DebugText("*** WriteAttributeFile: closing attributes file failed\n");
    ok = false;
  }
  return ok;
}

}  // namespace Zendra
