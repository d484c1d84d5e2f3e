/*
 * Runs the file functions against a real temporary folder, made afresh for each test and removed
 * after it. SetUp sets the retry scale to 0, so tests that exhaust the retries need not wait;
 * TearDown must put it back, since the scale is shared by the whole process. Failures that a
 * system does not produce on demand come from the platform's fault table, which is cleared before
 * real answers are expected again.
 */
#include "net/base/file_functions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fault/fault_injection.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

class FileFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/tzl_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    tzl_set_retry_scale_for_testing(0);
  }
  void TearDown() override {
    tzl_set_retry_scale_for_testing(1);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const char* name) const { return dir + "/" + name; }
  void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the content is in
    // the file on return.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir;
};

TEST_F(FileFunctionsTest, OpenWriteIsCloseOnExec) {
  int fd = tzl_open(Path("a.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The flag was not among those passed; OpenOnce adds it.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(tzl_write(fd, "hello", 5), 5);
  close(fd);
  EXPECT_EQ(ReadFile(Path("a.txt")), "hello");

  errno = 0;
  EXPECT_EQ(tzl_open(Path("missing/x").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(tzl_open(Path("a.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(FileFunctionsTest, PathsThatDoNotConvertAreRefused) {
  std::string longPath = dir + "/" + std::string(300, 'n');
  errno = 0;
  EXPECT_EQ(tzl_open(longPath.c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // The byte ff can start no UTF-8 sequence, and the error number is the same as for a path that
  // is too long.
  std::string invalid = dir + "/bad\xff";
  EXPECT_EQ(tzl_mkdir(invalid.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  char16_t wide[TZL_MAX_PATH];
  // One unit each for a and c3 a9 (0x03 << 6 | 0x29 = 0xe9), two for the last four bytes: 1 + 1 +
  // 2 = 4.
  EXPECT_EQ(tzl_utf8_to_wide("a\xc3\xa9\xf0\x9f\x98\x80", wide), 4u);  // a, e-acute, a surrogate pair
  EXPECT_EQ(wide[1], 0xe9);
  EXPECT_EQ(wide[2], 0xd83d);
  EXPECT_EQ(tzl_utf8_to_wide("\xc0\xaf", wide), 0u);  // overlong
  EXPECT_EQ(tzl_utf8_to_wide("\xe2\x82", wide), 0u);  // cut short
}

TEST_F(FileFunctionsTest, RenameReplacesAndReportsMissingSourceAtOnce) {
  WriteFile(Path("old"), "new content");
  WriteFile(Path("target"), "old content");
  EXPECT_EQ(tzl_rename(Path("old").c_str(), Path("target").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("target")), "new content");
  errno = 0;
  EXPECT_EQ(tzl_rename(Path("old").c_str(), Path("target").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileFunctionsTest, RenameThatKeepsFailingEndsWithIO) {
  // A folder cannot replace a non-empty folder: not transient, retried, then an I/O error.
  ASSERT_EQ(tzl_mkdir(Path("src").c_str()), 0);
  ASSERT_EQ(tzl_mkdir(Path("dst").c_str()), 0);
  WriteFile(Path("dst/file"), "x");
  errno = 0;
  // The system's error for a non-empty target has no case of its own in the rename loop, so the
  // rename is tried 201 times before it ends as EIO.
  EXPECT_EQ(tzl_rename(Path("src").c_str(), Path("dst").c_str()), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(FileFunctionsTest, ExchangeSwapsTwoNames) {
  WriteFile(Path("a"), "first");
  WriteFile(Path("b"), "second");
  ASSERT_EQ(tzl_rename_exchange(Path("a").c_str(), Path("b").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("a")), "second");
  EXPECT_EQ(ReadFile(Path("b")), "first");
  errno = 0;
  // Both names must exist for an exchange; a missing one ends the call without a retry.
  EXPECT_EQ(tzl_rename_exchange(Path("a").c_str(), Path("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A lock held for a moment is outlasted by the retries; one that stays is reported as "not
// permitted" after them; files in use cannot be deleted; the fault table answers for the system.
TEST_F(FileFunctionsTest, InjectedFailuresGoThroughTheRetries) {
  platform::fault::ScopedFaults faults;
  WriteFile(Path("a"), "x");
  // Five refusals stay far below the limit of 200, so the sixth attempt moves the file.
  platform::fault::InjectTimes("move", Path("a"), EACCES, 5);
  EXPECT_EQ(tzl_rename(Path("a").c_str(), Path("b").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("b")), "x");
  // Without a count the refusal stays until the retries run out, and EACCES comes back as EPERM.
  platform::fault::Inject("move", Path("b"), EACCES);
  errno = 0;
  EXPECT_EQ(tzl_rename(Path("b").c_str(), Path("c").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  // An exchange asks the fault table for "move" as well, so the same entry stops it.
  EXPECT_EQ(tzl_rename_exchange(Path("b").c_str(), Path("b").c_str()), -1);
  platform::fault::Clear();
  {
    // The delete is refused on the first attempt, again after the write bit is added and once more
    // at the end; the caller still sees EACCES.
    platform::fault::HeldOpenFile held(Path("b"), "delete");
    errno = 0;
    EXPECT_EQ(tzl_unlink(Path("b").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
  }
  // The three calls below pass the injected number through unchanged after one retry, unlike a
  // rename, which would replace these numbers by EIO.
  platform::fault::Inject("mkdir", Path("d"), ENOSPC);
  platform::fault::Inject("stat", Path("b"), EIO);
  platform::fault::Inject("open", Path("b"), EMFILE);
  EXPECT_EQ(tzl_mkdir(Path("d").c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  tzl_stat_t st;
  EXPECT_EQ(tzl_stat(Path("b").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(tzl_open(Path("b").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EMFILE);
  platform::fault::Clear();
  // Succeeds only because the refused calls left the file in place.
  EXPECT_EQ(tzl_unlink(Path("b").c_str()), 0);
}

TEST_F(FileFunctionsTest, OpenOnCaseInsensitiveFileSystem) {
  platform::fault::ScopedFaults faults;
  WriteFile(Path("FSCHECK.temp"), "probe");
  EXPECT_LT(tzl_open(Path("fscheck.temp").c_str(), O_RDONLY, 0), 0);
  platform::fault::SimulateCaseInsensitive(dir);
  int fd = tzl_open(Path("fscheck.temp").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(read(fd, &c, 1), 1);
  // The letter p starts "probe", so the file opened is the one with the upper-case name.
  EXPECT_EQ(c, 'p');
  close(fd);
}

TEST_F(FileFunctionsTest, UnlinkDeletesReadOnlyFile) {
  WriteFile(Path("ro"), "x");
  ASSERT_EQ(chmod(Path("ro").c_str(), 0444), 0);
  EXPECT_EQ(tzl_unlink(Path("ro").c_str()), 0);
  EXPECT_NE(access(Path("ro").c_str(), F_OK), 0);
  errno = 0;
  EXPECT_EQ(tzl_unlink(Path("ro").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileFunctionsTest, FoldersAndStat) {
  EXPECT_EQ(tzl_mkdir(Path("sub").c_str()), 0);
  EXPECT_EQ(tzl_mkdir(Path("sub").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(tzl_access(Path("sub").c_str(), F_OK), 0);
  EXPECT_EQ(tzl_access(Path("none").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);

  tzl_stat_t st;
  ASSERT_EQ(tzl_stat(Path("sub").c_str(), &st), 0);
  // The mask 0xf000 keeps the file type and drops the permission bits.
  EXPECT_EQ(st.st_mode & 0xf000, 0x4000u);
  EXPECT_TRUE(st.st_mode & S_IRUSR);
  WriteFile(Path("sub/f"), "12345");
  ASSERT_EQ(tzl_stat(Path("sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mode & 0xf000, static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(tzl_stat(Path("nothing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // The folder still holds f; once that is gone the same call succeeds.
  EXPECT_EQ(tzl_rmdir(Path("sub").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(tzl_unlink(Path("sub/f").c_str()), 0);
  EXPECT_EQ(tzl_rmdir(Path("sub").c_str()), 0);
}

TEST_F(FileFunctionsTest, DirectoryListing) {
  ASSERT_EQ(tzl_mkdir(Path("d").c_str()), 0);
  WriteFile(Path("file"), "x");

  tzl_DIR* d = tzl_opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(tzl_dir_pattern(d)), dir + "/*");
  std::set<std::string> names;
  int dirs = 0;
  while (tzl_dirent* e = tzl_readdir(d)) {
    EXPECT_EQ(e->d_reclen, 260);
    names.insert(e->d_name);
    if (e->d_type == 4) {
      ++dirs;
    } else {
      EXPECT_EQ(e->d_type, 8);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "d", "file"}));
  // The entries . and .. are listed too, so with d there are three folders.
  EXPECT_EQ(dirs, 3);
  // An unusual value shows that a call after the end leaves errno alone.
  errno = 1234;
  EXPECT_EQ(tzl_readdir(d), nullptr);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(tzl_closedir(d), 0);

  tzl_DIR* slash = tzl_opendir((dir + "/").c_str());
  ASSERT_NE(slash, nullptr);
  EXPECT_EQ(std::string(tzl_dir_pattern(slash)), dir + "/*");
  EXPECT_EQ(tzl_closedir(slash), 0);

  // tzl_opendir reports an empty path as EINVAL, where CheckPath alone would give ENOENT.
  errno = 0;
  EXPECT_EQ(tzl_opendir(""), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tzl_opendir(Path("missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(tzl_closedir(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tzl_readdir(nullptr), nullptr);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileFunctionsTest, DriveTypes) {
  EXPECT_EQ(tzl_get_drive_type("//server/share/x"), 2);
  EXPECT_EQ(tzl_get_drive_type("\\\\server\\share"), 2);
  // The last two parts are not expected to exist, so the search climbs to /dev/shm and judges that
  // file system.
  EXPECT_EQ(tzl_get_drive_type("/dev/shm/not-there/x"), 5);  // tmpfs
  EXPECT_EQ(tzl_get_drive_type(""), 1);
}

}  // namespace
