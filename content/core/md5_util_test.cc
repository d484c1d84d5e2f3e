/*
 * Checks file digests against the system's md5sum and covers missing files, failed reads and
 * cancelling. Each test works in its own temporary folder, which is created before it and removed
 * after it.
 */
#include "content/core/md5_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "content/core/test_log_capture.h"

namespace quarn {
namespace {

class MD5UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn_md5_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
  std::string Write(const std::string& name, size_t size) {
    std::string path = dir + "/" + name;
    std::string data(size, '\0');
    // Seeding with the size makes files of equal size identical, so a rewritten file has the same
    // content.
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // The digest of the system's md5sum, as reference.
  static std::string Md5sum(const std::string& path) {
    FILE* p = popen(("md5sum '" + path + "'").c_str(), "r");
    char line[256] = {};
    EXPECT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // md5sum prints the 32 hex digits first and the file name after them.
    return std::string(line, 32);
  }
  std::string dir;
};

TEST_F(MD5UtilTest, MatchesMd5sumAcrossSizes) {
  // The sizes lie on and around MD5's 64-byte block and the 65536-byte read buffer, where partial
  // pieces are handled.
  for (size_t size : {0, 1, 63, 64, 65, 65535, 65536, 65537, 3 << 20}) {
    std::string path = Write("f" + std::to_string(size), size);
    Key key;
    ASSERT_EQ(MD5Util::FileMD5Key(&key, path.c_str()), E_SUCCESS) << size;
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key.ToHex(), Md5sum(path)) << size;
    // Any read size gives the same digest.
    uint8_t digest[16];
    // Reads of 7 bytes make updates straddle the 64-byte blocks.
    ASSERT_EQ(MD5Util::FileMD5(digest, path.c_str(), 7), E_SUCCESS);
    EXPECT_EQ(Key(digest, 16), key);
  }
}

TEST_F(MD5UtilTest, EmptyFileAndMissingFile) {
  Key key;
  ASSERT_EQ(MD5Util::FileMD5Key(&key, Write("empty", 0).c_str()), E_SUCCESS);
  // This is the well-known MD5 of empty input: no bytes read is a success, not an error.
  EXPECT_EQ(key.ToHex(), "d41d8cd98f00b204e9800998ecf8427e");
  testing::LogCapture log;
  Key untouched = key;
  EXPECT_EQ(MD5Util::FileMD5Key(&key, (dir + "/missing").c_str()), E_FAILURE);
  EXPECT_EQ(key, untouched);
  // A file that cannot be opened is reported by the result alone, without a log record.
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(MD5UtilTest, ReadFailureIsLoggedAndCancelStops) {
  testing::LogCapture log("MD5Util");
  uint8_t digest[16];
  // Opening a folder for reading succeeds on Linux and the read then fails, which reaches the
  // logged branch.
  EXPECT_EQ(MD5Util::FileMD5(digest, dir.c_str(), 4096), E_FAILURE);  // a folder cannot be read
  EXPECT_TRUE(log.Contains("Failed to get MD5 for " + dir + " : "));
  std::atomic<bool> cancel{true};
  EXPECT_EQ(MD5Util::FileMD5(digest, Write("big", 1 << 20).c_str(), 4096, &cancel), E_CANCEL);
  cancel = false;
  EXPECT_EQ(MD5Util::FileMD5(digest, Write("big", 1 << 20).c_str(), 4096, &cancel), E_SUCCESS);
}

}  // namespace
}  // namespace quarn
