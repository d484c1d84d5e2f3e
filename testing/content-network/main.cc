// content-network: builds a content network tree for one build of a product from a folder.
// Prints the build's summary ("name = value" lines); the same lines, with the archives'
// entries, are kept in the tree's build record.
#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/content-network/content_network.h"

namespace {

// Turns a command line into one contentnetwork::BuildOptions, lists the input folder's files,
// applies the GLOB rules to them and hands the lot to BuildTree, whose summary goes to standard
// output. Run collects the rules while it reads the arguments and applies them once the folder is
// listed, so options may come in any order. Later steps rely on that split: the required options,
// the defaults and the rules are settled after the argument loop and before BuildTree. Errors
// travel as exceptions to main, which turns UsageError into the usage text and status 2, and other
// standard exceptions into a message and status 1.
const char kUsage[] =
    "usage: content-network --out DIR --input FOLDER [options]\n"
    "  --product CODE            product code (agent)\n"
    "  --region R[,R...]         rows of the \"cdns\" table (us); repeatable\n"
    "  --branch B[,B...]         rows of the \"versions\" table (the regions); repeatable\n"
    "  --cdn-path P              path of the network on its servers (tpr/corvale)\n"
    "  --config-path P           path of product configurations (tpr/configs/data)\n"
    "  --server URL              a server of the \"cdns\" table; repeatable\n"
    "  --host NAME               a host of the \"cdns\" table (the servers' hosts); repeatable\n"
    "  --build-id N              (one more than the previous build of the product, else 1)\n"
    "  --build-name TEXT         (1.0.<build id>)\n"
    "  --frame SPEC              frame of every file (Z); see frame_spec.h\n"
    "  --frame-for GLOB=SPEC     frame of the files whose path matches; the last match wins\n"
    "  --tags GLOB=TAGS          tags of the files whose path matches; matches add up\n"
    "  --tag-group NAME:ID=T,T   a tag group (replaces the default Platform and Locale groups)\n"
    "  --loose GLOB              matching files are loose objects, not archive members\n"
    "  --archive-size BYTES      close an archive once it holds this many bytes (256M)\n"
    "  --fresh-archives          list only this build's archives\n"
    "  --encoding-frame SPEC     frame of the encoding table (Z)\n"
    "  --manifest-frame SPEC     frame of the install manifest (N)\n"
    "  --page-kib N              encoding table page size (4)\n"
    "  --crypt-key ID=VALUE      hex key id and value of 'E' blocks (also the keyring)\n"
    "  --pangolin-key HEX        encrypt every object with this Pangolin key\n"
    "  --pangolin-name NAME      name of its key file keys/NAME.pk (corvale)\n"
    "  --previous FOLDER         the previous build's files: make patches, patch archives and\n"
    "                            the patch manifest\n"
    "  --loose-patch GLOB        patches of matching files are loose objects\n"
    "  --patch-source ekey|ckey  key of the old content a patch names (ekey)\n"
    "  --patch-archive-size BYTES\n"
    "  --product-config TAGS     write the product configuration with these tags\n"
    "  --update-method M         its update method (containerless_qdpn)\n"
    "  --quiet                   print nothing on success\n"
    "GLOB is a shell pattern over the file's path in the build ('*' matches '/' too).\n";

// A command line that cannot be read: the usage is printed, exit status 2.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Returns the exit status so that callers can write "return Usage(...)". An empty why leaves out
// the error line; --help comes this way and so also ends with status 2.
int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "content-network: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Cuts text at each character found in separators, which is a set of characters and not one long
// separator. Empty pieces are dropped, so "us,, eu" with ", " gives "us" and "eu", and an empty
// text gives an empty list.
std::vector<std::string> SplitList(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    // When no separator is left, npos is cut down to the text's size, so the last piece needs no
    // case of its own. start then becomes size + 1, which ends the loop.
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Reads a decimal number with an optional binary unit: "256M" is 256 << 20 = 268435456. --build-id
// and --page-kib use it too and narrow the result to their own types.
uint64_t ParseSize(const std::string& text) {
  char* end = nullptr;
  uint64_t v = std::strtoull(text.c_str(), &end, 10);
  // end still at the start means that no number was read, which also covers an empty text.
  if (end == text.c_str()) throw std::invalid_argument("not a size: '" + text + "'");
  // Whatever follows the number has to be exactly one known unit, so "10KB" and "10k" are refused.
  const std::string unit = end;
  if (unit == "K")
    v <<= 10;
  else if (unit == "M")
    v <<= 20;
  else if (unit == "G")
    v <<= 30;
  else if (!unit.empty())
    throw std::invalid_argument("not a size: '" + text + "'");
  return v;
}

// Splits at the first '=', so the value may itself contain '=' but the part before it may not. An
// empty left side is refused, while an empty value passes. --crypt-key uses it for ID=VALUE as
// well.
std::pair<std::string, std::string> Rule(const std::string& text, const char* option) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) throw std::invalid_argument(std::string(option) + " takes GLOB=VALUE");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// The flags stay 0 because FNM_PATHNAME would stop '*' at a '/'; this way "*.txt" matches
// "Data/enUS/strings.txt".
bool Matches(const std::string& glob, const std::string& path) { return fnmatch(glob.c_str(), path.c_str(), 0) == 0; }

// For "Option:0x4001=Volatile" the colon is at 6 and the '=' at 13, so the name is "Option", the
// id text is the 6 characters "0x4001", and the tags are the one word "Volatile".
contentnetwork::TagGroup ParseTagGroup(const std::string& text) {
  const size_t colon = text.find(':'), eq = text.find('=');
  if (colon == std::string::npos || eq == std::string::npos || colon > eq) {
    throw std::invalid_argument("--tag-group takes NAME:ID=TAG,TAG");
  }
  contentnetwork::TagGroup g;
  g.name = text.substr(0, colon);
  const std::string id = text.substr(colon + 1, eq - colon - 1);
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x4001" is read as hex, and a leading 0 means octal.
  const unsigned long v = std::strtoul(id.c_str(), &end, 0);
  // The range check comes before the cast to uint16_t, so the cast cannot cut off bits. A non-zero
  // *end means that characters were left over after the number.
  if (id.empty() || *end || v == 0 || v > 0x7FFF) throw std::invalid_argument("tag group id '" + id + "'");
  g.id = static_cast<uint16_t>(v);
  g.tags = SplitList(text.substr(eq + 1), ", ");
  return g;
}

int Run(int argc, char** argv) {
  contentnetwork::BuildOptions o;
  std::string input, previous;
  std::vector<std::pair<std::string, std::string>> frames, tags;
  std::vector<std::string> loose, loosePatches;
  std::vector<contentnetwork::TagGroup> groups;
  bool quiet = false;
  // Clears the regions that BuildOptions starts with, so that --region values replace them instead
  // of adding to them. If none is given, "us" is put in after the loop.
  o.regions.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves the loop's own i past it, so it has to be called once per
    // option that has a value. Its UsageError is what makes a missing value end with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--out")
      o.out = value();
    else if (a == "--input")
      input = value();
    else if (a == "--product")
      o.product = value();
    else if (a == "--region")
      for (auto& r : SplitList(value(), ", ")) o.regions.push_back(r);
    else if (a == "--branch")
      for (auto& r : SplitList(value(), ", ")) o.branches.push_back(r);
    else if (a == "--cdn-path")
      o.cdnPath = value();
    else if (a == "--config-path")
      o.configPath = value();
    else if (a == "--server")
      o.servers.push_back(value());
    else if (a == "--host")
      o.hosts.push_back(value());
    else if (a == "--build-id")
      o.buildId = static_cast<uint32_t>(ParseSize(value()));
    else if (a == "--build-name")
      o.buildName = value();
    else if (a == "--frame")
      o.frame = value();
    else if (a == "--frame-for")
      frames.push_back(Rule(value(), "--frame-for"));
    else if (a == "--tags")
      tags.push_back(Rule(value(), "--tags"));
    else if (a == "--tag-group")
      groups.push_back(ParseTagGroup(value()));
    else if (a == "--loose")
      loose.push_back(value());
    else if (a == "--archive-size")
      o.archiveSize = ParseSize(value());
    else if (a == "--fresh-archives")
      o.freshArchives = true;
    else if (a == "--encoding-frame")
      o.encodingFrame = value();
    else if (a == "--manifest-frame")
      o.manifestFrame = value();
    else if (a == "--page-kib")
      o.pageKiB = static_cast<uint16_t>(ParseSize(value()));
    else if (a == "--crypt-key") {
      // Both halves are hex, so in "12=zz" the id is fine and the value makes the run fail.
      const auto [id, key] = Rule(value(), "--crypt-key");
      o.cryptKey = contentnetwork::CryptKey{contentnetwork::FromHex(id), contentnetwork::FromHex(key)};
    } else if (a == "--pangolin-key")
      o.pangolinKey = contentnetwork::FromHex(value());
    else if (a == "--pangolin-name")
      o.pangolinName = value();
    else if (a == "--previous")
      previous = value();
    else if (a == "--loose-patch")
      loosePatches.push_back(value());
    else if (a == "--patch-source") {
      // The word is checked before it is mapped, since the mapping below would take anything but
      // "ekey" as the content key.
      const std::string s = value();
      if (s != "ekey" && s != "ckey") throw std::invalid_argument("--patch-source takes ekey or ckey");
      o.patchSource = s == "ekey" ? contentnetwork::PatchSource::kEncodedKey : contentnetwork::PatchSource::kContentKey;
    } else if (a == "--patch-archive-size")
      o.patchArchiveSize = ParseSize(value());
    else if (a == "--product-config")
      o.productConfigTags = SplitList(value(), ", ");
    else if (a == "--update-method")
      o.updateMethod = value();
    else if (a == "--quiet")
      quiet = true;
    else if (a == "--help" || a == "-h")
      return Usage("");
    else
      return Usage("unknown option " + a);
  }
  if (o.out.empty() || input.empty()) return Usage("--out and --input are required");
  if (o.regions.empty()) o.regions = {"us"};
  // One --tag-group is enough to drop the default groups as a whole, so a default group that is
  // still wanted has to be given again.
  if (!groups.empty()) o.tagGroups = groups;

  o.files = contentnetwork::FilesFromFolder(input);
  for (auto& f : o.files) {
    // There is no break, so a later matching rule overwrites an earlier one. With '*=Z' followed
    // by '*.txt=Z:1K', a .txt file ends up with Z:1K.
    for (const auto& [glob, spec] : frames) {
      if (Matches(glob, f.path)) f.frame = spec;
    }
    // Unlike frames, tags of several matching rules add up on top of those the file already has.
    for (const auto& [glob, words] : tags) {
      if (!Matches(glob, f.path)) continue;
      for (auto& t : SplitList(words, ", ")) f.tags.push_back(t);
    }
    // The flag is or-ed, so one matching glob is enough and a later glob that doesn't match cannot
    // clear it.
    for (const auto& glob : loose) f.loose = f.loose || Matches(glob, f.path);
    for (const auto& glob : loosePatches) f.loosePatch = f.loosePatch || Matches(glob, f.path);
  }
  // Giving --previous is itself what turns patches on; there is no separate switch for them.
  if (!previous.empty()) {
    o.makePatches = true;
    o.previousFiles = contentnetwork::FilesFromFolder(previous);
  }
  const contentnetwork::Build b = contentnetwork::BuildTree(o);
  if (!quiet) std::fputs(b.Summary().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // UsageError is also a std::exception, so its handler has to come first, or a bad command line
  // would end with status 1 and no usage text.
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    return Usage(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "content-network: %s\n", e.what());
    return 1;
  }
}
