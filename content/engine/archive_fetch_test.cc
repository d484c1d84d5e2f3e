// The archive-group fetches over a builder-made tree: the data and patch groups from the CDN
// configuration's indices, and a file fetched as the range of the archive that holds it.
#include "content/engine/archive_fetch.h"

#include <gtest/gtest.h>

#include "content/engine/engine_test_util.h"
#include "content/io/file_buffer_handler.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

// Both tests go through the same steps: build the tree into cdn, make the fetcher over it, then
// fetch the CDN configuration that names the archives.
class ArchiveFetch : public EngineTest {
 protected:
  void MakeFetcher() {
    ContentFetcherConfig config;
    config.cdnPath = "tpr/corvale";
    config.reporter = &reporter;
    config.cancelRequested = &cancel;
    tree = std::make_unique<TreeContentFetcher>(config, std::vector<std::string>{cdn});
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one; a failed fetch gives an empty configuration and the test goes on.
  quarn::CdnConfig FetchCdnConfig(const BuiltTree& b) {
    quarn::CdnConfig c;
    EXPECT_EQ(tree->FetchCdnConfig(&c, b.cdnConfig), quarn::E_SUCCESS);
    return c;
  }

  // Declared before tree, so it is destroyed after the fetcher that was given its address.
  std::atomic<bool> cancel{false};
  std::unique_ptr<TreeContentFetcher> tree;
};

TEST_F(ArchiveFetch, GroupsLocateEveryFileAndPatch) {
  // Two builds, the second with patches from the first: archives of both builds are listed,
  // the patches lie in patch archives.
  BuildCdn(base + "/in1", kInstalled, cdn, "--archive-size 1");
  const BuiltTree b =
      BuildCdn(base + "/in2", kNext, cdn, "--archive-size 1 --previous '" + base + "/in1' --patch-archive-size 1");
  MakeFetcher();
  const quarn::CdnConfig config = FetchCdnConfig(b);
  // The cancel hook at the end stops at index 2, so a tree with a single data archive would never
  // trigger it.
  ASSERT_GE(config.archiveCount(), 4u);
  ASSERT_GE(config.patchArchiveCount(), 2u);

  // Drops the calls recorded so far, so that the count below covers the data group alone.
  reporter.Clear();
  quarn::StaticArchiveIndexGroupPtr data;
  ASSERT_EQ(MakeDataArchiveGroup(*tree, &reporter, config, &data), quarn::E_SUCCESS);
  EXPECT_EQ(data->groupKey(), config.archiveGroup);
  std::vector<std::string> announced;
  // Fetching the indices may report downloads too; without them one call per index is left.
  for (const auto& c : reporter.Calls()) {
    if (!c.IsDownload()) announced.push_back(c.Text());
  }
  ASSERT_EQ(announced.size(), config.archiveCount());
  // The last index has its number equal to the count: with 4 archives the text is
  // (7,"",4,4,0,0,0).
  EXPECT_EQ(announced.back(), "(7,\"\"," + std::to_string(config.archiveCount()) + "," +
                                  std::to_string(config.archiveCount()) + ",0,0,0)");
  for (const BuiltFile& f : b.files) {
    quarn::Key ekey, archive;
    ekey.FromHex(f.ekey);
    quarn::Span span;
    ASSERT_EQ(data->Find(ekey, &archive, &span), quarn::E_SUCCESS) << f.path;
    EXPECT_EQ(archive.ToHex(), f.archive) << f.path;
    EXPECT_EQ(span.offset, f.offset) << f.path;
    EXPECT_EQ(span.size, f.esize) << f.path;
  }

  quarn::StaticArchiveIndexGroupPtr patches;
  ASSERT_EQ(MakePatchArchiveGroup(*tree, &reporter, config, &patches), quarn::E_SUCCESS);
  EXPECT_EQ(patches->groupKey(), config.patchArchiveGroup);
  std::istringstream lines(b.summary);
  size_t found = 0;
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 8 characters long, which is why the words are read from substr(8).
    if (line.rfind("patch = ", 0) != 0) continue;
    // patch = TARGET-CKEY SOURCE-KEY SOURCE-SIZE PATCH-KEY SIZE ARCHIVE OFFSET PATH
    std::istringstream w(line.substr(8));
    // The first five words are enough: the fourth is the key to look up and the fifth the size its
    // span must have. The archive, offset and path stay unread.
    std::string target, source, sourceSize, patchKey, size;
    w >> target >> source >> sourceSize >> patchKey >> size;
    quarn::Key key, archive;
    key.FromHex(patchKey);
    quarn::Span span;
    EXPECT_EQ(patches->Find(key, &archive, &span), quarn::E_SUCCESS) << line;
    EXPECT_EQ(std::to_string(span.size), size) << line;
    ++found;
  }
  // Without this a summary with no patch lines would pass, as the loop would check nothing.
  EXPECT_GE(found, 2u);

  // The reporter stops the group at an index.
  reporter.SetHook([](const RecordingReporter::Call& c) { return !(c.code == PROGRESS_DATA_ARCHIVES && c.a == 2); });
  // data still holds the group made above, so the empty pointer afterwards shows that a cancelled
  // call clears its output.
  EXPECT_EQ(MakeDataArchiveGroup(*tree, &reporter, config, &data), quarn::E_CANCEL);
  EXPECT_FALSE(data);
}

TEST_F(ArchiveFetch, FileFromItsArchiveOrNotFoundWhenLoose) {
  const BuiltTree b = BuildCdn(base + "/in", kNext, cdn, "--loose keep.txt");
  MakeFetcher();
  const quarn::CdnConfig config = FetchCdnConfig(b);
  quarn::BuildConfig build;
  ASSERT_EQ(tree->FetchBuildConfig(&build, b.buildConfig), quarn::E_SUCCESS);
  EncodingTableHolder table;
  ASSERT_EQ(tree->FetchEncodingTable(&table, build), quarn::E_SUCCESS);
  quarn::StaticArchiveIndexGroupPtr data;
  // The group is made without a reporter here, which the function accepts.
  ASSERT_EQ(MakeDataArchiveGroup(*tree, nullptr, config, &data), quarn::E_SUCCESS);

  const BuiltFile* archived = b.File("sub/b.bin");
  quarn::FileBufferHandler file(P("b.tmp"), false, false);
  ASSERT_TRUE(file.Open());
  quarn::Key ckey;
  ckey.FromHex(archived->ckey);
  // Goes in as the expected decoded size and comes back as the actual one.
  uint64_t size = archived->csize;
  ASSERT_EQ(FetchFileFromArchive(*tree, ckey, *data, *table.get(), &file, &size), quarn::E_SUCCESS);
  file.Close(false);
  EXPECT_EQ(size, archived->csize);
  // The map's contents carry a two-character "f:" prefix that the file on disk does not have.
  EXPECT_EQ("f:" + ReadFile(P("b.tmp")), kNext.at("sub/b.bin"));
  // The last request must be the file's own range, with its offset in the archive and its encoded
  // size, not the whole archive.
  const auto requests = tree->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().offset, archived->offset);
  EXPECT_EQ(requests.back().size, archived->esize);

  const BuiltFile* loose = b.File("keep.txt");
  ASSERT_EQ(loose->archive, "-");
  quarn::FileBufferHandler other(P("k.tmp"), false, false);
  ASSERT_TRUE(other.Open());
  ckey.FromHex(loose->ckey);
  size = loose->csize;
  // The encoding table is the build's own and the file belongs to the build, but it lies outside
  // the archives, so the caller gets the answer that sends it to the loose object.
  EXPECT_EQ(FetchFileFromArchive(*tree, ckey, *data, *table.get(), &other, &size), quarn::E_NOT_FOUND);
  other.Close(true);
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
