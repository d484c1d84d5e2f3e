#include "setup/environment/permission_repair.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault/fault_injection.h"
#include "platform/known_folders.h"
#include "platform/process/sandbox_test_util.h"
#include "platform/registry_store/registry_store.h"
#include "setup/core_test_support.h"
#include "setup/environment/environment_checks.h"
#include "setup/error_codes.h"
#include "setup/log_capture_test_support.h"

namespace Wickstart {
namespace {

namespace fs = std::filesystem;
namespace store = platform::registry;
using platform::testing_util::SandboxTest;
using testing_support::LogCapture;

constexpr uid_t kNobody = 65534;

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

class DataDirectoryTest : public SandboxTest {
 protected:
  void TearDown() override {
    platform::fault::Clear();
    SandboxTest::TearDown();
  }
  // Runs CreateDataDirectory; records the hooks' calls and the code of what it raised (0: none).
  int32_t Run(const std::string& path, bool elevated, bool* answer) {
    reports_.clear();
    restarts_ = 0;
    ElevationHooks hooks;
    hooks.elevated = elevated;
    hooks.restart_elevated = [this] { ++restarts_; };
    hooks.report_error = [this](int32_t type, const std::string& text, const std::string& information) {
      reports_.push_back(std::to_string(type) + "|" + text + "|" + information);
    };
    try {
      *answer = CreateDataDirectory(path, hooks);
    } catch (const WickstartException& e) {
      details_ = e.details();
      return e.code();
    }
    return 0;
  }
  std::vector<std::string> reports_;
  int restarts_ = 0;
  ErrorDetails details_;
};

TEST_F(DataDirectoryTest, CreatedWhenMissingAndKeptWhenThere) {
  bool answer = false;
  EXPECT_EQ(Run(dir_ + "/data/Tessaline", false, &answer), 0);
  EXPECT_TRUE(answer);
  EXPECT_TRUE(fs::is_directory(dir_ + "/data/Tessaline"));
  EXPECT_EQ(Run(dir_ + "/data/Tessaline", false, &answer), 0);
  EXPECT_TRUE(answer);
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DataDirectoryTest, FailureTable) {
  testing_support::WriteFile(dir_ + "/afile", "x");
  struct Row {
    const char* what;
    std::string path;
    int fault;  // errno injected for mkdir, 0: none
    int admin;
    bool elevated;
    bool seclogon_disabled;
    int32_t code;
    int restarts;
  } rows[] = {
      {"a file in the way", dir_ + "/afile", 0, 0, false, false, WKS_ERROR_DATA_FOLDER_IS_FILE, 0},
      {"denied, elevation would help", dir_ + "/denied", EACCES, 0, false, false, 0, 1},
      {"denied, already elevated", dir_ + "/denied", EACCES, 0, true, false, WKS_ERROR_CREATE_DATA_FOLDER, 0},
      {"denied, administrator", dir_ + "/denied", EACCES, 1, false, false, WKS_ERROR_CREATE_DATA_FOLDER, 0},
      {"denied, no way to elevate", dir_ + "/denied", EACCES, 0, false, true, WKS_ERROR_CREATE_DATA_FOLDER, 0},
      {"disk full", dir_ + "/full", ENOSPC, 0, false, false, WKS_ERROR_DISK_FULL, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    platform::fault::Clear();
    platform::SetAdministratorOverride(1);
    store::DeleteKey(store::Hive::kLocalMachine, kSecondaryLogonServiceKey);
    if (row.seclogon_disabled) {
      ASSERT_EQ(store::CreateKey(store::Hive::kLocalMachine, kSecondaryLogonServiceKey), 0u);
      ASSERT_EQ(
          store::SetDword(store::Hive::kLocalMachine, kSecondaryLogonServiceKey, kServiceStartValue, kServiceDisabled),
          0u);
    }
    platform::SetAdministratorOverride(row.admin);
    if (row.fault) platform::fault::Inject("mkdir", row.path, row.fault);
    bool answer = true;
    details_.clear();
    EXPECT_EQ(Run(row.path, row.elevated, &answer), row.code);
    EXPECT_EQ(restarts_, row.restarts);
    if (row.code == 0) {
      EXPECT_FALSE(answer) << "no folder yet: the elevated copy makes it";
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_EQ(reports_[0], "2|Failed to create Tessaline directory|");
    } else {
      EXPECT_TRUE(reports_.empty());
    }
    if (row.code == WKS_ERROR_DATA_FOLDER_IS_FILE) {
      EXPECT_EQ(details_, (ErrorDetails{{"filename", row.path}}));
    }
    if (row.code == WKS_ERROR_CREATE_DATA_FOLDER) {
      EXPECT_EQ(details_, (ErrorDetails{{"directory", row.path}}));
    }
    if (row.code == WKS_ERROR_DISK_FULL) {
      EXPECT_TRUE(details_.empty());
    }
  }
}

// The trees live outside the sandbox folder (which only its owner may enter), so that another
// user can reach them.
class PermissionWalkTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    char pattern[] = "/tmp/corvale-walk-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tree_ = pattern;
    chmod(tree_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(tree_, ignored);
    SandboxTest::TearDown();
  }
  std::string Make(const std::string& name, mode_t mode, bool folder = true, uid_t owner = kNobody) {
    const std::string path = tree_ + "/" + name;
    if (folder) {
      mkdir(path.c_str(), 0700);
    } else {
      testing_support::WriteFile(path, "x");
    }
    if (geteuid() == 0) {
      EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string tree_;
};

TEST_F(PermissionWalkTest, ReadOnlyFilesAreMadeWritableAndLogFilesSkipped) {
  const std::string top = Make("top", 0755, true, geteuid());
  const std::string data = Make("top/data.bin", 0444, false, geteuid());
  const std::string log = Make("top/old.LOG", 0444, false, geteuid());
  const std::string mac = Make("top/.DS_Store", 0444, false, geteuid());
  LogCapture capture;
  EXPECT_TRUE(RepairPermissionsTree(top, -1, false));
  EXPECT_EQ(Mode(data) & 0200, 0200u);
  EXPECT_EQ(Mode(log), 0444u) << "log files are left alone";
  EXPECT_EQ(Mode(mac), 0444u);
  EXPECT_TRUE(Contains(capture.Lines(), "I [Main] Successfully set the file attributes of '" + data + "'"));
  // Nothing to do on a second walk; a missing path is nothing to repair.
  EXPECT_TRUE(RepairPermissionsTree(top, -1, false));
  EXPECT_TRUE(RepairPermissionsTree(tree_ + "/missing", 0, false));
  EXPECT_FALSE(RepairPathPermissions(top, 0, false));
}

// The depth rules and the elevation answer as an ordinary user: the walk runs in a child that
// drops to uid 65534 (as root every check would pass).
TEST_F(PermissionWalkTest, DepthRulesAsAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare folders of another user";
  const std::string top = Make("top", 0755);
  const std::string shut = Make("top/shut", 0500);
  const std::string inner = Make("top/shut/inner", 0500);
  const std::string file = Make("top/shut/inner/file", 0400, false);
  const std::string kept_log = Make("top/shut/inner/run.log", 0000, false);
  const std::string open = Make("open", 0755);
  const std::string open_sub = Make("open/sub", 0500);
  const std::string foreign = Make("foreign", 0555, true, 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(100);
    }
    int failures = 0;
    // Depth 0 on a folder that grants full access: nothing below is looked at.
    if (!RepairPermissionsTree(open, 0, false)) failures |= 1;
    // Depth 1 reaches "shut", which needs a repair: everything below it is then repaired.
    if (!RepairPermissionsTree(top, 1, false)) failures |= 2;
    // Another user's folder cannot be repaired: an elevated restart would help.
    if (RepairPermissionsTree(foreign, 0, false)) failures |= 4;
    if (!RepairPathPermissions(foreign, 0, false)) failures |= 8;
    if (RepairPathPermissions(foreign, 0, true)) failures |= 16;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of the failed checks in the child";
  EXPECT_EQ(Mode(open_sub), 0500u) << "below depth 0 of a folder with full access";
  EXPECT_EQ(Mode(shut), 0700u);
  EXPECT_EQ(Mode(inner), 0700u) << "below a repaired folder the walk has no limit";
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(kept_log), 0000u) << "log files are skipped and do not count as failures";
  EXPECT_EQ(Mode(foreign), 0555u);
}

}  // namespace
}  // namespace Wickstart
