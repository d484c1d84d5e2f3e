/*
 * Builds small PE and ELF-like files in memory, byte by byte, and writes a fixed set of them to
 * disk. Entries made by StampEntry and SignatureEntry go into a PeFile or to ElfWithTable, which
 * lay them out in order with little-endian fields and add the table's position and size. In an
 * Entry or a PeFile a negative length, position or size means the true value is computed; other
 * values go out unchanged, which is how damaged tables are made. WriteCorpus ties this together
 * and stops at the first file that fails.
 */
#include "testing/pe-fixtures/pe_fixtures.h"

#include <fstream>

namespace pe_fixtures {
namespace {

// The 4-byte signature, the 20-byte file header and the 224-byte optional header of a 32-bit PE
// file: 4 + 20 + 224 = 248.
constexpr size_t kNtHeadersSize = 248;

// Low byte first; the string must already reach past at + 1, since nothing here grows it.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Append32(std::string& s, uint32_t v) {
  s.resize(s.size() + 4);
  Put32(s, s.size() - 4, v);
}

void Append16(std::string& s, uint16_t v) {
  s.resize(s.size() + 2);
  Put16(s, s.size() - 2, v);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

std::string PeFile::Serialize() const {
  const size_t headers_end = nt_offset + kNtHeadersSize;
  std::string file(headers_end > 64 ? headers_end : 64, '\0');
  if (dos_magic) {
    file[0] = 'M';
    file[1] = 'Z';
  }
  Put32(file, 60, nt_offset);
  if (nt_offset + kNtHeadersSize <= file.size()) {
    const size_t nt = nt_offset;
    Put32(file, nt, nt_signature);
    Put16(file, nt + 4, 0x014C);    // machine: i386
    Put16(file, nt + 20, 224);      // size of the optional header
    Put16(file, nt + 22, 0x0102);   // characteristics: executable, 32-bit
    Put16(file, nt + 24, 0x010B);   // optional header magic: PE32
    Put32(file, nt + 24 + 92, 16);  // number of data directories
  }
  for (size_t i = 0; i < body_size; ++i) file.push_back(static_cast<char>((i * 7 + 3) & 0xFF));

  std::string table;
  for (const Entry& e : entries) {
    Append32(table, e.length < 0 ? static_cast<uint32_t>(8 + e.data.size()) : static_cast<uint32_t>(e.length));
    Append16(table, e.revision);
    Append16(table, e.type);
    table += e.data;
  }
  // Taken before the table is appended, so the file's current size is the table's start: with the
  // defaults 128 + 248 + 1024 = 1400.
  const uint32_t position =
      table_position < 0 ? static_cast<uint32_t>(file.size()) : static_cast<uint32_t>(table_position);
  const uint32_t size = table_size < 0 ? static_cast<uint32_t>(table.size()) : static_cast<uint32_t>(table_size);
  if (nt_offset + kNtHeadersSize <= file.size()) {
    // The security directory is the fifth of the 8-byte data directories, which begin 96 bytes
    // into the optional header: 24 + 96 + 4 * 8 = 152.
    Put32(file, nt_offset + 152, position);
    Put32(file, nt_offset + 156, size);
  }
  // Cut after the size was taken, so the directory still declares the whole table while at most 4
  // bytes of it follow.
  if (truncate_after_table_start) table.resize(table.size() < 4 ? table.size() : 4);
  return file + table;
}

std::string ElfWithTable(const std::vector<Entry>& entries, size_t body_size) {
  // Two literals, because E is a hex digit and would be read as part of the escape before it.
  std::string file =
      "\x7f"
      "ELF";
  for (size_t i = 0; i < body_size; ++i) file.push_back(static_cast<char>((i * 13 + 1) & 0xFF));
  const uint32_t position = static_cast<uint32_t>(file.size());
  for (const Entry& e : entries) {
    Append32(file, e.length < 0 ? static_cast<uint32_t>(8 + e.data.size()) : static_cast<uint32_t>(e.length));
    Append16(file, e.revision);
    Append16(file, e.type);
    file += e.data;
  }
  const uint32_t size = static_cast<uint32_t>(file.size() - position);
  Append32(file, position);
  Append32(file, size);
  file += "TSLNCERT";
  return file;
}

std::string StampArea(const std::string& text) {
  std::string area = text.substr(0, 4096);
  area.resize(4096, '\0');
  return area;
}

Entry StampEntry(const std::string& text) {
  Entry e;
  e.type = 5;
  e.data = StampArea(text);
  return e;
}

Entry SignatureEntry(size_t size) {
  Entry e;
  e.type = 2;
  e.data.assign(size, '\0');
  for (size_t i = 0; i < size; ++i) e.data[i] = static_cast<char>(0x30 + (i % 40));
  return e;
}

std::string StampJson(const std::string& session, const std::string& expires_at, const std::string& client_id,
                      const std::string& user_agent) {
  return "{\"session\":\"" + session + "\",\"expires_at\":\"" + expires_at + "\",\"client_id\":\"" + client_id +
         "\",\"user_agent_override\":\"" + user_agent + "\"}";
}

bool WriteCorpus(const std::string& folder) {
  const std::string stamp = StampJson("0123456789abcdef", "99999999999999", "123.456", "Mozilla%2F5.0");
  struct Seed {
    const char* name;
    PeFile file;
  };
  std::vector<Seed> seeds;
  {
    PeFile f;
    f.entries = {SignatureEntry(), StampEntry(stamp)};
    seeds.push_back({"signature-then-stamp", f});
  }
  {
    PeFile f;
    // 37 data bytes make a length of 45, and no padding to a multiple of 8 is added.
    f.entries = {StampEntry(stamp), SignatureEntry(37)};
    seeds.push_back({"stamp-first-odd-length", f});
  }
  {
    PeFile f;
    Entry broken = SignatureEntry(16);
    broken.length = 5;
    f.entries = {broken, StampEntry(stamp)};
    seeds.push_back({"length-below-header", f});
  }
  {
    PeFile f;
    Entry huge = StampEntry(stamp);
    // Close to the 32-bit limit, so a 32-bit sum of table start and length wraps: 1400 +
    // 0xFFFFFFF0 gives 1384.
    huge.length = 0xFFFFFFF0;
    f.entries = {huge};
    seeds.push_back({"length-past-table", f});
  }
  {
    PeFile f;
    f.entries = {SignatureEntry()};
    f.table_size = 0x7FFFFFFF;
    seeds.push_back({"table-size-past-file", f});
  }
  {
    PeFile f;
    f.entries = {};
    f.table_position = 0;
    f.table_size = 0;
    seeds.push_back({"no-certificates", f});
  }
  {
    PeFile f;
    f.nt_signature = 0x1234;
    f.entries = {StampEntry(stamp)};
    seeds.push_back({"bad-signature", f});
  }
  for (const Seed& seed : seeds) {
    if (!WriteFile(folder + "/" + seed.name, seed.file.Serialize())) return false;
  }
  Entry broken = SignatureEntry(16);
  broken.length = 3;
  return WriteFile(folder + "/elf-signature-then-stamp", ElfWithTable({SignatureEntry(), StampEntry(stamp)})) &&
         WriteFile(folder + "/elf-damaged", ElfWithTable({StampEntry(stamp), broken}));
}

}  // namespace pe_fixtures
