// quarn-tool encoding, index, patch-manifest and bspatch over files the fixture writers make.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testing/content-fixtures/patch_writer.h"
#include "testing/content-fixtures/table_writers.h"
#include "testing/quarn-tool/tool_test_util.h"

namespace {

using fixtures::Bytes;
using quarn_tool::testing::Execute;
using quarn_tool::testing::Outcome;

// Puts fixture bytes into the folder that ToolTest makes for each test, so tests can use the same
// file names without meeting.
class PagedCommands : public quarn_tool::testing::ToolTest {
 protected:
  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the tool is started on the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Outcome joins standard output and standard error, so this finds results and error messages
  // alike.
  static bool Has(const Outcome& o, const std::string& text) { return o.out.find(text) != std::string::npos; }
};

TEST_F(PagedCommands, Encoding) {
  const fixtures::EncodingTableFile t = fixtures::RandomEncodingTable(3, 100);
  const std::string path = Write("encoding", t.Serialize());
  Outcome r = Execute(tool + " encoding " + path);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r, "encoding table: ckey size 16, ekey size 16, ")) << r.out;
  EXPECT_TRUE(Has(r, "own espec " + t.ownESpec));
  // A listing begins each page with its first key, so the table's first entry has to follow "page
  // 0: ".
  EXPECT_TRUE(Has(r, "page 0: ckey " + fixtures::Hex(t.cEntries[0].ckey))) << r.out;

  const auto& c = t.cEntries[42];
  const auto& e = t.eEntries[7];
  // Both key sizes are 16, so the tool tries each key as a ckey and as an ekey. The extra lines
  // for failed lookups do not disturb Has, nor the status of 0.
  r = Execute(tool + " encoding " + path + " " + fixtures::Hex(c.ckey) + " " + fixtures::Hex(e.ekey));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(
      Has(r, "ckey " + fixtures::Hex(c.ckey) + " size " + std::to_string(c.csize) + ": " + fixtures::Hex(c.ekeys[0])))
      << r.out;
  EXPECT_TRUE(
      Has(r, "ekey " + fixtures::Hex(e.ekey) + " size " + std::to_string(e.esize) + " espec " + t.especs[e.especIndex]))
      << r.out;

  Bytes bad = t.Serialize();
  bad[2] = 9;
  r = Execute(tool + " encoding " + Write("bad", bad));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r, "not a valid encoding table (E_INTERNAL_DATA_ERROR)")) << r.out;
  // This text comes from the library's own log, which shows that the error sink was in place
  // during Create.
  EXPECT_TRUE(Has(r, "EncodingTable: ")) << r.out;
}

TEST_F(PagedCommands, Index) {
  const fixtures::ArchiveIndexFile f = fixtures::RandomArchiveIndex(4, 400, 16, 4, 4, 8, 4);
  Bytes key;
  const Bytes bytes = f.Serialize(&key);
  // Named by its key, as on the content network.
  const std::string named = Write(fixtures::Hex(key) + ".index", bytes);
  Outcome r = Execute(tool + " index " + named);
  ASSERT_EQ(r.status, 0) << r.out;
  // An entry takes 16 + 4 + 4 = 24 bytes, so a block of 4096 holds 170, and 400 entries need 3
  // blocks.
  EXPECT_TRUE(Has(r, "archive index: 400 entries in 3 blocks of 4 KiB (170 per block), key size 16")) << r.out;
  // Entry 333 is beyond the 170 that one block holds, so finding it shows that the listing goes on
  // past the first block.
  const auto& e = f.entries[333];
  EXPECT_TRUE(Has(r, fixtures::Hex(e.key) + " offset " + std::to_string(e.offset) + " size " + std::to_string(e.size)));

  // The same bytes under a name that is not a key are refused until --key is given.
  const std::string other = Write("index", bytes);
  r = Execute(tool + " index " + other);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r, "give it with --key HEX")) << r.out;
  // The option stands between the file and the keys to show that it is taken out wherever it is.
  // One of the two keys is absent from the index, yet the status is 0.
  r = Execute(tool + " index " + other + " --key " + fixtures::Hex(key) + " " + fixtures::Hex(e.key) + " " +
              fixtures::Hex(Bytes(16, 0xEE)));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r, fixtures::Hex(e.key) + ": " + fixtures::Hex(e.key) + " offset " + std::to_string(e.offset)));
  EXPECT_TRUE(Has(r, fixtures::Hex(Bytes(16, 0xEE)) + ": E_NOT_FOUND"));
  // One flipped bit in the key is enough to have the same bytes refused.
  key[0] ^= 1;
  r = Execute(tool + " index " + other + " --key " + fixtures::Hex(key));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r, "(E_NOT_AVAILABLE)")) << r.out;
}

TEST_F(PagedCommands, PatchManifest) {
  const fixtures::PatchManifestFile m = fixtures::SamplePatchManifest();
  Bytes key;
  const std::string path = Write("manifest", m.Serialize(&key));
  Outcome r = Execute(tool + " patch-manifest " + path + " --key " + fixtures::Hex(key));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r, "patch manifest: version 1, 2 blocks of 4096 bytes, ckey size 16, patch key size 16")) << r.out;
  EXPECT_TRUE(Has(r, "extended: ckey " + fixtures::Hex(m.extended->ckey))) << r.out;
  const auto& rec = m.records[8];
  EXPECT_TRUE(Has(r, "target " + fixtures::Hex(rec.targetKey) + " size " + std::to_string(rec.targetSize)));
  EXPECT_TRUE(Has(r, "  from " + fixtures::Hex(rec.patches[0].sourceKey) + " size " +
                         std::to_string(rec.patches[0].sourceSize) + ": patch " +
                         fixtures::Hex(rec.patches[0].patchKey)));
  EXPECT_TRUE(Has(r, "12 records"));
  // Parse gives no result code, so the message looked for is the one the library logs.
  key[5] ^= 1;
  r = Execute(tool + " patch-manifest " + path + " --key " + fixtures::Hex(key));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r, "key mismatch for patch manifest")) << r.out;
}

TEST_F(PagedCommands, BspatchChecksTheOutputAgainstItsContentKey) {
  const Bytes base = fixtures::PseudoRandomBytes(5, 200000);
  const Bytes target = fixtures::EditedCopy(base, 9);
  const std::string b = Write("base", base), p = Write("patch", fixtures::MakeZbsdiff(base, target));
  const std::string out = dir + "/out";
  Write("out", Bytes(300000, 1));  // an older, longer file there is replaced
  Outcome r = Execute(tool + " bspatch " + b + " " + p + " " + out + " --ckey " + fixtures::Hex(fixtures::Md5(target)));
  ASSERT_EQ(r.status, 0) << r.out;
  // The whole file is read and compared, so a tail left from the 300000 older bytes would fail the
  // test.
  std::ifstream in(out, std::ios::binary);
  EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == target);

  // The patch applies as before, but the key is that of the base, so the finished output cannot
  // match it. The output of the first run is still there at this point, so its absence afterwards
  // shows that it was removed.
  r = Execute(tool + " bspatch " + b + " " + p + " " + out + " --ckey " + fixtures::Hex(fixtures::Md5(base)));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r, "does not match its content key")) << r.out;
  EXPECT_FALSE(std::ifstream(out).good());  // nothing is left behind
  // The base stands in the patch's place, so reading the patch header fails, without any --ckey
  // being involved.
  r = Execute(tool + " bspatch " + b + " " + b + " " + out);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r, "failed to read the patch info: E_DATA_ERROR")) << r.out;
}

}  // namespace
