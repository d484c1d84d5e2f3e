/*
 * Builds a complete content tree from a set of options: objects in archives or loose, the
 * manifest, the encoding table, group indices, patches, configurations and the build record.
 * TreeBuilder runs the steps in a fixed order over one Build, and each step stores keys and sizes
 * that later ones write out. Objects that the previous build's archives hold are reused unless
 * fresh archives are asked for. The key of an archive is known only once it is closed, so files
 * first remember an archive number that is exchanged for the key later. TagModel and Source supply
 * each file's tags and data.
 */
#include "testing/content-network/content_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "testing/content-fixtures/fixtures.h"
#include "testing/content-fixtures/patch_writer.h"
#include "testing/content-fixtures/table_writers.h"
#include "testing/content-network/archives.h"
#include "testing/content-network/md5_stream.h"
#include "testing/content-network/service_tables.h"
#include "testing/content-network/tree_io.h"

namespace contentnetwork {

namespace {

using fixtures::Hex;

bool IsValidTagName(const std::string& name) {
  // The cast matters because the character functions are undefined for negative values, which a
  // plain char can have.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Exclusion groups are those a file does not get in full by default; see Carried. 0x3FFF is an
// ordinary id and 0x4000 is the first exclusion.
bool IsExclusion(uint16_t id) { return id >= 0x4000; }

// Splits at each slash and refuses empty, "." and ".." parts, so that one object has one spelling
// of its path and paths joined to the output folder stay below it.
void CheckRelativePath(const std::string& path, const char* what) {
  bool bad = path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string::npos ||
             path.find('\0') != std::string::npos;
  size_t start = 0;
  while (!bad && start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    bad = part.empty() || part == "." || part == "..";
    start = end + 1;
  }
  if (bad) throw std::invalid_argument(std::string(what) + " '" + path + "' is not a relative '/'-separated path");
}

// The tags a file carries, in the manifest's tag order.
class TagModel {
 public:
  // group_ points into groups_, so that vector must not change after construction, and a copied
  // TagModel would still point into the old one.
  explicit TagModel(const std::vector<TagGroup>& groups) : groups_(groups) {
    if (groups_.empty()) throw std::invalid_argument("a build needs at least one tag group");
    std::set<uint16_t> ids;
    for (TagGroup& g : groups_) {
      if (g.id == 0 || g.id > 0x7FFF) throw std::invalid_argument("tag group '" + g.name + "': id out of 1..0x7FFF");
      if (!ids.insert(g.id).second) throw std::invalid_argument("two tag groups with id " + std::to_string(g.id));
      if (g.tags.empty()) throw std::invalid_argument("tag group '" + g.name + "' has no tags");
      // Carried and Records both walk the groups in this order, which keeps tag lists the same
      // however the options list the tags.
      std::sort(g.tags.begin(), g.tags.end());
      for (const std::string& t : g.tags) {
        if (!IsValidTagName(t)) throw std::invalid_argument("invalid tag name '" + t + "'");
        // A name leads to exactly one group, so a repeated tag is refused, even within one group.
        if (!group_.emplace(t, &g).second) throw std::invalid_argument("tag '" + t + "' is in two groups");
      }
    }
  }

  // A group in which the file names no tag counts as not restricted, and the file gets all its
  // tags, except for exclusion groups. With the groups {OSX, Windows} and {deDE, enUS}, naming
  // only enUS gives OSX, Windows and enUS.
  std::vector<std::string> Carried(const std::vector<std::string>& named, const std::string& path) const {
    std::set<std::string> names(named.begin(), named.end());
    std::set<const TagGroup*> touched;
    for (const std::string& n : names) {
      auto it = group_.find(n);
      if (it == group_.end()) throw std::invalid_argument("file '" + path + "': tag '" + n + "' is in no tag group");
      touched.insert(it->second);
    }
    std::vector<std::string> out;
    for (const TagGroup& g : groups_) {
      const bool all = !IsExclusion(g.id) && !touched.count(&g);
      for (const std::string& t : g.tags) {
        if (all || names.count(t)) out.push_back(t);
      }
    }
    return out;
  }

  // One manifest tag record per tag: groups in the order given, tags sorted within a group.
  std::vector<fixtures::ManifestTag> Records(const std::vector<BuiltFile>& files) const {
    std::vector<fixtures::ManifestTag> out;
    for (const TagGroup& g : groups_) {
      for (const std::string& t : g.tags) {
        fixtures::ManifestTag tag{t, g.id, {}};
        // The number recorded is the position in files, so the manifest must list its files in the
        // same order.
        for (uint32_t i = 0; i < files.size(); ++i) {
          if (std::find(files[i].tags.begin(), files[i].tags.end(), t) != files[i].tags.end()) tag.entries.push_back(i);
        }
        out.push_back(tag);
      }
    }
    return out;
  }

 private:
  std::vector<TagGroup> groups_;
  std::map<std::string, const TagGroup*> group_;
};

// What a file's data is read from.
class Source {
 public:
  // Keeps a reference to the spec, which must outlive this object. An empty source path selects
  // the bytes held in the spec, and fd_ then stays -1.
  explicit Source(const FileSpec& spec) : spec_(spec) {
    if (spec.source.empty()) {
      size_ = spec.bytes.size();
      return;
    }
    fd_ = open(spec.source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      throw std::runtime_error("cannot read " + spec.source + ": " + std::strerror(errno));
    }
    // The size is fixed here; a file that shrinks afterwards makes the reader throw.
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~Source() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  uint64_t size() const { return size_; }
  // The returned function uses this object's descriptor and size of data, so it must not outlive
  // the Source. Reads name their own offset and may come in any order.
  DataReader Reader() const {
    return [this](uint64_t offset, uint64_t size, uint8_t* out) {
      if (fd_ < 0) {
        // For empty data the pointers may be null, which memcpy does not allow even with a length
        // of zero.
        if (size) std::memcpy(out, spec_.bytes.data() + offset, size);
        return;
      }
      while (size > 0) {
        // pread may deliver less than asked for, so the loop advances all three values until
        // nothing is left.
        const ssize_t n = pread(fd_, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file before the size measured at opening.
        if (n <= 0) throw std::runtime_error("cannot read " + spec_.source + ": it changed while being read");
        out += n;
        size -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
      }
    };
  }
  Bytes All() const {
    Bytes out(size_);
    Reader()(0, size_, out.data());
    return out;
  }

 private:
  const FileSpec& spec_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The configuration text: "name = value" lines after a comment naming it.
std::string ConfigText(const std::string& title, const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string out = "# " + title + "\n\n";
  for (const auto& [name, value] : settings) out += name + " = " + value + "\n";
  return out;
}

std::string Words(const std::vector<Bytes>& keys) {
  std::string out;
  for (const Bytes& k : keys) out += (out.empty() ? "" : " ") + Hex(k);
  return out;
}
std::string Words(const std::vector<uint64_t>& sizes) {
  std::string out;
  for (uint64_t s : sizes) out += (out.empty() ? "" : " ") + std::to_string(s);
  return out;
}

// Serves one run: b_ and the lists beside it fill up step by step and are not reset.
class TreeBuilder {
 public:
  explicit TreeBuilder(const BuildOptions& o) : o_(o), tags_(o.tagGroups) {}

  // The order is fixed by the keys: the encoding table lists the manifest, the group index needs
  // the final archive list, and the configurations name everything before them.
  Build Run() {
    Prepare();
    WriteFiles();
    WriteManifest();
    WriteEncodingTable();
    WriteGroup();
    if (o_.makePatches) WritePatches();
    WriteConfigs();
    WriteServiceTables(o_, b_);
    b_.recordPath = o_.out + "/builds/" + o_.product + "/" + std::to_string(b_.buildId) + ".build";
    // The record comes last, so a build that fails earlier leaves none and the next run still
    // finds the previous build.
    WriteFileAtomic(b_.recordPath, b_.Record());
    return b_;
  }

 private:
  // Checks the options and settles the identity of the build. Apart from the output folder it
  // writes nothing.
  void Prepare() {
    if (o_.out.empty()) throw std::invalid_argument("no output folder");
    if (o_.product.empty() || o_.product.find('/') != std::string::npos) {
      throw std::invalid_argument("invalid product code '" + o_.product + "'");
    }
    CheckRelativePath(o_.cdnPath, "CDN path");
    CheckRelativePath(o_.configPath, "configuration path");
    if (o_.regions.empty()) throw std::invalid_argument("a build needs at least one region");
    if (o_.files.empty()) throw std::invalid_argument("a build needs at least one file");
    if (o_.pageKiB == 0) throw std::invalid_argument("encoding table pages of 0 KiB");
    if (o_.archiveSize == 0 || o_.patchArchiveSize == 0) throw std::invalid_argument("archive size 0");
    if (o_.cryptKey &&
        (o_.cryptKey->name.size() < 4 || o_.cryptKey->name.size() > 16 || o_.cryptKey->value.size() != 16)) {
      throw std::invalid_argument("a crypt key has an id of 4 to 16 bytes and a value of 16 bytes");
    }
    if (!o_.pangolinKey.empty() && o_.pangolinKey.size() != 16 && o_.pangolinKey.size() != 32) {
      throw std::invalid_argument("a Pangolin key has 16 or 32 bytes");
    }
    MakeDirs(o_.out);
    sealer_.key = o_.pangolinKey;

    b_.out = o_.out;
    b_.product = o_.product;
    b_.cdnPath = o_.cdnPath;
    b_.configPath = o_.configPath;
    b_.cryptKey = o_.cryptKey;
    if (!o_.pangolinKey.empty()) {
      b_.pangolinName = o_.pangolinName;
      b_.pangolinCheck = fixtures::Md5(o_.pangolinKey);
    }
    // Must be read before the end of the run, because a given build id equal to the previous one
    // overwrites that record.
    previous_ = LatestBuild(o_.out, o_.product);
    // Id 0 asks for a number: after build 7 comes 8, and without a previous build it is 1.
    b_.buildId = o_.buildId ? o_.buildId : previous_ ? previous_->buildId + 1 : 1;
    b_.buildName = o_.buildName.empty() ? "1.0." + std::to_string(b_.buildId) : o_.buildName;
    if (previous_ && !o_.freshArchives) {
      // The previous archives stay listed, so their objects must read the same way.
      if (previous_->pangolinCheck != b_.pangolinCheck) {
        throw std::invalid_argument("the previous build was made with another Pangolin key: build with fresh archives");
      }
      // With fresh archives this is skipped, so carried_ and archived_ start empty and every
      // object is written again.
      carried_ = previous_->archives;
      for (const ArchiveInfo& a : carried_) {
        // emplace keeps the first place of a key, which is the lower archive, the same one that
        // comes first in the group index.
        for (const IndexEntry& e : a.entries) archived_.emplace(e.key, Placement{a.key, e.offset});
      }
    }
    if (o_.makePatches && !previous_) throw std::invalid_argument("patches need a previous build of the product");

    std::set<std::string> paths;
    for (const FileSpec& f : o_.files) {
      CheckRelativePath(f.path, "file");
      if (!paths.insert(f.path).second) throw std::invalid_argument("file '" + f.path + "' is given twice");
    }
  }

  std::string ObjectFile(const char* kind, const Bytes& key, const std::string& suffix = "") const {
    return b_.ObjectFile(kind, key, suffix);
  }

  // Takes the bytes by value because Apply works in place; the caller's copy stays unsealed. The
  // key is passed in, computed on the unsealed bytes.
  void WriteLoose(const char* kind, const Bytes& key, Bytes bytes, const std::string& suffix = "") {
    sealer_.Apply(bytes, key);
    WriteFileAtomic(ObjectFile(kind, key, suffix), bytes);
  }

  // An object of this build in memory, framed and written as a loose object.
  WrittenFrame WriteLooseFrame(const std::string& spec, const Bytes& bytes) {
    MemorySink sink;
    const WrittenFrame w = WriteFrame(ParseFrameSpec(spec), CryptKeyOf(), bytes, sink);
    WriteLoose("data", w.ekey, sink.bytes);
    // WriteLoose received a copy, so this is still the unsealed frame. The next call replaces it,
    // and WriteManifest therefore uses it before the encoding table is written.
    looseBytes_ = std::move(sink.bytes);
    return w;
  }
  const CryptKey* CryptKeyOf() const { return o_.cryptKey ? &*o_.cryptKey : nullptr; }

  // Writes each file as a frame, either as a loose object or at the end of the current archive,
  // and records its keys, sizes and place.
  void WriteFiles() {
    data_ = std::make_unique<ArchiveWriter>(
        o_.out, o_.archiveSize, sealer_,
        [this](const Bytes& key, const std::string& suffix) { return ObjectFile("data", key, suffix); });
    std::vector<const FileSpec*> order;
    for (const FileSpec& f : o_.files) order.push_back(&f);
    // Paths are unique after Prepare, so the order, and with it the archive contents, does not
    // depend on how the options were listed.
    std::sort(order.begin(), order.end(), [](const FileSpec* a, const FileSpec* b) { return a->path < b->path; });
    for (const FileSpec* spec : order) {
      const FrameSpec frame = ParseFrameSpec(spec->frame.empty() ? o_.frame : spec->frame);
      const CryptKey* key = CryptKeyOf();
      Source source(*spec);
      // The install manifest stores the size in 32 bits, and WriteManifest casts to that width.
      if (source.size() > 0xFFFFFFFFull) throw std::invalid_argument("file '" + spec->path + "' exceeds 4 GiB");
      BuiltFile f;
      f.path = spec->path;
      f.csize = source.size();
      f.espec = ESpecText(frame, key);
      f.tags = tags_.Carried(spec->tags, spec->path);
      WrittenFrame w;
      // A loose object is not entered in archived_, so a later archived file with the same data
      // still gets its own copy in an archive.
      if (spec->loose) {
        TempFile temp(o_.out);
        w = WriteFrame(frame, key, source.size(), source.Reader(), temp);
        temp.Commit(ObjectFile("data", w.ekey), sealer_, w.ekey);
        // An object that a listed archive holds already is found there first.
        auto known = archived_.find(w.ekey);
        if (known != archived_.end()) {
          f.archive = known->second.archive;
          f.offset = known->second.offset;
          // An empty archive key with a known place means an archive made in this run, whose key
          // is filled in by WriteManifest.
          if (f.archive.empty()) newMembers_.push_back(b_.files.size());
        }
      } else {
        // Must be read before the frame is written, since it is where the object starts and the
        // point to cut back to.
        const uint64_t at = data_->position();
        w = WriteFrame(frame, key, source.size(), source.Reader(), data_->sink());
        // The encoded key is known only after the frame has been written, so duplicates are found
        // afterwards and taken back.
        auto known = archived_.find(w.ekey);
        if (known != archived_.end()) {
          // On the network already: in a listed archive, or in one made now for another file.
          data_->Drop(at);
          f.archive = known->second.archive;
          f.offset = known->second.offset;
          if (f.archive.empty()) newMembers_.push_back(b_.files.size());
        } else {
          // Keep may close a full archive, yet the number and the offset stay right because both
          // refer to the archive that holds this object.
          const size_t number = data_->Keep(w.ekey, at);
          archived_.emplace(w.ekey, Placement{{}, at, number});
          newMembers_.push_back(b_.files.size());
          f.offset = at;
        }
      }
      f.ckey = w.ckey;
      f.ekey = w.ekey;
      f.esize = w.size;
      f.headerSize = w.headerSize;
      b_.files.push_back(std::move(f));
    }
  }

  void WriteManifest() {
    // The install manifest: every file with its tags, in path order.
    fixtures::InstallManifestFile manifest;
    // Tag entries are positions in b_.files, and the manifest lists its files in that order.
    manifest.tags = tags_.Records(b_.files);
    for (const BuiltFile& f : b_.files) manifest.files.push_back({f.path, f.ckey, static_cast<uint32_t>(f.csize)});
    const Bytes bytes = manifest.Serialize();
    const WrittenFrame w = WriteLooseFrame(o_.manifestFrame, bytes);
    b_.installCKey = w.ckey;
    b_.installEKey = w.ekey;
    b_.installCSize = bytes.size();
    b_.installESize = w.size;
    // A network needs one archive at least: with every file loose the manifest is its member.
    if (carried_.empty() && newMembers_.empty()) {
      const uint64_t at = data_->position();
      // The unsealed frame goes in, because Commit gets the sealer for the archive as a whole.
      data_->sink().Append(looseBytes_.data(), looseBytes_.size());
      data_->Keep(w.ekey, at);
    }
    // Closes the last archive, after which each number in archived_ has a key in made_. Nothing
    // may be added to the data archives from here on.
    made_ = data_->Finish();
    for (size_t i : newMembers_) {
      BuiltFile& f = b_.files[i];
      // The encoded key leads to the archive number and the number to the key: number 1 gives the
      // key of the second archive made in this run.
      f.archive = made_[archived_.at(f.ekey).number].key;
    }
    b_.archives = carried_;
    // Carried archives keep their positions and new ones follow, so the numbers in the group index
    // stay the same for the old archives.
    b_.archives.insert(b_.archives.end(), made_.begin(), made_.end());
  }

  void WriteEncodingTable() {
    // Content key -> encoded keys, encoded key -> ESpec and size, for every file and the
    // install manifest.
    struct CEntry {
      uint64_t csize;
      std::vector<Bytes> ekeys;
    };
    // The maps put both entry lists in key order, which a valid encoding table needs.
    std::map<Bytes, CEntry> c;
    std::map<Bytes, std::pair<std::string, uint64_t>> e;
    // Files with equal content share one entry. The same content framed in two ways gets two
    // encoded keys under one content key; a repeated encoded key adds nothing, and the first size
    // and ESpec are kept.
    auto add = [&](const Bytes& ckey, uint64_t csize, const Bytes& ekey, const std::string& espec, uint64_t esize) {
      CEntry& entry = c.emplace(ckey, CEntry{csize, {}}).first->second;
      if (std::find(entry.ekeys.begin(), entry.ekeys.end(), ekey) == entry.ekeys.end()) entry.ekeys.push_back(ekey);
      e.emplace(ekey, std::make_pair(espec, esize));
    };
    for (const BuiltFile& f : b_.files) add(f.ckey, f.csize, f.ekey, f.espec, f.esize);
    add(b_.installCKey, b_.installCSize, b_.installEKey, ESpecText(ParseFrameSpec(o_.manifestFrame), CryptKeyOf()),
        b_.installESize);
    fixtures::EncodingTableFile table;
    table.cPageKiB = table.ePageKiB = o_.pageKiB;
    // Removes the default ESpec, which would otherwise take index 0 even if no object used it.
    table.especs.clear();
    std::map<std::string, uint32_t> especIndex;
    for (const auto& [ekey, v] : e) {
      // The index is the place the text is about to take. If the entries use "z", "n", "z" in key
      // order, the table holds z and n and the indices are 0, 1, 0.
      if (especIndex.emplace(v.first, static_cast<uint32_t>(table.especs.size())).second)
        table.especs.push_back(v.first);
    }
    for (const auto& [ckey, entry] : c) table.cEntries.push_back({ckey, entry.csize, entry.ekeys});
    for (const auto& [ekey, v] : e) table.eEntries.push_back({ekey, especIndex.at(v.first), v.second});
    // The table can't hold an entry for itself, as its keys depend on its finished bytes, so its
    // own ESpec is stored apart.
    table.ownESpec = ESpecText(ParseFrameSpec(o_.encodingFrame), CryptKeyOf());
    const Bytes bytes = table.Serialize();
    if (bytes.empty()) throw std::invalid_argument("an encoding table entry does not fit a page: raise the page size");
    const WrittenFrame w = WriteLooseFrame(o_.encodingFrame, bytes);
    b_.encodingCKey = w.ckey;
    b_.encodingEKey = w.ekey;
    b_.encodingCSize = bytes.size();
    b_.encodingESize = w.size;
  }

  // Covers carried and new archives alike and must follow WriteManifest, which completes the list.
  void WriteGroup() {
    Bytes index = GroupIndexBytes(b_.archives, &b_.archiveGroup);
    b_.archiveGroupIndexSize = index.size();
    WriteLoose("data", b_.archiveGroup, index, ".index");
  }

  // Makes a patch for each file that the previous build has at the same path with other content.
  // Patches with equal bytes share one object, and the manifest gathers them by target content.
  void WritePatches() {
    std::map<std::string, const BuiltFile*> before;
    for (const BuiltFile& f : previous_->files) before[f.path] = &f;
    std::map<std::string, const FileSpec*> oldFiles, newFiles;
    for (const FileSpec& f : o_.previousFiles) oldFiles[f.path] = &f;
    for (const FileSpec& f : o_.files) newFiles[f.path] = &f;
    ArchiveWriter archives(o_.out, o_.patchArchiveSize, sealer_, [this](const Bytes& key, const std::string& suffix) {
      return ObjectFile("patch", key, suffix);
    });
    std::map<Bytes, Placement> placed;  // patches written, by key
    std::vector<size_t> members;
    std::map<Bytes, fixtures::PatchManifestRecord> records;
    for (const BuiltFile& f : b_.files) {
      auto old = before.find(f.path);
      if (old == before.end() || old->second->ckey == f.ckey) continue;
      auto oldSpec = oldFiles.find(f.path);
      if (oldSpec == oldFiles.end()) {
        throw std::invalid_argument("the previous build's '" + f.path + "' is not among the previous files");
      }
      const Bytes base = Source(*oldSpec->second).All();
      // Patches are made against the data the previous build published, so the file given now must
      // hash to the content key recorded then.
      if (fixtures::Md5(base) != old->second->ckey) {
        throw std::invalid_argument("the previous file '" + f.path + "' is not the one of build " +
                                    std::to_string(previous_->buildId));
      }
      const Bytes patch = fixtures::MakeZbsdiff(base, Source(*newFiles.at(f.path)).All());
      BuiltPatch p;
      p.path = f.path;
      p.targetCKey = f.ckey;
      p.sourceKey = o_.patchSource == PatchSource::kEncodedKey ? old->second->ekey : old->second->ckey;
      p.sourceSize = old->second->csize;
      p.patchKey = fixtures::Md5(patch);
      p.size = patch.size();
      auto done = placed.find(p.patchKey);
      if (done != placed.end()) {
        p.offset = done->second.offset;
        // A loose patch has no archive, so its archive key stays empty; for the others the key is
        // filled in after Finish.
        if (done->second.number != kLoose) members.push_back(b_.patches.size());
      } else if (newFiles.at(f.path)->loosePatch) {
        WriteLoose("patch", p.patchKey, patch);
        placed.emplace(p.patchKey, Placement{{}, 0, kLoose});
      } else {
        // Read before the append, so that it is the start of the patch.
        p.offset = archives.position();
        archives.sink().Append(patch.data(), patch.size());
        placed.emplace(p.patchKey, Placement{{}, p.offset, archives.Keep(p.patchKey, p.offset)});
        members.push_back(b_.patches.size());
      }
      // Two paths with the same new content share one record, which lists the patches from each of
      // their sources.
      fixtures::PatchManifestRecord& r = records[f.ckey];
      r.targetKey = f.ckey;
      r.targetSize = f.csize;
      const bool listed = std::any_of(r.patches.begin(), r.patches.end(), [&p](const fixtures::PatchManifestPatch& x) {
        return x.sourceKey == p.sourceKey && x.patchKey == p.patchKey;
      });
      // A record takes 16 patches at most, with ordinals 0 to 15 in the order of arrival. Further
      // ones are still written and kept in the build record.
      if (!listed && r.patches.size() < 16) {
        r.patches.push_back({p.sourceKey, p.sourceSize, p.patchKey, static_cast<uint32_t>(p.size),
                             static_cast<uint8_t>(r.patches.size())});
      }
      b_.patches.push_back(std::move(p));
    }
    b_.patchArchives = archives.Finish();
    for (size_t i : members) {
      BuiltPatch& p = b_.patches[i];
      // Works only after Finish, when the archive that each number stands for has its key.
      p.archive = b_.patchArchives[placed.at(p.patchKey).number].key;
    }
    // With loose patches only there is no group; its key stays empty, and the record and the
    // configurations leave it out.
    if (!b_.patchArchives.empty()) {
      Bytes index = GroupIndexBytes(b_.patchArchives, &b_.patchArchiveGroup);
      b_.patchArchiveGroupIndexSize = index.size();
      WriteLoose("patch", b_.patchArchiveGroup, index, ".index");
    }
    if (records.empty()) return;
    fixtures::PatchManifestFile manifest;
    // The map hands the records over sorted by target key. They are moved, so the map must not be
    // used afterwards.
    for (auto& [key, r] : records) manifest.records.push_back(std::move(r));
    Bytes bytes = manifest.Serialize(&b_.patchManifest);
    b_.patchManifestSize = bytes.size();
    WriteLoose("patch", b_.patchManifest, bytes);
  }

  // Each configuration is named by the MD5 of its text, so the text must be final before its key
  // is taken. The build configuration includes the patch manifest only if one was written.
  void WriteConfigs() {
    if (o_.cryptKey) {
      const std::string text = b_.KeyringText();
      b_.keyring = fixtures::Md5(Bytes(text.begin(), text.end()));
      WriteLoose("config", b_.keyring, Bytes(text.begin(), text.end()));
    }
    std::vector<std::pair<std::string, std::string>> cdn;
    // Keys and sizes are listed in the same order, which must also be the one given to
    // GroupIndexBytes: the group index refers to an archive by its position in this list.
    auto archiveLines = [&cdn](const std::string& name, const std::vector<ArchiveInfo>& list, const Bytes& group,
                               uint64_t groupSize) {
      std::vector<Bytes> keys;
      std::vector<uint64_t> sizes;
      for (const ArchiveInfo& a : list) {
        keys.push_back(a.key);
        sizes.push_back(a.indexSize);
      }
      cdn.push_back({name, Words(keys)});
      cdn.push_back({name + "-index-size", Words(sizes)});
      const std::string group_name = name == "archives" ? "archive-group" : "patch-archive-group";
      cdn.push_back({group_name, Hex(group)});
      cdn.push_back({group_name + "-index-size", std::to_string(groupSize)});
    };
    archiveLines("archives", b_.archives, b_.archiveGroup, b_.archiveGroupIndexSize);
    if (!b_.patchArchives.empty()) {
      archiveLines("patch-archives", b_.patchArchives, b_.patchArchiveGroup, b_.patchArchiveGroupIndexSize);
    }
    const std::string cdnText = ConfigText("CDN configuration", cdn);
    b_.cdnConfig = fixtures::Md5(Bytes(cdnText.begin(), cdnText.end()));
    WriteLoose("config", b_.cdnConfig, Bytes(cdnText.begin(), cdnText.end()));

    // The root names the build's listing (paths and content keys); nothing fetches it.
    std::string listing;
    for (const BuiltFile& f : b_.files) listing += Hex(f.ckey) + " " + f.path + "\n";
    std::vector<std::pair<std::string, std::string>> build = {
        {"root", Hex(fixtures::Md5(Bytes(listing.begin(), listing.end())))},
        {"install", Hex(b_.installCKey) + " " + Hex(b_.installEKey)},
        {"install-size", std::to_string(b_.installCSize) + " " + std::to_string(b_.installESize)},
        {"encoding", Hex(b_.encodingCKey) + " " + Hex(b_.encodingEKey)},
        {"encoding-size", std::to_string(b_.encodingCSize) + " " + std::to_string(b_.encodingESize)}};
    if (!b_.patchManifest.empty()) {
      build.push_back({"patch", Hex(b_.patchManifest)});
      build.push_back({"patch-size", std::to_string(b_.patchManifestSize)});
    }
    build.push_back({"build-name", b_.buildName});
    build.push_back({"build-uid", o_.product});
    const std::string buildText = ConfigText("Build configuration", build);
    b_.buildConfig = fixtures::Md5(Bytes(buildText.begin(), buildText.end()));
    WriteLoose("config", b_.buildConfig, Bytes(buildText.begin(), buildText.end()));
    if (!o_.pangolinKey.empty()) {
      // Written without WriteLoose and so not sealed, because this key is what a reader needs to
      // open the sealed objects.
      WriteFileAtomic(o_.out + "/keys/" + o_.pangolinName + ".pk", fixtures::PangolinKeyFile(o_.pangolinKey));
    }
  }

  // The largest value of the type, which no archive number reaches.
  static constexpr size_t kLoose = ~size_t{0};
  struct Placement {
    Bytes archive;  // a carried archive's key; empty for one made now
    uint64_t offset = 0;
    size_t number = 0;  // among the archives made now (kLoose: a loose patch)
  };

  // A reference: the options must live until Run returns, and the pointers from CryptKeyOf point
  // into them.
  const BuildOptions& o_;
  TagModel tags_;
  // Gets its key in Prepare. The archive writers hold a reference to it, so it is declared before
  // data_ and destroyed after it.
  Sealer sealer_;
  Build b_;
  std::optional<Build> previous_;
  std::vector<ArchiveInfo> carried_;
  std::vector<ArchiveInfo> made_;
  std::map<Bytes, Placement> archived_;  // objects in a listed archive, by encoded key
  std::vector<size_t> newMembers_;       // files whose object went into an archive made now
  std::unique_ptr<ArchiveWriter> data_;
  Bytes looseBytes_;  // the last object WriteLooseFrame wrote
};

}  // namespace

// Both ids are below the exclusion range, so a file without tags gets every platform and every
// locale.
std::vector<TagGroup> DefaultTagGroups() {
  return {{"Platform", 1, {"OSX", "Windows"}},
          {"Locale",
           2,
           {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR", "ruRU", "thTH",
            "zhCN", "zhTW"}}};
}

Build BuildTree(const BuildOptions& options) { return TreeBuilder(options).Run(); }

// Lists the regular files below a folder with paths relative to it. Only names and locations are
// collected; the data is read when the tree is built.
std::vector<FileSpec> FilesFromFolder(const std::string& folder) {
  std::vector<FileSpec> out;
  std::function<void(const std::string&)> walk = [&](const std::string& relative) {
    const std::string path = relative.empty() ? folder : folder + "/" + relative;
    DIR* dir = opendir(path.c_str());
    if (!dir) throw std::runtime_error("cannot read the folder " + path + ": " + std::strerror(errno));
    // The names are collected and the folder is closed before going deeper, so only one folder is
    // open at a time whatever the depth.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      const std::string rel = relative.empty() ? name : relative + "/" + name;
      struct stat st;
      // lstat does not follow symbolic links, so links are left out and a link to a parent folder
      // can't cause endless recursion. An entry that can't be examined is skipped.
      if (lstat((folder + "/" + rel).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(rel);
      } else if (S_ISREG(st.st_mode)) {
        FileSpec f;
        f.path = rel;
        f.source = folder + "/" + rel;
        out.push_back(std::move(f));
      }
    }
  };
  walk("");
  // readdir gives no fixed order, and sorting makes the result the same on every run.
  std::sort(out.begin(), out.end(), [](const FileSpec& a, const FileSpec& b) { return a.path < b.path; });
  return out;
}

}  // namespace contentnetwork
