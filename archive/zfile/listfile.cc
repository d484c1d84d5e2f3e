/*
 * Turns the text of "(listfile)" into an archive's list of member names, writes that text back,
 * and builds the packed tables from the classic ones. Names are bare pointers into chunks owned by
 * a Listfile, so the chunks must outlive the name list and the iterator. AcquireListfile loads the
 * listfile once and matches its lines against the hash table the archive has. WriteArchiveListFile
 * works from that name list, which the last ReleaseListfile empties, so it has to run between the
 * two. BuildPackedTables reads the names into a Listfile of its own.
 */
#include "archive/zfile/listfile.h"

#include <algorithm>
#include <cstring>

#include "archive/format/archive_flags.h"
#include "archive/hash/format_hash.h"
#include "archive/hash/lookup3.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/zfile.h"
#include "base/strings/path.h"
#include "base/strings/string_util.h"

namespace Zendra {
namespace {

const char* const kPendingSpecial[3] = {"(signature)", "(listfile)", "(attributes)"};

// The buffer is zeroed so that AddListfileName can copy names without their terminator. `free`
// stays 0, which keeps added names out of a chunk made for listfile text.
Listfile::Chunk MakeChunk(uint32_t size) {
  Listfile::Chunk c;
  c.bytes = std::make_unique<char[]>(size + 1);
  std::memset(c.bytes.get(), 0, size + 1);
  c.size = size;
  return c;
}

}  // namespace

void SplitListfileText(char* text, uint64_t length, std::vector<const char*>* lines) {
  uint64_t start = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    text[i] = '\0';
    lines->push_back(text + start);
    // Skipping the second byte keeps CR LF from yielding an empty name: "a\r\nb\r\n" gives "a" and
    // "b", while "a\r\rb\r" gives "a", "" and "b".
    if (i + 1 < length && text[i + 1] == '\n') text[++i] = '\0';
    start = i + 1;
  }
}

// Clearing the chunks frees the memory behind the old line pointers, so a name list built from
// them must be rebuilt.
void SetListfileText(Listfile* listfile, const char* text, uint64_t length) {
  listfile->lines.clear();
  listfile->chunks.clear();
  Listfile::Chunk c = MakeChunk(static_cast<uint32_t>(length));
  if (length) std::memcpy(c.bytes.get(), text, length);
  SplitListfileText(c.bytes.get(), length, &listfile->lines);
  listfile->chunks.push_back(std::move(c));
}

const char* AddListfileName(Listfile* listfile, const char* name) {
  const uint32_t n = static_cast<uint32_t>(Halvorn::String::Length(name));
  Listfile::Chunk* target = nullptr;
  for (Listfile::Chunk& c : listfile->chunks) {
    if (c.free > n + 1) {
      target = &c;
      break;
    }
  }
  if (!target) {
    listfile->chunks.push_back(MakeChunk(std::max(kNameChunkSize, n + 2)));
    target = &listfile->chunks.back();
    target->free = target->size;
  }
  // The used part is size - free. In a new chunk a 5-letter name lands at offset 0 and lowers free
  // from 260000 to 259994, so the next one starts at offset 6, behind a zero byte. When the chunk
  // vector grows, only the owning pointers move and earlier names stay valid.
  char* at = target->bytes.get() + (target->size - target->free);
  std::memcpy(at, name, n);
  target->free -= n + 1;
  listfile->lines.push_back(at);
  return at;
}

bool LoadListfileFromArchive(Listfile* listfile, uint64_t archiveId) {
  System_Zendra::ArchiveFileHandle handle;
  if (!ZFileOpenFileEx("(listfile)", archiveId, OPEN_SEARCH_ALL, &handle)) return false;
  std::vector<uint8_t> text;
  const bool ok = ReadWholeMember(&handle, &text);
  ZFileCloseFile(&handle);
  if (!ok) return false;
  SetListfileText(listfile, reinterpret_cast<const char*>(text.data()), text.size());
  return true;
}

bool ReadWholeMember(System_Zendra::ArchiveFileHandle* handle, std::vector<uint8_t>* out) {
  // In pieces, so that memory follows the bytes that really arrive, not the size an entry claims.
  constexpr uint32_t kPiece = 1 << 20;
  const uint64_t size = handle->GetSize();
  out->clear();
  while (out->size() < size) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - out->size()));
    const size_t at = out->size();
    out->resize(at + want);
    uint32_t done = 0;
    // A short read is a failure; `out` then holds a partial text that must not be used.
    if (!ZFileReadFile(handle, out->data() + at, want, &done) || done != want) return false;
  }
  return true;
}

bool IsSpecialName(const char* name) {
  for (const char* s : kPendingSpecial) {
    if (std::strcmp(name, s) == 0) return true;
  }
  return std::strcmp(Halvorn::String::FileNamePart(name), "(patch_metadata)") == 0;
}

ListfileNameIterator::ListfileNameIterator(const Listfile& listfile) : m_listfile(listfile) {}

bool ListfileNameIterator::Next(const char** name, bool* special) {
  if (m_line < m_listfile.lines.size()) {
    const char* line = m_listfile.lines[m_line++];
    *name = line;
    *special = false;
    // A special name met as a line is struck from m_pending, so the tail does not deliver it
    // again. The comparison is exact, including case.
    for (int i = 0; i < 3; ++i) {
      if (std::strcmp(line, kPendingSpecial[i]) == 0) {
        *special = true;
        m_pending[i] = false;
      }
    }
    if (std::strcmp(Halvorn::String::FileNamePart(line), "(patch_metadata)") == 0) *special = true;
    return true;
  }
  while (m_tail < 3) {
    const int i = m_tail++;
    if (m_pending[i]) {
      *name = kPendingSpecial[i];
      *special = true;
      return true;
    }
  }
  return false;
}

namespace {

struct SlotPair {
  uint32_t slot, a, b;
  bool matched;
};

// The hash table keeps check hashes instead of names, so live slots are sorted by their (a, b)
// pair and names are hashed and found by binary search. Slots reached by a name are marked; one
// left unmarked is a member nobody can name. With three live slots of which names reach two, the
// flag comes out false; with no live slots it comes out true.
void BuildFromClassic(Archive* archive) {
  std::vector<SlotPair> pairs;
  for (uint32_t i = 0; i < archive->hashEntries.size(); ++i) {
    const HashEntry& e = archive->hashEntries[i];
    if (e.memberIndex < kSlotDeleted) pairs.push_back({i, e.checkA, e.checkB, false});
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const SlotPair& x, const SlotPair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  auto range = [&](uint32_t a, uint32_t b) {
    return std::equal_range(pairs.begin(), pairs.end(), SlotPair{0, a, b, false},
                            [](const SlotPair& x, const SlotPair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  };
  archive->nameList.reserve(4 + archive->listfile->lines.size());
  // Special members are matched even if the listfile omits them, so they do not make it
  // incomplete. Their kSlotUnused index makes WriteArchiveListFile skip them.
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"}) {
    auto [first, last] = range(NameHash(special, NAME_HASH_CHECK_A), NameHash(special, NAME_HASH_CHECK_B));
    if (first == last) continue;
    archive->nameList.push_back({special, kSlotUnused});
    for (auto it = first; it != last; ++it) it->matched = true;
  }
  for (const char* line : archive->listfile->lines) {
    auto [first, last] = range(NameHash(line, NAME_HASH_CHECK_A), NameHash(line, NAME_HASH_CHECK_B));
    // A name without a slot is dropped but leaves completeness alone, which counts only slots
    // without a name.
    if (first == last) {
      DebugText("Listfile references unknown file \"%s\"!\n", line);
      continue;
    }
    // The first slot with the pair in slot order (the sort kept slot order among equals).
    archive->nameList.push_back({line, archive->hashEntries[first->slot].memberIndex});
    for (auto it = first; it != last; ++it) it->matched = true;
  }
  SortNameList(&archive->nameList);
  const bool complete = std::all_of(pairs.begin(), pairs.end(), [](const SlotPair& p) { return p.matched; });
  if (!complete) DebugText("Archive \"%s\" has an incomplete listfile!\n", archive->name.c_str());
  archive->listfileComplete = complete;
}

// Unlike the classic build, this keeps names that are not found (as kSlotUnused), sets the flag
// without a check and leaves the list unsorted.
void BuildFromPacked(Archive* archive) {
  ListfileNameIterator it(*archive->listfile);
  const char* name;
  bool special;
  while (it.Next(&name, &special)) {
    if (special) continue;
    const int64_t index = archive->packedHashes->Find(NameHash64(name), *archive->packedBlocks);
    archive->nameList.push_back({name, index < 0 ? kSlotUnused : static_cast<uint32_t>(index)});
  }
  archive->listfileComplete = 1;
}

}  // namespace

void SortNameList(std::vector<NameListEntry>* list) {
  std::stable_sort(list->begin(), list->end(), [](const NameListEntry& x, const NameListEntry& y) {
    const int c = Halvorn::String::CompareNoCase(x.name, y.name);
    return c != 0 ? c < 0 : x.memberIndex < y.memberIndex;
  });
}

bool WriteArchiveListFile(Archive* archive, std::string* text) {
  SortNameList(&archive->nameList);
  text->clear();
  text->reserve(archive->nameList.size() * 260);
  for (const NameListEntry& e : archive->nameList) {
    if (e.memberIndex == kSlotUnused) continue;
    text->append(e.name);
    text->append("\r\n");
  }
  // A member a caller named "(listfile)" gives way to the real one.
  DeleteMemberEntry(archive, "(listfile)");
  System_Zendra::ArchiveFileHandle handle;
  if (!ZFileCreateFile("(listfile)", text->size(), archive->id, &handle)) {
    DebugText("*** WriteArchiveChanges: creating listfile failed\n");
    return false;
  }
  bool ok = true;
  if (!text->empty() && !ZFileWriteAtPosition(&handle, text->data(), static_cast<uint32_t>(text->size()))) {
    DebugText("*** WriteArchiveChanges: writing listfile failed\n");
    ok = false;
  }
  // The handle is closed after a failed write too, and a failed close fails the whole call.
  if (!ZFileCloseFile(&handle)) {
    DebugText("*** WriteArchiveChanges: closing listfile failed\n");
    return false;
  }
  return ok;
}

// The count rises even when the result is false, so every call needs its ReleaseListfile. Nested
// calls return the flag of the first build.
bool AcquireListfile(Archive* archive) {
  platform::CriticalSectionGuard guard(archive->lock);
  if (archive->listfileAcquires++ >= 1) return archive->listfileComplete;
  InitializeTables(archive);
  // The Listfile stays with the archive after the last release. A failed load leaves it empty and
  // is not tried again.
  if (!archive->listfile) {
    archive->listfile = std::make_unique<Listfile>();
    LoadListfileFromArchive(archive->listfile.get(), archive->id);
  }
  archive->nameList.clear();
  if (archive->hashEntries.empty() && archive->packedHashes && archive->packedBlocks) {
    BuildFromPacked(archive);
  } else {
    BuildFromClassic(archive);
  }
  return archive->listfileComplete;
}

bool ReleaseListfile(Archive* archive, bool result) {
  platform::CriticalSectionGuard guard(archive->lock);
  if (--archive->listfileAcquires > 0) return result;
  archive->listfileAcquires = 0;
  archive->nameList.clear();
  archive->listfileComplete = 0;
  return result;
}

// Both tables are built in locals and moved in at the end, so a false return leaves the archive's
// packed tables as they were.
bool BuildPackedTables(Archive* archive, const char* text, uint64_t textLength, bool releaseClassic) {
  const uint32_t count = static_cast<uint32_t>(archive->members.size());
  auto packed = PackedBlockTable::Create(count, archive->flags);
  // The order matters: field sizes come from the maxima over all members, and entries can be
  // stored only once the sizes are fixed.
  packed->ScanMaxima(archive->members);
  packed->SizeFields();
  for (uint32_t i = 0; i < count; ++i) {
    if (!packed->SetEntry(i, archive->members[i])) return false;
  }
  packed->SetHashBits(64);
  auto hashes = HashEntryTable::Create(packed->count, 64);
  Listfile source;
  if (text) {
    SetListfileText(&source, text, textLength);
  } else if (!LoadListfileFromArchive(&source, archive->id)) {
    // Having no listfile text is accepted only if the archive has no such member; the iterator
    // then offers just the three special names.
    if (archive->FindMemberIndex("(listfile)", NameHash64("(listfile)")) >= 0) return false;
  }
  ListfileNameIterator it(source);
  const char* name;
  bool special;
  while (it.Next(&name, &special)) {
    const int64_t slot = FindHashSlot(archive->hashEntries.data(), static_cast<uint32_t>(archive->hashEntries.size()),
                                      name, archive->locale, archive->platform, true);
    // The iterator offers special names whether or not the archive has them, so a missing one is
    // skipped. Any other name without a slot fails the build.
    if (slot < 0) {
      if (special) continue;
      return false;
    }
    if (!hashes->Insert(name, archive->hashEntries[slot].memberIndex, packed.get())) return false;
  }
  archive->packedBlocks = std::move(packed);
  archive->packedHashes = std::move(hashes);
  if (releaseClassic) {
    // Swapping with an empty vector releases the capacity, which clear() would keep. The empty
    // hashEntries then sends AcquireListfile to BuildFromPacked.
    std::vector<MemberEntry>().swap(archive->members);
    std::vector<HashEntry>().swap(archive->hashEntries);
  }
  return true;
}

}  // namespace Zendra
