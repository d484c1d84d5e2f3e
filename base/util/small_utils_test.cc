#include "base/util/small_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/memory/memory.h"
#include "base/util/url_opener.h"

namespace {

namespace fs = std::filesystem;

// The buffer has exactly the room the formula asks for, so each use also checks that this is
// enough and is filled completely.
std::string Encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '?');
  size_t n = out.size();
  EXPECT_TRUE(Base64Encode(out.data(), &n, in.data(), in.size()));
  EXPECT_EQ(n, out.size());
  return out;
}

TEST(Base64Test, Rfc4648Vectors) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
  // The bytes split into 62, 63, 63, 62, which covers the last two letters of the alphabet.
  EXPECT_EQ(Encode(std::string("\xfb\xff\xfe", 3)), "+//+");
}

TEST(Base64Test, ShortBufferWritesNothing) {
  char out[8] = "xxxxxxx";
  size_t n = 7;  // one short of 8
  EXPECT_FALSE(Base64Encode(out, &n, "hello", 5));
  EXPECT_EQ(n, 7u);
  EXPECT_STREQ(out, "xxxxxxx");
  n = 8;
  EXPECT_TRUE(Base64Encode(out, &n, "hello", 5));
  // All 8 bytes are used and there is no terminator, so the string is built from the returned
  // length.
  EXPECT_EQ(std::string(out, n), "aGVsbG8=");
}

TEST(IsSpaceTest, OnlyTheSixBlanks) {
  // Starts at -1 so that a negative argument is covered as well as every byte value.
  for (int c = -1; c < 256; ++c) {
    bool want = (c >= 9 && c <= 13) || c == 32;
    EXPECT_EQ(IsSpace(c), want) << c;
  }
}

TEST(FnvTest, Vectors) {
  // With no bytes to mix in, the hash is its starting constant.
  EXPECT_EQ(Fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xBF9CF968u);
  EXPECT_EQ(Fnv1a64("", 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(Fnv1a64("a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(Fnv1a64("foobar", 6), 0x85944171F73967E8ull);
  EXPECT_EQ(Fnv1a64Upper("abc", 3), Fnv1a64("ABC", 3));
  EXPECT_EQ(Fnv1a64Upper("MiXeD-1", 7), Fnv1a64("MIXED-1", 7));
  // Bytes above 127 are taken as they are.
  EXPECT_EQ(Fnv1a64Upper("\xe9", 1), Fnv1a64("\xe9", 1));
}

TEST(FormatTest, VersionAndBuffer) {
  std::string v;
  FormatVersion(1, 18, 3, 3094, &v);
  EXPECT_EQ(v, "1.18.3.3094");
  FormatVersion(-1, 0, 0, 0, &v);
  EXPECT_EQ(v, "-1.0.0.0");
  char buf[kFormatBufferSize];
  std::string big(2000, 'x');
  EXPECT_EQ(FormatToBuffer(buf, "%s", big.c_str()), buf);
  EXPECT_EQ(std::string(buf), std::string(1023, 'x'));
  // Numbered arguments may be used out of order: %2$s takes "b" and %1$d takes 7.
  EXPECT_STREQ(FormatToBuffer(buf, "%2$s-%1$d", 7, "b"), "b-7");
  EXPECT_EQ(FormatConcat("ab", "cd"), "abcd");
  void* block = Halvorn::Memory::AllocateUntagged(100);
  ASSERT_NE(block, nullptr);
  // The block comes from the shared allocator chain, so it goes back through Free.
  Halvorn::Memory::Free(block);
  EXPECT_TRUE(EqualsIgnoreCase("Setup.EXE", "setup.exe", std::locale::classic()));
  EXPECT_FALSE(EqualsIgnoreCase("setup.exe", "setup.ex", std::locale::classic()));
  EXPECT_TRUE(MakePathFromUtf8("").empty());
  EXPECT_EQ(MakePathFromUtf8("/a/\xc3\xa9").string(), "/a/\xc3\xa9");
}

TEST(ReentryGuardTest, OnlyTheFirstEntryRuns) {
  // Static, so that the lambda below can use it without a capture.
  static std::atomic<int> counter{0};
  {
    ReentryGuard outer(counter);
    EXPECT_TRUE(outer.first());
    ReentryGuard inner(counter);
    EXPECT_FALSE(inner.first());
    EXPECT_EQ(inner.count(), 2);
    // The count belongs to the process, not to a thread, so an entry from another thread is not
    // the first either: it sees 3.
    std::thread([] {
      ReentryGuard other(counter);
      EXPECT_FALSE(other.first());
    }).join();
  }
  // All three guards have ended and taken back their entries, so the next one is first again.
  EXPECT_EQ(counter.load(), 0);
  ReentryGuard again(counter);
  EXPECT_TRUE(again.first());
}

class FileVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/version-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileVersionTest, OwnBinaryAndARewrittenCopy) {
  // The link is resolved first, so the version is read from the test binary itself, which must
  // carry the 1.18.3.3094 record.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  DottedVersion v;
  ASSERT_TRUE(ReadFileVersion(self, &v));
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 18);
  EXPECT_EQ(v.build, 3);
  EXPECT_EQ(v.revision, 3094);
  // The tool changes a copy, as the running binary must keep its own version.
  fs::copy_file(self, dir_ / "Corvale-Setup.exe");
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string cmd =
      std::string(bin) + "/testing/set-version/set-version " + (dir_ / "Corvale-Setup.exe").string() + " 1.18.4.4100";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A fresh object, so the values checked below can come only from the rewritten copy.
  DottedVersion w;
  ASSERT_TRUE(ReadFileVersion((dir_ / "Corvale-Setup.exe").c_str(), &w));
  EXPECT_EQ(w.build, 4);
  EXPECT_EQ(w.revision, 4100);
}

TEST_F(FileVersionTest, FailuresLeaveTheOutputAlone) {
  std::ofstream(dir_ / "plain.exe") << "no version here";
  fs::create_directory(dir_ / "folder.exe");
  // Covers an empty path, a missing file, a directory, a text file and a system binary expected to
  // have no version record.
  for (std::string p : {std::string(), (dir_ / "missing.exe").string(), (dir_ / "folder.exe").string(),
                        (dir_ / "plain.exe").string(), std::string("/bin/true")}) {
    // Made anew for each path: the fields start at -1, so finding -1 afterwards shows that the
    // failure wrote nothing.
    DottedVersion v;
    EXPECT_FALSE(ReadFileVersion(p, &v)) << p;
    EXPECT_EQ(v.major, -1);
    EXPECT_EQ(v.revision, -1);
  }
  // The cast picks the const char* overload, which has to reject null before making a string.
  EXPECT_FALSE(ReadFileVersion(static_cast<const char*>(nullptr), nullptr));
}

// Puts a shell script in place of the real browser opener, so a test can see what would have been
// opened and choose the exit status.
class UrlOpenerTest : public FileVersionTest {
 protected:
  void SetUp() override {
    FileVersionTest::SetUp();
    log_ = (dir_ / "log").string();
    opener_ = (dir_ / "opener").string();
    // Each run appends its first argument and the argument count to the log. A count of 1 shows
    // that the address arrived whole. The exit status comes from OPENER_EXIT, or is 0 when that is
    // unset.
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s|%d\\n' \"$1\" \"$#\" >> '" << log_
                           << "'\nexit ${OPENER_EXIT:-0}\n";
    // The script needs execute permission before it can be started.
    fs::permissions(opener_, fs::perms::owner_all);
    Halvorn::URL::SetOpenerCommand(opener_);
  }
  void TearDown() override {
    // The command and the environment variable outlive the fixture, so both are reset before the
    // directory with the script is removed.
    Halvorn::URL::SetOpenerCommand("");
    unsetenv("OPENER_EXIT");
    FileVersionTest::TearDown();
  }
  // A log that was never created reads as an empty string, which is how a test sees that the
  // opener did not run.
  std::string Log() {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string log_, opener_;
};

TEST_F(UrlOpenerTest, OpensWebAddressesAsOneArgument) {
  EXPECT_TRUE(Halvorn::URL::OpenInBrowser("https://example.invalid/App/enUS/setup/app?a=1&b=$(id)"));
  EXPECT_TRUE(Halvorn::URL::OpenInBrowser("HTTP://example.invalid/x;y"));
  // The & and $(id) come through unexpanded, ; does not split the address, and the upper-case
  // scheme is accepted and kept as written.
  EXPECT_EQ(Log(), "https://example.invalid/App/enUS/setup/app?a=1&b=$(id)|1\nHTTP://example.invalid/x;y|1\n");
  // A non-zero exit status of the opener must be reported as failure.
  setenv("OPENER_EXIT", "3", 1);
  EXPECT_FALSE(Halvorn::URL::OpenInBrowser("https://example.invalid/"));
}

TEST_F(UrlOpenerTest, RefusesEverythingElse) {
  // Other schemes, a bare path, an address without a host, white space inside and a leading dash
  // must each be refused.
  for (const char* url : {"file:///etc/passwd", "file:///C:/My%20Files/a.html", "/usr/bin/xterm", "javascript:alert(1)",
                          "https://", "https://a b", "https://x\n--help", "-h", "ftp://x", ""}) {
    EXPECT_FALSE(Halvorn::URL::OpenInBrowser(url)) << url;
  }
  EXPECT_FALSE(Halvorn::URL::OpenInBrowser(nullptr));
  // Still empty, so the refusals came before the opener was started.
  EXPECT_EQ(Log(), "");
  // An accepted address must also fail when the opener cannot be run.
  Halvorn::URL::SetOpenerCommand((dir_ / "no-such-opener").string());
  EXPECT_FALSE(Halvorn::URL::OpenInBrowser("https://example.invalid/"));
}

}  // namespace
