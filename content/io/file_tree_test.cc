/*
 * Checks the file layer against a real temporary folder: path composition and its length limit,
 * opening, reading and seeking, listing, sub-trees, proxy views and pools, with MemoryFile tested
 * on its own at the end. Files are mostly opened through a tree and the outcome is compared with
 * what plain system calls or the fixture's helpers see on disk. Many tests also check the log,
 * because which failures are silent is part of the behaviour.
 */
#include "content/io/file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "content/core/test_log_capture.h"
#include "content/io/temp_dir_test_util.h"

namespace quarn {
namespace {

class FileTreeTest : public testing::TempDirTest {
 protected:
  // Opens through a counted tree over the test folder.
  FileTreePtr Tree(bool writable = true) { return FileTreePtr(new FileTree(dir, writable)); }
  // Reads until a successful read returns no bytes. Length is both input and output of Read, so it
  // is reset to the buffer size on each pass. A failed read ends the loop too, and the caller sees
  // it as content that is too short.
  static std::string ReadAll(IFile* f) {
    std::string s;
    char buffer[4096];
    for (;;) {
      size_t n = sizeof buffer;
      if (f->Read(buffer, &n) != E_SUCCESS || n == 0) return s;
      s.append(buffer, n);
    }
  }
};

TEST_F(FileTreeTest, ComposesRootAndPath) {
  std::string text;
  EXPECT_EQ(FileTree("a/").ComposePath(quarn::Path("b"), &text), E_SUCCESS);
  EXPECT_EQ(text, "a/b");
  EXPECT_EQ(FileTree("a").ComposePath(quarn::Path("b"), &text), E_SUCCESS);
  EXPECT_EQ(text, "a/b");
  // A null root must not add a leading '/', which would turn "b/c" into an absolute path.
  EXPECT_EQ(FileTree(nullptr).ComposePath(quarn::Path("b/c"), &text), E_SUCCESS);
  EXPECT_EQ(text, "b/c");
  EXPECT_EQ(FileTree("root").ComposePath(quarn::Path(), &text), E_SUCCESS);
  EXPECT_EQ(text, "root");
  // An invalid path is refused without a log line; only the length limit is logged.
  testing::LogCapture log;
  EXPECT_EQ(FileTree("a").ComposePath(quarn::Path::MakeInvalid(), &text), E_INVALID_ARGUMENT);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(FileTreeTest, LengthLimitCountsRootPathAndOne) {
  // Folders of 60-byte names so that a real file sits at the limit.
  const std::string root = dir + "/";
  std::string rel;
  // 259 is the limit of 260 less the extra byte ComposePath counts. Each pass uses 61 bytes, a
  // name and its '/', until the rest fits one component. With a root of 20 bytes, 239 are left,
  // then 178, 117 and 56, so the file name gets 56 bytes and 20 + 183 + 56 + 1 is 260.
  while (259 - root.size() - rel.size() > quarn::Path::MAX_LENGTH) {
    rel += std::string(60, 'd');
    ASSERT_EQ(mkdir((root + rel).c_str(), 0755), 0);
    rel += '/';
  }
  const size_t nameLength = 259 - root.size() - rel.size();
  ASSERT_LE(nameLength, quarn::Path::MAX_LENGTH);
  FileTree tree(root, true);
  FilePtr file;
  testing::LogCapture log("File");
  const quarn::Path atLimit(rel + std::string(nameLength, 'f'));
  // The names are plain letters with nothing to escape, so the display text is as long as the text
  // given to the system.
  ASSERT_EQ(atLimit.ToString().size() + root.size() + 1, 260u);
  EXPECT_EQ(tree.OpenFile(&file, atLimit, OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Close(), E_SUCCESS);
  EXPECT_TRUE(Exists(root + rel + std::string(nameLength, 'f')));
  EXPECT_EQ(log.Count(), 0u);
  FilePtr none;
  // One more byte makes the sum 261. The refusal comes from ComposePath, before the file system is
  // asked, hence E_INVALID_ARGUMENT and not E_NOT_FOUND.
  EXPECT_EQ(tree.OpenFile(&none, quarn::Path(rel + std::string(nameLength + 1, 'f')), OPEN_READ), E_INVALID_ARGUMENT);
  EXPECT_FALSE(none);
  EXPECT_TRUE(log.Contains("path too long on Open()"));
}

TEST_F(FileTreeTest, OpenErrorsAndClose) {
  FileTreePtr tree = Tree();
  FilePtr file;
  testing::LogCapture log;
  EXPECT_EQ(tree->OpenFile(&file, quarn::Path("missing"), OPEN_READ), E_NOT_FOUND);
  EXPECT_EQ(log.Count(), 0u);
  ASSERT_EQ(mkdir(P("folder").c_str(), 0755), 0);
  // The two opens fail in different places. For reading, the system opens the folder and fstat
  // finds it out without a log line. For writing, the system itself refuses, which is logged with
  // the flags in hex, "(1)" being O_WRONLY.
  EXPECT_EQ(tree->OpenFile(&file, quarn::Path("folder"), OPEN_READ), E_IS_DIRECTORY);
  EXPECT_EQ(tree->OpenFile(&file, quarn::Path("folder"), OPEN_WRITE), E_IS_DIRECTORY);
  EXPECT_TRUE(log.Contains("Open fail for " + P("folder") + " (1): "));
  EXPECT_FALSE(file);

  // A file's handle keeps what it had when a later open fails.
  WriteFile(P("f"), "content");
  ASSERT_EQ(tree->OpenFile(&file, "f", OPEN_READ), E_SUCCESS);
  IFile* kept = file.get();
  EXPECT_EQ(tree->OpenFile(&file, "missing", OPEN_READ), E_NOT_FOUND);
  EXPECT_EQ(file.get(), kept);
  EXPECT_EQ(file->Path(), "f");
  EXPECT_EQ(ReadAll(file.get()), "content");
  EXPECT_EQ(file->Close(), E_SUCCESS);
  // Closing twice is allowed, and reads and writes after it fail with an error instead of reaching
  // a descriptor that is no longer the file's.
  EXPECT_EQ(file->Close(), E_SUCCESS);
  size_t n = 4;
  char buffer[4];
  EXPECT_EQ(file->Read(buffer, &n), E_INVALID_ARGUMENT);
  EXPECT_EQ(file->Write("x", 1), E_INVALID_ARGUMENT);
}

TEST_F(FileTreeTest, FileReadWriteSeekStat) {
  FileTreePtr tree = Tree();
  FilePtr file;
  // In path text "#2e#" is an escape for the byte 2e, a dot, so the file on disk is "sub.bin".
  ASSERT_EQ(tree->OpenFile(&file, quarn::Path("sub#2e#bin"), OPEN_READ | OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
  EXPECT_EQ(file->Write("hello world", 11), E_SUCCESS);
  EXPECT_EQ(file->Tell(), 11);
  int64_t offset = 6;
  EXPECT_EQ(file->Seek(&offset, SEEK_SET), E_SUCCESS);
  EXPECT_EQ(ReadAll(file.get()), "world");
  // Seek takes the distance in offset and returns the new position in it: 11 - 5 is 6.
  offset = -5;
  EXPECT_EQ(file->Seek(&offset, SEEK_END), E_SUCCESS);
  EXPECT_EQ(offset, 6);
  EXPECT_EQ(file->Seek(&offset, 7), E_INVALID_ARGUMENT);
  FileInfo info;
  EXPECT_EQ(file->Stat(&info), E_SUCCESS);
  EXPECT_EQ(info.flags, 3u);
  EXPECT_EQ(info.size, 11);
  EXPECT_EQ(info.reserved3, -1);
  uint64_t size = 0;
  EXPECT_EQ(file->GetSize(&size), E_SUCCESS);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(file->Close(), E_SUCCESS);
  EXPECT_EQ(ReadFile(P("sub.bin")), "hello world");

  FileInfo dirInfo;
  EXPECT_EQ(tree->Stat(&dirInfo, quarn::Path()), E_SUCCESS);
  EXPECT_EQ(dirInfo.is_directory, 1);
  EXPECT_EQ(tree->Stat(&info, quarn::Path("sub.bin")), E_SUCCESS);
  EXPECT_EQ(info.is_directory, 0);
  EXPECT_EQ(info.size, 11);
  struct stat st;
  ASSERT_EQ(stat(P("sub.bin").c_str(), &st), 0);
  // The time is in microseconds. Widening before the multiplication keeps it from overflowing
  // where time_t is 32 bits.
  EXPECT_EQ(info.mtime, int64_t(st.st_mtime) * 1000000);
  testing::LogCapture log;
  EXPECT_EQ(tree->Stat(&info, quarn::Path("none")), E_NOT_FOUND);
  EXPECT_EQ(log.Count(), 0u);

  char buffer[32];
  // The length goes in as the limit and comes back as the count read, so 5 of the 11 bytes arrive.
  size_t n = 5;
  EXPECT_EQ(tree->ReadFile(quarn::Path("sub.bin"), buffer, &n), E_SUCCESS);
  EXPECT_EQ(std::string(buffer, n), "hello");
  EXPECT_EQ(tree->ReadFile(quarn::Path("none"), buffer, &n), E_NOT_FOUND);
  // ReadFile logs a file that does not exist, although the open beneath it is silent about that.
  EXPECT_TRUE(log.Contains("error opening file 'none' for reading: E_NOT_FOUND"));
  EXPECT_TRUE(tree->FileSupports(quarn::Path("sub.bin"), 1));
  EXPECT_FALSE(tree->FileSupports(quarn::Path("none"), 1));
}

// Positions and sizes are 64-bit: a sparse file of 3 GiB reads back at 2.5 GiB.
TEST_F(FileTreeTest, LargeFileOffsets) {
  // These are 3221225472 and 2684354560. Both exceed 2147483647, the largest signed 32-bit value,
  // so an offset or size cut to 32 bits anywhere would come out wrong.
  const uint64_t big = 3ull << 30, at = 5ull << 29;
  {
    int fd = open(P("sparse").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // A file system may refuse a file this large, which says nothing about the code under test, so
    // the test is skipped.
    if (ftruncate(fd, static_cast<off_t>(big)) != 0) {
      close(fd);
      GTEST_SKIP() << "no sparse files here";
    }
    ASSERT_EQ(pwrite(fd, "far", 3, static_cast<off_t>(at)), 3);
    close(fd);
  }
  FilePtr file;
  ASSERT_EQ(Tree()->OpenFile(&file, "sparse", OPEN_READ), E_SUCCESS);
  int64_t offset = static_cast<int64_t>(at);
  EXPECT_EQ(file->Seek(&offset, SEEK_SET), E_SUCCESS);
  EXPECT_EQ(file->Tell(), static_cast<int64_t>(at));
  char buffer[3];
  size_t n = 3;
  EXPECT_EQ(file->Read(buffer, &n), E_SUCCESS);
  EXPECT_EQ(std::string(buffer, n), "far");
  uint64_t size = 0;
  EXPECT_EQ(file->GetSize(&size), E_SUCCESS);
  EXPECT_EQ(size, big);
  file->Close();
}

TEST_F(FileTreeTest, NonAsciiNamesOpenAsTheyAre) {
  const std::string name = "caf\xc3\xa9 #1:x.txt";
  FileTreePtr tree = Tree();
  quarn::Path path;
  // SetSingle stores the bytes unparsed. Parsed as path text, the '#' would start an escape and
  // the ':' would act as a separator.
  path.SetSingle(name.data(), name.size(), quarn::Path::SEP_NONE);
  FilePtr file;
  ASSERT_EQ(tree->OpenFile(&file, path, OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
  EXPECT_EQ(file->Write("utf", 3), E_SUCCESS);
  // Bytes that need escaping are shown in hex between '#' signs: the two bytes of the accented
  // letter as #c3a9#, '#' as #23# and ':' as #3a#. The space stays.
  EXPECT_EQ(file->Path(), "caf#c3a9# #23#1#3a#x.txt");  // the display form
  file->Close();
  EXPECT_EQ(ReadFile(P(name)), "utf");
  // Listed, named and opened again.
  FileIteratorPtr it;
  ASSERT_EQ(tree->List(&it, quarn::Path()), E_SUCCESS);
  bool found = false;
  for (; !it->AtEnd(); it->Next()) {
    quarn::Path entry;
    ASSERT_EQ(it->Name(&entry), E_SUCCESS);
    // Component gives the raw bytes, not the display form, so it can be compared with the name on
    // disk.
    if (entry.Component(0) != name) continue;
    found = true;
    FileInfo info;
    EXPECT_EQ(it->Stat(&info), E_SUCCESS);
    EXPECT_EQ(info.size, 3);
    FilePtr again;
    ASSERT_EQ(tree->OpenFile(&again, entry, OPEN_READ), E_SUCCESS);
    EXPECT_EQ(ReadAll(again.get()), "utf");
    again->Close();
  }
  EXPECT_TRUE(found);
}

TEST_F(FileTreeTest, IteratorListsEveryEntry) {
  // The iterator passes on the system's own two entries as well, so callers that walk a tree must
  // skip them.
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 300; ++i) {
    std::string name = "entry" + std::to_string(i);
    // This holds for 0, 50, 100, 150, 200 and 250, which gives the 6 directories counted below.
    if (i % 50 == 0) {
      ASSERT_EQ(mkdir(P(name).c_str(), 0755), 0);
    } else {
      WriteFile(P(name), "x");
    }
    expected.insert(name);
  }
  FileIteratorPtr it;
  // The temporary tree is gone after this statement, and the loop works because the iterator holds
  // a tree of its own.
  ASSERT_EQ(Tree(false)->List(&it, quarn::Path()), E_SUCCESS);
  std::set<std::string> seen;
  int directories = 0;
  for (; !it->AtEnd(); it->Next()) {
    quarn::Path name;
    ASSERT_EQ(it->Name(&name), E_SUCCESS);
    seen.insert(std::string(name.Component(0)));
    // The name test leaves out "." and "..", which are directories too.
    if (it->IsDirectory() && name.Component(0).substr(0, 5) == "entry") ++directories;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(directories, 6);
  // Reaching the end is not a failure: Error and Next still return success, while Name and Stat
  // have no entry to describe and return E_END.
  EXPECT_EQ(it->Error(), E_SUCCESS);
  quarn::Path name;
  EXPECT_EQ(it->Name(&name), E_END);
  FileInfo info;
  EXPECT_EQ(it->Stat(&info), E_END);
  EXPECT_FALSE(it->IsDirectory());
  EXPECT_EQ(it->Next(), E_SUCCESS);

  testing::LogCapture log("File");
  FileIteratorPtr none;
  EXPECT_EQ(Tree()->List(&none, quarn::Path("missing")), E_NOT_FOUND);
  // Listing a folder that does not exist is logged, unlike a Stat of one.
  EXPECT_TRUE(log.Contains("error listing directory '" + P("missing") + "'"));
  EXPECT_EQ(Tree()->List(&none, quarn::Path("entry1")), E_NOT_DIRECTORY);
}

TEST_F(FileTreeTest, LongEntryNameDoesNotFitAPath) {
  WriteFile(P(std::string(64, 'n')), "x");
  FileIteratorPtr it;
  ASSERT_EQ(Tree()->List(&it, quarn::Path()), E_SUCCESS);
  int tooLong = 0;
  for (; !it->AtEnd(); it->Next()) {
    quarn::Path name;
    // The file system takes a name of 64 bytes, but a Path component does not. The loop still runs
    // to the end, which shows that the failed Name did not stop the iterator.
    if (it->Name(&name) == E_INSUFFICIENT_CAPACITY) ++tooLong;
  }
  EXPECT_EQ(tooLong, 1);
}

TEST_F(FileTreeTest, SubtreesRemoveAndRename) {
  FileTreePtr tree = Tree();
  FileTreePtr sub;
  EXPECT_EQ(tree->OpenSubtree(&sub, quarn::Path("s"), OPEN_READ), E_NOT_FOUND);
  // Without a read or write bit the call fails before creating anything. The exclusive case below
  // relies on the folder made by the call after this one.
  EXPECT_EQ(tree->OpenSubtree(&sub, quarn::Path("s"), OPEN_CREATE), E_INVALID_ARGUMENT);
  ASSERT_EQ(tree->OpenSubtree(&sub, quarn::Path("s"), OPEN_READ | OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
  EXPECT_TRUE(sub->IsWritable());
  testing::LogCapture log("FileTree");
  FileTreePtr again;
  EXPECT_EQ(tree->OpenSubtree(&again, quarn::Path("s"), OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE), E_EXISTS);
  EXPECT_TRUE(log.Contains("exclusive creation of directory 's' failed for file tree '" + dir + "'"));
  // Without OPEN_EXCLUSIVE the existing folder is simply opened. The new tree takes its write
  // permission from this mode, so it is read-only although its parent is writable.
  EXPECT_EQ(tree->OpenSubtree(&again, quarn::Path("s"), OPEN_READ | OPEN_CREATE), E_SUCCESS);
  EXPECT_FALSE(again->IsWritable());
  FileTreePtr nested;
  EXPECT_EQ(again->OpenSubtree(&nested, quarn::Path("n"), OPEN_WRITE | OPEN_CREATE), E_ACCESS_DENIED);
  EXPECT_TRUE(log.Contains("failed attempt to create a subdirectory 'n' in a read-only file tree '" + P("s") + "'"));
  WriteFile(P("plain"), "p");
  EXPECT_EQ(tree->OpenSubtree(&again, quarn::Path("plain"), OPEN_READ), E_NOT_DIRECTORY);
  EXPECT_TRUE(log.Contains("subpath 'plain' of file tree '" + dir + "' is not a directory"));

  FilePtr file;
  ASSERT_EQ(sub->OpenFile(&file, "inner", OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
  file->Close();
  EXPECT_TRUE(Exists(P("s/inner")));
  // Both names are relative to the sub-tree, so the file stays inside "s".
  EXPECT_EQ(sub->Rename(quarn::Path("inner"), quarn::Path("renamed"), 0), E_SUCCESS);
  EXPECT_TRUE(Exists(P("s/renamed")));
  testing::LogCapture fileLog("File");
  EXPECT_EQ(sub->Rename(quarn::Path("inner"), quarn::Path("x"), 0), E_NOT_FOUND);
  EXPECT_TRUE(fileLog.Contains("failed to rename file '" + P("s/inner") + "' to '" + P("s/x") + "'"));
  EXPECT_EQ(sub->Remove(quarn::Path("renamed"), 0), E_SUCCESS);
  EXPECT_FALSE(Exists(P("s/renamed")));
  // The count is compared rather than expected to be zero, because the failed rename above has
  // already logged. Removing an entry that is gone must add nothing.
  size_t before = fileLog.Count();
  EXPECT_EQ(sub->Remove(quarn::Path("renamed"), 0), E_NOT_FOUND);
  EXPECT_EQ(fileLog.Count(), before);
  EXPECT_EQ(sub->UnsupportedWrite(quarn::Path("x"), 0), E_UNSUPPORTED_QUERY_TYPE);
}

TEST_F(FileTreeTest, ProxyViewNarrowsModes) {
  ASSERT_EQ(mkdir(P("view").c_str(), 0755), 0);
  WriteFile(P("view/f"), "in view");
  FileTreePtr inner = Tree();
  FileTreePtr view(new ProxyFileTree(inner, quarn::Path("view"), OPEN_READ));
  EXPECT_FALSE(view->IsWritable());
  EXPECT_EQ(view->Remove(quarn::Path("f"), 0), E_ACCESS_DENIED);
  EXPECT_EQ(view->Rename(quarn::Path("f"), quarn::Path("g"), 0), E_ACCESS_DENIED);
  EXPECT_EQ(view->UnsupportedWrite(quarn::Path("f"), 0), E_ACCESS_DENIED);
  FilePtr file;
  // The mode is narrowed, not refused: 3 & 1 leaves OPEN_READ. The open succeeds and only the
  // later write fails.
  ASSERT_EQ(view->OpenFile(&file, "f", OPEN_READ | OPEN_WRITE), E_SUCCESS);
  EXPECT_EQ(ReadAll(file.get()), "in view");
  EXPECT_NE(file->Write("x", 1), E_SUCCESS);  // opened for reading only
  file->Close();
  char buffer[16];
  size_t n = sizeof buffer;
  EXPECT_EQ(view->ReadFile(quarn::Path("f"), buffer, &n), E_SUCCESS);
  EXPECT_EQ(std::string(buffer, n), "in view");

  FileTreePtr writable(new ProxyFileTree(inner, quarn::Path("view"), OPEN_READ | OPEN_WRITE));
  EXPECT_EQ(writable->Rename(quarn::Path("f"), quarn::Path("g"), 0), E_SUCCESS);
  EXPECT_TRUE(Exists(P("view/g")));
  EXPECT_EQ(writable->Remove(quarn::Path("g"), 0), E_SUCCESS);
  EXPECT_FALSE(Exists(P("view/g")));
  // The view keeps its inner tree alive.
  inner.reset();
  FileInfo info;
  // An empty path in a view means the prefix folder itself, here "view".
  EXPECT_EQ(writable->Stat(&info, quarn::Path()), E_SUCCESS);
  EXPECT_EQ(info.is_directory, 1);
}

TEST_F(FileTreeTest, EmptyRootOpensNamesAsGiven) {
  WriteFile(P("plain.txt"), "p");
  FileTree tree(nullptr);
  FilePtr file;
  // The name is an absolute path, which works only because an empty root opens it exactly as
  // given.
  ASSERT_EQ(tree.OpenFile(&file, P("plain.txt").c_str(), OPEN_READ), E_SUCCESS);
  EXPECT_EQ(file->Path(), P("plain.txt"));
  file->Close();
  WriteFile(P(":b"), "colon");
  // The open uses the raw text, so a name that has no valid Path form can still be opened. Only
  // the display name suffers.
  ASSERT_EQ(tree.OpenFile(&file, (dir + "/:b").c_str(), OPEN_READ), E_SUCCESS);
  EXPECT_EQ(file->Path(), "");  // not a valid path text: '/' then ':' makes an empty component
  file->Close();
}

TEST_F(FileTreeTest, ObjectsComeFromPools) {
  WriteFile(P("f"), "x");
  FileTreePtr tree = Tree();
  // The count belongs to the File class and not to this test, so File objects still alive
  // elsewhere could change it.
  std::vector<FilePtr> files(9);
  for (auto& f : files) ASSERT_EQ(tree->OpenFile(&f, "f", OPEN_READ), E_SUCCESS);
  EXPECT_EQ(File::PoolHeapBlocks(), 1u);
  files.clear();  // released without Close: the descriptors are closed with them
  EXPECT_EQ(File::PoolHeapBlocks(), 0u);
}

TEST(MemoryFileTest, Modes) {
  const char text[] = "abc";
  // The cast only satisfies the constructor. The buffer is constant and must not be written, so
  // the object is made read-only and Write has to refuse.
  FilePtr ro(new MemoryFile(const_cast<char*>(text), 3, true, true, false));
  EXPECT_FALSE(ro->IsWritable());
  EXPECT_EQ(ro->Write("x", 1), E_INVALID_ARGUMENT);
  // Five bytes back from the end at 3 would be -2. The position stops at 0, and offset reports
  // where it ended up.
  int64_t offset = -5;
  EXPECT_EQ(ro->Seek(&offset, SEEK_END), E_SUCCESS);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(ro->Tell(), 0);
  char buffer[8];
  size_t n = sizeof buffer;
  EXPECT_EQ(ro->Read(buffer, &n), E_SUCCESS);
  EXPECT_EQ(std::string(buffer, n), "abc");
  // Reading at the end succeeds with a count of 0, the same signal ReadAll uses to stop.
  n = sizeof buffer;
  EXPECT_EQ(ro->Read(buffer, &n), E_SUCCESS);
  EXPECT_EQ(n, 0u);
  FileInfo info;
  EXPECT_EQ(ro->Stat(&info), E_SUCCESS);
  EXPECT_EQ(info.flags, 2u);
  EXPECT_EQ(info.size, 3);

  char fixed[4] = {};
  FilePtr fx(new MemoryFile(fixed, 4, false, true, false));
  EXPECT_EQ(fx->Write("wxyz", 4), E_SUCCESS);
  offset = 1;
  EXPECT_EQ(fx->Seek(&offset, SEEK_SET), E_SUCCESS);
  // From position 1 only 3 bytes are left for 4. Nothing is written, not even the part that would
  // fit, as the unchanged content shows.
  EXPECT_EQ(fx->Write("1234", 4), E_INSUFFICIENT_CAPACITY);
  EXPECT_EQ(std::string(fixed, 4), "wxyz");
  EXPECT_EQ(fx->Write("", 0), E_SUCCESS);

  // The handle owns the object. The raw pointer is kept only to reach size() and data(), so it
  // must not be used after the handle lets go.
  auto* grow = new MemoryFile(nullptr, 0, false, false, false);
  FilePtr g(grow);
  EXPECT_EQ(g->Write("12", 2), E_SUCCESS);
  // Seeking past the end is allowed: 2 + 4 is 6. The next write puts 'Z' at index 6, fills bytes 2
  // to 5 with zeros and makes the size 7.
  offset = 4;
  EXPECT_EQ(g->Seek(&offset, SEEK_CUR), E_SUCCESS);
  EXPECT_EQ(offset, 6);
  EXPECT_EQ(g->Write("Z", 1), E_SUCCESS);
  ASSERT_EQ(grow->size(), 7u);
  // The explicit length of 7 is needed because the expected text contains zero bytes, at which a
  // plain C string would stop.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(grow->data()), 7), std::string("12\0\0\0\0Z", 7));
  EXPECT_EQ(g->Seek(&offset, 3), E_INVALID_ARGUMENT);
  EXPECT_EQ(g->Close(), E_SUCCESS);
}

}  // namespace
}  // namespace quarn
