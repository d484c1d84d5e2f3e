// The demo in a real X11 window on a private X server, driven like a user would with xdotool:
// keys (Tab, Space, Escape), clicks and a drag of the window; the window's content read back
// from the server (XGetImage) and compared with the headless run's golden frames.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "testing/golden/golden.h"
#include "testing/ui-demo/demo_processes.h"

// Xlib last: its macros (None, Status, Bool...) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ui_demo {
namespace {

using std::chrono::seconds;

std::string GoldenPath(const std::string& name) { return SourcePath("testing/ui-demo/goldens/" + name + ".png"); }

class X11Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (scripts/setup-deps installs it)";
    server_ = StartXServer();
    if (!server_) GTEST_SKIP() << "Xvfb is not installed or does not start (scripts/setup-deps installs it)";
    display_ = XOpenDisplay(server_->display.c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    demo_.reset();
    server_.reset();
  }

  std::map<std::string, std::string> Env() { return {{"DISPLAY", server_->display}, {"XAUTHORITY", ""}}; }

  // xdotool with the private server; true when it succeeded.
  bool Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::optional<Process> p = Process::Start(argv, Env(), "/dev/null");
    return p && p->Wait(std::chrono::milliseconds(30000)) == 0;
  }

  // The window's top-left corner on the screen.
  std::pair<int, int> Position() {
    ::Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // Waits until the window's corner is at (x, y): the position is read again at every
  // ConfigureNotify the server sends.
  bool WaitForPosition(int x, int y, seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Position() == std::pair<int, int>{x, y}) return true;
      bool configured = false;
      while (!configured) {
        while (XPending(display_) > 0) {
          XEvent e;
          XNextEvent(display_, &e);
          if (e.type == ConfigureNotify && e.xconfigure.window == window_) configured = true;
        }
        if (configured) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
      }
    }
  }

  // The window's pixels as the server holds them, compared with a golden frame.
  void ExpectWindowMatches(const std::string& golden_name) {
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display_, window_, &attributes));
    EXPECT_EQ(attributes.depth, 32);
    XImage* image = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    std::vector<uint8_t> bgra(size_t(image->width) * image->height * 4);
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        uint8_t* o = &bgra[(size_t(y) * image->width + x) * 4];
        o[0] = p & 0xff;
        o[1] = (p >> 8) & 0xff;
        o[2] = (p >> 16) & 0xff;
        o[3] = (p >> 24) & 0xff;
      }
    }
    const golden::Result r =
        golden::Compare(bgra.data(), image->width, image->height, size_t(image->width) * 4, GoldenPath(golden_name), 2);
    XDestroyImage(image);
    EXPECT_TRUE(r.ok) << golden_name << ": " << r.message;
  }

  std::optional<XServer> server_;
  std::optional<Process> demo_;
  ::Display* display_ = nullptr;
  ::Window window_ = 0;
};

TEST_F(X11Demo, ClicksKeysDragAndTheErrorsExitCode) {
  demo_ = Process::Start({DemoProgram(), "--step-ms=10"}, Env());
  ASSERT_TRUE(demo_);
  const std::optional<std::string> window = demo_->WaitForLine("window ", seconds(30));
  ASSERT_TRUE(window);
  window_ = static_cast<::Window>(std::stoull(window->substr(7)));
  ASSERT_NE(window_, 0u);
  XSelectInput(display_, window_, StructureNotifyMask);
  // The pointer away from the window, so that nothing is hovered in the frames compared.
  ASSERT_TRUE(Xdo({"mousemove", "0", "0"}));

  ASSERT_TRUE(demo_->WaitForLine("presented splash", seconds(30)));
  ExpectWindowMatches("splash-default");

  // Keyboard: the window gets the focus; Tab twice reaches the check box, Space clears it.
  const std::string id = std::to_string(window_);
  ASSERT_TRUE(Xdo({"windowfocus", "--sync", id}));
  ASSERT_TRUE(Xdo({"key", "--delay", "50", "Tab", "Tab", "space"}));

  // Drag the window by its frame: it follows the pointer.
  const auto [x0, y0] = Position();
  ASSERT_TRUE(Xdo({"mousemove", std::to_string(x0 + 300), std::to_string(y0 + 100), "mousedown", "1", "mousemove",
                   std::to_string(x0 + 350), std::to_string(y0 + 130), "mouseup", "1"}));
  EXPECT_TRUE(WaitForPosition(x0 + 50, y0 + 30, seconds(30)));
  const auto [x1, y1] = Position();

  // Click the install button (558, 410, 150 x 40 on the form).
  ASSERT_TRUE(
      Xdo({"mousemove", std::to_string(x1 + 633), std::to_string(y1 + 430), "click", "1", "mousemove", "0", "0"}));
  const std::optional<std::string> finalized = demo_->WaitForLine("finalize", seconds(30));
  ASSERT_TRUE(finalized);
  EXPECT_EQ(*finalized, "finalize run_on_startup=0");  // the Space cleared the check box

  ASSERT_TRUE(demo_->WaitForLine("presented install", seconds(30)));
  ASSERT_TRUE(demo_->WaitForLine("presented error", seconds(30)));
  ExpectWindowMatches("error");

  // Escape closes, as the close button does; the run ends with the error's number (2512).
  ASSERT_TRUE(Xdo({"key", "Escape"}));
  const std::optional<std::string> exit_line = demo_->WaitForLine("exit ", seconds(30));
  ASSERT_TRUE(exit_line);
  EXPECT_EQ(*exit_line, "exit 2512");
  EXPECT_EQ(demo_->Wait(std::chrono::milliseconds(30000)), 2512 & 0xff);
}

TEST_F(X11Demo, IdleWindowUsesAlmostNoProcessor) {
  // On the error screen nothing moves: the window sleeps between its timer ticks.
  demo_ = Process::Start(
      {DemoProgram(), "--step-ms=5", "--auto-install-ms=0", "--idle-cpu-seconds=5", "--auto-close-ms=5500"}, Env());
  ASSERT_TRUE(demo_);
  const std::optional<std::string> idle = demo_->WaitForLine("idle_cpu_percent ", seconds(60));
  ASSERT_TRUE(idle);
  const double percent = std::stod(idle->substr(17));
  EXPECT_LT(percent, 1.0) << *idle;
  ASSERT_TRUE(demo_->WaitForLine("exit ", seconds(30)));
  EXPECT_EQ(demo_->Wait(std::chrono::milliseconds(30000)), 2512 & 0xff);
}

}  // namespace
}  // namespace ui_demo
