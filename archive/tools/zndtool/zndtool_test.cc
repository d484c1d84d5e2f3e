// zndtool round-trips files through the compression multiplexer and applies patches made by
// the independent patch writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/archive-fixtures/archive_writer.h"
#include "testing/archive-fixtures/patch_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a temporary folder of its own and runs the built zndtool through the shell on
// files in it, so a test checks what a user would see: exit status, output and files.
class ZndTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("CORVALE_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::string(bin) + "/archive/tools/zndtool/zndtool";
    // mkdtemp writes the folder's final name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zndtool_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // SetUp may have failed before dir_ was set; without this test the command would be "rm -rf "
    // with no folder.
    if (!dir_.empty()) {
      ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const Bytes& data) const {
    // The stream is a temporary, flushed and closed at the end of this statement, so the tool
    // started next finds the whole file.
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // A file that cannot be opened reads as empty, which ExtractRefusesNamesThatLeaveTheFolder uses
  // to show that a file was not made.
  Bytes Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Runs the tool; returns its exit status and puts its standard error into *err.
  int Run(const std::string& arguments, std::string* err = nullptr) const {
    const std::string errFile = Path("stderr");
    // The arguments reach the shell unquoted, so a backslash meant for the tool must be doubled
    // once more. The redirection empties the file first, so *err holds the messages of this run
    // alone.
    const int status = system((tool_ + " " + arguments + " 2>" + errFile).c_str());
    if (err) {
      std::ifstream in(errFile);
      err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the tool with standard output into *out.
  int RunOut(const std::string& arguments, std::string* out) const {
    const std::string outFile = Path("stdout");
    const int status = system((tool_ + " " + arguments + " >" + outFile + " 2>" + Path("stderr")).c_str());
    std::ifstream in(outFile);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string tool_, dir_;
};

// Makes repeatable data: over a long sample about a third is zeros, a third the letter 'a' and a
// third random, so there are runs to squeeze and stretches that resist. For example, bytes 0 to
// 699 are zero, 700 to 899 are 'a', 900 to 1199 are random, and zeros come back at 2100.
Bytes Sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (i / 700) % 3 == 0 ? 0 : (i / 300) % 2 ? static_cast<uint8_t>(rng()) : 'a';
  return b;
}

TEST_F(ZndTool, ZcompRoundTrips) {
  const std::pair<const char*, const char*> lists[] = {{"", "default"},
                                                       {"--list zlib:1", "zlib best"},
                                                       {"--list zero-run,zlib,zero-run+zlib", "all"},
                                                       {"--list 0x20 --block 512", "zero-run, 512-byte blocks"},
                                                       {"--list implode", "implode (stores)"}};
  // Empty and one-byte files are the edge cases. With --block 512, 4096 bytes make eight full
  // blocks and 4097 leave a ninth of a single byte.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{100000}}) {
    const Bytes data = Sample(size, static_cast<uint32_t>(size));
    Write("in", data);
    for (const auto& [options, name] : lists) {
      ASSERT_EQ(Run(std::string("zcomp ") + options + " " + Path("in") + " " + Path("z")), 0) << name;
      ASSERT_EQ(Run("unzcomp " + Path("z") + " " + Path("out")), 0) << name << " " << size;
      EXPECT_EQ(Read("out"), data) << name << " " << size;
      // About 33,000 of the 100,000 bytes are random and hardly shrink, so a limit of one half
      // leaves room for overhead yet fails if the runs are merely stored.
      if (size == 100000 && std::string(name) == "all") {
        EXPECT_LT(Read("z").size(), size / 2);
      }
    }
  }
}

TEST_F(ZndTool, UnzcompRefusesBrokenFiles) {
  Write("in", Sample(10000, 4));
  ASSERT_EQ(Run("zcomp " + Path("in") + " " + Path("z")), 0);
  const Bytes good = Read("z");
  Bytes lying = good;
  lying[8] = 0xFF, lying[12] = 0x7F;  // claims far more data than the file can hold
  Bytes corrupt = good;
  // The length stays right and the byte is sure to differ, so a size check alone would not find
  // this damage.
  corrupt[good.size() - 10] ^= 0xFF;
  const std::pair<const char*, Bytes> rows[] = {
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"lying size", lying},
      {"corrupt block", corrupt},
      {"not a zcomp file", Bytes(40, 'x')},
  };
  for (const auto& [name, bytes] : rows) {
    Write("bad", bytes);
    std::string err;
    EXPECT_EQ(Run("unzcomp " + Path("bad") + " " + Path("out"), &err), 1) << name;
    EXPECT_NE(err.find("zndtool: "), std::string::npos) << name;
  }
  EXPECT_EQ(Run("zcomp --list lzma " + Path("in") + " " + Path("z")), 1);
  EXPECT_EQ(Run("zcomp --list 0x12 " + Path("in") + " " + Path("z")), 1);
  EXPECT_EQ(Run("frobnicate"), 2);
}

TEST_F(ZndTool, PatchApplyBothContainers) {
  namespace fx = archivefixtures;
  const Bytes oldData = Sample(20000, 5);
  Bytes newData = oldData;
  // Changes 100 bytes in place, then inserts 3000 at 12000, which makes the new file 23000 bytes
  // long: the patch has to alter bytes and also take the tail from a shifted position.
  for (size_t i = 5000; i < 5100; ++i) newData[i] = static_cast<uint8_t>(i);
  newData.insert(newData.begin() + 12000, 3000, 0x42);
  const Bytes diff = fx::MakeBsdiff(oldData, newData, 11);
  const std::pair<const char*, Bytes> patches[] = {
      {"legacy BSDP", fx::LegacyPatchBlob(2, oldData, static_cast<uint32_t>(newData.size()), diff)},
      {"legacy BSD0", fx::LegacyPatchBlob(4, oldData, static_cast<uint32_t>(newData.size()), fx::PackBsd0(diff, true))},
      {"chunked BSDP", fx::ChunkedPatchBlob(oldData, newData, "BSDP", diff)},
      {"chunked BSD0", fx::ChunkedPatchBlob(oldData, newData, "BSD0", fx::PackBsd0(diff, false))},
  };
  Write("old", oldData);
  for (const auto& [name, blob] : patches) {
    Write("patch", blob);
    ASSERT_EQ(Run("patch-apply " + Path("patch") + " " + Path("old") + " " + Path("new")), 0) << name;
    EXPECT_EQ(Read("new"), newData) << name;
  }
  // The fixture tool's own patches apply too.
  Write("target", newData);
  const std::string fixtures =
      std::string(std::getenv("CORVALE_BINARY_DIR")) + "/testing/archive-fixtures/archive-fixtures";
  for (const char* kind : {"--legacy --bsd0", "--chunked --bsdp", "--chunked --copy"}) {
    ASSERT_EQ(
        system((fixtures + " patch " + kind + " " + Path("old") + " " + Path("target") + " " + Path("p")).c_str()), 0);
    ASSERT_EQ(Run("patch-apply " + Path("p") + " " + Path("old") + " " + Path("new")), 0) << kind;
    // The copy patch is expected to reproduce the old file whatever the target was. It runs last,
    // when "new" still holds newData, so a run that wrote nothing would be caught.
    EXPECT_EQ(Read("new"), std::string(kind) == "--chunked --copy" ? oldData : newData) << kind;
  }
}

TEST_F(ZndTool, PatchApplyReportsWhyItFails) {
  namespace fx = archivefixtures;
  const Bytes oldData = Sample(3000, 6), newData = Sample(3500, 7);
  Write("old", oldData);
  std::string err;
  // The patch was made for other data of the same length, 3000 bytes, so the size fits and the
  // digest has to reveal the wrong source. The chunked form reports MD5 here, the legacy form
  // below CRC.
  Write("patch", fx::ChunkedPatchBlob(Sample(3000, 8), newData, "BSDP", fx::MakeBsdiff(Sample(3000, 8), newData, 1)));
  EXPECT_EQ(Run("patch-apply " + Path("patch") + " " + Path("old") + " " + Path("new"), &err), 1);
  EXPECT_NE(err.find("(MD5 mismatch: expected 0x"), std::string::npos) << err;
  Write("patch", fx::LegacyPatchBlob(2, Sample(3000, 8), 3500, fx::MakeBsdiff(Sample(3000, 8), newData, 1)));
  EXPECT_EQ(Run("patch-apply " + Path("patch") + " " + Path("old") + " " + Path("new"), &err), 1);
  EXPECT_NE(err.find("(CRC mismatch: expected 0x"), std::string::npos) << err;
  Write("patch", fx::Concat({fx::PatchChunk(3000, 3500), fx::TransformChunk("BSDP", {})}));
  EXPECT_EQ(Run("patch-apply " + Path("patch") + " " + Path("old") + " " + Path("new"), &err), 1);
  EXPECT_NE(err.find("New style patch - couldn't find MD5 chunk"), std::string::npos) << err;
  // A chunked patch whose result digest does not match what it produces.
  Write("patch", fx::ChunkedPatchBlob(oldData, Sample(3500, 9), "BSDP", fx::MakeBsdiff(oldData, newData, 2)));
  EXPECT_EQ(Run("patch-apply " + Path("patch") + " " + Path("old") + " " + Path("new"), &err), 1);
  EXPECT_NE(err.find("the result's MD5 is"), std::string::npos) << err;
  // Source and result are both oldData, so the failure has to come from the transform named CPOG
  // and not from the file it is applied to.
  Write("patch", fx::ChunkedPatchBlob(oldData, oldData, "CPOG", {}));
  EXPECT_EQ(Run("patch-apply " + Path("patch") + " " + Path("old") + " " + Path("new"), &err), 1);
  EXPECT_NE(err.find("apply patch error"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST_F(ZndTool, ListExtractAndDumpEveryVersion) {
  namespace fx = archivefixtures;
  for (int version = 0; version <= 3; ++version) {
    // The options vary with the version so that four archives cover several combinations: 0 has
    // uncompressed tables, 1 compressed ones, 2 adds packed tables and 3 raw chunks of 4096 bytes.
    // The sector shift alternates between 0 and 3.
    fx::ArchiveSpec spec;
    spec.version = version;
    spec.sectorShift = version % 2 ? 3 : 0;
    spec.packedTables = version >= 2;
    spec.compressTables = version >= 1;
    spec.rawChunkSize = version == 3 ? 4096 : 0;
    std::vector<fx::MemberSpec> members;
    const struct {
      const char* name;
      fx::Storage storage;
      uint8_t type;
      bool cipher;
    } rows[] = {
        {"data\\plain.bin", fx::Storage::Plain, 0, false},     {"data\\zlib.bin", fx::Storage::Sectors, 0x02, true},
        {"data\\runs.bin", fx::Storage::Sectors, 0x22, false}, {"data\\implode.bin", fx::Storage::Sectors, 0x08, false},
        {"exploded.bin", fx::Storage::Exploded, 0, true},      {"single.bin", fx::Storage::SingleUnit, 0x02, false}};
    for (size_t i = 0; i < std::size(rows); ++i) {
      fx::MemberSpec m{rows[i].name, Sample(9000 + 1000 * i, static_cast<uint32_t>(i))};
      m.storage = rows[i].storage;
      m.blockType = rows[i].type;
      m.encipher = rows[i].cipher;
      m.adjustKey = rows[i].cipher && version % 2;
      members.push_back(m);
    }
    const std::string archive = "v" + std::to_string(version) + ".znd";
    Write(archive, fx::BuildArchive(spec, members));
    // Versions 0 and 1 are built without packed tables, and --packed must still find the same
    // members there.
    for (const char* packed : {"", "--packed "}) {
      std::string out;
      ASSERT_EQ(RunOut(std::string("list ") + packed + Path(archive), &out), 0) << version << packed;
      for (const fx::MemberSpec& m : members) {
        // The tabs on both sides of the size keep 9000 from matching the start of a longer number.
        EXPECT_NE(out.find(m.name + "\t" + std::to_string(m.data.size()) + "\t"), std::string::npos)
            << version << " " << m.name << "\n"
            << out;
      }
      if (!*packed) {
        EXPECT_NE(out.find("(listfile)"), std::string::npos) << "special names are listed from classic tables";
      }
      // Each extraction gets a folder of its own, such as out2 and out2p, so files left by an
      // earlier one cannot satisfy the comparison.
      const std::string dir = "out" + std::to_string(version) + (*packed ? "p" : "");
      ASSERT_EQ(Run(std::string("extract ") + packed + Path(archive) + " " + Path(dir)), 0) << version;
      for (const fx::MemberSpec& m : members) {
        std::string relative = m.name;
        for (char& c : relative) c = c == '\\' ? '/' : c;
        EXPECT_EQ(Read(dir + "/" + relative), m.data) << version << " " << m.name;
      }
    }
    std::string out;
    ASSERT_EQ(RunOut("dump " + Path(archive), &out), 0) << version;
    EXPECT_NE(out.find("version " + std::to_string(version)), std::string::npos) << out;
    EXPECT_NE(out.find("sectors, table"), std::string::npos) << out;
    EXPECT_NE(out.find("enciphered"), std::string::npos) << out;
    EXPECT_NE(out.find("data\\zlib.bin"), std::string::npos) << out;
  }
}

TEST_F(ZndTool, ExtractRefusesNamesThatLeaveTheFolder) {
  namespace fx = archivefixtures;
  // The bad name comes first, so finding good.txt afterwards shows that the refusal skips one
  // member and does not end the extraction, although the status is still 1.
  std::vector<fx::MemberSpec> members = {{"..\\escape.txt", Bytes{'x'}}, {"good.txt", Bytes{'g'}}};
  Write("evil.znd", fx::BuildArchive({}, members));
  std::string err;
  EXPECT_EQ(Run("extract " + Path("evil.znd") + " " + Path("x"), &err), 1);
  EXPECT_NE(err.find("refusing ..\\escape.txt"), std::string::npos) << err;
  EXPECT_EQ(Read("x/good.txt"), Bytes{'g'});
  // From folder x the bad name would land here, one level up. The member holds one byte, so an
  // empty result means that it was not written.
  EXPECT_TRUE(Read("escape.txt").empty());
  EXPECT_EQ(Run("list " + Path("missing.znd"), &err), 1);
  EXPECT_NE(err.find("cannot open"), std::string::npos);
  Write("junk.znd", Bytes(300, 'j'));
  EXPECT_EQ(Run("dump " + Path("junk.znd"), &err), 1);
  EXPECT_NE(err.find("bad magic"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST_F(ZndTool, CreateAddDeleteAndRestore) {
  const Bytes a = Sample(20000, 1), b = Sample(3000, 2);
  Write("a.bin", a);
  Write("b.bin", b);
  const std::string archive = Path("w.znd");
  ASSERT_EQ(Run("create --version 3 --chunk 4096 --compress-tables --list zero-run,zlib " + archive), 0);
  std::string err;
  EXPECT_NE(Run("create " + archive, &err), 0) << "an existing file is not replaced";
  ASSERT_EQ(Run("add " + archive + " " + Path("a.bin") + "=dir/a " + Path("b.bin") + "=b"), 0);
  EXPECT_NE(Run("add " + archive + " " + Path("b.bin") + "=b", &err), 0) << "the member exists";
  EXPECT_NE(err.find("cannot create b"), std::string::npos) << err;
  // The new b comes from a.bin, so its size goes from 3000 to 20000. With --plain the stored size
  // equals it, which gives the two equal columns expected below.
  ASSERT_EQ(Run("add --replace --plain " + archive + " " + Path("a.bin") + "=b"), 0);
  std::string out;
  ASSERT_EQ(RunOut("list " + archive, &out), 0);
  EXPECT_NE(out.find("dir\\a\t20000\t"), std::string::npos) << out;
  EXPECT_NE(out.find("b\t20000\t20000\t80000000"), std::string::npos) << "replaced, stored as it is\n" << out;
  // Four backslashes in the source are two in the command and one after the shell, so the tool
  // receives dir\a, the form in which dir/a was listed.
  ASSERT_EQ(Run("delete " + archive + " dir\\\\a"), 0);
  EXPECT_NE(Run("delete " + archive + " nothing"), 0);
  ASSERT_EQ(Run("extract " + archive + " " + Path("out")), 0);
  EXPECT_EQ(Read("out/b"), a);
  ASSERT_EQ(RunOut("dump " + archive, &out), 0);
  EXPECT_NE(out.find("raw chunk size 4096"), std::string::npos) << out;
  // No backup: nothing to restore. A stale backup beside a whole archive is only deleted.
  EXPECT_NE(Run("restore-backup " + archive, &err), 0);
  EXPECT_NE(err.find("no backup"), std::string::npos) << err;
  Write("w.znd.writeCacheBackup", Bytes(100, 7));
  ASSERT_EQ(RunOut("restore-backup " + archive, &out), 0);
  EXPECT_NE(out.find("the archive is whole"), std::string::npos) << out;
  // A stream that could not open its file is not good(), which here means the backup is gone.
  EXPECT_FALSE(std::ifstream(Path("w.znd.writeCacheBackup")).good());
  EXPECT_NE(Run("create --version 2 --chunk 4096 " + Path("x.znd"), &err), 0) << "trailers need version 3";
}

}  // namespace
