#include "setup/environment/environment_checks.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process_test_util.h"
#include "platform/fault/fault_injection.h"
#include "platform/known_folders.h"
#include "platform/process/sandbox_test_util.h"
#include "platform/registry_store/registry_store.h"
#include "setup/core_test_support.h"
#include "setup/error_codes.h"

namespace Wickstart {
namespace {

namespace store = platform::registry;
using platform::testing_util::SandboxTest;

constexpr uid_t kNobody = 65534;

// Writes a DWORD into the machine hive (which only an administrator may write).
void SetMachineDword(const char* key, const char* name, uint32_t value) {
  platform::SetAdministratorOverride(1);
  ASSERT_EQ(store::CreateKey(store::Hive::kLocalMachine, key), 0u);
  ASSERT_EQ(store::SetDword(store::Hive::kLocalMachine, key, name, value), 0u);
  platform::SetAdministratorOverride(-1);
}

class EnvironmentTest : public SandboxTest {
 protected:
  void TearDown() override {
    platform::fault::Clear();
    SandboxTest::TearDown();
  }
};

TEST_F(EnvironmentTest, ElevationTable) {
  struct Row {
    const char* what;
    bool admin;
    std::optional<uint32_t> seclogon_start;
    std::optional<uint32_t> enable_lua;
    bool secondary_logon;
    bool can_elevate;
  } rows[] = {
      {"nothing configured", false, std::nullopt, std::nullopt, true, true},
      {"seclogon on demand", false, 3, std::nullopt, true, true},
      {"seclogon disabled, not admin", false, kServiceDisabled, std::nullopt, false, false},
      {"seclogon disabled, admin", true, kServiceDisabled, std::nullopt, false, true},
      {"elevation switched off", false, 2, 0, true, false},
      {"elevation switched off, admin", true, std::nullopt, 0, true, false},
      {"elevation switched on", true, std::nullopt, 1, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    platform::SetAdministratorOverride(1);
    store::DeleteKey(store::Hive::kLocalMachine, kSecondaryLogonServiceKey);
    store::DeleteKey(store::Hive::kLocalMachine, kElevationPolicyKey);
    if (row.seclogon_start) SetMachineDword(kSecondaryLogonServiceKey, kServiceStartValue, *row.seclogon_start);
    if (row.enable_lua) SetMachineDword(kElevationPolicyKey, kElevationEnabledValue, *row.enable_lua);
    platform::SetAdministratorOverride(row.admin ? 1 : 0);
    EXPECT_EQ(IsUserAdmin(), row.admin);
    EXPECT_EQ(IsSecondaryLogonEnabled(), row.secondary_logon);
    EXPECT_EQ(CanElevate(), row.can_elevate);
  }
}

TEST_F(EnvironmentTest, AgentDebuggerRedirection) {
  // No key, a key without the value: nothing to remove.
  EXPECT_TRUE(RemoveAgentDebuggerValue());
  platform::SetAdministratorOverride(1);
  ASSERT_EQ(store::CreateKey(store::Hive::kLocalMachine, kAgentDebuggerKey), 0u);
  platform::SetAdministratorOverride(0);
  EXPECT_TRUE(RemoveAgentDebuggerValue());

  // A present value that this user may not delete.
  platform::SetAdministratorOverride(1);
  ASSERT_EQ(store::SetString(store::Hive::kLocalMachine, kAgentDebuggerKey, kAgentDebuggerValue, "C:\\evil.exe"), 0u);
  platform::SetAdministratorOverride(0);
  EXPECT_FALSE(RemoveAgentDebuggerValue());
  uint32_t type = 0;
  uint32_t size = 0;
  EXPECT_EQ(
      store::QueryValue(store::Hive::kLocalMachine, kAgentDebuggerKey, kAgentDebuggerValue, &type, nullptr, 0, &size),
      0u);

  // An administrator removes it.
  platform::SetAdministratorOverride(1);
  EXPECT_TRUE(RemoveAgentDebuggerValue());
  EXPECT_EQ(
      store::QueryValue(store::Hive::kLocalMachine, kAgentDebuggerKey, kAgentDebuggerValue, &type, nullptr, 0, &size),
      2u);
}

TEST(Identifiers, UuidStringNeedsRoomForTheTerminator) {
  char small[37];
  std::memset(small, 'x', sizeof small);
  CreateUuidString(small, 36);
  EXPECT_EQ(small[0], 'x');
  CreateUuidString(small, sizeof small);
  const std::string text = small;
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
}

// The expected SID text of this process: an elevated root process counts as its invoking user.
std::string OwnSid() {
  uid_t uid = geteuid();
  if (uid == 0) {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
      if (const char* value = std::getenv(name)) {
        uid = static_cast<uid_t>(std::stoul(value));
        break;
      }
    }
  }
  return "S-1-22-1-" + std::to_string(uid);
}

TEST(Identifiers, ProcessUserSids) {
  EXPECT_EQ(GetCurrentUserSid(), OwnSid());
  std::string sid = "unchanged";
  EXPECT_FALSE(GetProcessUserSid(0x7FFFFFF0u, &sid)) << "no such process";
  EXPECT_EQ(sid, "unchanged");

  EXPECT_TRUE(IsAgentOfAnotherUser("")) << "an agent that names no user is not trusted";
  EXPECT_FALSE(IsAgentOfAnotherUser(GetCurrentUserSid()));
  EXPECT_TRUE(IsAgentOfAnotherUser(GetCurrentUserSid() + "0"));

  if (geteuid() != 0) GTEST_SKIP() << "the other users' processes need root";
  // A process of another user.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    close(ready[0]);
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_TRUE(GetProcessUserSid(static_cast<uint32_t>(other), &sid));
  EXPECT_EQ(sid, "S-1-22-1-65534");
  EXPECT_TRUE(IsAgentOfAnotherUser(sid));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  // A root process started for a user through pkexec counts as that user (once it runs: the
  // record it writes says so).
  testing_support::TempDir temp;
  const std::string record = (temp.path() / "record.json").string();
  const std::string record_variable = "FAKE_CHILD_RECORD=" + record;
  const std::string program = testing_support::FakeChild();
  const char* argv[] = {program.c_str(), nullptr};
  const char* envp[] = {"PKEXEC_UID=1234", record_variable.c_str(), "FAKE_CHILD_DELAY_MS=60000", nullptr};
  pid_t elevated = -1;
  ASSERT_EQ(posix_spawn(&elevated, argv[0], nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)), 0);
  ASSERT_TRUE(Halvorn::Process::testing_util::WaitForFile(record));
  EXPECT_TRUE(GetProcessUserSid(static_cast<uint32_t>(elevated), &sid));
  EXPECT_EQ(sid, "S-1-22-1-1234");
  kill(elevated, SIGKILL);
  waitpid(elevated, nullptr, 0);
}

TEST_F(EnvironmentTest, UserRegistryStrings) {
  std::string value = "unchanged";
  EXPECT_FALSE(ReadUserRegistryString(kLauncherSubkey, kLocaleValue, &value)) << "nothing stored yet";
  EXPECT_EQ(value, "unchanged");
  WriteUserRegistryString(kLauncherSubkey, kLocaleValue, "deDE");
  ASSERT_TRUE(ReadUserRegistryString(kLauncherSubkey, kLocaleValue, &value));
  EXPECT_EQ(value, "deDE");
  std::string stored;
  ASSERT_EQ(store::GetString(store::Hive::kCurrentUser, "Software\\Halvorn\\Launcher", "Locale", &stored), 0u);
  EXPECT_EQ(stored, "deDE");
  WriteUserRegistryString(kLauncherSubkey, kLocaleValue, "f\xC3\xBCr");
  ASSERT_TRUE(ReadUserRegistryString(kLauncherSubkey, kLocaleValue, &value));
  EXPECT_EQ(value, "f\xC3\xBCr");
  // 300 characters are 600 bytes as stored: more than the reader takes.
  WriteUserRegistryString(kLauncherSubkey, kLocaleValue, std::string(300, 'a'));
  EXPECT_FALSE(ReadUserRegistryString(kLauncherSubkey, kLocaleValue, &value));
  WriteUserRegistryString(kLauncherSubkey, "Other", std::string(255, 'b'));
  ASSERT_TRUE(ReadUserRegistryString(kLauncherSubkey, "Other", &value));
  EXPECT_EQ(value, std::string(255, 'b'));
}

TEST_F(EnvironmentTest, MakeDirectoryAnswersTheTruth) {
  const std::string nested = dir_ + "/a/b/c";
  EXPECT_TRUE(MakeDirectory(nested, true));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(MakeDirectory(nested, false)) << "an existing folder";
  testing_support::WriteFile(dir_ + "/file", "x");
  EXPECT_FALSE(MakeDirectory(dir_ + "/file", false));
  EXPECT_FALSE(MakeDirectory(dir_ + "/file/below", true)) << "not a full disk: no error 12";
  platform::fault::Inject("mkdir", dir_ + "/denied", EACCES);
  EXPECT_FALSE(MakeDirectory(dir_ + "/denied", true));
  platform::fault::Inject("mkdir", dir_ + "/full", ENOSPC);
  EXPECT_FALSE(MakeDirectory(dir_ + "/full", false));
  try {
    MakeDirectory(dir_ + "/full", true);
    ADD_FAILURE() << "no error 12";
  } catch (const WickstartException& e) {
    EXPECT_EQ(e.code(), WKS_ERROR_DISK_FULL);
    EXPECT_TRUE(e.details().empty());
  }
}

TEST_F(EnvironmentTest, FreeSpaceRows) {
  const std::optional<uint64_t> real = GetVolumeFreeSpace(dir_);
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(*real, 0u);

  struct Row {
    const char* what;
    std::string folder;
    std::optional<uint64_t> injected;
    bool readable;
    bool low;
  } rows[] = {
      {"just below the floor", dir_ + "/low", 99999999, true, true},
      {"at the floor", dir_ + "/floor", 100000000, true, false},
      {"empty volume", dir_ + "/empty", 0, true, true},
      {"a path too long to ask about", "/" + std::string(300, 'p'), std::nullopt, false, false},
      {"a relative path that does not exist", "no/such/folder", std::nullopt, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.injected) platform::fault::InjectValue("freespace", row.folder, *row.injected);
    const std::optional<uint64_t> free_bytes = GetVolumeFreeSpace(row.folder);
    EXPECT_EQ(free_bytes.has_value(), row.readable);
    if (row.injected && free_bytes) {
      EXPECT_EQ(*free_bytes, *row.injected);
    }
    EXPECT_EQ(IsVolumeSpaceLow(row.folder), row.low);
  }
}

// Runs inside a private mount namespace (started by FreeSpaceOnAFullVolume) over a small tmpfs.
TEST(FreeSpaceInside, FullTmpfs) {
  const char* volume = std::getenv("CORVALE_SETUP_SMALL_VOLUME");
  if (volume == nullptr) GTEST_SKIP() << "started by FreeSpaceOnAFullVolume";
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount("tmpfs", volume, "tmpfs", 0, "size=1m,nr_inodes=32"), 0) << strerror(errno);
  {
    std::ofstream fill(std::string(volume) + "/fill", std::ios::binary);
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 64 && fill; ++i) fill.write(chunk.data(), chunk.size());
  }
  const std::optional<uint64_t> free_bytes = GetVolumeFreeSpace(volume);
  ASSERT_TRUE(free_bytes.has_value());
  EXPECT_LT(*free_bytes, 1024u * 1024u);
  EXPECT_TRUE(IsVolumeSpaceLow(volume));
  // Folders until the inodes run out: the last one fails as a full disk.
  bool raised = false;
  for (int i = 0; i < 64 && !raised; ++i) {
    try {
      if (!MakeDirectory(std::string(volume) + "/d" + std::to_string(i), true)) break;
    } catch (const WickstartException& e) {
      EXPECT_EQ(e.code(), WKS_ERROR_DISK_FULL);
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
  umount2(volume, MNT_DETACH);
}

TEST_F(EnvironmentTest, FreeSpaceOnAFullVolume) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  const std::string volume = dir_ + "/volume";
  std::filesystem::create_directories(volume);
  const std::string log = dir_ + "/inside.log";
  const int status = testing_support::RunThisProgram("FreeSpaceInside.FullTmpfs",
                                                     "CORVALE_SETUP_SMALL_VOLUME='" + volume + "'", "unshare -m", log);
  const std::string output = testing_support::ReadFile(log);
  if (output.find("unshare:") != std::string::npos) GTEST_SKIP() << "no private mount namespace here: " << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST_F(EnvironmentTest, OtherRunningCopiesAreCounted) {
  // Names of this test's own, so that copies other tests run at the same time are not counted.
  const std::string name = "Count-" + std::to_string(getpid()) + "-Setup.exe";
  std::string other_case = name;
  for (char& c : other_case)
    c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  const std::string copy = testing_support::CopyProgram(testing_support::FakeChild(), dir_ + "/" + name);
  uint32_t count = 7;
  ASSERT_TRUE(CountOtherProgramInstances(name, &count));
  EXPECT_EQ(count, 0u);

  const std::string record = dir_ + "/record.json";
  const std::string record_variable = "FAKE_CHILD_RECORD=" + record;
  const char* argv[] = {copy.c_str(), nullptr};
  // Started in this sandbox: copies in other sandboxes run on other "machines".
  const std::string sandbox_variable = std::string(platform::kSandboxVariable) + "=" + dir_;
  const char* envp[] = {record_variable.c_str(), sandbox_variable.c_str(), "FAKE_CHILD_DELAY_MS=60000", nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, copy.c_str(), nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)), 0);
  ASSERT_TRUE(Halvorn::Process::testing_util::WaitForFile(record));
  EXPECT_TRUE(CountOtherProgramInstances(other_case, &count));
  EXPECT_EQ(count, 1u) << "names compare without case";
  EXPECT_TRUE(CountOtherProgramInstances("Absent-" + std::to_string(getpid()) + ".exe", &count));
  EXPECT_EQ(count, 0u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace Wickstart
