/*
 * Turns a region of a plain file into a registered archive known by its id, with 0 meaning
 * failure. Opening checks the region, reads and validates the header, and only then fills an
 * Archive and places it in a slot. A prefixed view skips the file work: it copies the parent's
 * header, bounds and file handle, and keeps a reference to the parent. Both kinds are closed
 * through the same release by id.
 */
#include "archive/zfile/open_archive.h"

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/format/archive_header.h"
#include "archive/io/archive_file.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/member_open.h"

namespace Zendra {
namespace {

uint64_t Refuse(const char* path, const std::string& reason, std::string* why) {
  if (why) *why = reason;
  SetArchiveError(ERROR_TRANSFORM, "OpenArchive - %s: %s", path ? path : "", reason.c_str());
  return 0;
}

void Fill(Archive* a, const OpenArchiveOptions& o) {
  a->flags = o.flags;
  a->locale = o.locale;
  a->platform = o.platform;
  a->searchEnable = o.searchable ? 1 : 0;
  a->searchHold = 0;
  a->compressionList = o.compressionList;
}

}  // namespace

uint64_t OpenArchive(const char* path, const OpenArchiveOptions& o, std::string* why) {
  RegisterArchiveLayers();
  if (!path || !*path) return Refuse(path, "no path", why);
  const uint32_t openFlags = (o.flags & ARCHIVE_WRITABLE) ? uint32_t{OPEN_WRITE} : 0u;
  System_Zendra::ArchiveFileHandle file = System_Zendra::OpenPlainFile(path, openFlags);
  if (!file) return Refuse(path, "cannot open the file", why);
  const uint64_t fileSize = file.GetSize();
  const uint64_t end = o.end ? o.end : fileSize;
  // An end of 0 has become the file size by now. Refusing start >= end also rejects an empty file
  // and keeps the later end - start from wrapping around.
  if (end > fileSize || o.start >= end) return Refuse(path, "region outside the file", why);
  uint8_t image[kMaxHeaderSize] = {};
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kMaxHeaderSize, end - o.start));
  uint32_t done = 0;
  if (!file.Read(image, o.start, want, &done) || done != want) return Refuse(path, "cannot read the header", why);
  auto* a = new Archive();
  // Only the stored header's own bytes count: what follows a shorter header is member data.
  DecodeArchiveHeader(image, want, &a->header);
  // The first decode serves to learn the version, which sets how many bytes this one may use.
  DecodeArchiveHeader(image, std::min<uint32_t>(want, HeaderSizeForVersion(a->header.version)), &a->header);
  std::string reason;
  if (!ValidateArchiveHeader(a->header, image, end - o.start, nullptr, &reason)) {
    delete a;
    return Refuse(path, reason, why);
  }
  // The image is encoded before archiveSize is filled from the 32-bit field for versions below 2,
  // so it holds the header as decoded.
  EncodeArchiveHeader(a->header, a->headerImage);
  if (a->header.version < 2) a->header.archiveSize = a->header.archiveSizeLow;
  a->file = std::move(file);
  a->archiveStart = o.start;
  a->archiveEnd = end;
  a->sectorSize = a->header.SectorSize();
  a->name = path;
  Fill(a, o);
  if (!PlaceArchive(a)) {
    delete a;
    return Refuse(path, "every archive slot is taken", why);
  }
  return a->id;
}

// The reference taken on the parent is kept on success and given back only if no slot is free. The
// view has its own options, but they don't change how the shared file was opened.
uint64_t OpenPrefixedArchive(uint64_t parentId, const char* prefix, const OpenArchiveOptions& o) {
  Archive* parent = GetArchivePtr(true, parentId);
  if (!parent) return 0;
  auto* a = new Archive();
  a->parentId = parentId;
  a->header = parent->header;
  a->archiveStart = parent->archiveStart;
  a->archiveEnd = parent->archiveEnd;
  a->sectorSize = parent->sectorSize;
  a->file = parent->file;
  a->name = parent->name;
  a->prefix = prefix ? prefix : "";
  if (!a->prefix.empty() && a->prefix.back() != '\\' && a->prefix.back() != '/') a->prefix += '\\';
  Fill(a, o);
  if (!PlaceArchive(a)) {
    delete a;
    parent->Release();
    return 0;
  }
  return a->id;
}

// The lookup takes no reference of its own, so the single Release drops the one held since
// opening. An id that finds no archive gives false.
bool CloseArchive(uint64_t id) {
  Archive* a = GetArchivePtr(false, id);
  return a ? a->Release() : false;
}

}  // namespace Zendra
