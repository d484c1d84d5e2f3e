// The streaming file system in this process: streamed files appear in queries and listings,
// reads fetch through the transport and fill the partial file, every open of a file shares one
// record, deletes of streamed files do nothing, writes follow the options, flushes of other
// files reach the next driver, and the shutdown takes it all down.
#include "archive/streaming/streaming_file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "archive/io/locality.h"
#include "archive/streaming/streaming_test_util.h"
#include "archive/zfile/repair.h"
#include "platform/fault/fault_injection.h"

namespace Halvorn::Streaming {
namespace {

namespace File = Halvorn::File;
using namespace storagetest;

// Cases here run once per partial form, because what they check depends on how present bits are
// stored: in a trailer of the partial file or in a ".meta" beside it. The fixture's OpenStreamed
// and Bits pick the form from the test parameter, so a case must open through OpenStreamed to
// match what Bits reads.
class StreamingFileSystemTest : public storagetest::StreamingFormTest {};

// The size of 6 * C + 123 gives seven chunks, the last one short, so the case covers unaligned
// reads, the cut at the end and a chunk that is never touched.
TEST_P(StreamingFileSystemTest, AManifestFileAppearsAndFillsItsPartialFile) {
  const Bytes data = Sample(6 * C + 123, 1);
  Load(Source("a.bin", data));
  const std::string path = P("root/a.bin");
  EXPECT_EQ(File::Exists(path.c_str()), 1);
  File::FileInfo info;
  ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
  EXPECT_EQ(info.size, data.size());
  EXPECT_TRUE(IsStreamingPath(path.c_str()));

  File::StreamRecord* s = OpenStreamed(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(File::GetFileInfo(s)->size, data.size());
  Bytes got(3 * C);
  // Starting at C + 7 and ending at 4 * C + 7, the read touches chunks 1 to 4, and each is fetched
  // whole even though the first and last are only partly asked for.
  ASSERT_TRUE(File::ReadAt(s, got.data(), C + 7, static_cast<uint32_t>(got.size())));
  EXPECT_EQ(got, Bytes(data.begin() + C + 7, data.begin() + 4 * C + 7));
  Bytes tail(500);
  EXPECT_EQ(File::ReadAtEx(s, tail.data(), data.size() - 100, 500), 100u);  // cut at the end
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 100), Bytes(data.end() - 100, data.end()));
  uint32_t done = 0;
  EXPECT_FALSE(File::Read(s, tail.data(), 10, &done));  // no reads at the file position
  // Chunk 0 was not touched by either read. The fetched chunks are asked about only after the
  // flush, which writes the queued data and the bitfield.
  EXPECT_EQ(IsRangeLocal(s, 0, C), 0);
  ASSERT_TRUE(File::Flush(s));
  EXPECT_EQ(IsRangeLocal(s, C, 4 * C), 1);
  EXPECT_EQ(IsRangeLocal(s, 0, C), 0);
  ASSERT_TRUE(File::Close(s));
  // Bits reads the stored form after the close. Chunks 1 to 4 come from the first read, chunk 6
  // from the tail read at 6 * C + 23, and chunks 0 and 5 stay absent.
  EXPECT_EQ(Bits(path), (std::vector<bool>{false, true, true, true, true, false, true}));

  // The source goes away: what was fetched is read from the partial file.
  ASSERT_EQ(::unlink(P("cdn/a.bin").c_str()), 0);
  // With the source gone, chunks 1 to 3 can only come from the partial file, while a read in chunk
  // 0 has nowhere to get its bytes and must fail.
  s = OpenStreamed(path);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(File::ReadAt(s, got.data(), C, static_cast<uint32_t>(got.size())));
  EXPECT_EQ(got, Bytes(data.begin() + C, data.begin() + 4 * C));
  EXPECT_FALSE(File::ReadAt(s, got.data(), 0, 10));
  EXPECT_TRUE(File::Close(s));
}

// The second path has an extra "./", so sharing must go by the normalised path and not by the
// string given to Open.
TEST_P(StreamingFileSystemTest, EveryOpenOfAFileSharesOneRecord) {
  const Bytes data = Sample(2 * C, 2);
  Load(Source("a.bin", data));
  File::StreamRecord* first = OpenStreamed(P("root/a.bin"));
  File::StreamRecord* second = OpenStreamed(P("root/./a.bin"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // Both pointers are the same record, so this close only lowers the open count. If it freed the
  // record, the read through the second pointer would use freed memory.
  ASSERT_TRUE(File::Close(first));
  Bytes got(10);
  ASSERT_TRUE(File::ReadAt(second, got.data(), 5, 10));  // still open for its other user
  EXPECT_EQ(got, Bytes(data.begin() + 5, data.begin() + 15));
  ASSERT_TRUE(File::Close(second));
  // After the last close the path must open afresh. The pointer is not compared with the first,
  // since an allocator may hand out the same address again.
  File::StreamRecord* third = OpenStreamed(P("root/a.bin"));
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(File::Close(third));
}

TEST_P(StreamingFileSystemTest, InvalidatedRangesAreFetchedAgain) {
  const Bytes data = Sample(3 * C, 3);
  Load(Source("a.bin", data));
  File::StreamRecord* s = OpenStreamed(P("root/a.bin"));
  ASSERT_NE(s, nullptr);
  Bytes got(3 * C);
  ASSERT_TRUE(File::ReadAt(s, got.data(), 0, 3 * C));
  ASSERT_TRUE(File::Flush(s));
  EXPECT_EQ(IsRangeLocal(s, 0, 3 * C), 1);
  EXPECT_TRUE(HasStreamingBackingStore(s));
  // Ten bytes from C + 1 lie inside chunk 1, and the whole chunk is dropped: C to 2 * C is no
  // longer local, while chunk 0 keeps its bit.
  EXPECT_TRUE(Zendra::InvalidateRange(s, C + 1, 10));  // as the archive's repairs ask it
  EXPECT_EQ(IsRangeLocal(s, C, C), 0);
  EXPECT_FALSE(System_Zendra::IsRangeLocal(s, C, C));
  EXPECT_EQ(IsRangeLocal(s, 0, C), 1);
  // The source is still in place, so the dropped chunk can be fetched again; the result lands at
  // the start of the buffer, not at C.
  ASSERT_TRUE(File::ReadAt(s, got.data(), C, C));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + C), Bytes(data.begin() + C, data.begin() + 2 * C));
  StreamingOptions::SetActive(false);
  EXPECT_EQ(IsRangeLocal(s, 0, 3 * C), 1);  // the question is off
  StreamingOptions::SetActive(true);
  EXPECT_TRUE(File::Close(s));
}

INSTANTIATE_TEST_SUITE_P(Forms, StreamingFileSystemTest, storagetest::BothForms(), storagetest::FormName);

class StreamingDriverTest : public storagetest::StreamingTest {};

TEST_F(StreamingDriverTest, EmptyEntriesAreDirectoriesOutOfListings) {
  // The replace swaps the 12 characters of "file=sub.bin" for a deeper local path and leaves
  // remotepath alone, so the file is still fetched from cdn/sub.bin.
  Load(Source("a.bin", Sample(100, 4)) + "file=dir/empty\r\n\tremotepath=empty\r\n\tsize=0\r\n" +
       Source("sub.bin", Sample(10, 5)).replace(0, 12, "file=dir/sub/sub.bin"));
  EXPECT_EQ(File::Exists(P("root/dir/empty").c_str()), 2);
  File::FileInfo info;
  ASSERT_TRUE(File::GetFileInfo(P("root/dir/empty").c_str(), &info));
  EXPECT_EQ(info.kind, 2);
  std::map<std::string, bool> names;
  ASSERT_TRUE(File::EnumerateDirectory(
      P("root/dir").c_str(), &names,
      [](const char*, const char* name, void* user, bool dir) {
        (*static_cast<std::map<std::string, bool>*>(user))[name] = dir;
        return true;
      },
      0));
  // The nested sub/sub.bin shows up as its first folder, "sub", and the zero-size entry is left
  // out although Exists answers 2 for it. A map would hide repeated names; the next case checks
  // those with a vector.
  EXPECT_EQ(names, (std::map<std::string, bool>{{"sub", true}}));
}

TEST_F(StreamingDriverTest, ListingsMergeLocalAndStreamedNamesOnce) {
  Load(Source("a.bin", Sample(100, 6)) + Source("b.bin", Sample(100, 7)).replace(0, 10, "file=sub/b.bin") +
       Source("c.bin", Sample(100, 8)).replace(0, 10, "file=other/c.bin"));
  ASSERT_TRUE(archivefixtures::WriteWholeFile(P("root/local.txt"), Bytes(3, 'l')));
  ASSERT_TRUE(archivefixtures::WriteWholeFile(P("root/a.bin"), Bytes(3, 'x')));  // a local file of a streamed name
  ASSERT_EQ(::mkdir(P("root/sub").c_str(), 0755), 0);
  // "other.bin" begins with the streamed folder name "other", so a merge that compared only
  // prefixes would lose one of the two.
  ASSERT_EQ(::mkdir(P("root/other.bin").c_str(), 0755), 0);
  std::vector<std::pair<std::string, bool>> seen;
  ASSERT_TRUE(File::EnumerateDirectory(
      P("root").c_str(), &seen,
      [](const char* dir, const char* name, void* user, bool isDir) {
        EXPECT_EQ(std::string(dir).back(), '/');
        static_cast<std::vector<std::pair<std::string, bool>>*>(user)->emplace_back(name, isDir);
        return true;
      },
      0));
  // The vector keeps order and repeats: "a.bin" and "sub" exist both locally and in the manifest,
  // yet each appears once, in sorted order.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"a.bin", false}, {"local.txt", false}, {"other", true}, {"other.bin", true}, {"sub", true}}));
  // A visitor that stops ends the walk.
  int visits = 0;
  EXPECT_FALSE(File::EnumerateDirectory(
      P("root").c_str(), &visits,
      [](const char*, const char*, void* user, bool) { return ++*static_cast<int*>(user) < 2; }, 0));
  EXPECT_EQ(visits, 2);
}

TEST_F(StreamingDriverTest, DeletingAStreamedPathLeavesItsPartialFile) {
  Load(Source("a.bin", Sample(100, 9)));
  const std::string path = P("root/a.bin");
  File::StreamRecord* s = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead, &s));
  ASSERT_TRUE(File::Close(s));
  // Opening alone creates the partial file, without any read. The checks use access() because
  // File::Exists would also answer for the manifest entry.
  ASSERT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(File::Delete(path.c_str()));
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  StreamingOptions::SetActive(false);
  EXPECT_TRUE(File::Delete(path.c_str()));  // passed down
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(StreamingDriverTest, WritesFollowTheOptions) {
  const Bytes data = Sample(2 * C, 10);
  Load(Source("a.bin", data));
  File::StreamRecord* s = nullptr;
  ASSERT_TRUE(File::Open(P("root/a.bin").c_str(), File::kOpenRead | File::kOpenWrite, &s));
  const Bytes mine(C, 'm');
  // The write flag at open is not enough: the write is refused until the process-wide option is
  // on, and the record already open follows the change.
  EXPECT_FALSE(File::WriteAt(s, mine.data(), 0, C));
  StreamingOptions::SetWritesEnabled(true);
  ASSERT_TRUE(File::WriteAt(s, mine.data(), 0, C));
  // The write covers chunk 0 completely, so it becomes local with no fetch and no flush.
  EXPECT_EQ(IsRangeLocal(s, 0, C), 1);
  Bytes got(C);
  ASSERT_TRUE(File::ReadAt(s, got.data(), 0, C));
  EXPECT_EQ(got, mine);
  StreamingOptions::SetMarkOnly(true);
  ASSERT_TRUE(File::WriteAt(s, mine.data(), C, C));
  EXPECT_EQ(IsRangeLocal(s, C, C), 1);
  ASSERT_TRUE(File::ReadAt(s, got.data(), C, C));
  // The buffer still held the 'm' bytes from the previous read, so the difference also shows that
  // this read replaced them.
  EXPECT_NE(got, mine);  // marked, not written
  EXPECT_TRUE(File::Close(s));
}

TEST_F(StreamingDriverTest, FlushesOfOtherFilesReachTheNextDriver) {
  Load(Source("a.bin", Sample(10, 11)));
  ASSERT_TRUE(archivefixtures::WriteWholeFile(P("plain"), Bytes(5, 'p')));
  File::StreamRecord* s = nullptr;
  ASSERT_TRUE(File::Open(P("plain").c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting, &s));
  EXPECT_TRUE(File::Flush(s));
  platform::fault::ScopedFaults faults;
  // The injected error can only surface if the flush gets down to the platform layer; the
  // successful flush before it is the baseline.
  platform::fault::Inject("flush", P("plain"), EIO);
  EXPECT_FALSE(File::Flush(s));
  platform::fault::Clear();
  EXPECT_TRUE(File::Close(s));
}

TEST_F(StreamingDriverTest, SourcesOutsideTheRootsAreNotRead) {
  ASSERT_EQ(::mkdir(P("private").c_str(), 0755), 0);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(P("private/secret"), Bytes(100, 's')));
  // The text is built by hand because Load puts the cdn/ server first, and this case needs
  // private/ as the only server. The size matches the file, so a size mismatch cannot be what
  // fails the read.
  const std::string text =
      "server=evil\r\n\tlocation=file://" + P("private/") + "\r\nfile=s.bin\r\n\tremotepath=secret\r\n\tsize=100\r\n";
  Halvorn::Streaming::ManifestLoadOptions options;
  options.localRoot = P("root");
  std::string error;
  ASSERT_TRUE(LoadManifestText(*GetManifestInfo(), text, options, &error)) << error;
  File::StreamRecord* s = nullptr;
  ASSERT_TRUE(File::Open(P("root/s.bin").c_str(), File::kOpenRead, &s));
  Bytes got(100);
  // Loading the manifest and opening the file both succeed; the root check takes effect when bytes
  // are fetched.
  EXPECT_FALSE(File::ReadAt(s, got.data(), 0, 100));
  EXPECT_NE(File::GetErrorMessages()->text.find("outside the local source roots"), std::string::npos);
  EXPECT_TRUE(File::Close(s));
}

TEST_F(StreamingDriverTest, ShutdownTakesTheDriverDownAndDetachesOpenFiles) {
  Load(Source("a.bin", Sample(C, 12)));
  File::StreamRecord* s = nullptr;
  ASSERT_TRUE(File::Open(P("root/a.bin").c_str(), File::kOpenRead, &s));
  // The file is left open on purpose: the shutdown must cut it off from its unit while the caller
  // still holds the record.
  ShutdownStreaming();
  File::Stack top;
  top.InitDefault();
  EXPECT_NE(top.top()->identity, &StreamingDriver());
  EXPECT_FALSE(IsStreamingPath(P("root/a.bin").c_str()));
  Bytes got(10);
  EXPECT_FALSE(File::ReadAt(s, got.data(), 0, 10));  // detached from its unit
  EXPECT_FALSE(IsStreamingRecord(s));
  File::Close(s);  // freed by the next driver
  // The partial file stays; the path is an ordinary file again.
  EXPECT_EQ(File::Exists(P("root/a.bin").c_str()), 1);
  // Restores what SetUp installed, since TearDown runs ShutdownStreaming a second time.
  EXPECT_TRUE(InstallStreamingFileSystem());
  StreamingOptions::SetActive(true);
}

}  // namespace
}  // namespace Halvorn::Streaming
