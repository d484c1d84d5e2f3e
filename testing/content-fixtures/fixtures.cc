/*
 * Builds samples of the content network's files in memory and writes one of them to disk by kind.
 * Typed rows become a PsvTable, and settings or manifest entries sit in plain structs, until
 * Text() or Serialize() renders them. Keys come from PseudoRandomBytes or Md5 over fixed input, so
 * a sample has the same bytes on each run, and changing a seed or the generator changes what is
 * built from it. WriteSample picks a builder by name, renders into a string or a byte vector, and
 * writes the result unchanged.
 */
#include "testing/content-fixtures/fixtures.h"

#include <openssl/evp.h>

#include <fstream>

#include "testing/content-fixtures/patch_writer.h"
#include "testing/content-fixtures/table_writers.h"

namespace fixtures {

// Lowercase, high half first, two digits per byte: 0x0A gives "0a", and no bytes give an empty
// string.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes Md5(const Bytes& data) {
  // EVP_Digest is not told the buffer's size, so it must already hold the 16 bytes of an MD5.
  Bytes digest(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr);
  return digest;
}

Bytes PseudoRandomBytes(uint32_t seed, size_t count) {
  Bytes out(count);
  // The + 1 makes seed 0 start at 1: a xorshift state of 0 would stay 0 and yield nothing but zero
  // bytes.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Seed 0 traced: x goes 1, 0x2001, 0x2041, 0x40822041, so the first byte is 0x40. A shorter
    // count yields a prefix of a longer one.
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Cells are written as they stand, without escaping or a check against columns, so the caller must
// keep '|' and line breaks out of them and give a row one cell per column.
std::string PsvTable::Text() const {
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string out;
  for (const auto& l : leadingLines) out += l + eol;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += '|';
    // Gives header cells such as "BuildConfig!HEX:16".
    out += columns[i].name + "!" + columns[i].encoding + ":" + std::to_string(columns[i].width);
  }
  out += eol;
  for (const auto& a : attributes) out += "## " + a + eol;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      // The separator goes before each cell but the first, so an empty cell keeps its place:
      // {"us", "", "x"} becomes "us||x".
      if (i) out += '|';
      out += row[i];
    }
    out += eol;
  }
  return out;
}

PsvTable VersionsTable(const std::vector<VersionsRow>& rows) {
  PsvTable t;
  // A HEX width counts bytes, so a 16-byte key takes 32 digits in its cell. The widths are written
  // to the header but not enforced on the rows.
  t.columns = {{"Region", "STRING", 0},     {"BuildConfig", "HEX", 16}, {"CDNConfig", "HEX", 16},
               {"KeyRing", "HEX", 16},      {"BuildId", "DEC", 4},      {"VersionsName", "String", 0},
               {"ProductConfig", "HEX", 16}};
  t.attributes = {"seqn = 2241"};
  for (const auto& r : rows) {
    // Cells follow the columns above, not the struct: keyRing moves ahead of buildId here although
    // VersionsRow declares it after versionsName.
    t.rows.push_back({r.region, r.buildConfig, r.cdnConfig, r.keyRing, r.buildId, r.versionsName, r.productConfig});
  }
  return t;
}

PsvTable CdnsTable(const std::vector<CdnsRow>& rows) {
  PsvTable t;
  t.columns = {{"Name", "STRING", 0},
               {"Path", "STRING", 0},
               {"Hosts", "STRING", 0},
               {"Servers", "STRING", 0},
               {"ConfigPath", "STRING", 0}};
  t.attributes = {"seqn = 2240"};
  for (const auto& r : rows) t.rows.push_back({r.name, r.path, r.hosts, r.servers, r.configPath});
  return t;
}

PsvTable InstallationTable(const std::vector<InstallationRow>& rows) {
  PsvTable t;
  t.columns = {{"Branch", "STRING", 0},         {"Active", "DEC", 1},
               {"Build Key", "HEX", 16},        {"CDN Key", "HEX", 16},
               {"Install Key", "HEX", 16},      {"CDN Path", "STRING", 0},
               {"CDN Hosts", "STRING", 0},      {"CDN Servers", "STRING", 0},
               {"Tags", "STRING", 0},           {"Pangolin", "STRING", 0},
               {"Last Activated", "STRING", 0}, {"Version", "STRING", 0},
               {"Keyring", "HEX", 16},          {"KeyService", "STRING", 0}};
  for (const auto& r : rows) {
    // InstallationRow has no field for Install Key, CDN Hosts or the five columns after Tags.
    // Literals fill those places so that the row keeps 14 cells and the later ones stay under
    // their columns.
    t.rows.push_back({r.branch, r.active ? "1" : "0", r.buildKey, r.cdnKey, "", r.cdnPath, "", r.cdnServers, r.tags, "",
                      "", "", "", ""});
  }
  return t;
}

std::string ConfigText::Text() const {
  const std::string eol = crlf ? "\r\n" : "\n";
  // The comment and the blank line come out even when there are no settings.
  std::string out = "# Build configuration" + eol + eol;
  for (const auto& [name, value] : settings) out += name + " = " + value + eol;
  return out;
}

namespace {
// A key as 32 hex digits. Equal seeds give equal keys, which is how samples refer to the same key.
std::string K(uint32_t seed) { return Hex(PseudoRandomBytes(seed, 16)); }
}  // namespace

ConfigText SampleBuildConfig() {
  ConfigText c;
  // Values with two keys have a matching "-size" entry with two numbers in the same order. Both
  // encoding sizes exceed 32 bits (4294967300 is 2^32 + 4), so a reader has to parse them into a
  // wider type.
  c.settings = {{"root", K(1)},
                {"install", K(2) + " " + K(3)},
                {"install-size", "1210 977"},
                {"download", K(4) + " " + K(5)},
                {"download-size", "55123 40233"},
                {"encoding", K(6) + " " + K(7)},
                {"encoding-size", "5368709120 4294967300"},
                {"patch", K(8)},
                {"patch-size", "2311"},
                {"patch-config", K(9)},
                {"build-name", "1.18.3.3094"},
                {"build-uid", "wks"}};
  return c;
}

ConfigText SampleCdnConfig() {
  ConfigText c;
  // The index sizes pair with the archives by position, three of each; the last size does not fit
  // 32 bits.
  c.settings = {{"archives", K(20) + " " + K(21) + " " + K(22)},
                {"archives-index-size", "4096 8192 5000000000"},
                {"archive-group", K(23)},
                {"archive-group-index-size", "16384"},
                {"patch-archives", K(24)},
                {"patch-archives-index-size", "2048"},
                {"patch-archive-group", K(25)},
                {"patch-archive-group-index-size", "2048"},
                {"file-index", K(26)},
                {"file-index-size", "1024"}};
  return c;
}

std::string KeyringText(const std::vector<std::pair<Bytes, Bytes>>& keys, const std::string& separator) {
  std::string out = "# keyring\n";
  for (const auto& [id, value] : keys) out += "key-" + Hex(id) + separator + Hex(value) + "\n";
  return out;
}

Bytes PangolinKeyFile(const Bytes& key, bool broken) {
  Bytes out = key;
  Bytes digest = Md5(key);
  out.insert(out.end(), digest.begin(), digest.begin() + 4);
  // XOR with a nonzero constant always changes the byte, so the stored checksum cannot match. The
  // key in front stays intact.
  if (broken) out.back() ^= 0x5A;
  return out;
}

// Layout: a 10-byte header (magic, version, key size, 2-byte tag count, 4-byte file count), then
// the tags with their bitmaps, then the files. The counts, group ids and sizes are big-endian.
Bytes InstallManifestFile::Serialize() const {
  Bytes out = {'I', 'N', version, keySize};
  const uint32_t n = static_cast<uint32_t>(files.size());
  out.push_back(static_cast<uint8_t>(tags.size() >> 8));
  out.push_back(static_cast<uint8_t>(tags.size()));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  // One bit per file, rounded up to whole bytes: 7 files need 1 byte, 9 need 2. A reader derives
  // the same length from the file count, since it is not stored.
  const size_t bitmapSize = (static_cast<size_t>(n) + 7) / 8;
  for (const auto& t : tags) {
    out.insert(out.end(), t.name.begin(), t.name.end());
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(t.groupId >> 8));
    out.push_back(static_cast<uint8_t>(t.groupId));
    Bytes bitmap(bitmapSize, 0);
    for (uint32_t e : t.entries) {
      // The first file is the highest bit: entry 10 sets 0x20 in byte 1. Ordinals past the last
      // file are skipped, as they would write outside the bitmap, and duplicates set the same bit
      // again.
      if (e < n) bitmap[e / 8] |= static_cast<uint8_t>(0x80 >> (e % 8));
    }
    out.insert(out.end(), bitmap.begin(), bitmap.end());
  }
  for (const auto& f : files) {
    out.insert(out.end(), f.path.begin(), f.path.end());
    out.push_back(0);
    Bytes key = f.ckey;
    // Cut or zero-padded so that the record has the key width the header states.
    key.resize(keySize, 0);
    out.insert(out.end(), key.begin(), key.end());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(f.size >> s));
  }
  return out;
}

InstallManifestFile SampleInstallManifest() {
  InstallManifestFile m;
  const char* paths[] = {"Corvale-Setup.exe",         "Agent.exe",          "Data/base.pak",
                         "Data/enUS/text.pak",        "Data/deDE/text.pak", "Extras/readme.txt",
                         "osx/Corvale.app/Info.plist"};
  uint32_t i = 0;
  for (const char* p : paths) {
    ManifestFile f;
    f.path = p;
    // The key is the MD5 of the path text, not of any file content.
    f.ckey = Md5(Bytes(f.path.begin(), f.path.end()));
    // Gives 1000, 2001, 3002 and so on up to 7006, so the size tells which entry was read.
    f.size = 1000u * (i + 1) + i;
    m.files.push_back(f);
    ++i;
  }
  // 0..5 are Windows files, 6 the other platform's; 3 is English, 4 German, the rest both.
  m.tags = {{"OSX", 1, {2, 3, 4, 6}},
            {"Windows", 1, {0, 1, 2, 3, 4, 5}},
            {"deDE", 2, {0, 1, 2, 4, 5, 6}},
            {"enUS", 2, {0, 1, 2, 3, 5, 6}},
            {"Extra", 0x4001, {5}}};
  return m;
}

bool WriteSample(const std::string& kind, const std::string& path) {
  std::string text;
  Bytes bytes;
  if (kind == "versions") {
    text = VersionsTable({{"us", K(100), K(101), "2241", "1.18.3.3094", "", K(102)},
                          {"eu", K(103), K(104), "2240", "1.18.2.3090", "", K(102)}})
               .Text();
  } else if (kind == "cdns") {
    text = CdnsTable({{"us", "tpr/wks", "us.cdn.invalid level3.cdn.invalid", "http://127.0.0.1:8080/?maxhosts=4",
                       "tpr/configs/data"},
                      {"eu", "tpr/wks", "eu.cdn.invalid", "", "tpr/configs/data"}})
               .Text();
  } else if (kind == "installation") {
    // Uses the build and CDN keys of the "us" row in the "versions" sample, so the two samples
    // agree.
    text =
        InstallationTable({{"us", true, K(100), K(101), "tpr/wks", "http://127.0.0.1:8080/", "Windows enUS"}}).Text();
  } else if (kind == "build-config") {
    text = SampleBuildConfig().Text();
  } else if (kind == "cdn-config") {
    text = SampleCdnConfig().Text();
  } else if (kind == "keyring") {
    text = KeyringText({{PseudoRandomBytes(200, 8), PseudoRandomBytes(201, 16)},
                        {PseudoRandomBytes(202, 8), PseudoRandomBytes(203, 16)}});
  } else if (kind == "pangolin") {
    bytes = PangolinKeyFile(PseudoRandomBytes(204, 16));
  } else if (kind == "install-manifest") {
    bytes = SampleInstallManifest().Serialize();
  } else if (kind == "encoding-table") {
    bytes = RandomEncodingTable(1, 60).Serialize();
  } else if (kind == "archive-index") {
    // An entry takes 16 + 4 + 4 = 24 bytes, so a 4 KiB block holds 170 and the 300 entries fill
    // two blocks.
    bytes = RandomArchiveIndex(1, 300, 16, 4, 4, 8, 4).Serialize();
  } else if (kind == "patch-manifest") {
    bytes = SamplePatchManifest().Serialize();
  } else if (kind == "zbsdiff") {
    const Bytes base = PatchFuzzBase();
    // The patch does not contain its base; a test rebuilds base and target with these same two
    // calls.
    bytes = MakeZbsdiff(base, EditedCopy(base, 2));
  } else {
    // Returns before the file is opened, so a bad kind leaves an existing file at path untouched.
    return false;
  }
  // A branch fills either text or bytes; text is moved over here so that one write serves both.
  if (bytes.empty()) bytes.assign(text.begin(), text.end());
  // Binary mode keeps the line ends as rendered, on Windows too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends here: the write does nothing on a failed stream, and the stream
  // converts to false.
  return static_cast<bool>(out);
}

}  // namespace fixtures
