/*
 * Exercises the access check and repair on real folders below a temporary directory. One test
 * prepares entries as root and runs the repair in a forked child with an ordinary uid, which
 * reports through its exit status; the parent then inspects the resulting modes. The other checks
 * the exact bits left by a reset and a grant, the treatment of links, and the text describing a
 * path's owner and mode.
 */
#include "base/security/security.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/log_test_util.h"

namespace Halvorn::Security {
namespace {

constexpr uid_t kNobody = 65534;

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvale-security-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the folder with 0700; kNobody must be able to enter it.
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Parents must be made before their entries. chmod comes last because creation is subject to the
  // umask and chown may clear mode bits. Without root the owner argument has no effect.
  std::string Make(const std::string& name, mode_t mode, uid_t owner, bool directory = true) {
    const std::string path = dir_ + "/" + name;
    if (directory) {
      mkdir(path.c_str(), 0700);
    } else {
      std::ofstream(path) << "x";
    }
    if (geteuid() == 0) {
      EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

// Permission checks as an ordinary user: the test drops to uid 65534 in a child process (the
// tests run as root, which every check would let through).
TEST_F(SecurityTest, RepairAsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare folders of another user";
  const std::string own = Make("own", 0500, kNobody);
  const std::string own_sub = Make("own/sub", 0500, kNobody);
  const std::string own_file = Make("own/sub/file", 0400, kNobody, false);
  const std::string open_folder = Make("open", 0757, 0);
  const std::string foreign = Make("foreign", 0555, 0);

  // The child gives up its rights for good, while the parent stays root to inspect and remove the
  // folders.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups first, then gid, then uid: once the uid has changed, the process may no longer change
    // its groups. Setting the real, effective and saved ids leaves no way back to root.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(100);
    }
    auto* sink = new tsln::log::CaptureSink;
    tsln::log::AddSink(sink);
    // Each check owns one bit; all seven add up to 127, which fits the 8 bits of an exit status.
    // gtest failures recorded in the child would not reach the parent.
    int failures = 0;
    if (HasFullAccess(own.c_str())) failures |= 1;
    if (HasFullAccess(own_file.c_str())) failures |= 32;
    if (!RepairFileAccess(own.c_str()) || !HasFullAccess(own.c_str())) failures |= 2;
    // A data file needs no execute bit for full access.
    if (!HasFullAccess(own_file.c_str())) failures |= 64;
    // Others hold rwx in 0757 and the grant adds no new bit, so the repair succeeds without
    // calling fchmod on root's folder.
    if (!HasFullAccess(open_folder.c_str()) || !RepairFileAccess(open_folder.c_str())) failures |= 4;
    // Grant and reset both want 0755 here, so each fchmod is refused and the repair runs through
    // all its stages and messages.
    if (HasFullAccess(foreign.c_str()) || RepairFileAccess(foreign.c_str())) failures |= 8;
    bool denial_logged = false, reset_logged = false, wipe_logged = false;
    for (const tsln::log::Entry& e : sink->entries()) {
      if (e.message == "Win32 SetNamedSecurityInfo(5) - '" + foreign + "'") denial_logged = true;
      if (e.message == "Win32 resetting permissions '" + foreign + "'") reset_logged = true;
      if (e.message == "Win32 wiping permissions '" + foreign + "'") wipe_logged = true;
    }
    if (!denial_logged || !reset_logged || !wipe_logged) failures |= 16;
    // _exit skips the exit handlers and the rest of the test program, which belong to the parent.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of the failed checks in the child";
  // The owner got full access; nobody else got anything.
  EXPECT_EQ(Mode(own), 0700u);
  EXPECT_EQ(Mode(own_sub), 0700u);
  EXPECT_EQ(Mode(own_file), 0600u);
  EXPECT_EQ(Mode(open_folder), 0757u) << "a folder with full access is left as it is";
  EXPECT_EQ(Mode(foreign), 0555u) << "another user's folder cannot be changed";
}

TEST_F(SecurityTest, ResetLeavesOwnerFullAccessAndNothingWritableForOthers) {
  const std::string tree = Make("tree", 0777, geteuid());
  const std::string data = Make("tree/data", 0666, geteuid(), false);
  const std::string program = Make("tree/Agent.exe", 0777, geteuid(), false);
  const std::string outside = Make("outside", 0600, geteuid(), false);
  // The link points out of the tree; following it would turn 0600 into 0644.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  ASSERT_TRUE(ResetDacl(tree.c_str()));
  EXPECT_EQ(Mode(tree), 0755u);
  EXPECT_EQ(Mode(data), 0644u);
  EXPECT_EQ(Mode(program), 0755u);
  EXPECT_EQ(Mode(outside), 0600u) << "links are not followed";

  // Takes everything from the owner; adding 0700 to 0055 gives 0755.
  ASSERT_EQ(chmod(tree.c_str(), 0055), 0);
  ASSERT_TRUE(GrantStandardAccess(tree.c_str()));
  EXPECT_EQ(Mode(tree), 0755u) << "the grant adds the owner's rights only";

  SecurityDescriptor descriptor;
  ASSERT_TRUE(GetFileSecurityDescriptor(tree.c_str(), &descriptor));
  EXPECT_EQ(descriptor.mode, 0755u);
  std::string message;
  LogSecurityDescriptorDacl(tree.c_str(), &message);
  EXPECT_EQ(message, "owner=" + std::to_string(geteuid()) + " group=" + std::to_string(getegid()) + " mode=0755");
  EXPECT_FALSE(RepairFileAccess((dir_ + "/missing").c_str()));
}

}  // namespace
}  // namespace Halvorn::Security
