// The special members "(listfile)" (the members' names, each followed by CR LF) and
// "(attributes)" (per-member CRC-32, file time, MD5 and delta flag): the listfile object, the
// archive's name list, the name iterator of the packed tables, and reading both members.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/io/archive_file.h"

namespace Zendra {

struct Archive;
struct NameListEntry;

inline constexpr uint32_t kNameChunkSize = 260000;

struct Listfile {
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    uint32_t size = 0;
    uint32_t free = 0;
  };
  std::vector<const char*> lines;
  std::vector<Chunk> chunks;
};

// Splits text in place: a CR or LF ends a line (CR LF and LF LF end one, CR CR two); bytes after
// the last line break form no name. The line starts are appended to `lines`.
void SplitListfileText(char* text, uint64_t length, std::vector<const char*>* lines);
// Replaces the lines with a private copy of the text, split.
void SetListfileText(Listfile* listfile, const char* text, uint64_t length);
// Copies the name into a 260,000-byte chunk and appends it to the lines.
const char* AddListfileName(Listfile* listfile, const char* name);
// Opens "(listfile)" of the archive (open flag 0x10), reads it whole and splits it: true when
// read or empty, false when it cannot be opened or read.
bool LoadListfileFromArchive(Listfile* listfile, uint64_t archiveId);

// Reads a member whole from its position 0.
bool ReadWholeMember(System_Zendra::ArchiveFileHandle* handle, std::vector<uint8_t>* out);

// The special names: "(signature)", "(listfile)", "(attributes)", and any name whose file-name
// part is "(patch_metadata)".
bool IsSpecialName(const char* name);

// Listfile name iterator: every line (flagged special when it is one), then each of
// "(signature)", "(listfile)", "(attributes)" not met among the lines.
class ListfileNameIterator {
 public:
  explicit ListfileNameIterator(const Listfile& listfile);
  bool Next(const char** name, bool* special);

 private:
  const Listfile& m_listfile;
  size_t m_line = 0;
  bool m_pending[3] = {true, true, true};
  int m_tail = 0;
};

// Builds the archive's name list (once per acquisition); returns the listfile-complete flag.
bool AcquireListfile(Archive* archive);
// Drops the acquisition; the last one empties the name list. Returns `result`.
bool ReleaseListfile(Archive* archive, bool result);

// Reads "(attributes)" into the member entries (or the packed table's side vectors).
bool ReadAttributes(Archive* archive, bool requireLocal);

// Writing archive changes: "(listfile)" from the name list (the text is handed back), then
// "(attributes)" of every member (sized to the arrays its flags announce; nothing is written
// when no member has attributes and the archive keeps none).
bool WriteArchiveListFile(Archive* archive, std::string* text);
bool WriteAttributeFile(Archive* archive);
// The name list's order: names ignoring case, then member indices.
void SortNameList(std::vector<NameListEntry>* list);

// Builds the packed tables from the classic ones; the names come from `text` or, when it is null,
// from the archive's "(listfile)". With releaseClassic the classic vectors are freed on success.
bool BuildPackedTables(Archive* archive, const char* text, uint64_t textLength, bool releaseClassic);

}  // namespace Zendra
