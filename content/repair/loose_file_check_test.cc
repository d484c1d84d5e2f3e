/*
 * Checks the verdict on a single file, the wording of the log lines, and the whole walk over a
 * manifest built in memory. The walk test serializes and parses a manifest, puts only some of its
 * files on disk, and records every report call as a short text, so order and statuses are compared
 * in one step. The same manifest then serves for stopping early, for another tag and for an
 * unknown tag, with the recorded calls cleared in between.
 */
#include "content/repair/loose_file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "content/core/test_log_capture.h"
#include "content/io/temp_dir_test_util.h"
#include "content/repair/repair_test_util.h"
#include "platform/fault/fault_injection.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn_ContainerlessUpdate {
namespace {

using quarn::ReportStatus;
using testing::Entry;

class LooseFileCheckTest : public quarn::testing::TempDirTest {
 protected:
  void TearDown() override {
    // Injected faults are global and would otherwise reach the next test.
    platform::fault::Clear();
    TempDirTest::TearDown();
  }
  static void Write(const std::string& path, const std::string& content) { WriteFile(path, content); }
};

TEST_F(LooseFileCheckTest, CheckFileHashStatuses) {
  Write(P("right"), "content");
  Write(P("wrong"), "CONTENT");  // same size, other bytes
  ASSERT_EQ(mkdir(P("folder").c_str(), 0777), 0);
  // The entry's name plays no part here, because CheckFileHash gets the path separately; one entry
  // therefore serves all the cases.
  const quarn::InstallEntry e = Entry("x", "content");
  struct Case {
    const char* name;
    ReportStatus want;
  } cases[] = {
      {"right", quarn::REPORT_VERIFIED},
      {"wrong", quarn::REPORT_VERIFY_FAILED},
      {"missing", quarn::REPORT_MISSING},
      {"folder", quarn::REPORT_UNREADABLE},  // exists, cannot be hashed
  };
  for (const Case& c : cases) EXPECT_EQ(CheckFileHash(P(c.name).c_str(), e), c.want) << c.name;
  // The file still exists with the right content, so the status call succeeds and only the refused
  // open changes the verdict from verified to unreadable.
  platform::fault::Inject("open", P("right"), EACCES);
  EXPECT_EQ(CheckFileHash(P("right").c_str(), e), quarn::REPORT_UNREADABLE);
}

TEST_F(LooseFileCheckTest, StatusLines) {
  quarn::InstallEntry e = Entry("x", "12345");
  const std::string key = e.CKey.ToHex();
  // The last case uses 9, which no enumerator has, to reach the default branch; the enum's fixed
  // int type makes that value valid.
  struct Case {
    ReportStatus status;
    std::string line;
  } cases[] = {
      {quarn::REPORT_ERROR, "'UNKNOWN' error checking: /p - ckey: " + key + " - size: 5"},
      {quarn::REPORT_MISSING, "File is missing: /p"},
      {quarn::REPORT_VERIFY_FAILED, "Verification failed for: /p - ckey: " + key + " - size: 5"},
      {quarn::REPORT_UNREADABLE, "Failed to open file: /p"},
      {static_cast<ReportStatus>(9), "Status (9) returned while checking: /p - ckey: " + key + " - size: 5"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a line logged for an earlier status cannot satisfy a later
    // one.
    quarn::testing::LogCapture log("repair");
    LogCheckStatus("/p", e, c.status);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
}

// A manifest of files for two platforms with paths of 259 and 260 characters and a name that
// leaves the folder; the walk reports each selected file twice, in manifest order.
TEST_F(LooseFileCheckTest, WalkOverSelectedEntries) {
  // Folder, separator and name add up to the wanted length: with a folder of 20 characters the
  // name has 238, and 20 + 1 + 238 = 259. The second name is one longer and just exceeds the
  // limit.
  const std::string at259(258 - dir.size(), 'a');
  const std::string at260(259 - dir.size(), 'b');
  fixtures::InstallManifestFile m;
  // The order of the calls fixes each file's index, which the tag lists below refer to; a file
  // added in between shifts them.
  auto add = [&](const std::string& path, const std::string& content) {
    fixtures::ManifestFile f;
    f.path = path;
    f.ckey = fixtures::Md5(fixtures::Bytes(content.begin(), content.end()));
    f.size = static_cast<uint32_t>(content.size());
    m.files.push_back(f);
  };
  add("good.bin", "good");
  add("bad.bin", "right");
  add("missing.bin", "gone");
  add(at259, "long");
  add(at260, "longer");
  add("osx.bin", "other platform");
  add("../escape", "outside");
  // Index 5 is osx.bin; all the others, including the two whose paths are refused, belong to
  // Windows.
  m.tags = {{"OSX", 1, {5}}, {"Windows", 1, {0, 1, 2, 3, 4, 6}}};
  fixtures::Bytes bytes = m.Serialize();
  quarn::InstallManifest manifest;
  ASSERT_EQ(manifest.ParseBinary(bytes.data(), bytes.size()), bytes.size());
  Write(P("good.bin"), "good");
  // As long as the expected "right", so the difference shows only in the digest.
  Write(P("bad.bin"), "wrong");
  Write(P(at259), "long");

  std::vector<std::string> calls;
  auto report = [&](const char* path, const quarn::InstallEntry&, ReportStatus s) {
    // Drops the folder and the separator and keeps at most 12 characters, which shortens the long
    // name but leaves the other reported names whole.
    calls.push_back(std::string(path).substr(dir.size() + 1, 12) + " " + std::to_string(s));
    return true;
  };
  quarn::testing::LogCapture log("repair");
  EXPECT_FALSE(CheckLooseFiles(manifest, dir, "Windows", CheckFileHash, report));
  // Four files with two calls each. The name that is too long and the one that leaves the folder
  // are selected too but never reach the callback; only the log lines checked below show them.
  EXPECT_EQ(calls, (std::vector<std::string>{"good.bin 1", "good.bin 2", "bad.bin 1", "bad.bin 4", "missing.bin 1",
                                             "missing.bin 3", at259.substr(0, 12) + " 1", at259.substr(0, 12) + " 2"}));
  EXPECT_TRUE(log.Contains("path limit exceeded - 260"));
  EXPECT_TRUE(log.Contains("failed to create the pathname"));
  EXPECT_TRUE(log.Contains("Verification failed for: " + P("bad.bin")));
  EXPECT_TRUE(log.Contains("File is missing: " + P("missing.bin")));

  // A false answer stops the walk; the repair report deletes the file that differs.
  calls.clear();
  // Records first, then lets the repair delete, and answers false only for the file that differs.
  auto stopAtBad = [&](const char* path, const quarn::InstallEntry& e, ReportStatus s) {
    report(path, e, s);
    RepairReport(path, e, s);
    return s != quarn::REPORT_VERIFY_FAILED;
  };
  EXPECT_FALSE(CheckLooseFiles(manifest, dir, "Windows", CheckFileHash, stopAtBad));
  // Two calls for good.bin and two for bad.bin; missing.bin is not reached.
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_NE(access(P("bad.bin").c_str(), F_OK), 0);
  EXPECT_EQ(access(P("good.bin").c_str(), F_OK), 0);

  // Only the other platform's file is selected; a query that does not parse selects nothing.
  calls.clear();
  // osx.bin was never written to disk, so a check that always answers verified stands in for the
  // real one, and the walk can return true.
  EXPECT_TRUE(CheckLooseFiles(
      manifest, dir, "OSX", [](const char*, const quarn::InstallEntry&) { return quarn::REPORT_VERIFIED; }, report));
  EXPECT_EQ(calls, (std::vector<std::string>{"osx.bin 1", "osx.bin 2"}));
  calls.clear();
  // With nothing selected there is nothing to fail, so the result is true although bad.bin is gone
  // by now.
  EXPECT_TRUE(CheckLooseFiles(manifest, dir, "NoSuchTag", CheckFileHash, report));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate
