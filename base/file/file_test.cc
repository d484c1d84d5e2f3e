/*
 * Exercises the file layer against real files in a temporary directory: results, the layer's error
 * codes, the Win32 codes kept beside them, and the recorded messages. Expected effects on disk are
 * mostly checked through the standard library rather than through the layer, so that a wrong
 * answer cannot confirm itself. Failures the system will not produce on demand come from the fault
 * table, armed by operation name and path. Later tests build driver stacks by hand or change the
 * shared default stack, where the order of pushing, dispatching and removing decides which driver
 * sees a request.
 */
#include "base/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file/file_internal.h"
#include "platform/fault/fault_injection.h"
#include "platform/win32_error.h"

namespace Halvorn::File {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, because the failed stream ends at once.
// Comparing with non-empty content therefore also proves that the file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces existing content. The temporary stream is destroyed at the end of the statement, so the
// data is flushed and the file closed before the caller's next line.
void WriteAll(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Gives each test a new empty directory, so that fixed names such as "f" or "d" cannot meet files
// of another test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array and not a pointer to a literal: mkdtemp replaces the six X
    // characters in place.
    char tmpl[] = "/tmp/file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Error records belong to the thread and outlive a test, so a chain left by an earlier one in
    // this process is dropped here.
    ClearErrors();
  }
  void TearDown() override {
    // Faults can still be armed here: the copy and fast preallocation tests finish without
    // clearing theirs, and a failed ASSERT leaves a test early. Left in the table, they would
    // outlast the test that set them.
    platform::fault::Clear();
    fs::remove_all(dir_);
  }
  // Returns a temporary, so P(x).c_str() is valid only until the end of the full expression. Code
  // that stores the pointer in a Request keeps the string in a local variable first.
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Each operation once with its success and once with the failure it maps: the answer, the
// layer's code and the Win32 error left in the thread's error state.
TEST_F(FileTest, OperationTable) {
  // The 11 bytes fix the numbers used further down: size 11, "world" at offset 6, and offset 11 as
  // the first position with nothing to read.
  WriteAll(dir_ / "f", "hello world");
  fs::create_directory(dir_ / "d");
  WriteAll(dir_ / "d" / "inner", "x");
  StreamRecord* s = nullptr;
  // This one stream serves the rows up to "close", so its position and size carry over from row to
  // row.
  ASSERT_TRUE(Open(P("f").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &s));
  char buf[64];
  struct Case {
    const char* name;
    std::function<bool()> op;
    bool ok;
    int code;        // expected code after a failure (or -1: not checked)
    uint32_t win32;  // expected Win32 error after a failure (or 0: not checked)
  };
  // Rows run from top to bottom and depend on each other: "move onto existing" needs the m2 left
  // by "move", and "delete missing" needs the c removed by "delete". Inserting or reordering rows
  // can change the expected size, position or content of later ones.
  std::vector<Case> cases = {
      {"volume info", [&] { return VolumeSupportsSparseFiles(dir_.c_str()); }, true, 0, 0},
      {"volume info missing", [&] { return VolumeSupportsSparseFiles(P("none").c_str()); }, false, 8, 2},
      {"get cwd", [&] { return GetCurrentDirectory(buf, sizeof buf); }, true, 0, 0},
      {"get cwd no buffer", [&] { return GetCurrentDirectory(nullptr, 0); }, false, 8, 0},
      {"get cwd too small", [&] { return GetCurrentDirectory(buf, 2); }, false, 8, 122},
      {"set cwd missing", [&] { return SetCurrentDirectory(P("none").c_str()); }, false, 8, 2},
      {"set cwd no path", [&] { return SetCurrentDirectory(nullptr); }, false, 8, 0},
      {"enumerate", [&] { return EnumerateDirectory(dir_.c_str(), nullptr, nullptr, 0); }, true, 0, 0},
      {"enumerate missing", [&] { return EnumerateDirectory(P("none").c_str(), nullptr, nullptr, 0); }, false, 8, 2},
      {"enumerate a file", [&] { return EnumerateDirectory(P("f").c_str(), nullptr, nullptr, 0); }, false, 8, 3},
      {"flush", [&] { return Flush(s); }, true, 0, 0},
      {"info of path",
       [&] {
         FileInfo i;
         return GetFileInfo(P("f").c_str(), &i) && i.size == 11;
       },
       true, 0, 0},
      {"info missing",
       [&] {
         FileInfo i;
         return GetFileInfo(P("none").c_str(), &i);
       },
       false, 8, 2},
      {"info of stream",
       [&] {
         const FileInfo* i = GetFileInfo(s);
         return i && i->size == 11;
       },
       true, 0, 0},
      {"free space", [&] { return GetFreeSpace(P("f").c_str()) > 0; }, true, 0, 0},
      {"position",
       [&] {
         // Starts at 1 so that a call that succeeds without storing the position is noticed; the
         // expected answer is 0.
         uint64_t p = 1;
         return GetPosition(s, &p) && p == 0;
       },
       true, 0, 0},
      {"read-only no", [&] { return IsReadOnly(P("f").c_str()); }, false, -1, 0},
      {"read-only missing", [&] { return IsReadOnly(P("none").c_str()); }, false, 8, 2},
      {"full path", [&] { return GetFullPath(P("d/../f").c_str(), buf, sizeof buf) && P("f") == buf; }, true, 0, 0},
      {"full path too small", [&] { return GetFullPath(P("f").c_str(), buf, 4); }, false, 8, 122},
      {"create dir", [&] { return CreateDirectory(P("a/b/c").c_str(), false) && fs::is_directory(dir_ / "a/b/c"); },
       true, 0, 0},
      {"create existing dir", [&] { return CreateDirectory(P("d").c_str(), false); }, true, 0, 0},
      {"create dir over file", [&] { return CreateDirectory(P("f").c_str(), false); }, false, 8, 183},
      {"create dir below file", [&] { return CreateDirectory(P("f/x/y").c_str(), false); }, false, 8, 3},
      {"move",
       [&] {
         WriteAll(dir_ / "m1", "m");
         return Move(P("m1").c_str(), P("m2").c_str());
       },
       true, 0, 0},
      {"move onto existing",
       [&] { return Move(P("m2").c_str(), P("f").c_str()) || ReadAll(dir_ / "f") != "hello world"; }, false, 8, 183},
      {"move missing", [&] { return Move(P("none").c_str(), P("m3").c_str()); }, false, 8, 2},
      {"copy", [&] { return CopyFile(P("f").c_str(), P("c").c_str(), true) && ReadAll(dir_ / "c") == "hello world"; },
       true, 0, 0},
      {"copy missing source", [&] { return CopyFile(P("none").c_str(), P("c2").c_str(), false); }, false, 2, 2},
      {"copy onto existing",
       [&] {
         // Puts different content into the c made by the "copy" row. The expression is true if the
         // copy succeeds or the content changed, so the expected false covers both the refusal and
         // the untouched target.
         WriteAll(dir_ / "c", "keep");
         return CopyFile(P("f").c_str(), P("c").c_str(), true) || ReadAll(dir_ / "c") != "keep";
       },
       false, 4, 80},
      {"open missing",
       [&] {
         StreamRecord* t;
         return Open(P("none").c_str(), kOpenRead | kOpenExisting, &t);
       },
       false, 4, 2},
      {"open new on existing",
       [&] {
         StreamRecord* t;
         return Open(P("f").c_str(), kOpenWrite | kOpenCreateNew, &t);
       },
       false, 4, 80},
      {"open a directory",
       [&] {
         StreamRecord* t;
         return Open(P("d").c_str(), kOpenRead, &t);
       },
       false, 4, 5},
      {"read",
       [&] {
         // Moves the stream's position from 0 to 5, unlike the ReadAt rows, which name their own
         // offset.
         uint32_t n;
         return Read(s, buf, 5, &n) && n == 5 && std::memcmp(buf, "hello", 5) == 0;
       },
       true, 0, 0},
      {"read at", [&] { return ReadAt(s, buf, 6, 5) && std::memcmp(buf, "world", 5) == 0; }, true, 0, 0},
      {"read at the end", [&] { return ReadAt(s, buf, 11, 1); }, false, 7, 38},
      {"remove dir not empty", [&] { return RemoveDirectory(P("d").c_str()); }, false, 8, 145},
      {"remove dir",
       [&] {
         // The folder is made here and gone afterwards, which "remove dir missing" relies on when
         // it names e again.
         fs::create_directory(dir_ / "e");
         return RemoveDirectory(P("e").c_str());
       },
       true, 0, 0},
      {"remove dir missing", [&] { return RemoveDirectory(P("e").c_str()); }, false, 8, 2},
      {"remove dir no path", [&] { return RemoveDirectory(nullptr); }, false, 8, 0},
      {"reopen", [&] { return Reopen(s, kOpenRead | kOpenWrite | kOpenExisting); }, true, 0, 0},
      {"set size", [&] { return SetSize(s, 20) && fs::file_size(dir_ / "f") == 20; }, true, 0, 0},
      {"set attributes read-only",
       [&] { return SetAttributes(P("c").c_str(), kAttrReadOnly) && IsReadOnly(P("c").c_str()); }, true, 0, 0},
      {"reset attributes", [&] { return ResetAttributes(P("c").c_str()) && !IsReadOnly(P("c").c_str()); }, true, 0, 0},
      {"reset attributes missing", [&] { return ResetAttributes(P("none").c_str()); }, false, 8, 2},
      {"modification time",
       [&] {
         // Sets the time through the stream and reads it back by path, so the value has to reach
         // the file and not just the stream's own record. The LL suffix is needed because
         // 86,400,000,000,000 does not fit in a 32-bit int.
         FileInfo i;
         return SetModificationTime(s, 86400LL * 1000000000) && GetFileInfo(P("f").c_str(), &i) &&
                i.modification_time == 86400LL * 1000000000;
       },
       true, 0, 0},
      {"seek",
       [&] {
         // Counts from the end: the "set size" row made the file 20 bytes long, so -2 gives 18.
         // Without that row the 11-byte file would give 9.
         uint64_t p;
         return Seek(s, -2, 2) && GetPosition(s, &p) && p == 18;
       },
       true, 0, 0},
      {"seek before start", [&] { return Seek(s, -100, 0); }, false, 8, 87},
      {"make sparse", [&] { return MakeSparse(s, false); }, true, 0, 0},
      {"zero range sparse", [&] { return ZeroRange(s, 0, 4096); }, true, 0, 0},
      {"delete", [&] { return Delete(P("c").c_str()) && !fs::exists(dir_ / "c"); }, true, 0, 0},
      {"delete missing", [&] { return Delete(P("c").c_str()); }, false, 8, 2},
      {"delete a directory", [&] { return Delete(P("d").c_str()); }, false, 8, 5},
      {"write", [&] { return Seek(s, 0, 0) && Write(s, "HELLO", 5) && ReadAll(dir_ / "f").substr(0, 5) == "HELLO"; },
       true, 0, 0},
      {"write at", [&] { return WriteAt(s, "W", 6, 1) && ReadAll(dir_ / "f").substr(6, 1) == "W"; }, true, 0, 0},
      {"write fault",
       [&] {
         // The fault hits writes to this path only. The result is kept in a variable so that the
         // table can be cleared before returning; otherwise the fault would stay armed for the
         // rows that follow.
         platform::fault::Inject("write", P("f"), EIO);
         bool ok = WriteAt(s, "x", 0, 1);
         platform::fault::Clear();
         return ok;
       },
       false, 6, platform::Win32ErrorFromErrno(EIO)},
      {"reserved op",
       [&] {
         // Goes to Dispatch directly, on a private stack set up like the default one, because the
         // request is chosen by its op value rather than by a named function.
         Request r;
         r.op = kOpReserved;
         Stack st;
         st.InitDefault();
         return Dispatch(&st, &r);
       },
       false, 9, 0},
      {"close",
       [&] {
         // Has to stay the last row that uses the stream, since the pointer is reset here.
         bool ok = Close(s);
         s = nullptr;
         return ok;
       },
       true, 0, 0},
  };
  for (const Case& c : cases) {
    // Both codes are cleared before each row. Otherwise a row that fails without setting a code
    // could pass on the value left by the row before it.
    SetLastError(0);
    SetWin32Error(0);
    bool ok = c.op();
    EXPECT_EQ(ok, c.ok) << c.name;
    // Codes are compared only for rows that expect failure; what a success leaves in the error
    // state is not checked.
    if (!c.ok && c.code >= 0) {
      EXPECT_EQ(GetLastError(), c.code) << c.name;
    }
    if (!c.ok && c.win32) {
      EXPECT_EQ(GetWin32Error(), c.win32) << c.name;
    }
  }
  // Besides s, this covers the streams that CopyFile opens internally and the opens that failed:
  // none may remain counted.
  EXPECT_EQ(OpenStreamCount(), 0u);
}

TEST_F(FileTest, PathQueries) {
  WriteAll(dir_ / "f", "x");
  fs::create_directory(dir_ / "d");
  // The answer is a kind and not a bool: 1 for a file, 2 for a directory, 0 for nothing there.
  // Comparing it with true would miss directories.
  EXPECT_EQ(Exists(P("f").c_str()), 1);
  EXPECT_EQ(Exists(P("d").c_str()), 2);
  // Cleared first, so that the check below shows that asking for a missing path records no error.
  SetLastError(0);
  EXPECT_EQ(Exists(P("none").c_str()), 0);
  EXPECT_EQ(GetLastError(), 0);  // not a failure
  EXPECT_EQ(Exists(nullptr), 0);
  // Either separator.
  EXPECT_EQ(Exists((dir_.string() + "\\d").c_str()), 2);
  // The root is the part that cannot be cut off. For "//srv/share/x" it runs through the slash
  // after the share: 2 + 3 + 1 + 5 + 1 = 12. With no share given, "//srv" is all root, 5
  // characters, and backslashes count like slashes, so "\\srv\share" gives 11.
  struct {
    const char* path;
    int root;
    bool absolute;
  } cases[] = {{"/usr/lib", 1, true},       {"/", 1, true},     {"rel/x", 0, false},         {"", 0, false},
               {"//srv/share/x", 12, true}, {"//srv", 5, true}, {"\\\\srv\\share", 11, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetRootLength(c.path), c.root) << c.path;
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  }
  char buf[256];
  // "." is dropped, "//" becomes one slash, and ".." takes c away with it, which leaves /a/b/d/.
  // The trailing slash is kept.
  ASSERT_TRUE(GetFullPath("/a/./b//c/../d/", buf, sizeof buf));
  EXPECT_STREQ(buf, "/a/b/d/");
  // ".." removes the only component, and the root slash has to remain instead of an empty string.
  ASSERT_TRUE(GetFullPath("/a/..", buf, sizeof buf));
  EXPECT_STREQ(buf, "/");
}

TEST_F(FileTest, EnumerationSkipsDotEntriesAndNeverCallsALinkADirectory) {
  fs::create_directory(dir_ / "sub");
  WriteAll(dir_ / "file", "x");
  // Points at a directory that exists, so a check that followed the link would report it as one,
  // and the walk's result would show "link/".
  fs::create_directory_symlink("/tmp", dir_ / "link");
  std::vector<std::string> seen;
  // Packs the callback's arguments into one string: "/" after the name marks a directory, and "?"
  // would mark a folder argument without its trailing slash. The lambda captures nothing; the
  // vector travels through the user pointer.
  auto cb = [](const char* d, const char* name, void* user, bool is_dir) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(name) + (is_dir ? "/" : "") +
                                                            (std::string(d).back() == '/' ? "" : "?"));
    return true;
  };
  ASSERT_TRUE(EnumerateDirectory(dir_.c_str(), &seen, cb, 0));
  // The system returns directory entries in no fixed order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"file", "link", "sub/"}));
  // The callback's false ends the walk with false.
  auto stop = [](const char*, const char*, void*, bool) { return false; };
  // The three entries made above matter here: in an empty directory the callback would not run and
  // the walk would return true.
  EXPECT_FALSE(EnumerateDirectory(dir_.c_str(), nullptr, stop, 0));
}

TEST_F(FileTest, OpenFlags) {
  StreamRecord* s = nullptr;
  // Open always creates; create always truncates; at-end positions at the end.
  ASSERT_TRUE(Open(P("a").c_str(), kOpenWrite, &s));
  ASSERT_TRUE(Write(s, "abcdef", 6));
  ASSERT_TRUE(Close(s));
  // At-end places the first write after the six bytes already there. A write from position 0 would
  // leave "ghcdef".
  ASSERT_TRUE(Open(P("a").c_str(), kOpenWrite | kOpenAtEnd | kOpenExisting, &s));
  ASSERT_TRUE(Write(s, "gh", 2));
  ASSERT_TRUE(Close(s));
  EXPECT_EQ(ReadAll(dir_ / "a"), "abcdefgh");
  ASSERT_TRUE(Open(P("a").c_str(), kOpenWrite | kOpenCreateAlways, &s));
  ASSERT_TRUE(Close(s));
  EXPECT_EQ(fs::file_size(dir_ / "a"), 0u);
  ASSERT_TRUE(Open(P("b").c_str(), kOpenWrite | kOpenCreateNew | kOpenWriteThrough, &s));
  ASSERT_TRUE(Close(s));
  // The close above left b on disk, so the same create-new flags that just worked must now fail.
  EXPECT_FALSE(Open(P("b").c_str(), kOpenWrite | kOpenCreateNew, &s));
  EXPECT_EQ(GetLastError(), kErrOpen);
  const ErrorRecord* e = GetErrorMessages();
  ASSERT_NE(e, nullptr);
  // The open message carries the Win32 code in parentheses and the path in quotes. Callers may
  // show this text, so its exact form is pinned.
  EXPECT_EQ(e->message, "Win32 Open (80) - '" + P("b") + "'");
  // Read at the end of a file: 0 bytes, success, code 7.
  ASSERT_TRUE(Open(P("b").c_str(), kOpenRead | kOpenExisting, &s));
  char c;
  // Preset to 9, so that the 0 checked below must have been written by Read.
  uint32_t n = 9;
  SetLastError(0);
  EXPECT_TRUE(Read(s, &c, 1, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetLastError(), kErrEndOfFile);
  // Offset 100 lies beyond the end of the empty file. This variant returns the number of bytes, so
  // 0 is its answer there.
  EXPECT_EQ(ReadAtEx(s, &c, 100, 1), 0u);
  ASSERT_TRUE(Close(s));
}

// A path that does not fit is refused; nothing happens at a shortened path.
TEST_F(FileTest, LongPathsAreRefusedNotCut) {
  // The part below the temporary directory alone is 300 + 300 + 300 + 200 characters and three
  // slashes, 1103 in all, so the path is above 1024 whatever the directory is called.
  std::string long_path = P(std::string(300, 'a') + "/" + std::string(300, 'b') + "/" + std::string(300, 'c') + "/" +
                            std::string(200, 'd'));
  ASSERT_GT(long_path.size(), 1024u);
  StreamRecord* s = nullptr;
  EXPECT_FALSE(Open(long_path.c_str(), kOpenWrite, &s));
  EXPECT_EQ(GetLastError(), kErrInvalid);
  EXPECT_EQ(GetWin32Error(), 206u);
  EXPECT_FALSE(CreateDirectory(long_path.c_str(), false));
  EXPECT_FALSE(Delete(long_path.c_str()));
  // Had a shortened path been used by the open or the directory creation, something would now
  // stand in this directory.
  EXPECT_TRUE(fs::is_empty(dir_));
  // The enumeration pattern and the directory part have their own, smaller limits.
  std::string mid = P(std::string(200, 'e') + "/" + std::string(200, 'f') + "/" + std::string(100, 'g'));
  // The folder is really created, so the refusals below come from the length and not from a
  // missing directory.
  ASSERT_TRUE(fs::create_directories(mid));
  EXPECT_FALSE(EnumerateDirectory(mid.c_str(), nullptr, nullptr, 0));
  EXPECT_EQ(GetWin32Error(), 206u);
  EXPECT_FALSE(CreateParentDirectory((mid + "/x").c_str()));
}

// After a failed reopen the stream must not keep the closed descriptor's number: the next open
// gets that number, and writes through the stale stream would land in the other file.
TEST_F(FileTest, FailedReopenInvalidatesTheStream) {
  WriteAll(dir_ / "a", "aaaa");
  WriteAll(dir_ / "b", "bbbb");
  StreamRecord* a = nullptr;
  ASSERT_TRUE(Open(P("a").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &a));
  // Saved before the reopen, because the failure takes the number out of the record.
  int old_fd = a->handle;
  // Only opens of a fail from here on, so Reopen gets past closing the old descriptor and then
  // fails to obtain a new one.
  platform::fault::Inject("open", P("a"), EACCES);
  EXPECT_FALSE(Reopen(a, 0));
  EXPECT_EQ(GetLastError(), kErrOpen);
  EXPECT_EQ(GetErrorMessages()->message, "Win32 Close (5)");
  platform::fault::Clear();
  StreamRecord* b = nullptr;
  // The system hands out the lowest free descriptor number, which is the one the reopen has just
  // closed. Any other open in between could take it and spoil the check below.
  ASSERT_TRUE(Open(P("b").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &b));
  EXPECT_EQ(b->handle, old_fd);  // the number was reused
  EXPECT_FALSE(WriteAt(a, "XXXX", 0, 4));
  EXPECT_EQ(GetLastError(), kErrInvalid);
  EXPECT_EQ(ReadAll(dir_ / "b"), "bbbb");
  // A stream without a descriptor can still be closed, and must be, because its record is still
  // held by the caller.
  EXPECT_TRUE(Close(a));
  EXPECT_TRUE(Close(b));
}

TEST_F(FileTest, CreateParentDirectory) {
  // A bare name has no directory part, so there is nothing to create and the call succeeds.
  EXPECT_TRUE(CreateParentDirectory("name-only"));
  EXPECT_TRUE(CreateParentDirectory(P("x/y/z/file").c_str()));
  EXPECT_TRUE(fs::is_directory(dir_ / "x/y/z"));
  // Repeating the call when the folders are already there is a success, so callers need not check
  // first.
  EXPECT_TRUE(CreateParentDirectory(P("x/y/z/file").c_str()));
  // A file standing where the folder should be is no success.
  WriteAll(dir_ / "blocker", "x");
  // Here the file is the parent itself; in the next line it stands one level above the missing
  // parent. Both must fail, and the file must keep its content.
  EXPECT_FALSE(CreateParentDirectory(P("blocker/file").c_str()));
  EXPECT_FALSE(CreateParentDirectory(P("blocker/deeper/file").c_str()));
  EXPECT_EQ(ReadAll(dir_ / "blocker"), "x");
}

TEST_F(FileTest, CopyAcrossBlocks) {
  // The size is odd, so no even block size divides it and the copy has to end with a block shorter
  // than the others.
  std::string data(25 * 1024 * 1024 + 123, '\0');
  // The multiplication binds before the shift, and the cast keeps the low byte: i = 1 gives 7919
  // >> 3 = 989, stored as byte value 221.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 >> 3);
  WriteAll(dir_ / "src", data);
  WriteAll(dir_ / "dst", "old");
  ASSERT_TRUE(CopyFile(P("src").c_str(), P("dst").c_str(), false));
  // Compared inside EXPECT_TRUE, so a mismatch does not print 25 MiB of binary data as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadAll(dir_ / "dst") == data);
  // A failed block removes the target.
  platform::fault::Inject("write", P("dst2"), ENOSPC);
  // The target is created before its first write fails. The copy then closes both streams, deletes
  // the target and puts the saved codes back, which is why the disk-full code is still there after
  // the clean-up.
  EXPECT_FALSE(CopyFile(P("src").c_str(), P("dst2").c_str(), false));
  EXPECT_EQ(GetLastError(), kErrDiskFull);
  EXPECT_FALSE(fs::exists(dir_ / "dst2"));
  EXPECT_EQ(OpenStreamCount(), 0u);
}

TEST_F(FileTest, RecursiveRemovalKeepsWhatItCannotDeleteAndGoesOn) {
  fs::create_directories(dir_ / "t/a/b");
  fs::create_directories(dir_ / "t/c");
  // One file at each level, and two in t/c, so that the removal has something left to do beside
  // the entry that fails.
  for (const char* f : {"t/1", "t/a/2", "t/a/b/3", "t/c/locked", "t/c/4"}) WriteAll(dir_ / f, f);
  // A file open elsewhere cannot be deleted.
  platform::fault::Inject("delete", P("t/c/locked"), EBUSY);
  // Only t/c/locked is refused. Its neighbour 4, the files 1, 2 and 3, and the folders a and b
  // still go, while t/c and t stay because they are not empty.
  EXPECT_FALSE(RemoveDirectoryRecursive(P("t").c_str()));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) left.push_back(fs::relative(e.path(), dir_).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"t", "t/c", "t/c/locked"}));
  platform::fault::Clear();
  // With the fault gone, a second call finishes what the first left, so a partly failed removal
  // can simply be repeated.
  EXPECT_TRUE(RemoveDirectoryRecursive(P("t").c_str()));
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  // Not a directory: false.
  WriteAll(dir_ / "file", "x");
  EXPECT_FALSE(RemoveDirectoryRecursive(P("file").c_str()));
  EXPECT_FALSE(RemoveDirectoryRecursive(P("none").c_str()));
}

TEST_F(FileTest, RecursiveRemovalDoesNotFollowLinksOutOfTheTree) {
  fs::create_directories(dir_ / "outside/deep");
  WriteAll(dir_ / "outside/keep", "precious");
  WriteAll(dir_ / "outside/deep/keep2", "precious");
  fs::create_directories(dir_ / "tree/sub");
  WriteAll(dir_ / "tree/sub/x", "x");
  // One link to a directory and one to a file, both pointing outside the tree. The removal has to
  // take away the links themselves and leave their targets alone.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree/sub/dirlink");
  fs::create_symlink(dir_ / "outside/keep", dir_ / "tree/filelink");
  // Links count as plain entries here: their type is asked without following them, so dirlink is
  // unlinked like a file and never entered.
  EXPECT_TRUE(RemoveDirectoryRecursive(P("tree").c_str()));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_EQ(ReadAll(dir_ / "outside/keep"), "precious");
  EXPECT_EQ(ReadAll(dir_ / "outside/deep/keep2"), "precious");
  // A link given as the top is not walked either.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "toplink");
  // The top is opened without following links, so the call fails before anything is deleted.
  EXPECT_FALSE(RemoveDirectoryRecursive(P("toplink").c_str()));
  EXPECT_EQ(ReadAll(dir_ / "outside/keep"), "precious");
}

TEST_F(FileTest, DiskFullOnDevFull) {
  StreamRecord* s = nullptr;
  // On Linux this device accepts an open but fails every write with "no space left", which gives a
  // full disk without filling one.
  ASSERT_TRUE(Open("/dev/full", kOpenWrite | kOpenExisting, &s));
  EXPECT_FALSE(Write(s, "data", 4));
  EXPECT_EQ(GetLastError(), kErrDiskFull);
  EXPECT_EQ(GetWin32Error(), 112u);
  // The write message names the path without quotes, unlike the message of a failed open.
  EXPECT_EQ(GetErrorMessages()->message, "Win32 Write (112) - /dev/full");
  EXPECT_TRUE(Close(s));
}

// Runs inside a private mount namespace over a 1 MiB tmpfs (started by DiskFullOnSmallVolume).
TEST_F(FileTest, DiskFullInsideSmallVolume) {
  // The variable is set only in the command built by DiskFullOnSmallVolume. In a normal run the
  // test skips itself, so it does not write to an ordinary disk.
  const char* vol = std::getenv("CORVALE_SMALL_VOLUME");
  if (!vol) GTEST_SKIP() << "started by DiskFullOnSmallVolume";
  std::string path = std::string(vol) + "/big";
  StreamRecord* s = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenWrite | kOpenCreateAlways, &s));
  // Sixteen chunks make 4 MiB on a 1 MiB volume, where four chunks would already take all the
  // space, so a write has to fail by the fifth. The loop's limit keeps the amount small if the
  // volume is larger than expected.
  std::string chunk(256 * 1024, 'z');
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) full = !WriteAt(s, chunk.data(), uint64_t(i) * chunk.size(), chunk.size());
  EXPECT_TRUE(full);
  EXPECT_EQ(GetLastError(), kErrDiskFull);
  EXPECT_EQ(GetWin32Error(), 112u);
  ASSERT_TRUE(Close(s));
  ASSERT_TRUE(Delete(path.c_str()));
  // 2 MiB or more would mean that the path is not on the small volume.
  EXPECT_LT(GetFreeSpace(path.c_str()), 2u * 1024 * 1024);
  // Both preallocations report the full volume.
  PreallocateRequest fast;
  // Eight times the size of the volume, so the request cannot be met even though the big file has
  // just been deleted.
  fast.target_size = 8 * 1024 * 1024;
  EXPECT_FALSE(PreallocatePath(path.c_str(), kOpenPreallocateFast, &fast));
  EXPECT_EQ(fast.state, kPreallocFastFailed);
  // Lack of space gives the fast method a different code from missing rights, which give
  // kErrUnsupported. The state is kPreallocFastFailed in both cases, so only the code and the
  // message tell them apart.
  EXPECT_EQ(GetLastError(), kErrEndOfFile);
  PreallocateRequest slow;
  slow.target_size = 8 * 1024 * 1024;
  EXPECT_FALSE(PreallocatePath(path.c_str(), kOpenPreallocateSlow, &slow));
  EXPECT_EQ(GetLastError(), kErrUnsupported);
  // The message names the step that failed, here the writing. A cancelled slow preallocation has
  // the same code but says "canceled".
  EXPECT_EQ(GetErrorMessages()->message, "PreallocateSlow - filewrite - " + path);
}

TEST_F(FileTest, DiskFullOnSmallVolume) {
  // Making a mount namespace and mounting in it need privileges, so other users skip the test.
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  // Resolved here, in this process. Inside the shell command the same /proc link would name the
  // shell and not the test binary.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string vol = P("vol");
  fs::create_directory(vol);
  // The mounts are made private first, so the tmpfs does not spread to the rest of the system and
  // disappears with the namespace. The && chain stops before the test if a mount fails, and exec
  // makes the test's exit status that of the command. The log lies outside the small volume, so it
  // can still be written when that is full.
  std::string cmd = "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=1m tmpfs " + vol +
                    " && CORVALE_SMALL_VOLUME=" + vol + " exec " + self +
                    " --gtest_filter=FileTest.DiskFullInsideSmallVolume' >" + P("log") + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string log = ReadAll(dir_ / "log");
  // Messages from these two tools mean that the environment does not allow the setup. That is a
  // skip, while any other non-zero status is a failure.
  if (log.find("mount:") != std::string::npos || log.find("unshare:") != std::string::npos) {
    GTEST_SKIP() << "no private mount namespace here: " << log;
  }
  EXPECT_EQ(rc, 0) << log;
  // Exit status 0 alone is not enough, since a run whose test was skipped, or whose filter matched
  // nothing, also returns 0. The line with one passed test shows that the inner test really ran.
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

TEST_F(FileTest, ErrorChainIsPerThreadAndKeepsSixteen) {
  // Record i gets code 100 + i and extra i, so the last one has code 119 and depth 19. Depth
  // counts from 0 and goes on past the number of records kept.
  for (int i = 0; i < 20; ++i) SetError(100 + i, ("m" + std::to_string(i)).c_str(), i);
  const ErrorRecord* head = GetErrorMessages();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->depth, 19);
  EXPECT_EQ(head->code, 119);
  EXPECT_EQ(head->extra, 19);
  int n = 0;
  for (const ErrorRecord* r = head; r; r = r->previous) ++n;
  EXPECT_EQ(n, kMaxErrorRecords);
  // Newest record first. The first line has 22 characters including its newline, and the 18 that
  // follow reach just up to the second record's text.
  EXPECT_EQ(head->text.substr(0, 40), "[19] err=119 text=m19\n[18] err=118 text=");
  // The head keeps its identity as records are added.
  SetError(1, nullptr, 0);
  EXPECT_EQ(GetErrorMessages(), head);
  EXPECT_EQ(head->message, "");
  // Texts stay bounded.
  std::string big(3000, 'q');
  // Four messages of 3000 characters would make 12,000, well over the 4095 allowed for the joined
  // text.
  for (int i = 0; i < 4; ++i) SetError(1, big.c_str(), 0);
  EXPECT_LE(GetErrorMessages()->text.size(), 4095u);
  // Another thread has its own state.
  std::thread t([] {
    // A new thread starts with no records, although the starting thread has a full chain at this
    // moment.
    EXPECT_EQ(GetErrorMessages(), nullptr);
    SetLastError(5);
    SetError(5, "other", 0);
    EXPECT_EQ(GetErrorMessages()->depth, 0);
    EXPECT_EQ(GetErrorMessages()->text, "[0] err=5 text=other\n");
  });
  t.join();
  // The 5 set in the other thread must not show up here.
  EXPECT_NE(GetLastError(), 5);
  ClearErrors();
  EXPECT_EQ(GetErrorMessages(), nullptr);
}

// A driver pushed on top sees every request first and may pass it down.
int g_seen_deletes = 0;
// Returning true without passing the request down ends it: the caller is told that the delete
// succeeded although no lower driver ran. Other paths go on through DispatchNext, which continues
// below this node rather than from the top.
bool CountingDelete(Stack* stack, Request* r) {
  ++g_seen_deletes;
  if (std::string(r->path).find("protected") != std::string::npos) return true;  // pretend
  return DispatchNext(stack, r);
}

TEST_F(FileTest, DispatchFindsTheFirstHandlerFromTheTop) {
  WriteAll(dir_ / "plain", "x");
  WriteAll(dir_ / "protected", "x");
  // Declared before the stack, and so destroyed after it, because the stack is given its address.
  Driver counting;
  // The slot in the handler table is the op value divided by 4. Slots that are not filled let a
  // request pass to the drivers below.
  counting.handlers[kOpDelete / 4] = CountingDelete;
  Stack s;
  s.InitDefault();
  s.Push(&counting);
  for (const char* name : {"plain", "protected"}) {
    Request r;
    r.op = kOpDelete;
    // Request holds a bare pointer, so the string has to live until Dispatch returns.
    std::string p = P(name);
    r.path = p.c_str();
    EXPECT_TRUE(Dispatch(&s, &r));
  }
  // Both deletes reached the driver, including the one it did not pass on.
  EXPECT_EQ(g_seen_deletes, 2);
  EXPECT_FALSE(fs::exists(dir_ / "plain"));
  EXPECT_TRUE(fs::exists(dir_ / "protected"));
  // Requests the pushed driver does not handle go to the ones below.
  Request k;
  k.op = kOpKind;
  std::string p = P("protected");
  k.path = p.c_str();
  EXPECT_TRUE(Dispatch(&s, &k));
  // The kind comes back in the offset field: 1 for a file, the same number that Exists returns.
  EXPECT_EQ(k.offset, 1u);
  // The null driver alone handles nothing and leaves the error state alone.
  Stack null_only;
  null_only.Attach(NewStackNode(&NullDriver(), nullptr));
  // An arbitrary marker: still finding 42 afterwards shows that a request nobody handles leaves
  // the code untouched.
  SetLastError(42);
  EXPECT_FALSE(Dispatch(&null_only, &k));
  EXPECT_EQ(GetLastError(), 42);
  // The streaming node is found and skipped by InitBelowStreaming.
  SetStreamingDriver(&counting);
  // Copied after the streaming driver was named, so the search has a matching node to find.
  Stack below;
  below.CopyFrom(s);
  EXPECT_NE(below.FindStreamingNode(), nullptr);
  // The setting is shared beyond this test and was given the address of a local, so it must be
  // reset before that object goes away.
  SetStreamingDriver(nullptr);
}

// A driver on the default stack that counts the kind questions it passes down.
std::atomic<int> g_kind_questions{0};
// The counter is atomic because the reader threads of a later test can run this handler at the
// same time.
bool CountingKind(Stack* stack, Request* r) {
  ++g_kind_questions;
  return DispatchNext(stack, r);
}
// Returns the same object on every call. PushUnique and Remove are handed its address to recognise
// the driver, and the function-local static is initialised only once even with several threads.
const Driver& KindCounter() {
  static const Driver d = [] {
    Driver x;
    x.handlers[kOpKind / 4] = CountingKind;
    return x;
  }();
  return d;
}

// A driver pushed before any request (the default stack not started yet) passes its requests
// to the started drivers below it; pushed once, it is taken off by Remove. Run in a fresh
// process, where nothing has started the default stack.
TEST(FileStackTest, PushOntoTheUnstartedDefaultStack) {
  // This style starts the test binary again for the child, so no earlier test there has started
  // the default stack. The child reports through its exit status: 0 only if the first push was
  // taken, the second refused, exactly one question counted, and none more after the removal.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Stack* def = GetDefaultStack();
        bool pushed = def->PushUnique(&KindCounter());
        bool again = def->PushUnique(&KindCounter());
        int kind = Exists("/");
        int seen = g_kind_questions.load();
        bool removed_other = def->Remove(&NullDriver());
        bool removed = def->Remove(&KindCounter());
        int kind_after = Exists("/");
        bool ok = pushed && !again && kind == 2 && seen == 1 && !removed_other && removed && kind_after == 2 &&
                  g_kind_questions.load() == 1;
        if (!ok)
          std::fprintf(stderr, "pushed %d again %d kind %d seen %d removed %d/%d after %d\n", pushed, again, kind, seen,
                       removed_other, removed, kind_after);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Requests on the default stack from several threads while another thread pushes and removes a
// driver: every request is answered (and the sanitizer builds see no race or freed node).
TEST_F(FileTest, DefaultStackChangesWhileOtherThreadsUseIt) {
  WriteAll(dir_ / "f", "x");
  const std::string path = P("f");
  // Starts the default stack before the threads exist, so the test is about changing a running
  // stack and not about starting one.
  ASSERT_EQ(Exists(path.c_str()), 1);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        StreamRecord* s = nullptr;
        // The conditions stop at the first failure, so Close is not called when Open gave no
        // stream, and a round adds at most one to wrong.
        if (Exists(path.c_str()) != 1 || !Open(path.c_str(), kOpenRead | kOpenExisting, &s) || !Close(s)) ++wrong;
        ++answered;
      }
    });
  Stack* def = GetDefaultStack();
  // The checks in this loop do not leave the function when they fail. An ASSERT here could return
  // with the readers still running, and destroying a joinable thread ends the program.
  for (int i = 0; i < 300; ++i) {
    def->Push(&KindCounter());
    // A copy is taken while the extra driver is on the stack and dropped in the same round, which
    // adds copying and freeing to the concurrent load.
    Stack copy;
    copy.InitDefault();
    EXPECT_NE(copy.top(), nullptr);
    EXPECT_TRUE(def->Remove(&KindCounter()));
  }
  while (answered.load() < 100) std::this_thread::yield();
  // Set only after at least 100 answers, so the readers have really worked even if the loop above
  // was over quickly.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every push was matched by a removal, so the counting driver must not be left on top for later
  // tests.
  EXPECT_NE(def->top()->identity, &KindCounter());
}

TEST_F(FileTest, SlowPreallocation) {
  struct Progress {
    std::vector<uint64_t> reached;
    // 0 means never cancel; otherwise the callback answers false as soon as the size reached is at
    // or above this value.
    uint64_t cancel_at = 0;
  } progress;
  auto cb = [](uint64_t n, void* user) {
    auto* p = static_cast<Progress*>(user);
    p->reached.push_back(n);
    return p->cancel_at == 0 || n < p->cancel_at;
  };
  PreallocateRequest req;
  // With steps of 1,000,000 the target gives two full steps and a rest of 500,000, hence the three
  // progress values expected below.
  req.target_size = 2500000;
  req.chunk_size = 10;  // raised to 1,000,000
  req.progress = cb;
  req.user = &progress;
  StreamRecord* s = nullptr;
  ASSERT_TRUE(Open(P("slow").c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways | kOpenPreallocateSlow, &s, &req));
  EXPECT_EQ(req.state, kPreallocSlowDone);
  EXPECT_EQ(progress.reached, (std::vector<uint64_t>{1000000, 2000000, 2500000}));
  EXPECT_EQ(GetFileInfo(s)->size, 2500000u);  // not truncated by the open afterwards
  // Already at the size: done at once. Longer: cut to the target.
  EXPECT_TRUE(Preallocate(s, &req));
  // A target below the current size shortens the file, so Preallocate must not be called with a
  // size smaller than the data to keep.
  req.target_size = 1000;
  EXPECT_TRUE(Preallocate(s, &req));
  EXPECT_EQ(fs::file_size(dir_ / "slow"), 1000u);
  // Cancelled by the callback.
  progress.reached.clear();
  // The first report, below this limit, lets the work go on; the first one at or above it stops
  // the work well before 5,000,000.
  progress.cancel_at = 2000000;
  req.target_size = 5000000;
  EXPECT_FALSE(Preallocate(s, &req));
  EXPECT_EQ(req.state, kPreallocCancelled);
  EXPECT_EQ(GetLastError(), kErrUnsupported);
  EXPECT_EQ(GetErrorMessages()->message, "PreallocateSlow - canceled - " + P("slow"));
  EXPECT_TRUE(Close(s));
}

TEST_F(FileTest, FastPreallocationAndFallback) {
  PreallocateRequest req;
  req.target_size = 64 * 1024 * 1024;
  ASSERT_TRUE(PreallocatePath(P("fast").c_str(), kOpenPreallocateFast | kOpenCreateAlways, &req));
  EXPECT_EQ(req.state, kPreallocFastDone);
  struct stat st;
  ASSERT_EQ(stat(P("fast").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 * 1024 * 1024);
  // st_blocks counts units of 512 bytes, so 64 MiB needs at least 131,072 of them. A file merely
  // extended to that size would show far fewer.
  EXPECT_GE(uint64_t(st.st_blocks) * 512, req.target_size);  // blocks reserved, not a hole
  // Without the right to skip zeroing, both flags fall back to writing zeros.
  platform::fault::Inject("privilege", P("both"), EPERM);
  // The state tells the caller which method did the work: with both flags set, the refused fast
  // way ends as kPreallocSlowDone.
  PreallocateRequest both;
  both.target_size = 3000000;
  StreamRecord* s = nullptr;
  ASSERT_TRUE(Open(P("both").c_str(), kOpenWrite | kOpenPreallocateFast | kOpenPreallocateSlow, &s, &both));
  EXPECT_EQ(both.state, kPreallocSlowDone);
  EXPECT_EQ(fs::file_size(dir_ / "both"), 3000000u);
  EXPECT_TRUE(Close(s));
  // Fast alone: fails with code 9 and the state says so.
  PreallocateRequest only;
  only.target_size = 1000;
  // The fault armed above still applies to this path. Without the slow flag there is nothing to
  // fall back to, so the call fails.
  EXPECT_FALSE(PreallocatePath(P("both").c_str(), kOpenPreallocateFast, &only));
  EXPECT_EQ(only.state, kPreallocFastFailed);
  EXPECT_EQ(GetLastError(), kErrUnsupported);
  EXPECT_EQ(GetErrorMessages()->message, "PreallocateFast/Win - request rights - " + P("both"));
}

TEST_F(FileTest, ZeroRangeNeedsASparseFile) {
  WriteAll(dir_ / "z", std::string(8192, 'x'));
  StreamRecord* s = nullptr;
  ASSERT_TRUE(Open(P("z").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &s));
  // The refusal must come before any change, which the comparison with the original bytes
  // confirms.
  EXPECT_FALSE(ZeroRange(s, 0, 4096));
  EXPECT_EQ(ReadAll(dir_ / "z"), std::string(8192, 'x'));
  ASSERT_TRUE(MakeSparse(s, false));
  ASSERT_TRUE(ZeroRange(s, 0, 4096));
  EXPECT_EQ(ReadAll(dir_ / "z"), std::string(4096, '\0') + std::string(4096, 'x'));
  // With true, all the existing content becomes zeros while the length stays at 8192.
  ASSERT_TRUE(MakeSparse(s, true));
  EXPECT_EQ(ReadAll(dir_ / "z"), std::string(8192, '\0'));
  EXPECT_TRUE(Close(s));
}

TEST_F(FileTest, ShutdownReportsStreamsLeftOpen) {
  StreamRecord* s = nullptr;
  ASSERT_TRUE(Open(P("leak").c_str(), kOpenWrite, &s));
  // Capturing has to begin before Shutdown, since that is when the leak report is written.
  testing::internal::CaptureStderr();
  Shutdown();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Leaked struct Halvorn::File::StreamRecord "), std::string::npos);
  EXPECT_NE(err.find("{\"" + P("leak") + "\"}"), std::string::npos);
  // The layer starts again on the next request; the leaked record's descriptor is closed here.
  ::close(s->handle);
  // Shutdown reports the record but does not free it, so both the descriptor and the memory are
  // released by hand.
  delete s;
  // The open above created the file, so the restarted layer has to answer 1.
  EXPECT_EQ(Exists(P("leak").c_str()), 1);
}

}  // namespace
}  // namespace Halvorn::File
