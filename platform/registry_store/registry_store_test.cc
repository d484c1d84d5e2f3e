/*
 * Exercises the store through its public calls against real hive files, using the sandbox fixture.
 * The cases cover exact value sizes, result codes, deletion with a damaged file, and two processes
 * writing at once. Administrator rights are switched by an override and an access error is
 * injected, so the outcomes do not depend on the account running the tests.
 */
#include "platform/registry_store/registry_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/fault/fault_injection.h"
#include "platform/process/sandbox_test_util.h"
#include "platform/win32_error.h"

namespace platform::registry {
namespace {

using RegistryStoreTest = platform::testing_util::SandboxTest;

// Creates, writes and reads the key under three spellings, differing in case, slashes and a
// trailing separator, which must all reach the same key.
TEST_F(RegistryStoreTest, TypedValuesRoundTripWithExactSizes) {
  ASSERT_EQ(CreateKey(Hive::kCurrentUser, "Software\\Halvorn\\Test"), 0u);
  const char16_t text[] = u"abc";  // written without its terminator: 6 bytes
  const unsigned char binary[] = {0, 1, 2, 0xFF, 0};
  const uint32_t dword = 0xDEADBEEF;
  const uint64_t qword = 0x0102030405060708ull;
  // "Text" and "Expand" share one array but differ in size, 6 and 8 bytes, so a store that added
  // or dropped a terminator would fail. "Empty" covers a null pointer with size 0.
  struct Row {
    const char* name;
    uint32_t type;
    const void* data;
    uint32_t size;
  } rows[] = {
      {"Text", kRegSz, text, 6},
      {"Expand", kRegExpandSz, text, 8},
      {"Blob", kRegBinary, binary, sizeof(binary)},
      {"Empty", kRegBinary, nullptr, 0},
      {"Number", kRegDword, &dword, 4},
      {"Big", kRegQword, &qword, 8},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(SetValue(Hive::kCurrentUser, "software\\HALVORN\\test", row.name, row.type, row.data, row.size), 0u)
        << row.name;
  }
  for (const Row& row : rows) {
    unsigned char buffer[64];
    // A known fill makes stray writes visible: the byte right after the value must still be 0xAA.
    std::memset(buffer, 0xAA, sizeof(buffer));
    uint32_t type = 0, size = 0;
    ASSERT_EQ(QueryValue(Hive::kCurrentUser, "Software/Halvorn/Test/", row.name, &type, buffer, sizeof(buffer), &size),
              0u)
        << row.name;
    EXPECT_EQ(type, row.type) << row.name;
    EXPECT_EQ(size, row.size) << row.name;
    if (row.size) {
      EXPECT_EQ(std::memcmp(buffer, row.data, row.size), 0) << row.name;
    }
    EXPECT_EQ(buffer[row.size], 0xAA) << row.name << ": nothing past the value's size";
  }
  std::vector<std::string> names;
  // Only the direct child is expected, not "Test" below it, and in the spelling used at creation.
  ASSERT_EQ(ListSubkeys(Hive::kCurrentUser, "SOFTWARE", &names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"Halvorn"});
}

TEST_F(RegistryStoreTest, ErrorsAsWin32Codes) {
  uint32_t type = 0, size = 0;
  char buffer[4];
  EXPECT_EQ(QueryValue(Hive::kCurrentUser, "Software\\Missing", "x", &type, buffer, 4, &size), kErrorFileNotFound);
  EXPECT_EQ(SetDword(Hive::kCurrentUser, "Software\\Missing", "x", 1), kErrorFileNotFound)
      << "setting a value needs an existing key";
  EXPECT_EQ(OpenKey(Hive::kCurrentUser, "Software\\Missing"), kErrorFileNotFound);

  ASSERT_EQ(CreateKey(Hive::kCurrentUser, "Software\\K"), 0u);
  EXPECT_EQ(QueryValue(Hive::kCurrentUser, "Software\\K", "absent", &type, buffer, 4, &size), kErrorFileNotFound);
  ASSERT_EQ(SetString(Hive::kCurrentUser, "Software\\K", "Long", "longer than four bytes"), 0u);
  // Reset so that the size checked below can only come from this call, not from an earlier one.
  size = 0;
  EXPECT_EQ(QueryValue(Hive::kCurrentUser, "Software\\K", "Long", &type, buffer, 4, &size), kErrorMoreData);
  // 22 characters and the terminator make 23 units, or 46 bytes.
  EXPECT_EQ(size, 2u * 23u) << "the needed size comes back with 234";
  EXPECT_EQ(type, kRegSz);
  // Rejected for its size before the store is touched, so the buffer's contents play no part.
  EXPECT_EQ(SetValue(Hive::kCurrentUser, "Software\\K", "Bad", kRegDword, buffer, 3), kErrorInvalidParameter);

  std::string text;
  ASSERT_EQ(GetString(Hive::kCurrentUser, "software\\k", "LONG", &text), 0u);
  EXPECT_EQ(text, "longer than four bytes");

  // The machine hive is writable only for an administrator.
  SetAdministratorOverride(0);
  EXPECT_EQ(CreateKey(Hive::kLocalMachine, "Software\\X"), kErrorAccessDenied);
  // The rights are granted just long enough to set up a key and a value, then withdrawn to show
  // that deleting is refused while reading works.
  SetAdministratorOverride(1);
  ASSERT_EQ(CreateKey(Hive::kLocalMachine, "Software\\X"), 0u);
  ASSERT_EQ(SetDword(Hive::kLocalMachine, "Software\\X", "Debugger", 7), 0u);
  SetAdministratorOverride(0);
  EXPECT_EQ(DeleteValue(Hive::kLocalMachine, "Software\\X", "Debugger"), kErrorAccessDenied);
  uint32_t value = 0;
  EXPECT_EQ(QueryValue(Hive::kLocalMachine, "Software\\X", "Debugger", &type, &value, 4, &size), 0u)
      << "reading stays allowed";
  EXPECT_EQ(value, 7u);

  // Denials the tests cannot get from the file system as root come through fault injection.
  platform::fault::ScopedFaults faults;
  // The path uses the same case as the key in the call below, because the store passes the
  // caller's spelling to the fault check.
  platform::fault::Inject("regwrite", HiveFolder(Hive::kCurrentUser) + "/Software/K", EACCES);
  EXPECT_EQ(SetDword(Hive::kCurrentUser, "Software\\K", "x", 1), kErrorAccessDenied);
}

TEST_F(RegistryStoreTest, DeleteKeyRemovesSubkeysAndDamagedStoreIsReported) {
  ASSERT_EQ(CreateKey(Hive::kCurrentUser, "A\\B\\C"), 0u);
  // "AB" begins with the same letter as "A\\B" but is not below it, so the deletion must leave it
  // alone.
  ASSERT_EQ(CreateKey(Hive::kCurrentUser, "AB"), 0u);
  ASSERT_EQ(DeleteKey(Hive::kCurrentUser, "a\\b"), 0u);
  EXPECT_EQ(OpenKey(Hive::kCurrentUser, "A\\B\\C"), kErrorFileNotFound);
  EXPECT_EQ(OpenKey(Hive::kCurrentUser, "A"), 0u);
  EXPECT_EQ(OpenKey(Hive::kCurrentUser, "AB"), 0u) << "a sibling sharing the prefix stays";

  // Appending keeps the header and keys readable, so the error can only come from the check that
  // parsing ends exactly at the end of the file.
  FILE* f = fopen(HiveFile(Hive::kCurrentUser).c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fputs("trailing junk", f);
  fclose(f);
  EXPECT_EQ(OpenKey(Hive::kCurrentUser, "A"), kErrorInvalidData);
}

// Two processes write 1,000 values each into one key; every write lands and the store stays
// readable throughout.
TEST_F(RegistryStoreTest, TwoProcessesWritingConcurrentlyKeepTheStoreWhole) {
  // Created before the fork, because SetDword fails on a missing key and both children write at
  // once.
  ASSERT_EQ(CreateKey(Hive::kCurrentUser, "Software\\Shared"), 0u);
  constexpr int kWrites = 1000;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // A child counts its failures and reports them in the exit status, as a failed expectation
      // there would not reach the parent's test result.
      int bad = 0;
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
        if (SetDword(Hive::kCurrentUser, "Software\\Shared", name, static_cast<uint32_t>(i)) != 0) ++bad;
        // Rewrites one name on each turn, so replacing a value is tested along with adding one.
        if (SetDword(Hive::kCurrentUser, "Software\\Shared", "last" + std::to_string(c), i) != 0) ++bad;
      }
      // Leaves without running the exit handlers and destructors inherited from the parent.
      _exit(bad == 0 ? 0 : 1);
    }
  }
  // Meanwhile the parent keeps reading: the file is never seen half-written.
  int reads_failed = 0;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> names;
    // A half-written file would fail to parse and show up here as a nonzero code.
    if (ListValues(Hive::kCurrentUser, "Software\\Shared", &names) != 0) ++reads_failed;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(reads_failed, 0);
  std::vector<std::string> names;
  ASSERT_EQ(ListValues(Hive::kCurrentUser, "Software\\Shared", &names), 0u);
  // Each child adds 1000 names of its own and one "last" name: 2002 in all. A lost update would
  // lower the count.
  EXPECT_EQ(names.size(), 2u * kWrites + 2u);
  for (int c = 0; c < 2; ++c) {
    uint32_t type = 0, size = 0, value = 0;
    ASSERT_EQ(QueryValue(Hive::kCurrentUser, "Software\\Shared", "last" + std::to_string(c), &type, &value, 4, &size),
              0u);
    // The final turn writes 999, so an older number would mean that a later write was overwritten.
    EXPECT_EQ(value, static_cast<uint32_t>(kWrites - 1));
  }
}

}  // namespace
}  // namespace platform::registry
