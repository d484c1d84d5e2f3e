/*
 * Checks the folder paths and the administrator rules by changing environment variables and asking
 * again, which works because the code under test caches none of them. The fixture gives each test
 * a fresh sandbox in dir_ and clears the administrator variable and override, so a test states
 * only what differs from that.
 */
#include "platform/known_folders.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/sandbox_test_util.h"

namespace platform {
namespace {

using KnownFoldersTest = testing_util::SandboxTest;

TEST_F(KnownFoldersTest, EveryFolderLiesInTheSandboxAndExists) {
  struct Row {
    KnownFolder folder;
    const char* sub;
  } rows[] = {
      {KnownFolder::kProgramData, "/ProgramData"},
      {KnownFolder::kPrograms, "/Programs"},
      {KnownFolder::kUserData, "/UserData"},
      {KnownFolder::kTemp, "/Temp"},
      {KnownFolder::kRuntime, "/Run"},
      {KnownFolder::kRegistryCurrentUser, "/Registry/CurrentUser"},
      {KnownFolder::kRegistryLocalMachine, "/Registry/LocalMachine"},
  };
  EXPECT_TRUE(InSandbox());
  for (const Row& row : rows) {
    std::string path = KnownFolderPath(row.folder);
    EXPECT_EQ(path, dir_ + row.sub);
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
  }
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/Run").c_str(), &st), 0);
  // The group and other bits are already absent from 0700, so a usual umask such as 022 does not
  // change the result.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KnownFoldersTest, RelativeSandboxIsMadeAbsolute) {
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // The trailing slash must go and the current directory must come in front. "inner" does not
  // exist yet, so the kTemp query also has to create a missing parent.
  setenv(kSandboxVariable, "inner/", 1);
  EXPECT_EQ(SandboxRoot(), dir_ + "/inner");
  EXPECT_EQ(KnownFolderPath(KnownFolder::kTemp), dir_ + "/inner/Temp");
  std::filesystem::current_path(old);
}

TEST_F(KnownFoldersTest, WithoutSandboxXdgAndSystemPlaces) {
  unsetenv(kSandboxVariable);
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  // Not absolute, so the expected registry path is built from HOME instead.
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  setenv("TMPDIR", "/scratch/", 1);
  // With no runtime folder, kRuntime falls back to the temporary one, hence "/scratch" for both
  // below.
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(InSandbox());
  EXPECT_EQ(KnownFolderPath(KnownFolder::kUserData), "/xdg/data");
  EXPECT_EQ(KnownFolderPath(KnownFolder::kRegistryCurrentUser), "/home/someone/.config/tessaline-registry");
  EXPECT_EQ(KnownFolderPath(KnownFolder::kTemp), "/scratch");
  EXPECT_EQ(KnownFolderPath(KnownFolder::kRuntime), "/scratch");
  EXPECT_EQ(KnownFolderPath(KnownFolder::kProgramData), "/var/lib");
  EXPECT_EQ(KnownFolderPath(KnownFolder::kPrograms), "/opt");
}

TEST_F(KnownFoldersTest, AdministratorCanBeForcedEitherWayInTheSandbox) {
  // CI runs as root: inside the sandbox root alone does not make an administrator.
  EXPECT_FALSE(IsAdministrator());
  setenv(kAdministratorVariable, "1", 1);
  EXPECT_TRUE(IsAdministrator());
  // Set but not "1": the value counts, not the mere presence of the variable.
  setenv(kAdministratorVariable, "0", 1);
  EXPECT_FALSE(IsAdministrator());
  SetAdministratorOverride(1);
  EXPECT_TRUE(IsAdministrator());
  SetAdministratorOverride(0);
  // The variable now says yes while the override says no, which shows that the override wins.
  setenv(kAdministratorVariable, "1", 1);
  EXPECT_FALSE(IsAdministrator());
}

}  // namespace
}  // namespace platform
