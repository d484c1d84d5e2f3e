// A build pair: the patch manifest, patches in patch archives (with their group) or loose, each
// patch turning the old content into the new through the content library's applier.
#include <gtest/gtest.h>

#include "content/formats/config.h"
#include "content/formats/patch_manifest.h"
#include "content/io/file_buffer_handler.h"
#include "content/io/query_handler.h"
#include "content/patch/bspatch.h"
#include "testing/content-fixtures/patch_writer.h"
#include "testing/content-network/content_network.h"
#include "testing/content-network/round_trip_test_util.h"

namespace contentnetwork::test {
namespace {

// Makes two builds of a small product in one tree and checks the second build's patches by reading
// them back with the content library. MakePair runs the builds in order, the old files first,
// because the second build is patched against the first. The tests look a patch up in the manifest
// by the new content key and a key of the old file, fetch its bytes from a patch archive or a
// loose object, and let Apply rebuild the new content from the old. The last test covers previous
// files that BuildTree refuses.
FileSpec File(const std::string& path, Bytes bytes, bool loosePatch = false) {
  FileSpec f;
  f.path = path;
  f.bytes = std::move(bytes);
  f.loosePatch = loosePatch;
  return f;
}

// Applies the patch to base through the library's applier; the output must hash to ckey.
Bytes Apply(const netbench::TempDir& dir, const Bytes& base, const Bytes& patch, const Bytes& ckey) {
  WriteFileAtomic(dir / "base", base);
  tzl::RefPtr<quarn::FileBufferHandler> baseFile = new quarn::FileBufferHandler(dir / "base", true, false);
  tzl::RefPtr<quarn::MemoryBufferHandler> patchBytes = quarn::MemoryBufferHandler::MakeCopy(patch.data(), patch.size());
  // Apply runs once for each patch in the same folder, so the last run's output is removed first
  // and cannot pass for this one's.
  unlink((dir / "out").c_str());
  tzl::RefPtr<quarn::FileBufferHandler> out = new quarn::FileBufferHandler(dir / "out", false, false);
  // The base is read under an empty key, while the patch is read under the MD5 of its bytes, the
  // same value that the manifest names it by.
  quarn::PatchKeyedReader baseReader(baseFile.get(), quarn::Key());
  quarn::PatchKeyedReader patchReader(patchBytes.get(), K(fixtures::Md5(patch)));
  quarn::PatchOutputWriter writer(out.get(), K(ckey));
  EXPECT_EQ(quarn::BsPatch(baseReader, patchReader, writer, 16384, 16384), quarn::E_SUCCESS);
  // The output is closed before it is read back by name, since the handler would otherwise hold it
  // until the function returns.
  out->Close(false);
  return ReadWholeFile(dir / "out");
}

// Both builds are stored below dir and Stored reads their objects from there, so the pair has to
// live as long as they are used.
struct Pair {
  netbench::TempDir dir;
  std::vector<FileSpec> before, after;
  Build one, two;
};

// Covers each kind of change: a.bin and c.txt are edited, b.bin stays the same, gone.bin is
// dropped and new.bin is added. The first test picks contents by position, so a.bin has to stay at
// index 0 and c.txt at index 2 in both lists.
void MakePair(Pair& p, PatchSource source = PatchSource::kEncodedKey) {
  const Bytes big = Sample(200000, 1);
  // Sample gives the same bytes for the same size and seed, which is how b.bin comes out unchanged
  // when it is made again for the second build.
  p.before = {File("a.bin", big), File("b.bin", Sample(3000, 2)), File("c.txt", Sample(9000, 3)),
              File("gone.bin", Sample(100, 4))};
  p.after = {File("a.bin", fixtures::EditedCopy(big, 5)), File("b.bin", Sample(3000, 2)),
             File("c.txt", fixtures::EditedCopy(Sample(9000, 3), 6), true), File("new.bin", Sample(500, 7))};
  BuildOptions o;
  o.out = p.dir / "tree";
  o.files = p.before;
  p.one = BuildTree(o);
  // The options are reused, so the second build goes to the same tree and product and finds the
  // first one as its previous build.
  o.files = p.after;
  o.makePatches = true;
  o.previousFiles = p.before;
  o.patchSource = source;
  p.two = BuildTree(o);
}

TEST(ContentNetworkPatches, EveryChangedFileGetsAPatchFromItsOldContent) {
  Pair p;
  MakePair(p);
  const Build& b = p.two;
  // Two patches for four new files: a.bin and c.txt. The other two are unchanged or have no old
  // content.
  ASSERT_EQ(b.patches.size(), 2u);

  const Bytes buildText = Stored(b, "config", b.buildConfig);
  quarn::BuildConfig build;
  ASSERT_TRUE(build.Parse(reinterpret_cast<const char*>(buildText.data()), buildText.size(), K(b.buildConfig)));
  EXPECT_EQ(build.patchKeys[0], K(b.patchManifest));
  EXPECT_EQ(build.patchSizes[0], b.patchManifestSize);
  const Bytes cdnText = Stored(b, "config", b.cdnConfig);
  quarn::CdnConfig cdn;
  ASSERT_TRUE(cdn.Parse(reinterpret_cast<const char*>(cdnText.data()), cdnText.size()));
  // c.txt's patch was asked to be loose, so a.bin's is the one patch left to archive, and one
  // archive holds it.
  ASSERT_EQ(cdn.patchArchiveCount(), 1u);
  EXPECT_EQ(cdn.patchArchives[0], K(b.patchArchives[0].key));
  EXPECT_EQ(cdn.patchArchiveGroup, K(b.patchArchiveGroup));
  EXPECT_EQ(cdn.patchArchiveIndexSizes[0], Stored(b, "patch", b.patchArchives[0].key, ".index").size());

  const Bytes manifestBytes = Stored(b, "patch", b.patchManifest);
  EXPECT_EQ(manifestBytes.size(), b.patchManifestSize);
  tzl::RefPtr<quarn::MemoryBufferHandler> handler =
      quarn::MemoryBufferHandler::MakeCopy(manifestBytes.data(), manifestBytes.size());
  tzl::RefPtr<quarn::ClientPatchManifest> manifest =
      quarn::ClientPatchManifest::Parse(handler.get(), K(b.patchManifest));
  ASSERT_TRUE(manifest);

  quarn::StaticArchiveIndex group;
  ASSERT_EQ(OpenIndex(group, Stored(b, "patch", b.patchArchiveGroup, ".index"), b.patchArchiveGroup), quarn::E_SUCCESS);
  const Bytes patchArchive = Stored(b, "patch", b.patchArchives[0].key);
  for (const BuiltPatch& patch : b.patches) {
    SCOPED_TRACE(patch.path);
    const BuiltFile* old = p.one.FindFile(patch.path);
    const BuiltFile* now = b.FindFile(patch.path);
    ASSERT_TRUE(old && now);
    quarn::PatchEntry found;
    // The pair of keys is the new file's content key and, with the default source, the old file's
    // encoded key.
    ASSERT_TRUE(manifest->FindPatch(K(now->ckey), K(old->ekey), &found));
    EXPECT_EQ(found.patchKey, K(patch.patchKey));
    EXPECT_EQ(found.patchSize, patch.size);
    // The source size is that of the old content, although the source is named by its encoded key
    // here.
    EXPECT_EQ(found.sourceSize, old->csize);
    // c.txt's patch is loose (it is in no patch archive); a.bin's is a member of the archive.
    Bytes bytes;
    quarn::Span span;
    const quarn::Result r = group.Find(K(patch.patchKey), &span);
    if (patch.path == "c.txt") {
      EXPECT_EQ(r, quarn::E_NOT_FOUND);
      EXPECT_TRUE(patch.archive.empty());
      bytes = Stored(b, "patch", patch.patchKey);
    } else {
      ASSERT_EQ(r, quarn::E_SUCCESS);
      // The low 32 bits of a group offset are the place within the archive. The high half is 0 for
      // the group's first and, here, sole archive.
      EXPECT_EQ(span.offset >> 32, 0u);
      EXPECT_EQ(span.offset & 0xFFFFFFFF, patch.offset);
      bytes.assign(patchArchive.begin() + patch.offset, patchArchive.begin() + patch.offset + span.size);
    }
    EXPECT_EQ(fixtures::Md5(bytes), patch.patchKey);
    const Bytes& target = (patch.path == "a.bin" ? p.after[0] : p.after[2]).bytes;
    EXPECT_EQ(Apply(p.dir, (patch.path == "a.bin" ? p.before[0] : p.before[2]).bytes, bytes, now->ckey), target);
    // A patch that is no smaller than the encoded new file would save no download.
    EXPECT_LT(patch.size, now->esize);
  }
  // Unchanged and new files have none.
  quarn::PatchEntry none;
  EXPECT_FALSE(manifest->FindPatch(K(b.FindFile("b.bin")->ckey), K(p.one.FindFile("b.bin")->ekey), &none));
  // new.bin is looked up with a.bin's old key, since it has no old file of its own.
  EXPECT_FALSE(manifest->FindPatch(K(b.FindFile("new.bin")->ckey), K(p.one.FindFile("a.bin")->ekey), &none));
}

// The manifest holds one kind of source key at a time: the old content key now finds the patch,
// and the old encoded key, which worked in the test above, does not.
TEST(ContentNetworkPatches, SourceMayBeTheContentKey) {
  Pair p;
  MakePair(p, PatchSource::kContentKey);
  const Bytes manifestBytes = Stored(p.two, "patch", p.two.patchManifest);
  tzl::RefPtr<quarn::MemoryBufferHandler> handler =
      quarn::MemoryBufferHandler::MakeCopy(manifestBytes.data(), manifestBytes.size());
  tzl::RefPtr<quarn::ClientPatchManifest> manifest =
      quarn::ClientPatchManifest::Parse(handler.get(), K(p.two.patchManifest));
  ASSERT_TRUE(manifest);
  quarn::PatchEntry found;
  EXPECT_TRUE(manifest->FindPatch(K(p.two.FindFile("a.bin")->ckey), K(p.one.FindFile("a.bin")->ckey), &found));
  EXPECT_FALSE(manifest->FindPatch(K(p.two.FindFile("a.bin")->ckey), K(p.one.FindFile("a.bin")->ekey), &found));
}

// Build 1 holds seed 1's content. Seed 3's bytes under the same path are refused, and so is an
// empty list while makePatches is set.
TEST(ContentNetworkPatches, PreviousFilesMustBeThePreviousBuilds) {
  netbench::TempDir dir;
  BuildOptions o;
  o.out = dir / "tree";
  o.files = {File("a.bin", Sample(4000, 1))};
  BuildTree(o);
  o.files = {File("a.bin", Sample(4000, 2))};
  o.makePatches = true;
  o.previousFiles = {File("a.bin", Sample(4000, 3))};  // not build 1's content
  EXPECT_THROW(BuildTree(o), std::invalid_argument);
  o.previousFiles.clear();  // missing
  EXPECT_THROW(BuildTree(o), std::invalid_argument);
  o.previousFiles = {File("a.bin", Sample(4000, 1))};
  // The right files are accepted after two refusals, which shows that the failed calls left build
  // 1 as the build to patch from.
  const Build b = BuildTree(o);
  EXPECT_EQ(b.patches.size(), 1u);
  EXPECT_FALSE(b.patchManifest.empty());
}

}  // namespace
}  // namespace contentnetwork::test
