/*
 * Checks the merge, lookup, key check and failure paths of the archive index group against an
 * independently written index. Synthetic member indices go through Create, and the result is
 * compared with the expected bytes and key and with a reference table of where each key should be
 * found. The first tests work in memory; the directory fixture then repeats the path over real
 * files and adds missing, damaged and unwritable ones. Injected faults and the retry scale outlive
 * a single call, so they have to be reset before other tests run. The full-volume test does its
 * work only inside private mounts, which the runner at the end provides.
 */
#include "content/group/archive_index_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "content/core/test_log_capture.h"
#include "content/group/group_test_util.h"
#include "content/io/private_mount_test_util.h"
#include "content/io/temp_dir_test_util.h"
#include "net/base/file_functions.h"
#include "platform/fault/fault_injection.h"

namespace quarn {
namespace {

using testing::Member;

// k member indices of mixed widths, checksum sizes and block sizes, with keys that several
// archives hold.
std::vector<Member> MixedMembers(uint32_t k, size_t perMember, uint32_t seed) {
  // The files are kept apart from the finished members because keys are still copied between them
  // below; MakeMember has to come after that step.
  std::vector<fixtures::ArchiveIndexFile> files;
  for (uint32_t i = 0; i < k; ++i) {
    // The widths cycle with the archive number: size width 3, 4, 5 and offset width 4, 5. Archive
    // 3, for example, gets size width 3, offset width 5, a 16-byte checksum and 1 KiB blocks.
    // Tests rely on this cycle for their expected widths, so a change here must be carried over to
    // them.
    files.push_back(fixtures::RandomArchiveIndex(seed + i, perMember, 16, static_cast<uint8_t>(3 + i % 3),
                                                 static_cast<uint8_t>(4 + i % 2), i % 4 == 3 ? 16 : 8, i % 2 ? 1 : 4));
  }
  // Every third archive also holds a few keys of the one before it, at other places.
  for (uint32_t i = 2; i < k; i += 3) {
    for (size_t j = 0; j < std::min<size_t>(5, files[i - 1].entries.size()); ++j) {
      // Steps of three spread the shared keys out: j = 0 to 4 takes entries 0, 3, 6, 9 and 12. The
      // modulo keeps the index in range when the earlier archive has fewer than 13 entries.
      files[i].entries.push_back({files[i - 1].entries[j * 3 % files[i - 1].entries.size()].key, 100 + j, 7 * j});
    }
  }
  std::vector<Member> members;
  for (auto& f : files) members.push_back(testing::MakeMember(std::move(f)));
  return members;
}

// One merge size: k archives with perMember random entries each, before the shared keys are added.
struct MergeCase {
  uint32_t k;
  size_t perMember;
};

class GroupMerge : public ::testing::TestWithParam<MergeCase> {};

// Every key is found in the lowest-numbered archive that holds it, with its offset and size
// there; the merged index is the one the independent writer makes by the group rule (so its
// key is the group key a content network publishes); the widths follow the archive count.
TEST_P(GroupMerge, FindsEveryKeyInItsLowestArchive) {
  const MergeCase c = GetParam();
  const std::vector<Member> members = MixedMembers(c.k, c.perMember, 1000 * c.k);
  fixtures::Bytes expectedKey;
  // Just the key is needed here; the directory test compares the returned bytes as well.
  testing::ExpectedGroupIndex(members, &expectedKey);

  StaticArchiveIndexGroupPtr group;
  ASSERT_EQ(testing::MakeGroup(members, KeyRef(), &group), E_SUCCESS);
  EXPECT_EQ(group->groupKey(), Key(expectedKey.data(), expectedKey.size()));
  // Archive 1 is the first with 5-byte offsets, so a single archive gives 4 and two or more give
  // 5.
  const uint32_t memberOffsetBytes = c.k >= 2 ? 5 : 4;
  EXPECT_EQ(group->archiveOffsetBytes(), memberOffsetBytes);
  // The archive number sits above the member offset. Numbers 0 to 255 fit one byte, so 256
  // archives give 5 + 1 = 6 bytes and 257 give 5 + 2 = 7.
  EXPECT_EQ(group->groupIndex()->offsetBytes(), memberOffsetBytes + (c.k > 256 ? 2 : 1));
  // The group takes the widest member size, and the widths 3, 4 and 5 first appear in archives 0,
  // 1 and 2.
  EXPECT_EQ(group->groupIndex()->sizeBytes(), c.k >= 3 ? 5u : c.k == 2 ? 4u : 3u);

  const auto reference = testing::Reference(members);
  size_t total = 0;
  for (const Member& m : members) total += m.file.entries.size();
  // The merge keeps an entry for each archive that holds a key, so the count includes the
  // duplicates that the reference table folds into one.
  EXPECT_EQ(group->groupIndex()->elementCount(), total);
  // Below three archives no keys are copied, so equal counts are accepted. With 17 archives of
  // 200, archives 2, 5, 8, 11 and 14 add five copies each: 3,425 entries, at most 3,400 different
  // keys.
  EXPECT_LT(reference.size(), total + (c.k < 3 ? 1 : 0));  // some keys are held twice (k >= 3)
  for (const auto& [key, where] : reference) {
    Key archive;
    Span span;
    ASSERT_EQ(group->Find(Key(key.data(), key.size()), &archive, &span), E_SUCCESS);
    ASSERT_EQ(archive, Key(members[where.archive].key.data(), 16)) << "archive " << where.archive;
    ASSERT_EQ(span.offset, where.offset);
    ASSERT_EQ(span.size, where.size);
  }
  Key archive;
  Span span;
  // This key sorts near the very end of the key range, so the miss is looked for behind
  // practically all random keys.
  const uint8_t absent[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1};
  EXPECT_EQ(group->Find(KeyRef(absent, 16), &archive, &span), E_NOT_FOUND);
}

// 256 and 257 stand on both sides of the step from one to two bytes for the archive number. One
// archive with 3,000 entries needs many 4 KiB blocks, as an entry takes 16 + 3 + 5 = 24 bytes and
// 170 fit into a block.
INSTANTIATE_TEST_SUITE_P(Counts, GroupMerge,
                         ::testing::Values(MergeCase{1, 3000}, MergeCase{2, 500}, MergeCase{17, 200},
                                           MergeCase{256, 20}, MergeCase{257, 20}, MergeCase{300, 40}),
                         [](const auto& info) { return "k" + std::to_string(info.param.k); });

// The group key rule: a given key must be the merged index's key; without one the group takes
// the merge's key.
TEST(GroupKey, GivenKeyMustMatchTheMerge) {
  const std::vector<Member> members = MixedMembers(3, 50, 7);
  fixtures::Bytes expected;
  testing::ExpectedGroupIndex(members, &expected);
  StaticArchiveIndexGroupPtr group;
  ASSERT_EQ(testing::MakeGroup(members, Key(expected.data(), 16), &group), E_SUCCESS);
  EXPECT_EQ(group->groupKey(), Key(expected.data(), 16));

  testing::LogCapture log("StaticArchiveIndexGroup");
  fixtures::Bytes wrong = expected;
  // One flipped bit keeps the key at a valid length, so it passes the argument check and fails
  // only when compared with the merge.
  wrong[15] ^= 1;
  EXPECT_EQ(testing::MakeGroup(members, Key(wrong.data(), 16), &group), E_DATA_ERROR);
  // The pointer still held the good group from the call above; a failed Create must clear it and
  // not leave the old one in place.
  EXPECT_FALSE(group);
  EXPECT_TRUE(log.Contains("merge: group index key mismatch (actual = '" + fixtures::Hex(expected) + "', expected = '" +
                           fixtures::Hex(wrong) + "')"));
  // A given key makes Create try a load before it merges, in memory mode too, where nothing has
  // been merged yet.
  EXPECT_TRUE(log.Contains("failed to load group index '" + fixtures::Hex(wrong) + "', re-merging indices"));
}

TEST(GroupCreate, RefusesBadArguments) {
  const std::vector<Member> members = MixedMembers(2, 10, 3);
  const std::vector<Key> keys = testing::Keys(members);
  // Create takes the indices over, so each row opens its own set; one row cannot use up or change
  // the input of another.
  auto open = [&] {
    std::vector<StaticArchiveIndexPtr> v;
    for (const Member& m : members) v.push_back(testing::OpenMember(m));
    return v;
  };
  // One byte over the 16-byte limit. Only the length matters to these rows.
  const uint8_t long17[17] = {};
  // A bad call and a part of the log line that tells which check refused it, since the result code
  // is the same for each row.
  struct Row {
    const char* name;
    std::function<Result(StaticArchiveIndexGroupPtr*)> create;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"no keys",
       [&](auto* g) {
         auto v = open();
         return StaticArchiveIndexGroup::Create(g, KeyRef(), nullptr, 2, &v);
       },
       "invalid argument in 'Create()'"},
      {"count 0",
       [&](auto* g) {
         auto v = open();
         return StaticArchiveIndexGroup::Create(g, KeyRef(), keys.data(), 0, &v);
       },
       "invalid argument in 'Create()'"},
      {"17-byte archive key",
       [&](auto* g) {
         std::vector<Key> bad = keys;
         // The second key is bad here and the first one in the next row, so the logged position
         // must follow the faulty key.
         bad[1] = Key(long17, 17);
         auto v = open();
         return StaticArchiveIndexGroup::Create(g, KeyRef(), bad.data(), 2, &v);
       },
       "invalid index key; indexKeys[1] = "},
      {"empty archive key",
       [&](auto* g) {
         std::vector<Key> bad = keys;
         bad[0] = Key();
         auto v = open();
         return StaticArchiveIndexGroup::Create(g, KeyRef(), bad.data(), 2, &v);
       },
       "invalid index key; indexKeys[0] = "},
      {"17-byte group key",
       [&](auto* g) {
         auto v = open();
         return StaticArchiveIndexGroup::Create(g, KeyRef(long17, 17), keys.data(), 2, &v);
       },
       "invalid group key '"},
      {"fewer indices than keys",
       [&](auto* g) {
         auto v = open();
         v.pop_back();
         return StaticArchiveIndexGroup::Create(g, KeyRef(), keys.data(), 2, &v);
       },
       "need as many open indices"},
      {"an index that is not open",
       [&](auto* g) {
         auto v = open();
         // The count is right and the pointer is set, so only the check for an open index can
         // refuse this one.
         v[1] = StaticArchiveIndexPtr(new StaticArchiveIndex());
         return StaticArchiveIndexGroup::Create(g, KeyRef(), keys.data(), 2, &v);
       },
       "need as many open indices"},
  };
  for (const Row& row : rows) {
    // The capture is made anew for each row. Some rows expect the same text, and a line from an
    // earlier row would otherwise satisfy a later one.
    testing::LogCapture log("StaticArchiveIndexGroup");
    StaticArchiveIndexGroupPtr group;
    EXPECT_EQ(row.create(&group), E_INVALID_ARGUMENT) << row.name;
    EXPECT_FALSE(group) << row.name;
    EXPECT_TRUE(log.Contains(row.line)) << row.name;
  }
}

TEST(GroupMergeFailure, MembersOfDifferentKeySizes) {
  std::vector<Member> members = MixedMembers(2, 10, 5);
  // The replacement has 12-byte keys where the first member has 16. Group entries share one key
  // size, so the merge must stop, and it names the second index as the one that differs.
  members[1] = testing::MakeMember(fixtures::RandomArchiveIndex(9, 10, 12, 4, 4, 8, 4));
  testing::LogCapture log("StaticArchiveIndexGroup");
  StaticArchiveIndexGroupPtr group;
  EXPECT_EQ(testing::MakeGroup(members, KeyRef(), &group), E_DATA_ERROR);
  EXPECT_TRUE(log.Contains("merge: key size mismatch for index '" + fixtures::Hex(members[1].key) + "'"));
}

// A member block whose bytes changed (its table of contents still opens) ends the merge.
TEST(GroupMergeFailure, DamagedMemberBlock) {
  std::vector<Member> members = MixedMembers(3, 400, 11);
  ASSERT_GT(members[2].file.EntriesPerBlock(), 0u);
  // Archive 2 has 4 KiB blocks, so the changed byte is 4096 + 5 = 4101. Its entries take 16 + 5 +
  // 4 = 25 bytes, 163 to a block, so 405 entries reach into a third block and the second is full.
  // The first block stays intact, so checking that one alone would not find the damage.
  members[2].bytes[members[2].file.blockKiB * 1024 + 5] ^= 0x40;  // the second block
  testing::LogCapture log("StaticArchiveIndexGroup");
  StaticArchiveIndexGroupPtr group;
  EXPECT_EQ(testing::MakeGroup(members, KeyRef(), &group), E_DATA_ERROR);
  EXPECT_TRUE(log.Contains("merge: error reading entry from index '" + fixtures::Hex(members[2].key) + "'"));
}

// Archives without entries (a new archive list) merge into a group without entries.
TEST(GroupMerge, EmptyMembers) {
  std::vector<Member> members = {testing::MakeMember(fixtures::ArchiveIndexFile{}),
                                 testing::MakeMember(fixtures::ArchiveIndexFile{})};
  StaticArchiveIndexGroupPtr group;
  ASSERT_EQ(testing::MakeGroup(members, KeyRef(), &group), E_SUCCESS);
  EXPECT_EQ(group->groupIndex()->elementCount(), 0u);
  Key archive;
  Span span;
  const uint8_t key[16] = {1};
  // A group without entries is a valid group: the lookup reports a plain miss, not damaged data.
  EXPECT_EQ(group->Find(KeyRef(key, 16), &archive, &span), E_NOT_FOUND);
}

// Directory mode: the member indices and the group index are files in the group's folder.
class GroupDirectory : public testing::TempDirTest {
 protected:
  // Writes the member files but no group file, so the first Create of each test has to merge. Four
  // members are the fewest that include a 16-byte checksum, which archive 3 brings.
  void SetUp() override {
    TempDirTest::SetUp();
    folder = P("indices");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    members = MixedMembers(4, 300, 21);
    for (const Member& m : members) WriteMember(m);
    expectedIndex = testing::ExpectedGroupIndex(members, &expected);
    keys = testing::Keys(members);
  }
  void TearDown() override {
    // Done here so that a test that ends early at a failed ASSERT does not leave its fault set for
    // the next one.
    platform::fault::Clear();
    TempDirTest::TearDown();
  }
  void WriteMember(const Member& m) {
    std::ofstream(folder + "/" + fixtures::Hex(m.key) + ".index", std::ios::binary)
        .write(reinterpret_cast<const char*>(m.bytes.data()), static_cast<std::streamsize>(m.bytes.size()));
  }
  // The null member list is what selects directory mode. The archive keys come from the fixture's
  // keys, so a test with other members must replace those first.
  Result Create(KeyRef groupKey, StaticArchiveIndexGroupPtr* group, const std::string& where = "") {
    return StaticArchiveIndexGroup::Create(group, groupKey, keys.data(), static_cast<uint32_t>(keys.size()), nullptr,
                                           where.empty() ? folder : where);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  size_t TempFiles() const {
    size_t n = 0;
    // rfind with position 0 tests for a prefix: it counts the names that begin with the merge's
    // temporary file prefix.
    for (const auto& name : Files()) n += name.rfind("index_group.", 0) == 0;
    return n;
  }
  Key GroupKey() const { return Key(expected.data(), 16); }
  std::string GroupFile() const { return folder + "/" + fixtures::Hex(expected) + ".index"; }

  std::string folder;
  std::vector<Member> members;
  std::vector<Key> keys;
  fixtures::Bytes expected;  // the group key
  fixtures::Bytes expectedIndex;
};

TEST_F(GroupDirectory, MergesIntoTheGroupFileAndLoadsItNextTime) {
  StaticArchiveIndexGroupPtr group;
  {
    testing::LogCapture log("StaticArchiveIndexGroup");
    // No group file exists yet, so the load fails and Create falls back to the merge. The capture
    // ends with this block, which keeps its line out of the second check.
    ASSERT_EQ(Create(GroupKey(), &group), E_SUCCESS);
    EXPECT_TRUE(log.Contains("re-merging indices"));
  }
  const std::string written = ReadFile(GroupFile());
  // The files are compared as one condition, so a mismatch prints the two sizes and not the binary
  // contents.
  EXPECT_TRUE(written == std::string(expectedIndex.begin(), expectedIndex.end()))
      << "the group file differs from the independent writer's (" << written.size() << " and " << expectedIndex.size()
      << " bytes)";
  EXPECT_EQ(TempFiles(), 0u);
  for (const auto& [key, where] : testing::Reference(members)) {
    Key archive;
    Span span;
    ASSERT_EQ(group->Find(Key(key.data(), 16), &archive, &span), E_SUCCESS);
    ASSERT_EQ(archive, keys[where.archive]);
    ASSERT_EQ(span.offset, where.offset);
  }
  testing::LogCapture log("StaticArchiveIndexGroup");
  // The file is there now, so the same call must load it without merging again.
  ASSERT_EQ(Create(GroupKey(), &group), E_SUCCESS);
  EXPECT_FALSE(log.Contains("re-merging indices"));
}

TEST_F(GroupDirectory, WithoutAGroupKeyTheFileIsNamedByTheMerge) {
  StaticArchiveIndexGroupPtr group;
  // Without a key there is no file name to load from. The name is known only once the merge has
  // computed the key, so the file gets it at the end.
  ASSERT_EQ(Create(KeyRef(), &group), E_SUCCESS);
  EXPECT_EQ(group->groupKey(), GroupKey());
  EXPECT_TRUE(Exists(GroupFile()));
}

TEST_F(GroupDirectory, WrongGroupKeyLeavesNoFile) {
  fixtures::Bytes wrong = expected;
  wrong[0] ^= 1;
  // The listing holds the four member files. An equal listing afterwards proves that neither a
  // group file under either key nor a temporary file stayed behind.
  const std::vector<std::string> before = Files();
  StaticArchiveIndexGroupPtr group;
  EXPECT_EQ(Create(Key(wrong.data(), 16), &group), E_DATA_ERROR);
  EXPECT_EQ(Files(), before);
}

TEST_F(GroupDirectory, MissingAndBrokenMembers) {
  ASSERT_EQ(unlink((folder + "/" + fixtures::Hex(members[1].key) + ".index").c_str()), 0);
  StaticArchiveIndexGroupPtr group;
  EXPECT_EQ(Create(GroupKey(), &group), E_NOT_FOUND);

  // Putting the missing member back leaves the broken one as the only cause of the next failure.
  WriteMember(members[1]);
  const std::string broken = folder + "/" + fixtures::Hex(members[3].key) + ".index";
  // The text is 31 bytes long, more than the 28 bytes of TOC hash and footer, so the file is not
  // refused merely for being shorter than those.
  WriteFile(broken, "not an index at all, not at all");
  testing::LogCapture log("StaticArchiveIndexGroup");
  EXPECT_EQ(Create(GroupKey(), &group), E_DATA_ERROR);
  EXPECT_TRUE(log.Contains("merge: base index '" + fixtures::Hex(members[3].key) + "' in '" + folder + "'"));
  // The merge deletes a member file it cannot open as an index, so a later run finds it missing
  // and not damaged.
  EXPECT_FALSE(Exists(broken));
  EXPECT_EQ(TempFiles(), 0u);
}

// A damaged block of the group file fails its lookups and asks for a repair of the folder's
// parent; a key in no archive asks for nothing.
TEST_F(GroupDirectory, DamagedGroupBlockWritesARepairRequest) {
  // The group's directory is P("indices"), so its parent is the temp directory and the repair
  // request is expected in the data directory there.
  ASSERT_EQ(mkdir(P("data").c_str(), 0755), 0);
  StaticArchiveIndexGroupPtr group;
  ASSERT_EQ(Create(GroupKey(), &group), E_SUCCESS);
  Key archive;
  Span span;
  const uint8_t absent[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2};
  EXPECT_EQ(group->Find(KeyRef(absent, 16), &archive, &span), E_NOT_FOUND);
  EXPECT_FALSE(Exists(P("data/DRUMRepair.mrk")));

  // The key looked up must lie in the first block, the one damaged below; a key from another block
  // would still be found.
  const fixtures::Bytes first = testing::Reference(members).begin()->first;
  {
    // Opening for both reading and writing keeps the file's contents; output mode alone would
    // truncate it.
    std::fstream f(GroupFile(), std::ios::in | std::ios::out | std::ios::binary);
    // Group entries take 16 + 5 + 6 = 27 bytes here, so byte 40 lies in the second entry. The
    // lookup of the first key must fail all the same, because the checksum covers the whole block.
    f.seekp(40);
    f.put('\x5a');
  }
  EXPECT_EQ(group->Find(Key(first.data(), 16), &archive, &span), E_DATA_ERROR);
  EXPECT_EQ(ReadFile(P("data/DRUMRepair.mrk")), "2");
}

TEST_F(GroupDirectory, FailedRename) {
  // Only the move onto the final name fails; the merged data has been written to the temporary
  // file by then, and the merge has to remove that file.
  platform::fault::Inject("move", GroupFile(), EACCES);
  tzl_set_retry_scale_for_testing(0);
  StaticArchiveIndexGroupPtr group;
  testing::LogCapture log("StaticArchiveIndexGroup");
  EXPECT_EQ(Create(GroupKey(), &group), E_FAILURE);
  EXPECT_TRUE(log.Contains("merge: failed to rename group index file '"));
  EXPECT_EQ(TempFiles(), 0u);

  // Another process wrote the same group file meanwhile: the merge counts as done.
  platform::fault::Clear();
  // This merge succeeds and puts the group file in place, which is the state another process would
  // have left.
  ASSERT_EQ(Create(GroupKey(), &group), E_SUCCESS);
  platform::fault::Inject("move", GroupFile(), EACCES);
  // Merge is called directly because Create would load the existing file and never reach the
  // rename. The move fails as before, but now the target exists, so the result is success.
  EXPECT_EQ(group->Merge(), E_SUCCESS);
  EXPECT_EQ(TempFiles(), 0u);
  tzl_set_retry_scale_for_testing(1);
}

// The group file does not fit the volume beside its members: E_DISK_FULL, no temp file left.
TEST_F(GroupDirectory, InsideFullVolume) {
  // Mounting needs a private mount namespace, so in a normal run this test skips itself.
  if (!testing::InsidePrivateMounts()) GTEST_SKIP() << "run by GroupDirectoryRunner.Run";
  const std::string volume = P("small");
  ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
  ASSERT_EQ(testing::MountSmallVolume(volume, "256k"), "");
  // Together that is about 305 KB on a 256 KB volume: the members fit, and the space runs out
  // while the group is being written.
  const std::vector<Member> big = MixedMembers(2, 3000, 5);  // about 145 KB of members, a 160 KB group
  for (const Member& m : big) {
    std::ofstream(volume + "/" + fixtures::Hex(m.key) + ".index", std::ios::binary)
        .write(reinterpret_cast<const char*>(m.bytes.data()), static_cast<std::streamsize>(m.bytes.size()));
  }
  // Create reads the fixture's keys, which still name the four small members. The fixture's
  // expected key belongs to those too, so none is given below.
  keys = testing::Keys(big);
  StaticArchiveIndexGroupPtr group;
  testing::LogCapture log("StaticArchiveIndexGroup");
  EXPECT_EQ(Create(KeyRef(), &group, volume), E_DISK_FULL);
  EXPECT_TRUE(log.Contains("merge: error writing to the merged index file '"));
  for (const auto& e : std::filesystem::directory_iterator(volume)) {
    EXPECT_NE(e.path().filename().string().rfind("index_group.", 0), 0u) << e.path();
  }
  // The lazy unmount detaches the volume even if something still uses it, so the mount is gone
  // before the temp directory is torn down.
  umount2(volume.c_str(), MNT_DETACH);
}

// Runs the tests whose names begin with Inside again under private mounts, where the skip above
// does not apply. A new test that mounts volumes needs that prefix to be picked up.
TEST(GroupDirectoryRunner, Run) { testing::RunInsidePrivateMounts("GroupDirectory.Inside*", 1); }

}  // namespace
}  // namespace quarn
