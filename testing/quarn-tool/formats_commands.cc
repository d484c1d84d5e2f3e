/*
 * Implements three commands that read a file whole, parse it with the content library and print
 * the result as text lines on standard output. Wrong arguments return 2; an unreadable file,
 * invalid content or a bad tag query returns 1; success returns 0. PsvCommand picks a table type
 * from the header line and hands the text to ShowTable or, for unknown columns, to ShowAnyTable;
 * both end in PrintRows. ConfigCommand prints through PrintKeys, and ManifestCommand reads a
 * binary or text manifest and can narrow the list with a tag query.
 */
#include "testing/quarn-tool/formats_commands.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "content/formats/config.h"
#include "content/formats/install_manifest.h"
#include "content/formats/product_tables.h"
#include "net/base/diag_log.h"
#include "testing/quarn-tool/tool_io.h"

namespace {

using quarn_tool::ErrorsToStderr;
using quarn_tool::ReadFile;

template <class Table>
void PrintRows(const Table& table) {
  for (const auto& a : table.header().attributes()) {
    std::printf("attribute %s =", a.name.c_str());
    for (const auto& v : a.values) std::printf(" %s", v.c_str());
    std::printf("\n");
  }
  int n = 0;
  for (const auto& row : table.entries()) {
    std::printf("row %d:", ++n);
    for (const auto& f : table.fields()) {
      // The index is used as a subscript into the columns, so a field with a negative one has to
      // be skipped first.
      if (f->index < 0) continue;
      const quarn::PSVColumn& column = table.header().columns()[static_cast<size_t>(f->index)];
      // Two calls: the first, with no buffer, yields the length, and the second fills a string of
      // just that size; a length of 0 leaves the text empty.
      uint32_t length = f->Write(nullptr, 0, column, row);
      std::string text(length, '\0');
      if (length) f->Write(text.data(), length, column, row);
      std::printf(" %s=%s", f->name().c_str(), text.c_str());
    }
    std::printf("\n");
    // Decided at compile time, because a row such as the std::map of ShowAnyTable has no
    // GetServerUrls and the call would not compile.
    if constexpr (std::is_same_v<Table, quarn::CDNInfo> || std::is_same_v<Table, quarn::InstallationInfo>) {
      std::vector<std::string> urls;
      row.GetServerUrls(&urls);
      for (const auto& u : urls) std::printf("  server %s\n", u.c_str());
    }
  }
}

template <class Table>
int ShowTable(const char* kind, const std::string& text, const char* path) {
  Table table;
  table.SetSourceName(path);
  if (!table.ReadAll(std::string_view(text))) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid %s table\n", path, kind);
    return 1;
  }
  std::printf("%s table, %zu rows\n", kind, table.entries().size());
  PrintRows(table);
  return 0;
}

// A table of unknown kind: every header column read as text.
int ShowAnyTable(const std::string& text, const char* path) {
  using Row = std::map<std::string, std::string>;
  // The header is parsed here on its own first, because the fields have to be registered by column
  // name before ReadAll goes through the whole text, header included.
  quarn::PSVHeader header;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view t = quarn::internal::TrimPSV(line);
    if (t.empty() || line[0] == '#') continue;
    header.ParseLine(line);
    break;
  }
  quarn::SimpleManifest<Row> table;
  table.SetSourceName(path);
  for (const auto& c : header.columns()) {
    // Copied so that the two lambdas below can own the name; they are needed after this loop has
    // ended.
    std::string name = c.name;
    table.AddGetSetField(
        name,
        [name](const Row& r) {
          auto i = r.find(name);
          return i == r.end() ? std::string() : i->second;
        },
        [name](Row& r, std::string_view v) {
          r[name] = std::string(v);
          return true;
        },
        quarn::PSV_FIELD_ANY_ENCODING);
  }
  if (!table.ReadAll(std::string_view(text))) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid PSV table\n", path);
    return 1;
  }
  std::printf("table, %zu rows\n", table.entries().size());
  PrintRows(table);
  return 0;
}

void PrintKeys(const char* name, const quarn::Key* keys, const uint64_t* sizes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Empty keys are left out but the index still counts them, so the printed number is the
    // position in the array: with keys 0 and 2 set, the lines read [0] and [2].
    if (keys[i].empty()) continue;
    std::printf("%s[%zu] %s", name, i, keys[i].ToHex().c_str());
    if (sizes) std::printf(" size %llu", static_cast<unsigned long long>(sizes[i]));
    std::printf("\n");
  }
}

}  // namespace

int PsvCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: quarn-tool psv FILE\n");
    return 2;
  }
  std::string text;
  if (!ReadFile(argv[0], &text)) return 1;
  ErrorsToStderr errors;
  // The kind follows from the header's columns.
  std::string head;
  // Finds the first line that is neither blank nor a comment; if there is none, head stays empty
  // and the text goes to ShowAnyTable.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!quarn::internal::TrimPSV(line).empty() && line[0] != '#') {
      head = line;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (head.find("BuildConfig!") != std::string::npos) return ShowTable<quarn::VersionInfo>("versions", text, argv[0]);
  // Hosts! also occurs inside CDN Hosts!, so without the second test a header with that column
  // would be taken for a cdns table and never reach the Build Key! test.
  if (head.find("Hosts!") != std::string::npos && head.find("CDN Hosts!") == std::string::npos) {
    return ShowTable<quarn::CDNInfo>("cdns", text, argv[0]);
  }
  if (head.find("Build Key!") != std::string::npos) {
    return ShowTable<quarn::InstallationInfo>("installation info", text, argv[0]);
  }
  return ShowAnyTable(text, argv[0]);
}

int ConfigCommand(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[0], "build") != 0 && std::strcmp(argv[0], "cdn") != 0)) {
    std::fprintf(stderr, "usage: quarn-tool config build|cdn FILE\n");
    return 2;
  }
  std::string text;
  if (!ReadFile(argv[1], &text)) return 1;
  ErrorsToStderr errors;
  if (std::strcmp(argv[0], "build") == 0) {
    quarn::BuildConfig c;
    if (!c.Parse(text.data(), text.size(), quarn::Key())) {
      std::fprintf(stderr, "quarn-tool: %s: not a valid build configuration\n", argv[1]);
      return 1;
    }
    PrintKeys("root", &c.rootKey, nullptr, 1);
    PrintKeys("install", c.installKeys, c.installSizes, 2);
    PrintKeys("download", c.downloadKeys, c.downloadSizes, 2);
    PrintKeys("encoding", c.encodingKeys, c.encodingSizes, 2);
    PrintKeys("patch", c.patchKeys, c.patchSizes, 2);
    PrintKeys("patch-config", &c.patchConfigKey, nullptr, 1);
    PrintKeys("partial-priority", &c.partialPriorityKey, nullptr, 1);
    PrintKeys("vfs-root", c.vfsRootKeys, c.vfsRootSizes, 2);
    if (c.plainData) std::printf("plain data (no encoding table)\n");
    return 0;
  }
  quarn::CdnConfig c;
  if (!c.Parse(text.data(), text.size())) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid CDN configuration\n", argv[1]);
    return 1;
  }
  // A null sizes pointer makes PrintKeys leave the size out; otherwise it reads the sizes at the
  // keys' own indexes, so the two vectors must run in parallel.
  PrintKeys("archive", c.archives.data(), c.archiveIndexSizes.empty() ? nullptr : c.archiveIndexSizes.data(),
            c.archives.size());
  PrintKeys("archive-group", &c.archiveGroup, &c.archiveGroupIndexSize, 1);
  PrintKeys("patch-archive", c.patchArchives.data(),
            c.patchArchiveIndexSizes.empty() ? nullptr : c.patchArchiveIndexSizes.data(), c.patchArchives.size());
  PrintKeys("patch-archive-group", &c.patchArchiveGroup, &c.patchArchiveGroupIndexSize, 1);
  PrintKeys("file-index", &c.fileIndex, &c.fileIndexSize, 1);
  PrintKeys("patch-file-index", &c.patchFileIndex, &c.patchFileIndexSize, 1);
  return 0;
}

int ManifestCommand(int argc, char** argv) {
  const char* path = nullptr;
  const char* query = nullptr;
  // FILE and --tags may come in either order; a second plain argument clears path again, which
  // leads to the usage text.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tags") == 0 && i + 1 < argc) {
      query = argv[++i];
    } else if (!path) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: quarn-tool manifest FILE [--tags QUERY]\n");
    return 2;
  }
  std::string data;
  if (!ReadFile(path, &data)) return 1;
  ErrorsToStderr errors;
  quarn::InstallManifest m;
  const bool binary = data.size() >= 2 && data[0] == 'I' && data[1] == 'N';
  // ParseBinary returns the number of bytes it took, with 0 meaning failure; for a text manifest
  // used stays 0 and ReadPSV decides.
  const size_t used = binary ? m.ParseBinary(reinterpret_cast<const uint8_t*>(data.data()), data.size()) : 0;
  if (binary ? used == 0 : !m.ReadPSV(data)) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid install manifest\n", path);
    return 1;
  }
  // The manifest ends where its last entry does: anything after it is not part of it.
  if (binary && used != data.size()) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid install manifest: %zu bytes after its end at offset %zu\n", path,
                 data.size() - used, used);
    return 1;
  }
  for (const auto& g : m.tags().groups()) {
    std::printf("group %s (%s, id 0x%x):", g.name().c_str(),
                g.type() == quarn::TG_INCLUSION ? "inclusion" : "exclusion", g.groupId());
    for (const auto& t : g.tagNames()) std::printf(" %s", t.c_str());
    std::printf("\n");
  }
  std::vector<uint8_t> selected;
  if (query && !m.SelectEntries(&selected, query)) {
    std::fprintf(stderr, "quarn-tool: invalid tag query '%s'\n", query);
    return 1;
  }
  size_t shown = 0;
  for (uint32_t i = 0; i < m.numEntries(); ++i) {
    // One bit per entry, highest bit first: entry 10 is in byte 1 under the mask 0x80 >> 2 = 0x20.
    // Without a query the vector stays empty, so query must be tested first.
    if (query && !(selected[i / 8] & (0x80 >> (i % 8)))) continue;
    const quarn::InstallEntry& e = m.entries()[i];
    std::printf("%s %10llu  %s", e.CKey.ToHex().c_str(), static_cast<unsigned long long>(e.CSize), e.Install.c_str());
    if (!query) std::printf("  [%s]", m.GetEntryTagsText(i).c_str());
    std::printf("\n");
    ++shown;
  }
  std::printf("%zu of %u entries\n", shown, m.numEntries());
  return 0;
}
