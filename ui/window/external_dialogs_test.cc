#include "ui/window/external_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ui {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A dialog program written for the test: it records its arguments, answers with `answer` and
// exits with `status`, after `delay` seconds.
class DialogProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ui-dialog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    unsetenv(kDialogProgramVariable);
    std::remove((dir_ + "/dialog").c_str());
    std::remove((dir_ + "/arguments").c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& answer, int status, const char* delay = "0") {
    const std::string path = dir_ + "/dialog";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_ << "/arguments'\nsleep " << delay
                        << "\nprintf '%s\\n' '" << answer << "'\nexit " << status << "\n";
    chmod(path.c_str(), 0700);
    setenv(kDialogProgramVariable, path.c_str(), 1);
  }
  std::string Arguments() {
    std::ifstream in(dir_ + "/arguments");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(DialogProgram, PickedFolderCancelAndMissingProgram) {
  MessageLoop loop(NowMs);
  Write("/srv/games", 0);
  std::string picked;
  ASSERT_TRUE(PickFolderWithDialogProgram(loop, "Choose", "/home/player/", &picked));
  EXPECT_EQ(picked, "/srv/games");
  EXPECT_EQ(Arguments(), "folder\nChoose\n/home/player/\n");
  // Cancelled (status 1), and an answer that is no absolute path: nothing picked.
  Write("", 1);
  EXPECT_FALSE(PickFolderWithDialogProgram(loop, "Choose", "/x/", &picked));
  Write("relative/path", 0);
  EXPECT_FALSE(PickFolderWithDialogProgram(loop, "Choose", "/x/", &picked));
  // A program that is not there: no dialog, nothing picked.
  setenv(kDialogProgramVariable, (dir_ + "/missing").c_str(), 1);
  EXPECT_FALSE(PickFolderWithDialogProgram(loop, "Choose", "/x/", &picked));
  EXPECT_EQ(picked, "/srv/games");
}

TEST_F(DialogProgram, TheLoopKeepsRunningWhileTheDialogIsOpen) {
  MessageLoop loop(NowMs);
  int ticks = 0;
  loop.SetTimer(1, [&] { ++ticks; });
  Write("", 0, "0.3");
  ShowMessageWithDialogProgram(loop, "Corvale Setup", "The secondary logon service is disabled.",
                               MessageBoxIcon::kWarning);
  EXPECT_EQ(Arguments(), "message\nCorvale Setup\nThe secondary logon service is disabled.\nwarning\n");
  // The window's timer went on during the 300 ms the box was open.
  EXPECT_GT(ticks, 10);
}

}  // namespace
}  // namespace ui
