/*
 * Tests the assertion handler in two ways: with the answer preset through an environment variable,
 * and with a real X11 window answered by key events. The first fixture saves and restores the
 * variable; the second builds on it, clears the variable and skips when no display can be opened.
 * Because the handler blocks while its dialog is open, the keys come from a second thread that
 * finds the window by its title.
 */
#include "base/debug/assertion.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dialog/assert_dialog.h"

// After the test framework: the display headers define names such as None and Bool.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

class AssertionPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv(platform::dialog::kAssertionPolicyVariable);
    // `had_` tells an unset variable from an empty one, so TearDown can restore either.
    saved_ = p ? p : "";
    had_ = p != nullptr;
  }
  void TearDown() override {
    if (had_)
      setenv(platform::dialog::kAssertionPolicyVariable, saved_.c_str(), 1);
    else
      unsetenv(platform::dialog::kAssertionPolicyVariable);
  }
  void Policy(const char* value) { setenv(platform::dialog::kAssertionPolicyVariable, value, 1); }
  std::string saved_;
  bool had_ = false;
};

TEST(AssertionLocation, FileAndLine) {
  char buffer[272];
  EXPECT_STREQ("vector.h(120)", hvz::FormatAssertionLocation("vector.h", 120, buffer, sizeof buffer));
  // Room for five characters and the terminator.
  char small[6];
  EXPECT_STREQ("vecto", hvz::FormatAssertionLocation("vector.h", 120, small, sizeof small));
}

TEST_F(AssertionPolicyTest, IgnoreAndDebugWithoutDebuggerReturnFalse) {
  for (const char* policy : {"ignore", "debug"}) {
    Policy(policy);
    EXPECT_FALSE(HandleAssertionFailure("n < size", "index out of range", "vector.h", 120)) << policy;
  }
}

TEST_F(AssertionPolicyTest, DontShowAgainSkipsEverything) {
  // With this policy a dialog would end the process, so returning at all shows that the flag is
  // tested first.
  Policy("exit");
  bool dont_show = true;
  EXPECT_FALSE(HandleAssertionFailure("x", "m", "f.h", 1, &dont_show));
}

TEST_F(AssertionPolicyTest, ExitEndsWithAFailureCode) {
  Policy("exit");
  // The call runs in a child process, so its exit does not end the test program. The last argument
  // is a pattern looked for in the child's error output.
  EXPECT_EXIT(HandleAssertionFailure("x", "m", "f.h", 1), ::testing::ExitedWithCode(kAssertionExitCode), "x");
}

// ---- The window, under the test display ------------------------------------------------------

Window FindWindow(Display* display, Window parent, const std::string& title) {
  Window root, up, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  // A failed query counts as not found, since the window may have gone since its parent was
  // listed.
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    // Searches the whole tree depth first, because a window manager may put the dialog inside a
    // frame window of its own.
    if (!found) found = FindWindow(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// Windows of other programs on the shared test display may vanish while the tree is walked;
// the default handler would end the process on the resulting BadWindow.
int (*previous_handler)(Display*, XErrorEvent*) = nullptr;
int IgnoreVanishedWindows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  return previous_handler ? previous_handler(display, error) : 0;
}

// Waits for the dialog with the title and presses the keys in it.
bool PressKeys(const std::string& title, const std::string& keys) {
  Display* display = nullptr;
  // Up to ten attempts, 20 ms apart, before giving up.
  for (int i = 0; i < 10 && !display; ++i) {
    display = XOpenDisplay(nullptr);
    if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!display) return false;
  auto previous = XSetErrorHandler(IgnoreVanishedWindows);
  // On a second call the handler returned here is IgnoreVanishedWindows itself. Storing it would
  // make it call itself without end on any other error.
  if (previous != IgnoreVanishedWindows) previous_handler = previous;
  Window window = 0;
  // Waits about 5 seconds at most. The final result tells only whether the window was found, not
  // whether the keys had an effect.
  for (int i = 0; i < 500 && !window; ++i) {
    window = FindWindow(display, DefaultRootWindow(display), title);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keys sent before the dialog is on the screen could be lost.
  for (int i = 0; i < 500 && window; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (char k : keys) {
    if (!window) break;
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.display = display;
    event.xkey.window = window;
    event.xkey.root = DefaultRootWindow(display);
    event.xkey.same_screen = True;
    // Key events carry keycodes, which depend on the keyboard map, so the letter is translated for
    // this display. Any letter but 'c' and 'i' is sent as 'e'.
    event.xkey.keycode = XKeysymToKeycode(display, k == 'c' ? XK_c : k == 'i' ? XK_i : XK_e);
    XSendEvent(display, window, True, KeyPressMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

class AssertionWindowTest : public AssertionPolicyTest {
 protected:
  void SetUp() override {
    AssertionPolicyTest::SetUp();
    // Done after the base class has saved the value, so TearDown can still restore it. While the
    // variable is set the real window might not appear.
    unsetenv(platform::dialog::kAssertionPolicyVariable);
    Display* display = getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
    // GTEST_SKIP returns from SetUp, so the close below is not reached with a null display.
    if (!display) GTEST_SKIP() << "no display";
    XCloseDisplay(display);
  }
};

// The messages carry the process id so that dialogs of test programs running side by side on the
// same display are told apart.
std::string Unique(const char* message) { return std::string(message) + " " + std::to_string(getpid()); }

TEST_F(AssertionWindowTest, IgnoreWithTheCheckBoxTicked) {
  std::atomic<bool> pressed{false};
  const std::string message = Unique("index out of range");
  // The box is ticked with 'c' before 'i' chooses Ignore and ends the dialog. The title ends in
  // the program's file name, so the test program must be called base_tests.
  std::thread presser([&] { pressed = PressKeys(message + " - base_tests", "ci"); });
  bool dont_show = false;
  EXPECT_FALSE(HandleAssertionFailure("n < size", message.c_str(), "vector.h", 120, &dont_show));
  // Joined before the results are read and before the locals it refers to go out of scope.
  presser.join();
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(dont_show);
}

TEST_F(AssertionWindowTest, ExitEndsWithAFailureCode) {
  // Everything happens inside the child, so the title holds the child's process id and the key
  // thread lives in the process that shows the dialog. Should the handler return, the exit with 0
  // fails the test.
  EXPECT_EXIT(
      {
        const std::string message = Unique("boom");
        std::thread([message] { PressKeys(message + " - base_tests", "e"); }).detach();
        HandleAssertionFailure("x", message.c_str(), "f.h", 1);
        _exit(0);
      },
      ::testing::ExitedWithCode(kAssertionExitCode), "");
}

}  // namespace
