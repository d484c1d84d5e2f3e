/*
 * Answers whether a member's bytes can be read without fetching, by turning a logical range into a
 * span of the storage stream and asking that stream. IsLogicalRangeLocal wraps a handle in a
 * source and a helper, and LocalityHelper::IsLocal picks one of three questions: by name for delta
 * members, the whole file, or a span. IsPathLocal serves the first two and walks a delta chain
 * down through the archives. The digest table behind a member's data counts as part of what a read
 * needs. IsLocal overwrites the helper's range, so a helper is good for one question.
 */
#include "archive/zfile/locality_checks.h"

#include <algorithm>
#include <cstring>

#include "archive/format/archive_flags.h"
#include "archive/format/classic_tables.h"
#include "archive/io/locality.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/delta_layer.h"
#include "archive/zfile/zfile.h"

namespace System_Zendra {
namespace {

using Zendra::Archive;
using Zendra::ArchiveRef;

// MapSpan takes a signed 32-bit length: longer ranges are mapped at their two ends.
constexpr uint64_t kMapPiece = uint64_t{1} << 30;

// The archive that holds the data of an archive (its parent for a prefixed view), while the
// caller holds a reference of the archive.
Archive* DataArchive(Archive* archive) {
  if (!archive) return nullptr;
  return archive->parentId ? Zendra::GetArchivePtr(false, archive->parentId) : archive;
}

// An empty range is local without asking the stream, which also covers archives without digests,
// where the digest range has size 0.
bool Local(Halvorn::File::StreamRecord* stream, uint64_t offset, uint64_t length) {
  return length == 0 || IsRangeLocal(stream, offset, length);
}

// The digests covering [offset, offset + length) of a member's stored data, as a range of its
// digest table.
void DigestsOf(int32_t blockSize, uint64_t offset, uint64_t length, uint64_t* at, uint64_t* size) {
  *at = Zendra::DigestOffsetOf(blockSize, offset);
  *size = length == 0 || blockSize <= 0 ? 0 : Zendra::DigestOffsetOf(blockSize, offset + length - 1) + 16 - *at;
}

}  // namespace

bool LocalityHelper::HZFileSource::MapSpan(uint64_t* offset, uint64_t* length) {
  if (*length <= static_cast<uint64_t>(INT32_MAX)) {
    int32_t n = static_cast<int32_t>(*length);
    if (!m_handle.MapSpan(offset, &n, true)) return false;
    *length = n < 0 ? 0 : static_cast<uint64_t>(n);
    return true;
  }
  // The stored span of a range runs from the first piece's start to the last piece's end.
  uint64_t first = *offset;
  // Only lengths of at least 2^31 get here, so the two 2^30 pieces cannot overlap. For 3 GiB at
  // offset 0, the first piece starts at 0 and the last at 2 GiB; the result runs from the first
  // one's stored start to the last one's stored end. The caller's values change only when both
  // calls succeed.
  int32_t firstLength = static_cast<int32_t>(kMapPiece);
  uint64_t last = *offset + *length - kMapPiece;
  int32_t lastLength = static_cast<int32_t>(kMapPiece);
  if (!m_handle.MapSpan(&first, &firstLength, true) || !m_handle.MapSpan(&last, &lastLength, true)) return false;
  const uint64_t end = last + static_cast<uint64_t>(std::max(lastLength, 0));
  *offset = first;
  *length = end > first ? end - first : 0;
  return true;
}

Halvorn::File::StreamRecord* LocalityHelper::HZFileSource::GetArchiveStorage() {
  ArchiveFile* f = m_handle.file();
  if (!f || !f->archive) return nullptr;
  // The reference keeps the archive alive during the lookup; if the id no longer resolves, the
  // file's own archive pointer is used.
  ArchiveRef archive(m_handle.GetArchiveId());
  Archive* data = DataArchive(archive ? archive.get() : f->archive);
  return data ? data->file.GetFileStream() : nullptr;
}

Halvorn::File::StreamRecord* LocalityHelper::HZFileSource::GetOwnStorage() {
  ArchiveFile* f = m_handle.file();
  return f ? f->file : nullptr;
}

LocalityHelper::LocalityHelper(Source* source, uint64_t offset, uint64_t length)
    : m_source(source), m_file(source ? source->GetFile() : nullptr), m_offset(offset), m_length(length) {}

// The source is owned, so it must come from new and must not be shared between helpers.
LocalityHelper::~LocalityHelper() { delete m_source; }

bool LocalityHelper::IsLocal() {
  if (!m_file) return true;
  const Zendra::MemberEntry& e = m_file->entry;
  // A delta member needs its earlier versions as well, so the range is ignored and the whole chain
  // is asked for.
  if (e.deltaFlag) return IsNameLocal();
  if (m_offset == 0 && m_length == e.fileSize) return IsWholeFileLocal();
  if (e.flags & Zendra::MEMBER_COMPRESSION_MASK) {
    // For compressed members the range becomes stored offsets. A failed mapping counts as not
    // local, since the tables it needs may be absent.
    if (!m_source->MapSpan(&m_offset, &m_length)) return false;
  } else {
    // Stored members need no mapping, only clipping: with a file size of 1000, offset 900 and
    // length 500 leave 100 bytes. A start at or past the end needs no bytes.
    if (m_offset >= e.fileSize) return true;
    m_length = std::min(m_length, e.fileSize - m_offset);
  }
  return IsSpanLocal();
}

// Only 1 counts as local; the -1 for a name that is not found becomes false.
bool IsLogicalLocalHelper::IsNameLocal() { return IsPathLocal(m_source->GetName(), m_source->GetArchiveId()) == 1; }

bool IsLogicalLocalHelper::IsWholeFileLocal() {
  // The value stays -1, hence not local, when there is neither archive storage nor an own stream.
  // IsSpanLocal answers true in that case.
  int32_t value = -1;
  if (m_source->GetArchiveStorage()) {
    value = IsPathLocal(m_source->GetName(), m_source->GetArchiveId());
  } else if (Halvorn::File::StreamRecord* own = m_source->GetOwnStorage()) {
    value = Local(own, m_offset, m_length) ? 1 : 0;
  }
  return value == 1;
}

bool IsLogicalLocalHelper::IsSpanLocal() {
  Halvorn::File::StreamRecord* storage = m_source->GetArchiveStorage();
  if (!storage) {
    Halvorn::File::StreamRecord* own = m_source->GetOwnStorage();
    return !own || Local(own, m_offset, m_length);
  }
  ArchiveRef archive(m_source->GetArchiveId());
  Archive* data = DataArchive(archive.get());
  if (!data) return false;
  const Zendra::MemberEntry& e = m_file->entry;
  const int32_t blockSize = data->rawChunkSize();
  const uint64_t position = data->archiveStart + e.position;
  uint64_t length = m_length;
  if (m_offset + m_length == e.storedSize) {
    // The digest table follows the data: one question covers both.
    length += Zendra::DigestBytesFor(blockSize, static_cast<int64_t>(e.storedSize));
  } else {
    uint64_t at = 0;
    uint64_t size = 0;
    // Away from the end of the data, the digests of the touched blocks are a separate range, asked
    // for first. It starts at storedSize plus the digest offset, because the table follows the
    // stored data.
    DigestsOf(blockSize, m_offset, m_length, &at, &size);
    if (!Local(storage, position + e.storedSize + at, size)) return false;
  }
  return Local(storage, position + m_offset, length);
}

uint8_t IsLogicalRangeLocal(const ArchiveFileHandle& handle, uint64_t offset, uint64_t length) {
  if (!handle) return 1;
  IsLogicalLocalHelper helper(new LocalityHelper::HZFileSource(handle), offset, length);
  return helper.IsLocal() ? 1 : 0;
}

int32_t IsArchiveFileLocal(const ArchiveFileHandle& handle) {
  ArchiveFile* f = handle.file();
  if (!f) return 1;
  if (f->entry.deltaFlag) return IsPathLocal(handle.GetName(), handle.GetArchiveId());
  const uint64_t offset = f->entry.position;
  const uint64_t length = f->entry.storedSize;
  if (f->archive) {
    // The archive the member was found in takes precedence over the id the handle was opened with.
    ArchiveRef own(f->ownArchiveId ? f->ownArchiveId : handle.GetArchiveId());
    Archive* data = DataArchive(own ? own.get() : f->archive);
    Halvorn::File::StreamRecord* stream = data ? data->file.GetFileStream() : nullptr;
    if (IsStreamedFile(stream)) {
      const uint64_t digests = Zendra::DigestBytesFor(data->rawChunkSize(), static_cast<int64_t>(length));
      return Local(stream, data->archiveStart + offset, length + digests) ? 1 : 0;
    }
  }
  // What is not on a streamed file is taken as local.
  if (IsStreamedFile(f->file)) return Local(f->file, offset, length) ? 1 : 0;
  return 1;
}

int32_t IsPathLocal(const char* name, uint64_t archiveId) {
  if (!name) return -1;
  const uint8_t none[16] = {};
  uint64_t foundId = 0;
  Archive* found = nullptr;
  Zendra::MemberEntry entry;
  // A successful lookup hands over a reference in `found`, which each round releases before it
  // returns or goes on.
  if (!Zendra::GetMemberEntryByName(name, none, archiveId, 0, &foundId, &found, &entry)) return -1;
  for (;;) {
    int32_t value;
    {
      Archive* data = DataArchive(found);
      Halvorn::File::StreamRecord* stream = data ? data->file.GetFileStream() : nullptr;
      const uint64_t digests =
          data ? Zendra::DigestBytesFor(data->rawChunkSize(), static_cast<int64_t>(entry.storedSize)) : 0;
      value = data && Local(stream, data->archiveStart + entry.position, entry.storedSize + digests) ? 1 : 0;
    }
    found->Release();
    found = nullptr;
    if (value != 1 || !entry.deltaFlag) return value;
    // The earlier version this delta is patched from.
    ArchiveFileHandle delta;
    // The delta is opened only after its own bytes proved local. Equal source and result digests
    // name no earlier version, so the chain cannot be followed and the answer is -1.
    if (!ZFileOpenFileEx(name, entry.md5, foundId, Zendra::OPEN_RESOLVE_METADATA, &delta)) return -1;
    uint8_t source[16];
    uint8_t result[16];
    if (!Zendra::DeltaDigests(delta.file(), source, result) || std::memcmp(source, result, 16) == 0) return -1;
    // The lookup overwrites foundId, so the old id is kept for comparison. Ids must fall strictly,
    // say 7, 4, 2, which guarantees that the loop ends.
    const uint64_t deltaId = foundId;
    if (!Zendra::GetMemberEntryByName(name, source, foundId, Zendra::OPEN_LOWER_ARCHIVES, &foundId, &found, &entry)) {
      return -1;
    }
    // Lower archives only: the chain ends.
    if (foundId >= deltaId) {
      found->Release();
      return -1;
    }
  }
}

}  // namespace System_Zendra
