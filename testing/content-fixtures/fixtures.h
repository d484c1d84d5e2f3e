// Writers of the content network's text and binary formats for tests, fuzz seeds and demos.
// Written from the formats alone: they share no code with the readers they feed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& bytes);
Bytes Md5(const Bytes& data);
// count bytes from a simple seeded generator (reproducible across runs).
Bytes PseudoRandomBytes(uint32_t seed, size_t count);

// A pipe-separated table.
struct PsvColumn {
  std::string name;
  std::string encoding = "STRING";  // STRING, DEC or HEX
  uint32_t width = 0;
};
struct PsvTable {
  std::vector<std::string> leadingLines;  // written before the header (comments, attributes)
  std::vector<PsvColumn> columns;
  std::vector<std::string> attributes;  // "name = v1 v2", written after the header as "## ..."
  std::vector<std::vector<std::string>> rows;
  bool crlf = false;

  std::string Text() const;
};

struct VersionsRow {
  std::string region;
  std::string buildConfig;  // hex
  std::string cdnConfig;    // hex
  std::string buildId;
  std::string versionsName;
  std::string keyRing;
  std::string productConfig;
};
PsvTable VersionsTable(const std::vector<VersionsRow>& rows);

struct CdnsRow {
  std::string name;
  std::string path;
  std::string hosts;    // blank-separated
  std::string servers;  // blank-separated
  std::string configPath;
};
PsvTable CdnsTable(const std::vector<CdnsRow>& rows);

// An installation-info table with one row per branch.
struct InstallationRow {
  std::string branch;
  bool active = false;
  std::string buildKey;
  std::string cdnKey;
  std::string cdnPath;
  std::string cdnServers;
  std::string tags;
};
PsvTable InstallationTable(const std::vector<InstallationRow>& rows);

// Configuration text: "name = value" lines in the order given.
struct ConfigText {
  std::vector<std::pair<std::string, std::string>> settings;
  bool crlf = false;
  std::string Text() const;
};
ConfigText SampleBuildConfig();
ConfigText SampleCdnConfig();

// Keyring text, one "key-<id> = <value>" line per key.
std::string KeyringText(const std::vector<std::pair<Bytes, Bytes>>& keys, const std::string& separator = " = ");
// A key file: the key, then the first 4 bytes of its MD5 (flipped when broken).
Bytes PangolinKeyFile(const Bytes& key, bool broken = false);

// Binary install manifest.
struct ManifestTag {
  std::string name;
  uint16_t groupId = 1;
  std::vector<uint32_t> entries;  // ordinals that carry the tag
};
struct ManifestFile {
  std::string path;
  Bytes ckey;
  uint32_t size = 0;
};
struct InstallManifestFile {
  uint8_t version = 1;
  uint8_t keySize = 16;
  std::vector<ManifestTag> tags;
  std::vector<ManifestFile> files;
  Bytes Serialize() const;
};
// Platform {Windows, OSX} (group 1), Locale {enUS, deDE} (group 2), Option {Extra} (0x4001)
// over a few files.
InstallManifestFile SampleInstallManifest();

// Writes the sample of a kind ("versions", "cdns", "installation", "build-config", "cdn-config",
// "keyring", "pangolin", "install-manifest", "encoding-table", "archive-index", "patch-manifest",
// "zbsdiff") to path; false on a bad kind or a write error. The "zbsdiff" sample patches
// PatchFuzzBase() (patch_writer.h).
bool WriteSample(const std::string& kind, const std::string& path);

}  // namespace fixtures
