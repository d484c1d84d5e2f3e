// The build record: one "name = value" line per fact of a build (the same line form as the
// content network's configurations, so a test can read single values with any configuration
// reader), the archives with their entries, and one line per file and per patch.
#include <dirent.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "testing/content-fixtures/fixtures.h"
#include "testing/content-network/content_network.h"
#include "testing/content-network/tree_io.h"

namespace contentnetwork {

namespace {

// An empty key still has to fill its place in the line, because the reader counts blank-separated
// words; DashOrHex turns the dash back into an empty key.
std::string HexOrDash(const Bytes& key) { return key.empty() ? "-" : fixtures::Hex(key); }
Bytes DashOrHex(const std::string& text) { return text == "-" ? Bytes() : FromHex(text); }

std::string Join(const std::vector<std::string>& words, char separator) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

// Entry lines directly follow the line of their archive. They don't repeat its key, so
// ReadBuildRecord relies on this order to attach them.
void ArchiveLines(std::ostringstream& out, const char* name, const std::vector<ArchiveInfo>& archives, bool entries) {
  for (const ArchiveInfo& a : archives) {
    out << name << " = " << fixtures::Hex(a.key) << ' ' << a.indexSize << ' ' << a.dataSize << '\n';
    if (!entries) continue;
    for (const IndexEntry& e : a.entries) {
      out << name << "-entry = " << fixtures::Hex(e.key) << ' ' << e.size << ' ' << e.offset << '\n';
    }
  }
}

// Writes the text behind both Summary and Record, which differ only in the archive entry lines.
// Optional facts are left out when unset, and the reader then keeps the field's default. A new
// fact needs a branch in ReadBuildRecord as well, since unknown names are skipped there without an
// error.
std::string Text(const Build& b, bool entries) {
  std::ostringstream out;
  out << "# content-network build record\n";
  out << "product = " << b.product << '\n';
  out << "build-id = " << b.buildId << '\n';
  out << "build-name = " << b.buildName << '\n';
  out << "cdn-path = " << b.cdnPath << '\n';
  out << "config-path = " << b.configPath << '\n';
  out << "build-config = " << fixtures::Hex(b.buildConfig) << '\n';
  out << "cdn-config = " << fixtures::Hex(b.cdnConfig) << '\n';
  out << "encoding = " << fixtures::Hex(b.encodingCKey) << ' ' << fixtures::Hex(b.encodingEKey) << '\n';
  out << "encoding-size = " << b.encodingCSize << ' ' << b.encodingESize << '\n';
  out << "install = " << fixtures::Hex(b.installCKey) << ' ' << fixtures::Hex(b.installEKey) << '\n';
  out << "install-size = " << b.installCSize << ' ' << b.installESize << '\n';
  if (!b.patchManifest.empty()) {
    out << "patch-manifest = " << fixtures::Hex(b.patchManifest) << ' ' << b.patchManifestSize << '\n';
  }
  out << "archive-group = " << fixtures::Hex(b.archiveGroup) << ' ' << b.archiveGroupIndexSize << '\n';
  if (!b.patchArchiveGroup.empty()) {
    out << "patch-archive-group = " << fixtures::Hex(b.patchArchiveGroup) << ' ' << b.patchArchiveGroupIndexSize
        << '\n';
  }
  if (!b.productConfig.empty()) out << "product-config = " << fixtures::Hex(b.productConfig) << '\n';
  if (!b.keyring.empty()) out << "keyring = " << fixtures::Hex(b.keyring) << '\n';
  if (b.cryptKey) {
    out << "crypt-key = " << fixtures::Hex(b.cryptKey->name) << ' ' << fixtures::Hex(b.cryptKey->value) << '\n';
  }
  if (!b.pangolinName.empty()) {
    out << "pangolin = " << b.pangolinName << ' ' << fixtures::Hex(b.pangolinCheck) << '\n';
  }
  ArchiveLines(out, "archive", b.archives, entries);
  ArchiveLines(out, "patch-archive", b.patchArchives, entries);
  // Nine words come before the path, in the order the reader takes them. The path stands last
  // because it may contain blanks.
  for (const BuiltFile& f : b.files) {
    out << "file = " << fixtures::Hex(f.ckey) << ' ' << fixtures::Hex(f.ekey) << ' ' << f.csize << ' ' << f.esize << ' '
        << f.headerSize << ' ' << HexOrDash(f.archive) << ' ' << f.offset << ' ' << f.espec << ' '
        << (f.tags.empty() ? "-" : Join(f.tags, ',')) << ' ' << f.path << '\n';
  }
  for (const BuiltPatch& p : b.patches) {
    out << "patch = " << fixtures::Hex(p.targetCKey) << ' ' << fixtures::Hex(p.sourceKey) << ' ' << p.sourceSize << ' '
        << fixtures::Hex(p.patchKey) << ' ' << p.size << ' ' << HexOrDash(p.archive) << ' ' << p.offset << ' ' << p.path
        << '\n';
  }
  out << "record = " << b.recordPath << '\n';
  return out.str();
}

// The next n blank-separated words of the value, and the rest of it.
std::vector<std::string> Words(const std::string& value, size_t n, std::string* rest) {
  // Throws when fewer than n words are found. Without a rest pointer, further words in the value
  // are ignored.
  std::istringstream in(value);
  std::vector<std::string> words(n);
  for (auto& w : words) {
    if (!(in >> w)) throw std::runtime_error("too few values in '" + value + "'");
  }
  if (rest) {
    // Skips the blanks after the last word and takes the remainder whole, so with n = 1 the value
    // "7 my dir/a b" gives the word "7" and the path "my dir/a b".
    std::getline(in >> std::ws, *rest);
    if (rest->empty()) throw std::runtime_error("missing path in '" + value + "'");
  }
  return words;
}

uint64_t Number(const std::string& text) {
  char* end = nullptr;
  const uint64_t v = std::strtoull(text.c_str(), &end, 10);
  // The conversion must stop at the terminating zero: "12x" stops at the x and throws. An empty
  // text would pass that test, so it is checked separately.
  if (text.empty() || *end) throw std::runtime_error("not a number: '" + text + "'");
  return v;
}

// Undoes Join for the tag list: "OSX,enUS" gives two words, and an empty text gives none.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string word;
  std::istringstream in(text);
  while (std::getline(in, word, separator)) out.push_back(word);
  return out;
}

}  // namespace

// Two directory levels come from the first two bytes of the key: a key that begins with ab cd lies
// at ab/cd/abcd followed by its other digits. This spreads the objects over many folders.
std::string KeyPath(const Bytes& key) {
  const std::string hex = fixtures::Hex(key);
  return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

// Takes digits of either case, two per byte, high half first: "4f" gives 4 * 16 + 15 = 79. An
// empty text gives an empty key.
Bytes FromHex(const std::string& text) {
  auto digit = [&text](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex: '" + text + "'");
  };
  if (text.size() % 2) throw std::invalid_argument("odd number of hex digits: '" + text + "'");
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

std::string Build::ObjectUrlPath(const std::string& kind, const Bytes& key, const std::string& suffix) const {
  return "/" + cdnPath + "/" + kind + "/" + KeyPath(key) + suffix;
}

// The file path is the output folder followed by the URL path, so a web server rooted at that
// folder can serve the objects without a mapping.
std::string Build::ObjectFile(const std::string& kind, const Bytes& key, const std::string& suffix) const {
  return out + ObjectUrlPath(kind, key, suffix);
}

std::string Build::KeyringText() const {
  return cryptKey ? fixtures::KeyringText({{cryptKey->name, cryptKey->value}}) : std::string();
}

// Searches linearly and returns a pointer into files, which is valid only while that vector is
// neither changed nor destroyed. Null means that no file has the path.
const BuiltFile* Build::FindFile(const std::string& path) const {
  for (const BuiltFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::string Build::Summary() const { return Text(*this, false); }
std::string Build::Record() const { return Text(*this, true); }

// Rebuilds a Build from the text that Record wrote, one line at a time. Blank lines and comments
// are passed over, and a name without a branch below is ignored. Errors in a line are rethrown
// with the record's path and the line.
Build ReadBuildRecord(const std::string& path) {
  const Bytes data = ReadWholeFile(path);
  std::istringstream in(std::string(data.begin(), data.end()));
  Build b;
  // Comes from the argument and not from the "record" line, which has no branch below, so a tree
  // that was moved still reads with its present location.
  b.recordPath = path;
  // The record lies at <tree>/builds/<product>/<build id>.build.
  size_t cut = path.size();
  // Each round cuts one path component: "/t/builds/p/7.build" becomes "/t/builds/p", then
  // "/t/builds", then "/t". For the relative "builds/p/7.build" the third search finds no slash,
  // and the tree is the current folder.
  for (int i = 0; i < 3 && cut != std::string::npos && cut > 0; ++i) cut = path.rfind('/', cut - 1);
  b.out = cut == std::string::npos ? "." : path.substr(0, cut);
  std::string line;
  // The list that received the latest archive line; entry lines go to its last element, whichever
  // of the two kinds they name.
  std::vector<ArchiveInfo>* lastList = nullptr;
  try {
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // The first separator counts, so a value may itself contain " = ".
      const size_t eq = line.find(" = ");
      if (eq == std::string::npos) throw std::runtime_error("not a 'name = value' line");
      const std::string name = line.substr(0, eq), value = line.substr(eq + 3);
      std::string rest;
      if (name == "product") {
        b.product = value;
      } else if (name == "build-id") {
        b.buildId = static_cast<uint32_t>(Number(value));
      } else if (name == "build-name") {
        b.buildName = value;
      } else if (name == "cdn-path") {
        b.cdnPath = value;
      } else if (name == "config-path") {
        b.configPath = value;
      } else if (name == "build-config") {
        b.buildConfig = FromHex(value);
      } else if (name == "cdn-config") {
        b.cdnConfig = FromHex(value);
      } else if (name == "encoding" || name == "install") {
        const auto w = Words(value, 2, nullptr);
        (name == "encoding" ? b.encodingCKey : b.installCKey) = FromHex(w[0]);
        (name == "encoding" ? b.encodingEKey : b.installEKey) = FromHex(w[1]);
      } else if (name == "encoding-size" || name == "install-size") {
        const auto w = Words(value, 2, nullptr);
        (name == "encoding-size" ? b.encodingCSize : b.installCSize) = Number(w[0]);
        (name == "encoding-size" ? b.encodingESize : b.installESize) = Number(w[1]);
      } else if (name == "patch-manifest") {
        const auto w = Words(value, 2, nullptr);
        b.patchManifest = FromHex(w[0]);
        b.patchManifestSize = Number(w[1]);
      } else if (name == "archive-group" || name == "patch-archive-group") {
        const auto w = Words(value, 2, nullptr);
        (name == "archive-group" ? b.archiveGroup : b.patchArchiveGroup) = FromHex(w[0]);
        (name == "archive-group" ? b.archiveGroupIndexSize : b.patchArchiveGroupIndexSize) = Number(w[1]);
      } else if (name == "product-config") {
        b.productConfig = FromHex(value);
      } else if (name == "keyring") {
        b.keyring = FromHex(value);
      } else if (name == "crypt-key") {
        const auto w = Words(value, 2, nullptr);
        b.cryptKey = CryptKey{FromHex(w[0]), FromHex(w[1])};
      } else if (name == "pangolin") {
        const auto w = Words(value, 2, nullptr);
        b.pangolinName = w[0];
        b.pangolinCheck = FromHex(w[1]);
      } else if (name == "archive" || name == "patch-archive") {
        lastList = name == "archive" ? &b.archives : &b.patchArchives;
        const auto w = Words(value, 3, nullptr);
        lastList->push_back({FromHex(w[0]), Number(w[1]), Number(w[2]), {}});
      } else if (name == "archive-entry" || name == "patch-archive-entry") {
        // Without this check an entry line at the top of the record would dereference a null list.
        if (!lastList || lastList->empty()) throw std::runtime_error("an entry before its archive");
        const auto w = Words(value, 3, nullptr);
        lastList->back().entries.push_back({FromHex(w[0]), Number(w[1]), Number(w[2])});
      } else if (name == "file") {
        const auto w = Words(value, 9, &rest);
        BuiltFile f;
        f.ckey = FromHex(w[0]);
        f.ekey = FromHex(w[1]);
        f.csize = Number(w[2]);
        f.esize = Number(w[3]);
        f.headerSize = Number(w[4]);
        f.archive = DashOrHex(w[5]);
        f.offset = Number(w[6]);
        f.espec = w[7];
        // A lone dash stands for no tags, as Text writes it, and must not become a tag of that
        // name.
        if (w[8] != "-") f.tags = Split(w[8], ',');
        f.path = rest;
        b.files.push_back(std::move(f));
      } else if (name == "patch") {
        const auto w = Words(value, 7, &rest);
        // The values follow the member order of BuiltPatch, where the path comes first although it
        // ends the line.
        b.patches.push_back({rest, FromHex(w[0]), FromHex(w[1]), Number(w[2]), FromHex(w[3]), Number(w[4]),
                             DashOrHex(w[5]), Number(w[6])});
      }
    }
  } catch (const std::exception& e) {
    // The line variable is declared outside the try block so that it still holds the failing line
    // here.
    throw std::runtime_error("build record " + path + ": line '" + line + "': " + e.what());
  }
  // A cut-off or foreign file can parse without an error, so the product and the build
  // configuration key are required as a minimum.
  if (b.product.empty() || b.buildConfig.empty()) throw std::runtime_error("build record " + path + " is incomplete");
  return b;
}

// Finds the record with the highest build id among the names in the product's folder and reads
// only that one. A missing folder or one without records gives no value, which the builder takes
// as a first build.
std::optional<Build> LatestBuild(const std::string& out, const std::string& product) {
  const std::string folder = out + "/builds/" + product;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  uint64_t best = 0;
  std::string bestName;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    const size_t dot = name.find(".build");
    // The suffix must end the name and have something before it, which leaves out temporary names
    // with more text after ".build".
    if (dot == std::string::npos || dot + 6 != name.size() || dot == 0) continue;
    // The first character that is no digit must be the dot, so "12.build" counts and "12a.build"
    // does not.
    if (name.find_first_not_of("0123456789") != dot) continue;
    const uint64_t id = std::strtoull(name.c_str(), nullptr, 10);
    // Ids are compared as numbers, so 10 beats 9 although it sorts lower as text. The test for an
    // empty name lets a build with id 0 count.
    if (bestName.empty() || id > best) {
      best = id;
      bestName = name;
    }
  }
  closedir(dir);
  if (bestName.empty()) return std::nullopt;
  return ReadBuildRecord(folder + "/" + bestName);
}

}  // namespace contentnetwork
