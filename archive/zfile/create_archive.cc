/*
 * Makes a new archive by writing an empty one and then opening it like any other. CreateArchive
 * checks the options, creates the file on disk, fills an Archive in memory with a header and empty
 * tables, and sets WriteArchiveChanges as its close hook, so that the release at the end puts them
 * on disk. The id it returns comes from OpenArchive, which opens the file just written. A refusal
 * goes through Refuse, which yields id 0.
 */
#include "archive/zfile/create_archive.h"

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/format/archive_header.h"
#include "archive/io/archive_file.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/member_open.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/write_changes.h"
#include "base/file/file.h"

namespace Zendra {
namespace {

// The reason goes to the caller's string, if there is one, and to the archive error, so a caller
// that passes null can still find it there.
uint64_t Refuse(const char* path, const std::string& reason, std::string* why) {
  if (why) *why = reason;
  SetArchiveError(ERROR_TRANSFORM, "CreateArchive - %s: %s", path ? path : "", reason.c_str());
  return 0;
}

}  // namespace

uint64_t CreateArchive(const char* path, const CreateArchiveOptions& o, std::string* why) {
  RegisterArchiveLayers();
  if (!path || !*path) return Refuse(path, "no path", why);
  if (o.version < 0 || o.version > kMaxFormatVersion) return Refuse(path, "unknown format version", why);
  if (o.sectorShift < 0 || o.sectorShift > kMaxSectorShift) return Refuse(path, "sector shift out of range", why);
  if (o.rawChunkSize < 0 || (o.rawChunkSize > 0 && o.version < 3)) {
    return Refuse(path, "digest trailers need format version 3", why);
  }
  if (!o.overwrite && Halvorn::File::Exists(path) == 1) return Refuse(path, "the file exists", why);
  {
    // An empty file to write the archive into.
    Halvorn::File::StreamRecord* s = nullptr;
    // With overwrite off, the create-new mode still refuses a file that appears after the check
    // above.
    const uint32_t mode = Halvorn::File::kOpenRead | Halvorn::File::kOpenWrite |
                          (o.overwrite ? Halvorn::File::kOpenCreateAlways : Halvorn::File::kOpenCreateNew);
    if (!Halvorn::File::Open(path, mode, &s)) return Refuse(path, "cannot create the file", why);
    Halvorn::File::Close(s);
  }
  // The archive as it would load from an empty file with empty tables, written by the ordinary
  // last release: every archive on disk has a header, a listfile and tables.
  auto* a = new Archive();
  a->file = System_Zendra::OpenPlainFile(path, OPEN_WRITE);
  if (!a->file) {
    delete a;
    return Refuse(path, "cannot open the file", why);
  }
  ArchiveHeader& h = a->header;
  h.magic = kArchiveMagic;
  h.version = static_cast<uint16_t>(o.version);
  h.headerSize = HeaderSizeForVersion(o.version);
  h.sectorShift = static_cast<uint16_t>(o.sectorShift);
  h.rawChunkSize = o.version >= 3 ? o.rawChunkSize : 0;
  // Must follow the sectorShift assignment: a shift of 3 gives 512 << 3 = 4,096 bytes.
  a->sectorSize = h.SectorSize();
  a->flags = ARCHIVE_WRITABLE;
  a->compressTables = o.compressTables ? 1 : 0;
  a->attributeFlags = o.attributes & (1 | 2 | 4);
  a->compressionList = o.compressionList;
  a->name = path;
  a->hashEntries.assign(HashTableSizeFor(0), HashEntry());
  h.hashEntryCount = static_cast<uint32_t>(a->hashEntries.size());
  a->tablesLoaded = 1;
  a->listfile = std::make_unique<Listfile>();
  a->dataEnd = h.headerSize;
  a->setFileSize = 1;
  a->closeHook = &WriteArchiveChanges;
  // Up to here the archive belongs to this function and is deleted by hand; once it has a slot it
  // is given up through Release.
  if (!PlaceArchive(a)) {
    delete a;
    return Refuse(path, "every archive slot is taken", why);
  }
  AcquireListfile(a);
  if (!a->Release()) return Refuse(path, "writing the empty archive failed", why);
  OpenArchiveOptions open;
  open.flags = o.flags | ARCHIVE_WRITABLE;
  open.compressionList = o.compressionList;
  std::string reason;
  const uint64_t id = OpenArchive(path, open, &reason);
  if (!id) return Refuse(path, reason, why);
  return id;
}

}  // namespace Zendra
