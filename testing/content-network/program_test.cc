// The content-network program: a folder and options in, the tree and its summary out, as
// content/ and setup/ tests (which cannot link the library) use it.
#include <gtest/gtest.h>

#include "content/formats/config.h"
#include "content/formats/install_manifest.h"
#include "content/formats/product_tables.h"
#include "testing/content-fixtures/patch_writer.h"
#include "testing/content-network/round_trip_test_util.h"

namespace contentnetwork::test {
namespace {

// Runs the built program through the shell and checks its exit status, its text and the tree it
// leaves. Each test makes its folders and tree in a temporary directory of its own, so builds
// there are numbered from 1 unless an id is given. The tests that build successfully then load
// builds/PRODUCT/ID.build and compare the tree's objects and tables with that record. Standard
// error is merged into the outcome's text, which is why messages and summary are looked for in the
// same string.
Outcome Builder(const std::string& args) { return Execute("content-network", args); }

// A key of the summary, read the way a content test reads it.
quarn::Key SummaryKey(const std::string& summary, const char* name) {
  // A non-fatal EXPECT is used because gtest's ASSERT macros need a function that returns void.
  quarn::Key key;
  EXPECT_EQ(quarn::Config::ReadKey(summary.data(), summary.size(), name, &key), 1) << name << " in\n" << summary;
  return key;
}

// The manifest is stored as a data object under its encoded key and is still framed, so it is
// decoded before it is parsed. The parser has to use up the decoded bytes to the last one.
std::vector<std::string> Selected(const Build& b, const std::string& query) {
  const Decoded d = DecodeFrame(Stored(b, "data", b.installEKey));
  quarn::InstallManifest m;
  EXPECT_EQ(m.ParseBinary(d.bytes.data(), d.bytes.size()), d.bytes.size());
  // The test:: qualifier is needed: this function hides the shared helper of the same name from a
  // plain call.
  return test::Selected(m, query);
}

TEST(ContentNetworkProgram, BuildsAFolderAndPrintsItsSummary) {
  Input in;
  const std::string folder = in.Folder("one", {{"Corvale-Setup.exe", fixtures::PseudoRandomBytes(1, 30000)},
                                               {"Data/enUS/strings.txt", Sample(4000, 2)},
                                               {"Data/deDE/strings.txt", Sample(4000, 3)},
                                               {"readme file.txt", Sample(900, 4)}});
  const std::string tree = in.dir / "tree";
  // The globs are in single quotes because the command goes through a shell, which might otherwise
  // expand them against the working directory.
  const Outcome o = Builder("--out " + tree + " --input " + folder +
                            " --product wks --branch mesk --region us,eu --build-id 3095 --server http://127.0.0.1:9"
                            " --tags 'Data/enUS/*=enUS' --tags 'Data/deDE/*=deDE' --frame-for '*.txt=Z:1K'"
                            " --loose '*.exe' --product-config 'Windows'");
  ASSERT_EQ(o.status, 0) << o.out;
  const quarn::Key buildConfig = SummaryKey(o.out, "build-config");
  const quarn::Key cdnConfig = SummaryKey(o.out, "cdn-config");

  const Build b = ReadBuildRecord(tree + "/builds/wks/3095.build");
  // The record gives back exactly the printed text, so a run that prints anything besides its
  // summary fails here.
  EXPECT_EQ(b.Summary(), o.out);
  EXPECT_EQ(buildConfig, K(b.buildConfig));
  EXPECT_EQ(cdnConfig, K(b.cdnConfig));
  EXPECT_EQ(b.buildId, 3095u);
  ASSERT_EQ(b.files.size(), 4u);
  // An empty archive name marks a loose object, which is what --loose '*.exe' asked for.
  EXPECT_TRUE(b.FindFile("Corvale-Setup.exe")->archive.empty());
  // The .txt rule's Z:1K becomes 1K blocks, while the .exe matches no frame rule and keeps the
  // default Z, a single block of whatever size.
  EXPECT_EQ(b.FindFile("readme file.txt")->espec, "b:{1K*=z}");
  EXPECT_EQ(b.FindFile("Corvale-Setup.exe")->espec, "b:{*=z}");
  // The German strings carry deDE as their locale and drop out. The two files that match no --tags
  // rule are selected as well.
  EXPECT_EQ(Selected(b, "Windows enUS"),
            (std::vector<std::string>{"Corvale-Setup.exe", "Data/enUS/strings.txt", "readme file.txt"}));

  quarn::VersionInfo versions;
  ASSERT_TRUE(versions.ReadAll(S(ReadWholeFile(tree + "/wks/versions"))));
  // "versions" has one row, for the branch given, and not one for each region; the two regions
  // show up as two rows of "cdns" below.
  ASSERT_EQ(versions.entries().size(), 1u);
  EXPECT_EQ(versions.entries().front().Region, "mesk");
  EXPECT_EQ(versions.entries().front().BuildConfig, buildConfig);
  quarn::CDNInfo cdns;
  ASSERT_TRUE(cdns.ReadAll(S(ReadWholeFile(tree + "/wks/cdns"))));
  EXPECT_EQ(cdns.entries().size(), 2u);
  EXPECT_EQ(S(ReadWholeFile(tree + "/wks/blob/game")).find("\"tags\": [\"Windows\"]") != std::string::npos, true);
}

// Neither run gives --build-id, so the second one counts on from the build it finds in the tree
// and becomes build 2.
TEST(ContentNetworkProgram, NextRunMakesTheNextBuildAndItsPatches) {
  Input in;
  const Bytes big = Sample(100000, 1);
  const std::string one = in.Folder("one", {{"a.bin", big}, {"b.bin", Sample(100, 2)}});
  const std::string two = in.Folder("two", {{"a.bin", fixtures::EditedCopy(big, 3)}, {"b.bin", Sample(100, 2)}});
  const std::string tree = in.dir / "tree";
  ASSERT_EQ(Builder("--quiet --out " + tree + " --input " + one).status, 0);
  // 'a.*' matches a.bin, the one changed file, so its patch is loose and no patch archive is made
  // at all.
  const Outcome o = Builder("--out " + tree + " --input " + two + " --previous " + one + " --loose-patch 'a.*'");
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("build-id = 2\n"), std::string::npos);
  EXPECT_FALSE(SummaryKey(o.out, "patch-manifest").empty());
  const Build b = ReadBuildRecord(tree + "/builds/agent/2.build");
  ASSERT_EQ(b.patches.size(), 1u);
  EXPECT_TRUE(b.patches[0].archive.empty());
  EXPECT_TRUE(b.patchArchives.empty());
  // A patch is stored under the MD5 of its own bytes, so the key can be checked against the
  // object.
  EXPECT_EQ(fixtures::Md5(Stored(b, "patch", b.patches[0].patchKey)), b.patches[0].patchKey);
}

TEST(ContentNetworkProgram, TagGroupsOfItsOwn) {
  Input in;
  const std::string folder = in.Folder("one", {{"a.bin", Sample(10, 1)}, {"v/cache.bin", Sample(10, 2)}});
  const std::string tree = in.dir / "tree";
  // Platform is given again because a --tag-group replaces the default groups. The id 0x4001 also
  // shows that hex ids are read.
  ASSERT_EQ(Builder("--quiet --out " + tree + " --input " + folder +
                    " --tag-group Platform:1=Windows,OSX --tag-group Option:0x4001=Volatile --tags 'v/*=Volatile'")
                .status,
            0);
  const Build b = ReadBuildRecord(tree + "/builds/agent/1.build");
  // The rule gave this file Volatile alone, yet it also has both Platform tags: a file with no tag
  // of that group gets the whole group. OSX comes before Windows although the option named them
  // the other way round.
  EXPECT_EQ(b.FindFile("v/cache.bin")->tags, (std::vector<std::string>{"OSX", "Windows", "Volatile"}));
  // Without Volatile in the query the cache file stays out, even though it carries Windows. a.bin,
  // which matched no rule, is selected by both queries.
  EXPECT_EQ(Selected(b, "Windows"), (std::vector<std::string>{"a.bin"}));
  EXPECT_EQ(Selected(b, "Windows Volatile"), (std::vector<std::string>{"a.bin", "v/cache.bin"}));
}

TEST(ContentNetworkProgram, RefusesBadInvocations) {
  Input in;
  const std::string folder = in.Folder("one", {{"a.bin", Sample(10, 1)}});
  const std::string tree = in.dir / "tree";
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* message;
  };
  // Status 2 is for a command line that cannot be read, status 1 for one that is read but whose
  // values or build are refused. The cases share one tree, and the last needs it to hold no
  // previous build, so a new case that succeeds would have to use another tree.
  const Case cases[] = {
      {"no output", "--input " + folder, 2, "--out and --input are required"},
      {"unknown option", "--out " + tree + " --input " + folder + " --fast", 2, "unknown option --fast"},
      {"missing value", "--out " + tree + " --input", 2, "--input needs a value"},
      {"bad frame", "--out " + tree + " --input " + folder + " --frame X", 1, "frame spec 'X'"},
      {"no folder", "--out " + tree + " --input " + (in.dir / "none"), 1, "cannot read the folder"},
      {"unknown tag", "--out " + tree + " --input " + folder + " --tags '*=Linux'", 1,
       "tag 'Linux' is in no tag group"},
      {"bad crypt key", "--out " + tree + " --input " + folder + " --crypt-key 12=zz", 1, "hex"},
      {"patches without a previous build", "--out " + tree + " --input " + folder + " --previous " + folder, 1,
       "previous build"},
  };
  for (const Case& c : cases) {
    const Outcome o = Builder(c.args);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.out;
    EXPECT_NE(o.out.find(c.message), std::string::npos) << c.name << ": " << o.out;
  }
}

}  // namespace
}  // namespace contentnetwork::test
