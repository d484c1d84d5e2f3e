// The content-network builder: from a set of files and a few options it writes a complete,
// byte-exact content network tree for one build of a product (configurations, encoding table,
// install manifest, archives with their indices and group index, loose objects, and for a build
// pair the patch manifest, patches and patch archives) plus the patch service's tables
// ("versions", "cdns", and the product configuration with its "blobs" table). A second build
// of the same product into the same tree makes the next build: objects already on the network
// are reused and the archives of the previous build stay listed.
//
// Layout under BuildOptions::out (served as the root of a web server):
//   <cdn path>/config/<k0>/<k1>/<key>            build, CDN and keyring configurations
//   <cdn path>/data/<k0>/<k1>/<key>[.index]      archives and their indices, the group index,
//                                                loose objects (encoding table, install manifest...)
//   <cdn path>/patch/<k0>/<k1>/<key>[.index]     patch manifest, patch archives, loose patches
//   <config path>/<k0>/<k1>/<key>                the product configuration
//   <product>/versions, <product>/cdns           the patch service's tables
//   <product>/blobs, <product>/blob/game, <product>/blob/install
//   keys/<name>.pk                               the Pangolin key file, when one is used
//   builds/<product>/<build id>.build            the build record (the summary and what the next
//                                                build of the product needs)
// k0 and k1 are the first two key bytes in lower-case hex, key the whole key in hex.
//
// Written with the fixture writers of testing/content-fixtures and testing/frame-writer; it
// shares no code with the content library's readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/content-fixtures/table_writers.h"
#include "testing/content-network/frame_spec.h"

namespace contentnetwork {

struct TagGroup {
  std::string name;
  uint16_t id = 1;  // 1..0x3FFF inclusion, 0x4000..0x7FFF exclusion
  std::vector<std::string> tags;
};
// Platform (1): OSX, Windows; Locale (2): the locales of the setup's string table.
std::vector<TagGroup> DefaultTagGroups();

struct FileSpec {
  std::string path;    // in the build: relative, '/'-separated
  std::string source;  // the file to read; empty: bytes
  Bytes bytes;
  // The tags the file carries. An inclusion group of which it names no tag gives it all of
  // that group's tags; of an exclusion group it carries only the tags named.
  std::vector<std::string> tags;
  std::string frame;        // frame spec; empty: BuildOptions::frame
  bool loose = false;       // a loose object instead of an archive member
  bool loosePatch = false;  // its patch (build pairs) is a loose object instead of an archive member
};

// Which key of the old content a patch names as its source.
enum class PatchSource { kEncodedKey, kContentKey };

struct BuildOptions {
  std::string out;  // the tree; created when missing
  std::string product = "agent";
  std::vector<std::string> regions = {"us"};  // rows of "cdns"
  std::vector<std::string> branches;          // rows of "versions"; none: the regions
  std::string cdnPath = "tpr/corvale";
  std::string configPath = "tpr/configs/data";
  std::vector<std::string> servers;  // "Servers" of "cdns", e.g. "http://127.0.0.1:8080"
  std::vector<std::string> hosts;    // "Hosts" of "cdns"; none: the servers' host names
  uint32_t buildId = 0;              // 0: one more than the previous build (1 for the first)
  std::string buildName;             // empty: "1.0.<build id>"
  std::vector<FileSpec> files;
  std::vector<TagGroup> tagGroups = DefaultTagGroups();
  std::string frame = "Z";          // of files without their own
  std::string encodingFrame = "Z";  // of the encoding table
  // Of the install manifest; 'N' keeps its decoded size within twice its encoded size.
  std::string manifestFrame = "N";
  uint16_t pageKiB = 4;                  // encoding table pages
  uint64_t archiveSize = 256ull << 20;   // an archive is closed once it holds this many bytes
  bool freshArchives = false;            // list only this build's archives (pack every object anew)
  std::optional<CryptKey> cryptKey;      // the key of 'E' blocks (also written as the keyring)
  Bytes pangolinKey;                     // 16 or 32 bytes: every object on the network is encrypted
  std::string pangolinName = "corvale";  // the key file's name (without ".pk")
  // Patches from the previous build of the product: for every file whose content changed, a
  // patch from its old content (taken from previousFiles by path) to the new.
  bool makePatches = false;
  std::vector<FileSpec> previousFiles;
  PatchSource patchSource = PatchSource::kEncodedKey;
  uint64_t patchArchiveSize = 256ull << 20;
  // Non-empty: the product configuration with these tags and the update method.
  std::vector<std::string> productConfigTags;
  std::string updateMethod = "containerless_qdpn";
};

// An archive member: its key, size and offset in the archive.
using IndexEntry = fixtures::ArchiveIndexEntry;

struct ArchiveInfo {
  Bytes key;
  uint64_t indexSize = 0;
  uint64_t dataSize = 0;
  std::vector<IndexEntry> entries;  // sorted by key
};

struct BuiltFile {
  std::string path;
  Bytes ckey;
  Bytes ekey;
  uint64_t csize = 0;
  uint64_t esize = 0;
  uint64_t headerSize = 0;  // of its frame
  std::string espec;
  Bytes archive;  // the archive that holds it; empty: a loose object
  uint64_t offset = 0;
  std::vector<std::string> tags;  // the tags it carries (explicit and implied)
};

struct BuiltPatch {
  std::string path;
  Bytes targetCKey;
  Bytes sourceKey;
  uint64_t sourceSize = 0;
  Bytes patchKey;  // MD5 of the patch
  uint64_t size = 0;
  Bytes archive;  // empty: a loose object
  uint64_t offset = 0;
};

struct Build {
  std::string out;
  std::string product;
  uint32_t buildId = 0;
  std::string buildName;
  std::string cdnPath;
  std::string configPath;
  Bytes buildConfig;
  Bytes cdnConfig;
  Bytes encodingCKey, encodingEKey;
  uint64_t encodingCSize = 0, encodingESize = 0;
  Bytes installCKey, installEKey;
  uint64_t installCSize = 0, installESize = 0;
  Bytes patchManifest;  // empty: none
  uint64_t patchManifestSize = 0;
  Bytes archiveGroup;
  uint64_t archiveGroupIndexSize = 0;
  Bytes patchArchiveGroup;  // empty: no patch archives
  uint64_t patchArchiveGroupIndexSize = 0;
  std::vector<ArchiveInfo> archives;  // in configuration order
  std::vector<ArchiveInfo> patchArchives;
  Bytes productConfig;  // empty: none
  Bytes keyring;        // the keyring configuration's key; empty: none
  std::optional<CryptKey> cryptKey;
  std::string pangolinName;  // empty: no Pangolin key
  Bytes pangolinCheck;       // MD5 of the Pangolin key
  std::vector<BuiltFile> files;
  std::vector<BuiltPatch> patches;
  std::string recordPath;

  // The object's path in the tree and its URL path ("/<cdn path>/<kind>/<k0>/<k1>/<key><suffix>").
  std::string ObjectFile(const std::string& kind, const Bytes& key, const std::string& suffix = "") const;
  std::string ObjectUrlPath(const std::string& kind, const Bytes& key, const std::string& suffix = "") const;
  // The keyring text ("key-<id> = <value>"), empty without a crypt key.
  std::string KeyringText() const;
  const BuiltFile* FindFile(const std::string& path) const;
  // The build record without the archives' entries: what the program prints.
  std::string Summary() const;
  // The whole record.
  std::string Record() const;
};

// Builds the tree. Throws std::runtime_error (or std::invalid_argument for bad options) with a
// message that names the problem; what was written before stays.
Build BuildTree(const BuildOptions& options);

// Every regular file below the folder, by path in byte order (paths relative, '/'-separated).
std::vector<FileSpec> FilesFromFolder(const std::string& folder);

// The latest build of the product in the tree, from its record; none when there is none.
std::optional<Build> LatestBuild(const std::string& out, const std::string& product);
// A build read back from its record. Throws std::runtime_error.
Build ReadBuildRecord(const std::string& path);

// "<k0>/<k1>/<key>" of a key.
std::string KeyPath(const Bytes& key);
// Lower-case hex text to bytes. Throws std::invalid_argument.
Bytes FromHex(const std::string& text);

}  // namespace contentnetwork
