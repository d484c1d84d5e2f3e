// Writers of synthetic 32-bit Portable Executable files with a certificate table, for tests of
// the download-stamp reader: the DOS header, the NT headers with the security data directory,
// some body bytes, and the table's entries as given (lengths may be given wrong on purpose).
// Written from the file format alone; shares no code with the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_fixtures {

struct Entry {
  uint16_t type = 5;
  uint16_t revision = 0x0200;
  std::string data;
  // The length field: -1 writes the true length (8 + data size); any other value is written as
  // it stands while the data bytes are still written whole.
  int64_t length = -1;
};

struct PeFile {
  bool dos_magic = true;           // "MZ"
  uint32_t nt_offset = 0x80;       // the NT headers' position (field at 60)
  uint32_t nt_signature = 0x4550;  // "PE\0\0"
  size_t body_size = 1024;         // bytes between the headers and the table
  std::vector<Entry> entries;
  // The security directory: -1 puts the table right after the body with the entries' total
  // size; other values are written as they stand.
  int64_t table_position = -1;
  int64_t table_size = -1;
  bool truncate_after_table_start = false;  // the file ends 4 bytes into the table

  std::string Serialize() const;
};

// One of our own executables in outline: an ELF identification, some bytes, then the entries
// and the trailer {u32 table position, u32 table size, "TSLNCERT"} at the very end.
std::string ElfWithTable(const std::vector<Entry>& entries, size_t body_size = 512);

// The 4,096-byte stamp area: the text followed by zero bytes (cut at 4,096 bytes).
std::string StampArea(const std::string& text);
// A stamp entry (type 5, revision 0x0200, length 4,104) with the text.
Entry StampEntry(const std::string& text);
// A stand-in signature entry (type 2) with some bytes.
Entry SignatureEntry(size_t size = 600);

// A download stamp's JSON text.
std::string StampJson(const std::string& session, const std::string& expires_at, const std::string& client_id = "",
                      const std::string& user_agent = "");

// Writes a set of seed files (valid and broken tables) into the folder; false on a write error.
bool WriteCorpus(const std::string& folder);

}  // namespace pe_fixtures
