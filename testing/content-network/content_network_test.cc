// A built tree read back with the content library's readers: configurations, encoding table,
// install manifest with its tags, archives, their indices and the group index, loose objects,
// every frame mode, the patch service's tables and the product configuration; the next build
// of a product; Pangolin-encrypted trees; refused options.
#include "testing/content-network/content_network.h"

#include <gtest/gtest.h>

#include "content/formats/config.h"
#include "content/formats/encoding_table.h"
#include "content/formats/install_manifest.h"
#include "content/formats/product_tables.h"
#include "content/io/query_handler.h"
#include "content/keys/key_ring.h"
#include "content/keys/pangolin_coder.h"
#include "content/keys/pangolin_key.h"
#include "setup/products/product_records.h"
#include "testing/content-network/round_trip_test_util.h"

namespace contentnetwork::test {
namespace {

// Builds small content trees in temporary folders and compares what the library's readers find
// there with what the returned Build claims. File and Options make the input, BuildTree writes the
// tree, and the keys in Build lead back to the stored objects through OpenTable, OpenManifest and
// ObjectOf. Each test has its own folder, so no state passes between tests. Within a test the
// order of builds matters: another build of the same product in the same folder continues from the
// one before it.
FileSpec File(const std::string& path, Bytes bytes, std::vector<std::string> tags = {}, std::string frame = "",
              bool loose = false) {
  FileSpec f;
  f.path = path;
  f.bytes = std::move(bytes);
  f.tags = std::move(tags);
  f.frame = std::move(frame);
  f.loose = loose;
  return f;
}

// The servers are just text for the "cdns" table here, since the tests read the tree from disk.
// Hosts stay unset, so the builder has to derive them from the server names.
BuildOptions Options(const std::string& out, std::vector<FileSpec> files) {
  BuildOptions o;
  o.out = out;
  o.servers = {"http://127.0.0.1:1", "http://127.0.0.2:1"};
  o.files = std::move(files);
  return o;
}

// The list is not in path order (enUS comes before deDE, osx before Extras), so tests that expect
// sorted paths depend on the builder's sorting. Changing tags, the loose flag or the set of paths
// here also changes the expected selections and the loose-object checks below.
std::vector<FileSpec> SampleFiles() {
  return {File("Agent.exe", fixtures::PseudoRandomBytes(1, 70000)),
          File("Data/base.pak", Sample(300000, 2), {}, "Z:64K"),
          File("Data/enUS/text.pak", Sample(5000, 3), {"enUS"}),
          File("Data/deDE/text.pak", Sample(5000, 4), {"deDE"}, "4"),
          File("osx/Info.plist", Sample(700, 5), {"OSX"}, "flat:N"),
          File("Extras/readme.txt", Sample(20000, 6), {"Windows", "enUS"}, "N:1000,Z:4K", true),
          File("empty.bin", {})};
}

// The encoding table of a build, from its loose object.
struct Table {
  // Declared before the table so that it is destroyed after it: members go in reverse order, and
  // the table is created on a raw pointer to this handler.
  tzl::RefPtr<quarn::MemoryBufferHandler> handler;
  std::unique_ptr<quarn::EncodingTableHandle> table;
};

// Finds the loose object by its encoded key, decodes it and checks size and MD5 before parsing, so
// a damaged object shows up before any failed lookup. The checks are EXPECT because the fatal
// ASSERT macros cannot be used in a function that returns a value.
Table OpenTable(const Build& b) {
  const Decoded d = DecodeFrame(Stored(b, "data", b.encodingEKey), nullptr, &b.encodingEKey, b.encodingCSize);
  EXPECT_EQ(d.result, quarn::E_SUCCESS);
  EXPECT_EQ(d.bytes.size(), b.encodingCSize);
  EXPECT_EQ(fixtures::Md5(d.bytes), b.encodingCKey);
  Table t;
  // A copy is needed because the decoded bytes are local to this function, while the returned
  // table is used after it ends.
  t.handler = quarn::MemoryBufferHandler::MakeCopy(d.bytes.data(), d.bytes.size());
  EXPECT_EQ(quarn::EncodingTable::Create(&t.table, t.handler.get(), K(b.encodingCKey), K(b.encodingEKey)),
            quarn::E_SUCCESS);
  return t;
}

// ParseBinary must report the full decoded size, so bytes left over after the last entry fail the
// check as well as a manifest that is cut short. No key ring is passed, so the manifest's frame
// must not be encrypted.
quarn::InstallManifest OpenManifest(const Build& b) {
  const Decoded d = DecodeFrame(Stored(b, "data", b.installEKey), nullptr, &b.installEKey, b.installCSize);
  EXPECT_EQ(d.result, quarn::E_SUCCESS);
  EXPECT_EQ(fixtures::Md5(d.bytes), b.installCKey);
  quarn::InstallManifest m;
  EXPECT_EQ(m.ParseBinary(d.bytes.data(), d.bytes.size()), d.bytes.size());
  return m;
}

// The file's object: its archive range, or the loose object.
Bytes ObjectOf(const Build& b, const BuiltFile& f) {
  // An empty archive key marks a loose object, stored under its own encoded key. Otherwise the
  // whole archive is read and the object is cut out at its offset, with its encoded size as the
  // length.
  if (f.archive.empty()) return Stored(b, "data", f.ekey);
  const Bytes archive = Stored(b, "data", f.archive);
  EXPECT_LE(f.offset + f.esize, archive.size());
  return Bytes(archive.begin() + f.offset, archive.begin() + f.offset + f.esize);
}

TEST(ContentNetworkTree, ConfigurationsNameEveryObjectOfTheBuild) {
  netbench::TempDir dir;
  const Build b = BuildTree(Options(dir / "tree", SampleFiles()));

  const Bytes buildText = Stored(b, "config", b.buildConfig);
  // A configuration's key is the MD5 of its text, so this ties the stored bytes to the name they
  // are stored under.
  EXPECT_EQ(fixtures::Md5(buildText), b.buildConfig);
  quarn::BuildConfig build;
  ASSERT_TRUE(build.Parse(reinterpret_cast<const char*>(buildText.data()), buildText.size(), K(b.buildConfig)));
  // Build has no field for a root key, so presence is all that can be compared here.
  EXPECT_FALSE(build.rootKey.empty());
  // In these pairs element 0 belongs to the decoded content and element 1 to the encoded object,
  // for keys and sizes alike.
  EXPECT_EQ(build.encodingKeys[0], K(b.encodingCKey));
  EXPECT_EQ(build.encodingKeys[1], K(b.encodingEKey));
  EXPECT_EQ(build.encodingSizes[0], b.encodingCSize);
  EXPECT_EQ(build.encodingSizes[1], b.encodingESize);
  EXPECT_EQ(build.installKeys[0], K(b.installCKey));
  EXPECT_EQ(build.installKeys[1], K(b.installEKey));
  EXPECT_EQ(build.installSizes[0], b.installCSize);
  EXPECT_EQ(build.installSizes[1], b.installESize);
  // Options leaves makePatches off, so the configuration must name no patch manifest; the patch
  // archive count further down is zero for the same reason.
  EXPECT_TRUE(build.patchKeys[0].empty());

  const Bytes cdnText = Stored(b, "config", b.cdnConfig);
  EXPECT_EQ(fixtures::Md5(cdnText), b.cdnConfig);
  quarn::CdnConfig cdn;
  cdn.ownKey = K(b.cdnConfig);
  ASSERT_TRUE(cdn.Parse(reinterpret_cast<const char*>(cdnText.data()), cdnText.size()));
  // Fatal on a mismatch, because the loop indexes the parsed lists by the positions of b.archives.
  // The order counts too: the group index refers to an archive by its position in this list.
  ASSERT_EQ(cdn.archiveCount(), b.archives.size());
  for (size_t i = 0; i < b.archives.size(); ++i) {
    EXPECT_EQ(cdn.archives[i], K(b.archives[i].key));
    EXPECT_EQ(cdn.archiveIndexSizes[i], Stored(b, "data", b.archives[i].key, ".index").size());
  }
  EXPECT_EQ(cdn.archiveGroup, K(b.archiveGroup));
  EXPECT_EQ(cdn.archiveGroupIndexSize, Stored(b, "data", b.archiveGroup, ".index").size());
  EXPECT_EQ(cdn.patchArchiveCount(), 0u);

  // The encoding table knows every file and the install manifest.
  Table t = OpenTable(b);
  for (const BuiltFile& f : b.files) {
    quarn::Key ekey;
    uint64_t csize = 0, esize = 0;
    // Follows the reader's path: content key to encoded key, then encoded key to encoded size and
    // frame spec. The sample files differ in size or seed, so each content key has a single
    // encoded key to match.
    ASSERT_EQ(t.table.get()->get()->GetEKey(K(f.ckey), &ekey, &csize), quarn::E_SUCCESS) << f.path;
    EXPECT_EQ(ekey, K(f.ekey)) << f.path;
    EXPECT_EQ(csize, f.csize) << f.path;
    ASSERT_EQ(t.table->GetESize(K(f.ekey), &esize), quarn::E_SUCCESS);
    EXPECT_EQ(esize, f.esize) << f.path;
    char espec[256];
    size_t length = 0;
    ASSERT_EQ(t.table.get()->get()->GetESpec(K(f.ekey), espec, sizeof espec, &length, &esize), quarn::E_SUCCESS);
    EXPECT_EQ(std::string(espec, length), f.espec);
  }
  quarn::Key imEKey;
  ASSERT_EQ(t.table.get()->get()->GetEKey(K(b.installCKey), &imEKey), quarn::E_SUCCESS);
  EXPECT_EQ(imEKey, K(b.installEKey));
  uint64_t imESize = 0;
  ASSERT_EQ(t.table->GetESize(K(b.installEKey), &imESize), quarn::E_SUCCESS);
  EXPECT_EQ(imESize, b.installESize);
  EXPECT_LE(b.installCSize, 2 * b.installESize);  // the 'N' manifest fits the engine's decode buffer
}

TEST(ContentNetworkTree, InstallManifestSelectsByTags) {
  netbench::TempDir dir;
  const Build b = BuildTree(Options(dir / "tree", SampleFiles()));
  const quarn::InstallManifest m = OpenManifest(b);
  ASSERT_EQ(m.entries().size(), b.files.size());
  // Pairs entries by position, so Build::files must be in the manifest's order, not in the order
  // the files were passed in.
  for (size_t i = 0; i < b.files.size(); ++i) {
    EXPECT_EQ(m.entries()[i].Install, b.files[i].path);
    EXPECT_EQ(m.entries()[i].CKey, K(b.files[i].ckey));
    EXPECT_EQ(m.entries()[i].CSize, b.files[i].csize);
  }
  // Files in path order; untagged files carry every platform and locale.
  const std::vector<std::string> windowsUs = {"Agent.exe", "Data/base.pak", "Data/enUS/text.pak", "Extras/readme.txt",
                                              "empty.bin"};
  // Extras/readme.txt names Windows and enUS, so it is selected here and drops out of the deDE
  // query below. Data/enUS/text.pak names no platform, gets both, and so appears for Windows and
  // for OSX.
  EXPECT_EQ(Selected(m, "Windows enUS"), windowsUs);
  EXPECT_EQ(Selected(m, "Windows deDE"),
            (std::vector<std::string>{"Agent.exe", "Data/base.pak", "Data/deDE/text.pak", "empty.bin"}));
  // osx/Info.plist names no locale and therefore carries all of them, which is why it matches
  // enUS. It sorts last because the order is by bytes: upper case first, then "empty.bin" before
  // "osx".
  EXPECT_EQ(Selected(m, "OSX enUS"), (std::vector<std::string>{"Agent.exe", "Data/base.pak", "Data/enUS/text.pak",
                                                               "empty.bin", "osx/Info.plist"}));
  // The setup's query names no locale: only files of every locale.
  EXPECT_EQ(Selected(m, "Windows"), (std::vector<std::string>{"Agent.exe", "Data/base.pak", "empty.bin"}));
}

TEST(ContentNetworkTree, EveryFileDecodesFromItsArchiveOrLooseObject) {
  netbench::TempDir dir;
  const std::vector<FileSpec> files = SampleFiles();
  const Build b = BuildTree(Options(dir / "tree", files));
  // The samples total about 400,000 bytes, far below the default archive size of 256 MiB, so one
  // archive holds all members.
  ASSERT_EQ(b.archives.size(), 1u);
  quarn::StaticArchiveIndex index;
  ASSERT_EQ(OpenIndex(index, Stored(b, "data", b.archives[0].key, ".index"), b.archives[0].key), quarn::E_SUCCESS);
  EXPECT_EQ(index.elementCount(), b.archives[0].entries.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Looked up by path because Build::files is sorted while the input list is not.
    const BuiltFile* f = b.FindFile(files[i].path);
    ASSERT_NE(f, nullptr);
    // empty.bin is not marked loose, so this also demands that content of zero length still gets
    // an archive member.
    EXPECT_EQ(f->archive.empty(), files[i].loose) << f->path;
    if (!f->archive.empty()) {
      quarn::Span span;
      ASSERT_EQ(index.Find(K(f->ekey), &span), quarn::E_SUCCESS) << f->path;
      EXPECT_EQ(span.offset, f->offset);
      EXPECT_EQ(span.size, f->esize);
    }
    const Decoded d = DecodeFrame(ObjectOf(b, *f), nullptr, &f->ekey, f->csize);
    EXPECT_EQ(d.result, quarn::E_SUCCESS) << f->path;
    EXPECT_EQ(d.bytes, files[i].bytes) << f->path;
    EXPECT_EQ(fixtures::Md5(d.bytes), f->ckey);
  }
}

TEST(ContentNetworkTree, SameObjectIsStoredOnce) {
  netbench::TempDir dir;
  const Bytes data = Sample(3000, 9);
  // Two files of one content and frame share their object; a loose copy is found in the
  // archive first (it is listed there), and another frame makes another object.
  const Build b = BuildTree(Options(
      dir / "tree", {File("a", data), File("b", data), File("c", data, {}, "", true), File("d", data, {}, "N")}));
  ASSERT_EQ(b.archives.size(), 1u);
  // Four files make two members: a, b and c share the object in the default frame, and d has its
  // own in an 'N' frame.
  EXPECT_EQ(b.archives[0].entries.size(), 2u);
  const BuiltFile &a = *b.FindFile("a"), &bb = *b.FindFile("b"), &c = *b.FindFile("c"), &d = *b.FindFile("d");
  EXPECT_EQ(bb.ekey, a.ekey);
  EXPECT_EQ(bb.archive, a.archive);
  EXPECT_EQ(bb.offset, a.offset);
  EXPECT_EQ(c.archive, a.archive);
  // Although c's record points into the archive, its loose object must exist too, under the
  // encoded key and with the same bytes as the member.
  EXPECT_EQ(Stored(b, "data", c.ekey), ObjectOf(b, a));
  EXPECT_NE(d.ekey, a.ekey);
  EXPECT_EQ(d.ckey, a.ckey);
  // The encoding table lists both encoded keys of the content, the first one first.
  Table t = OpenTable(b);
  // Room for four keys where two are expected, so a surplus entry would show in the count.
  quarn::Key ekeys[4];
  uint64_t csize = 0;
  uint32_t count = 0;
  ASSERT_EQ(t.table.get()->get()->GetEKeys(K(a.ckey), &csize, ekeys, 4, &count), quarn::E_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ekeys[0], K(a.ekey));
  EXPECT_EQ(ekeys[1], K(d.ekey));
}

TEST(ContentNetworkTree, GroupIndexLocatesEveryMemberAcrossArchives) {
  netbench::TempDir dir;
  // One count on each side of 256, the point where the archive number outgrows a single byte.
  for (const size_t count : {size_t{5}, size_t{300}}) {
    SCOPED_TRACE(count);
    std::vector<FileSpec> files;
    // The size grows with the index, so no two files share content. Equal files would share one
    // object and there would be fewer archives than files.
    for (size_t i = 0; i < count; ++i) files.push_back(File("f" + std::to_string(i), Sample(40 + i, 10 + i)));
    // Each count needs its own tree. In a shared one the second round would be the next build and
    // would reuse the first round's objects.
    BuildOptions o = Options(dir / ("tree" + std::to_string(count)), files);
    o.archiveSize = 1;  // one file per archive
    const Build b = BuildTree(o);
    ASSERT_EQ(b.archives.size(), count);
    quarn::StaticArchiveIndex group;
    ASSERT_EQ(OpenIndex(group, Stored(b, "data", b.archiveGroup, ".index"), b.archiveGroup), quarn::E_SUCCESS);
    // The archive number takes one byte above the member offsets, two beyond 256 archives.
    const uint32_t width = count > 256 ? 6 : 5;
    EXPECT_EQ(group.offsetBytes(), width);
    EXPECT_EQ(group.elementCount(), count);
    for (size_t a = 0; a < b.archives.size(); ++a) {
      for (const IndexEntry& e : b.archives[a].entries) {
        quarn::Span span;
        ASSERT_EQ(group.Find(K(e.key), &span), quarn::E_SUCCESS);
        // The group index packs the archive's position above the low 32 bits, which keep the
        // member's offset in that archive. Position 299 is 0x12B and needs two bytes, giving the
        // six-byte width; position 4 fits in one, giving five.
        EXPECT_EQ(span.offset >> 32, a);
        EXPECT_EQ(span.offset & 0xFFFFFFFF, e.offset);
        EXPECT_EQ(span.size, e.size);
      }
    }
  }
}

TEST(ContentNetworkTree, EncodingTableSpansPages) {
  netbench::TempDir dir;
  std::vector<FileSpec> files;
  for (int i = 0; i < 200; ++i) files.push_back(File("dir/file" + std::to_string(i), Sample(10 + i, 100 + i)));
  BuildOptions o = Options(dir / "tree", files);
  // Small pages make the table split. With 16-byte MD5 keys, 200 content entries of at least two
  // keys take over 6,400 bytes, or seven pages of 1 KiB, and 200 encoded entries of at least one
  // key take 3,200 bytes, or four pages. Both exceed the three pages checked below.
  o.pageKiB = 1;
  const Build b = BuildTree(o);
  Table t = OpenTable(b);
  EXPECT_GT(t.table.get()->get()->cPageCount(), 3u);
  EXPECT_GT(t.table.get()->get()->ePageCount(), 3u);
  for (const BuiltFile& f : b.files) {
    quarn::Key ekey;
    ASSERT_EQ(t.table.get()->get()->GetEKey(K(f.ckey), &ekey), quarn::E_SUCCESS) << f.path;
    EXPECT_EQ(ekey, K(f.ekey));
  }
}

TEST(ContentNetworkTree, EveryFrameModeDecodes) {
  netbench::TempDir dir;
  const char* const specs[] = {
      "N",          "Z",        "4",   "flat:N",   "flat:Z",  "flat:4",    "Z:1K",
      "N:100,Z:4K", "EZ",       "EA4", "ESN:3000", "F(Z:1K)", "F(flat:Z)", "N:10,F(4:1K):4K,EZ",
      "flat:EZ",    "F(EN:512)"};
  std::vector<FileSpec> files;
  uint32_t seed = 50;
  // The spec doubles as the path, which keeps paths unique, and the seed changes so that no two
  // files share content. At 9000 bytes the smaller block sizes give several blocks; "ESN:3000",
  // for example, cuts the file into three.
  for (const char* spec : specs) files.push_back(File(std::string("f/") + spec, Sample(9000, seed++), {}, spec));
  BuildOptions o = Options(dir / "tree", files);
  o.cryptKey = CryptKey{{1, 2, 3, 4, 5, 6, 7, 8}, fixtures::PseudoRandomBytes(9, 16)};
  const Build b = BuildTree(o);
  quarn::KeyRing keys;
  // The reader takes its key from the text the build provides, not from the options, so an error
  // in writing the keyring would also break the decoding below.
  const std::string keyring = b.KeyringText();
  ASSERT_EQ(keys.Parse(keyring.data(), keyring.size()), quarn::E_SUCCESS);
  EXPECT_EQ(S(Stored(b, "config", b.keyring)), keyring);
  for (const FileSpec& spec : files) {
    const BuiltFile* f = b.FindFile(spec.path);
    ASSERT_NE(f, nullptr);
    const Bytes object = ObjectOf(b, *f);
    const bool flat = spec.frame.rfind("flat:", 0) == 0;
    // The encoded key: the MD5 of the header with a block table, else of the whole object.
    EXPECT_EQ(fixtures::Md5(flat ? object : Bytes(object.begin(), object.begin() + f->headerSize)), f->ekey)
        << spec.frame;
    const Decoded d = DecodeFrame(object, &keys, &f->ekey, f->csize);
    EXPECT_EQ(d.result, quarn::E_SUCCESS) << spec.frame;
    EXPECT_EQ(d.bytes, spec.bytes) << spec.frame;
    // Without a key ring the decoder has to report the missing key instead of returning
    // undecrypted bytes. The builder's own spec parser decides which frames this applies to.
    if (ParseFrameSpec(spec.frame).UsesEncryption()) {
      EXPECT_EQ(DecodeFrame(object, nullptr).result, quarn::E_MISSING_CRYPTKEY) << spec.frame;
    }
  }
}

TEST(ContentNetworkTree, ServiceTablesPointAtTheBuild) {
  netbench::TempDir dir;
  BuildOptions o = Options(dir / "tree", SampleFiles());
  // No branches are set, so "versions" takes its rows from the regions as well: two rows in the
  // given order, "us" first.
  o.regions = {"us", "eu"};
  o.productConfigTags = {"Windows", "x86_64"};
  // An explicit id replaces the automatic numbering, and as buildName is empty the name is derived
  // from it: "1.0.3095".
  o.buildId = 3095;
  const Build b = BuildTree(o);

  quarn::VersionInfo versions;
  ASSERT_TRUE(versions.ReadAll(S(ReadWholeFile(dir / "tree/agent/versions"))));
  ASSERT_EQ(versions.entries().size(), 2u);
  for (const auto& row : versions.entries()) {
    EXPECT_EQ(row.BuildConfig, K(b.buildConfig));
    EXPECT_EQ(row.CDNConfig, K(b.cdnConfig));
    EXPECT_EQ(row.BuildId, 3095u);
    EXPECT_EQ(row.VersionsName, "1.0.3095");
    EXPECT_EQ(row.ProductConfig, K(b.productConfig));
  }
  EXPECT_EQ(versions.entries().front().Region, "us");

  quarn::CDNInfo cdns;
  ASSERT_TRUE(cdns.ReadAll(S(ReadWholeFile(dir / "tree/agent/cdns"))));
  const quarn::CDNInfoEntry* eu = cdns.FindByName("eu");
  ASSERT_NE(eu, nullptr);
  EXPECT_EQ(eu->Path, "tpr/corvale");
  EXPECT_EQ(eu->ConfigPath, "tpr/configs/data");
  EXPECT_EQ(eu->GetServerUrls(), (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.2:1"}));
  EXPECT_EQ(eu->Hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

  // The product configuration, under the configuration path and as the patch service's blob.
  const std::string config = S(ReadWholeFile(dir / "tree/tpr/configs/data/" + KeyPath(b.productConfig)));
  EXPECT_EQ(fixtures::Md5(B(config)), b.productConfig);
  EXPECT_EQ(S(ReadWholeFile(dir / "tree/agent/blob/game")), config);
  Wickstart::JsonProductConfigParser parser;
  parser.Parse(config);
  EXPECT_EQ(parser.GetTags(), (std::vector<std::string>{"Windows", "x86_64"}));
  EXPECT_EQ(parser.GetUpdateMethod(), "containerless_qdpn");
  // The expected MD5 is the token two places after "all".
  const std::string blobs = S(ReadWholeFile(dir / "tree/agent/blobs"));
  const size_t all = blobs.find("\nall|");
  ASSERT_NE(all, std::string::npos);
  // find returns the position of the line break. Adding 5 skips the "\nall|" itself, and 33 more
  // skip the first token of 32 hex digits and its "|". With the line break at 100, the 32
  // characters compared start at 138.
  EXPECT_EQ(blobs.substr(all + 5 + 33, 32), Hex(b.productConfig));
}

TEST(ContentNetworkTree, NextBuildReusesWhatIsOnTheNetwork) {
  netbench::TempDir dir;
  std::vector<FileSpec> files = {File("a.bin", Sample(5000, 1)), File("b.bin", Sample(6000, 2)),
                                 File("c.bin", Sample(7000, 3))};
  const Build one = BuildTree(Options(dir / "tree", files));
  // Options took its files by value, so these edits leave the first build's input alone. Appending
  // d.bin first does not move c.bin, so index 2 still names it and the second build gets a, b and
  // d.
  files[1].bytes = Sample(6100, 20);               // changed
  files.push_back(File("d.bin", Sample(100, 4)));  // new
  files.erase(files.begin() + 2);                  // c.bin dropped
  const Build two = BuildTree(Options(dir / "tree", files));

  EXPECT_EQ(one.buildId, 1u);
  EXPECT_EQ(two.buildId, 2u);
  EXPECT_NE(two.buildConfig, one.buildConfig);
  // The first build's archive stays listed; the second holds only the new objects.
  ASSERT_EQ(two.archives.size(), 2u);
  EXPECT_EQ(two.archives[0].key, one.archives[0].key);
  // The new objects are b.bin's changed content and d.bin; a.bin keeps its key and its place in
  // the first archive.
  EXPECT_EQ(two.archives[1].entries.size(), 2u);
  EXPECT_EQ(two.FindFile("a.bin")->archive, one.archives[0].key);
  EXPECT_EQ(two.FindFile("a.bin")->ekey, one.FindFile("a.bin")->ekey);
  EXPECT_EQ(two.FindFile("b.bin")->archive, two.archives[1].key);
  quarn::StaticArchiveIndex group;
  ASSERT_EQ(OpenIndex(group, Stored(two, "data", two.archiveGroup, ".index"), two.archiveGroup), quarn::E_SUCCESS);
  // Three members of the first archive plus two of the second. The old object of b.bin counts as
  // well, since an archive that stays listed keeps all its members.
  EXPECT_EQ(group.elementCount(), 5u);  // c.bin's object is still in the first archive
  quarn::Span span;
  ASSERT_EQ(group.Find(K(two.FindFile("d.bin")->ekey), &span), quarn::E_SUCCESS);
  EXPECT_EQ(span.offset >> 32, 1u);

  quarn::VersionInfo versions;
  ASSERT_TRUE(versions.ReadAll(S(ReadWholeFile(dir / "tree/agent/versions"))));
  // Both builds write the same "versions" file, so it must now name the later one.
  EXPECT_EQ(versions.entries().front().BuildConfig, K(two.buildConfig));
  // Both builds stay readable (the engine's old-build road needs the first).
  EXPECT_EQ(OpenManifest(one).entries().size(), 3u);
  EXPECT_EQ(OpenManifest(two).entries().size(), 3u);

  const std::optional<Build> latest = LatestBuild(dir / "tree", "agent");
  ASSERT_TRUE(latest);
  // Comparing the whole record text covers the archive entries, files and keys in one step, and
  // shows that a record survives being read back and written again.
  EXPECT_EQ(latest->Record(), two.Record());

  // Fresh archives pack every object anew and list only them.
  BuildOptions fresh = Options(dir / "tree", files);
  fresh.freshArchives = true;
  const Build three = BuildTree(fresh);
  // One archive with a, b and d, although all three objects already lie in the earlier archives of
  // this tree.
  ASSERT_EQ(three.archives.size(), 1u);
  EXPECT_EQ(three.archives[0].entries.size(), 3u);
}

TEST(ContentNetworkTree, PangolinKeyEncryptsEveryObject) {
  netbench::TempDir dir;
  BuildOptions o = Options(dir / "tree", SampleFiles());
  o.pangolinKey = fixtures::PseudoRandomBytes(77, 32);
  o.pangolinName = "test";
  const Build b = BuildTree(o);

  quarn::PangolinKey key;
  ASSERT_EQ(quarn::PangolinKey::Load("test", dir / "tree/keys", &key), quarn::E_SUCCESS);
  quarn::PangolinCoder coder(key.data(), key.size());
  // The object's key and the absolute position in it select the key stream, so data can be decoded
  // in pieces of any length. For 2500 bytes the calls cover 1000, 1000 and 500 bytes at offset,
  // offset + 1000 and offset + 2000. The data is taken by value, so the caller's copy stays
  // encrypted.
  auto plain = [&coder](Bytes data, const Bytes& objectKey, uint64_t offset) {
    for (size_t at = 0; at < data.size(); at += 1000) {  // in pieces, as downloads arrive
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, data.size() - at));
      coder.Apply(data.data() + at, K(objectKey), offset + at, n);
    }
    return data;
  };
  const Bytes buildText = Stored(b, "config", b.buildConfig);
  // The key is still the MD5 of the plain text: the stored bytes must not match it, and the
  // decrypted ones must.
  EXPECT_NE(fixtures::Md5(buildText), b.buildConfig);
  EXPECT_EQ(fixtures::Md5(plain(buildText, b.buildConfig, 0)), b.buildConfig);
  quarn::StaticArchiveIndex index;
  const ArchiveInfo& a = b.archives[0];
  // An index is encrypted under its archive's key, counted from its own first byte.
  ASSERT_EQ(OpenIndex(index, plain(Stored(b, "data", a.key, ".index"), a.key, 0), a.key), quarn::E_SUCCESS);
  for (const BuiltFile& f : b.files) {
    const Bytes stored = ObjectOf(b, f);
    // An archive is encrypted as one object, so a member needs the archive's key and starts at its
    // offset there. A loose object uses its own encoded key from position 0.
    const Bytes object = f.archive.empty() ? plain(stored, f.ekey, 0) : plain(stored, f.archive, f.offset);
    const Decoded d = DecodeFrame(object, nullptr, &f.ekey, f.csize);
    EXPECT_EQ(d.result, quarn::E_SUCCESS) << f.path;
    EXPECT_EQ(fixtures::Md5(d.bytes), f.ckey) << f.path;
  }
  // The patch service's tables are not encrypted.
  quarn::VersionInfo versions;
  EXPECT_TRUE(versions.ReadAll(S(ReadWholeFile(dir / "tree/agent/versions"))));

  // The next build lists the same archives, so it needs the same key.
  o.pangolinKey = fixtures::PseudoRandomBytes(78, 32);
  EXPECT_THROW(BuildTree(o), std::invalid_argument);
  // With no earlier archives listed, nothing in the new build depends on the old key, so the
  // changed one is accepted.
  o.freshArchives = true;
  EXPECT_NO_THROW(BuildTree(o));
}

TEST(ContentNetworkTree, RefusesWhatCannotBeBuilt) {
  netbench::TempDir dir;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each change is
    // applied to fresh options that are otherwise valid, so the exception can be put down to that
    // one change.
    void (*change)(BuildOptions&);
  };
  const Case cases[] = {
      {"no files", [](BuildOptions& o) { o.files.clear(); }},
      {"'E' without a key", [](BuildOptions& o) { o.files[0].frame = "EZ"; }},
      {"bad frame spec", [](BuildOptions& o) { o.files[0].frame = "Q"; }},
      {"flat frame of two blocks", [](BuildOptions& o) { o.files[0].frame = "flat:Z:1K"; }},
      {"path twice", [](BuildOptions& o) { o.files.push_back(o.files[0]); }},
      {"path leaving the build", [](BuildOptions& o) { o.files[0].path = "../x"; }},
      {"absolute path", [](BuildOptions& o) { o.files[0].path = "/x"; }},
      {"unknown tag", [](BuildOptions& o) { o.files[0].tags = {"Linux"}; }},
      {"tag in two groups",
       [](BuildOptions& o) {
         // Windows is already in the default Platform group. The new group has an unused id, so
         // the repeated tag is the only conflict.
         o.tagGroups.push_back({"Other", 3, {"Windows"}});
       }},
      {"short crypt key id",
       [](BuildOptions& o) {
         o.cryptKey = CryptKey{{1, 2}, Bytes(16, 1)};
       }},
      {"bad Pangolin key", [](BuildOptions& o) { o.pangolinKey = Bytes(20, 1); }},
      {"patches without a previous build", [](BuildOptions& o) { o.makePatches = true; }},
      {"bad CDN path", [](BuildOptions& o) { o.cdnPath = "a//b"; }},
  };
  for (const Case& c : cases) {
    // Each case gets its own tree, because a record left by another case would count as a previous
    // build and spoil the case that needs none. The names serve as folder names and must stay
    // unique. The first file's 5000 bytes make "flat:Z:1K" need five blocks, where a flat frame
    // holds one.
    BuildOptions o = Options(dir / c.name, {File("a", Sample(5000)), File("b", {})});
    c.change(o);
    // Accepts any exception type, since BuildTree may report a problem as std::runtime_error or
    // std::invalid_argument.
    EXPECT_ANY_THROW(BuildTree(o)) << c.name;
  }
}

}  // namespace
}  // namespace contentnetwork::test
