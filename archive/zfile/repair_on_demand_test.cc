// The repair-on-demand handler over a stand-in storage: a range "made remote" is restored in the
// file by the stand-in (as a refetch would), or the storage refuses, or it is read-only. What
// the handler asks of the storage, what it reads again, its hooks and its log lines are checked.
#include "archive/zfile/repair_on_demand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/hash/md5.h"
#include "archive/http_transport/http_test_util.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/read_test_util.h"
#include "archive/zfile/repair.h"
#include "testing/archive-fixtures/archive_inspector.h"

namespace Zendra {
namespace {

using namespace testing_util;
using Range = std::pair<uint64_t, uint64_t>;

// The stand-in storage (the seams take plain functions).
struct StandIn {
  bool repairable = true;
  bool invalidates = true;
  std::vector<Range> ranges;
  // What a refetch brings: these bytes are written into `path` when a range covering them is
  // made remote, from the `restoreFrom`-th call on (1-based).
  std::string path;
  uint64_t restoreAt = 0;
  Bytes restore;
  size_t restoreFrom = 1;
};
StandIn g_storage;

bool StandInRepairable(Halvorn::File::StreamRecord*) { return g_storage.repairable; }
bool StandInInvalidate(Halvorn::File::StreamRecord*, uint64_t offset, uint64_t length) {
  if (!g_storage.invalidates) return false;
  g_storage.ranges.emplace_back(offset, length);
  if (!g_storage.restore.empty() && g_storage.ranges.size() >= g_storage.restoreFrom && offset <= g_storage.restoreAt &&
      g_storage.restoreAt + g_storage.restore.size() <= offset + length) {
    const int fd = ::open(g_storage.path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::pwrite(fd, g_storage.restore.data(), g_storage.restore.size(),
                             static_cast<off_t>(g_storage.restoreAt)) == static_cast<ssize_t>(g_storage.restore.size());
    ::close(fd);
    return ok;
  }
  return true;
}

std::vector<std::string> g_events;
void OnCorrupted(const char* event, uint32_t low, uint32_t high, uint32_t length) {
  g_events.push_back(std::string("corrupted ") + event + " " + std::to_string(low) + " " + std::to_string(high) + " " +
                     std::to_string(length));
}
void OnRepaired(const char* key, uint32_t low, uint32_t, uint32_t amount) {
  g_events.push_back(std::string("repaired ") + key + " " + std::to_string(low) + " " + std::to_string(amount));
}
void OnFailed(const char* key, uint32_t low, uint32_t, uint32_t amount, const char* error) {
  g_events.push_back(std::string("failed ") + key + " " + std::to_string(low) + " " + std::to_string(amount) + " " +
                     error);
}

class RepairOnDemandTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    httptest::CLogFolder();
    g_storage = StandIn();
    g_events.clear();
    SetRepairableStorageFunction(&StandInRepairable);
    SetInvalidateRangeFunction(&StandInInvalidate);
    Halvorn::Zendra::SetRepairHooks({&OnCorrupted, &OnRepaired, &OnFailed});
    Halvorn::Zendra::InstallRepairOnDemand();
  }
  void TearDown() override {
    Halvorn::Zendra::RemoveRepairOnDemand();
    Halvorn::Zendra::SetRepairHooks({});
    SetInvalidateRangeFunction(nullptr);
    SetRepairableStorageFunction(nullptr);
    ArchiveTest::TearDown();
  }
  static void Damage(const std::string& path, uint64_t at, uint8_t value) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  }
};

// A table range whose digest did not match: made remote and read again up to three times; on
// read-only storage nothing is asked of it and nothing is read.
TEST_F(RepairOnDemandTest, TableRangesAreReadAgainUntilTheirDigestMatches) {
  struct Case {
    const char* name;
    bool repairable;
    size_t goodFrom;  // the refetch that brings the right bytes (0: none does)
    bool repaired;
    size_t asked;
    const char* line;
  };
  const Case cases[] = {
      {"first attempt", true, 1, true, 1, "Successfully re-read and verify the bad section"},
      {"second attempt", true, 2, true, 2, "Failed to re-read and verify the bad section"},
      {"never", true, 0, false, 3, "Failed to re-read and verify the bad section"},
      {"read-only", false, 1, false, 0, "is readonly"},
  };
  const Bytes right = SampleData(300, 2);
  uint8_t md5[16];
  Md5Digest(md5, right.data(), right.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(1000, 0x55);
    const std::string path = WriteFile("tables.bin", file);
    g_storage = StandIn();
    g_storage.repairable = c.repairable;
    g_storage.path = path;
    g_storage.restoreAt = 200;
    g_storage.restore = c.goodFrom ? right : Bytes();
    g_storage.restoreFrom = c.goodFrom;
    httptest::LogLines log(kRepairLogFile);
    System_Zendra::ArchiveFileHandle h = System_Zendra::OpenPlainFile(path.c_str(), 0);
    ASSERT_TRUE(h);
    Bytes buffer(right.size(), 0);
    EXPECT_EQ(Halvorn::Zendra::ZndRepairOnDemandErrorHandler::HandleLoadAndVerify(h, buffer.data(), 200, 300, md5),
              c.repaired);
    EXPECT_EQ(g_storage.ranges.size(), c.asked);
    for (const Range& r : g_storage.ranges) EXPECT_EQ(r, Range(200, 300));
    if (c.repaired) {
      EXPECT_EQ(buffer, right);
    }
    const std::string text = log.New();
    EXPECT_NE(text.find("Detected Zendra B/H table error: file = " + path + ", offset = 200, length = 300"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

// A member byte damaged on disk: its MD5 block is made remote and read again, then the block's
// digest, at the offsets of the member's data and of its digest trailer.
TEST_F(RepairOnDemandTest, Md5BlocksAndTheirDigestsAreMadeRemoteAndReadAgain) {
  ArchiveSpec spec;
  spec.version = 3;
  spec.rawChunkSize = 4096;
  const Bytes data = SampleData(20000, 2);
  const Bytes archive =
      archivefixtures::BuildArchive(spec, {{.name = "data\\m.bin", .data = data, .storage = Storage::Plain}});
  const archivefixtures::Inspection inspected = archivefixtures::InspectArchive(archive);
  const int m = inspected.Find("data\\m.bin");
  ASSERT_GE(m, 0);
  const uint64_t position = inspected.members[m].position;
  const std::string path = WriteFile("a.znd", archive);
  const uint64_t id = Open(path);
  ASSERT_NE(id, 0u);
  const uint64_t damaged = position + 2 * 4096 + 5;
  Damage(path, damaged, static_cast<uint8_t>(~archive[damaged]));
  g_storage.path = path;
  g_storage.restoreAt = damaged;
  g_storage.restore = {archive[damaged]};
  httptest::LogLines log(kRepairLogFile);

  Bytes got;
  ASSERT_TRUE(ReadAll("data\\m.bin", id, &got));
  EXPECT_EQ(got, data);
  const std::vector<Range> expected = {{position + 2 * 4096, 4096}, {position + 20000 + 2 * 16, 16}};
  EXPECT_EQ(g_storage.ranges, expected);
  ASSERT_EQ(g_events.size(), 3u);
  EXPECT_EQ(g_events[0], "corrupted MD5block_corrupted 2 0 4096");
  EXPECT_EQ(g_events[1].rfind("repaired M-A-", 0), 0u) << g_events[1];
  EXPECT_NE(g_events[1].find(";F-data\\m.bin; 8192 4096"), std::string::npos) << g_events[1];
  EXPECT_EQ(g_events[2], "repaired MD5block_repaired 20032 16");
  const std::string text = log.New();
  for (const char* line : {"Detected corruption in ", "for MD5 block #2, amount = 4096", "Succeeded to mark data",
                           "Succeeded to re-read data (file = ", "Succeeded to re-read MD5"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  // Storage that does not make ranges remote: the block stays bad.
  g_storage = StandIn();
  g_storage.invalidates = false;
  g_events.clear();
  Damage(path, damaged, static_cast<uint8_t>(~archive[damaged]));
  System_Zendra::ArchiveFileHandle h;
  ASSERT_TRUE(ZFileOpenFileEx("data\\m.bin", id, 0, &h));
  Bytes buffer(data.size());
  uint32_t done = 0;
  EXPECT_FALSE(ZFileReadFile(&h, buffer.data(), static_cast<uint32_t>(buffer.size()), &done) && done == data.size());
  ZFileCloseFile(&h);
  ASSERT_FALSE(g_events.empty());
  EXPECT_NE(g_events[1].find("make_remote_error"), std::string::npos) << g_events[1];
}

// A member whose section cannot be made remote is deleted from its (writable) archive and loaded
// again from any archive that has the name; ".wav" members are only deleted.
TEST_F(RepairOnDemandTest, MembersThatCannotBeMadeRemoteAreDeletedAndLoadedAgain) {
  struct Case {
    const char* name;
    bool writable;
    bool otherSource;
    bool result;
    const char* line;
    const char* event;  // the last hook call, "" for none
  };
  const Case cases[] = {
      {"data\\cached.bin", true, true, true, "Successfully reloaded data\\cached.bin", "repaired A-"},
      {"data\\cached.bin", true, false, false, "Failed to reopen data\\cached.bin", "open_file_error"},
      {"data\\cached.bin", false, true, false, "Failed to delete data\\cached.bin", "delete_file_error"},
      {"sound\\voice.WAV", true, true, false, "Deleted and skipped reloading cached WAV file sound\\voice.WAV", ""},
  };
  const Bytes mine = SampleData(5000, 1);
  const Bytes theirs = SampleData(5000, 2);
  ArchiveSpec spec;
  spec.version = 3;
  spec.rawChunkSize = 4096;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.writable ? " writable" : "") + (c.otherSource ? " other source" : ""));
    g_storage = StandIn();
    g_storage.invalidates = false;
    g_events.clear();
    ++n;
    uint64_t other = 0;
    if (c.otherSource) {
      other = Open(WriteFile("other" + std::to_string(n) + ".znd",
                             archivefixtures::BuildArchive(spec, {{.name = c.name, .data = theirs}})));
    }
    OpenArchiveOptions options;
    if (c.writable) options.flags = ARCHIVE_WRITABLE;
    const uint64_t id = Open(WriteFile("cache" + std::to_string(n) + ".znd",
                                       archivefixtures::BuildArchive(spec, {{.name = c.name, .data = mine}})),
                             options);
    ASSERT_NE(id, 0u);
    httptest::LogLines log(kRepairLogFile);
    System_Zendra::ArchiveFileHandle h;
    ASSERT_TRUE(ZFileOpenFileEx(c.name, id, 0, &h));
    Bytes buffer(1000, 0);
    EXPECT_EQ(Halvorn::Zendra::RepairFile(h.file(), buffer.data(), 2000, 1000), c.result);
    ZFileCloseFile(&h);
    if (c.result) {
      EXPECT_EQ(buffer, Bytes(theirs.begin() + 2000, theirs.begin() + 3000));
    }
    EXPECT_EQ(ZFileExists(c.name, id) != 0, !c.writable) << "deleted from the writable archive";
    const std::string text = log.New();
    EXPECT_NE(text.find("Failed to make remote the section"), std::string::npos) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    if (*c.event) {
      ASSERT_FALSE(g_events.empty());
      EXPECT_NE(g_events.back().find(c.event), std::string::npos) << g_events.back();
    } else {
      EXPECT_EQ(g_events.size(), 1u) << "only the corrupted event";
    }
    Close(id);
    if (other) Close(other);
  }
}

}  // namespace
}  // namespace Zendra
