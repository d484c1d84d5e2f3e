// The program's only window and its message loop: a borderless window with per-pixel alpha whose
// content is painted into a 32-bit frame and presented, mouse and keyboard routed to the
// widgets of the current screen, dragging by the frame, minimising, the folder picker, the
// warning box and the title. It implements the controller's window operations over a Display
// (the X11 server, or the headless one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/accessibility/registry.h"
#include "ui/controller/gui_controller.h"
#include "ui/window/damage.h"
#include "ui/window/display.h"
#include "ui/window/message_loop.h"

namespace accessibility {
class AtspiBridge;
}

namespace Wickstart {

class Win32App : public GuiController, private accessibility::WindowHost {
 public:
  // The initial size of the window, before the first screen gives it its own.
  static constexpr int kInitialWidth = 496;
  static constexpr int kInitialHeight = 176;
  static constexpr uint32_t kTimerPeriodMs = 1;

  Win32App(ControllerLinks links, std::unique_ptr<ui::Display> display);
  ~Win32App() override;

  // The whole UI: window, timer, worker thread, loop. Returns the exit code: 0, or the number
  // of the error the error screen showed; 1 when the window cannot be made.
  int32_t Run();
  // The same in steps, for tests that drive a virtual clock: Start makes the window, the
  // timer and the worker thread (false when the window cannot be made); Pump runs one pass of
  // the loop; finished() tells that the loop has seen its quit.
  bool Start();
  void Pump();
  bool finished() const { return loop_.quit_posted(); }
  int32_t exit_code() const { return loop_.exit_code(); }

  // Publishes the widgets on the desktop's accessibility bus (when there is one) as the
  // application of that name. Call before Run or Start.
  void EnableAccessibilityBus(const std::string& application_name);

  // Told the current screen's name after every frame that reached the display (the demo reports
  // it, so that tests know what is on screen).
  void SetPresentObserver(std::function<void(const std::string&)> observer) { present_observer_ = std::move(observer); }

  ui::Display& display() { return *display_; }
  ui::MessageLoop& loop() { return loop_; }
  // The last frame painted (null before the first).
  const ui::Bitmap* back_buffer() const { return back_buffer_.get(); }

  // The controller's window operations.
  void ResizeToScreen() override;
  bool ChooseFolder(std::string& path, const std::string& folder_name) override;
  void UpdateBootstrapProgress() override;
  void ShowError() override;
  void Redraw() override;
  void ShowWarningBox() override;
  void Quit() override;
  void UpdateTitle() override;
  void RequestClose() override;
  void DragMove(float x, float y) override;
  // Also the accessibility layer's minimise.
  void Minimize() override;

  // The bootstrap screen's status dots are due every 100 ms as well.
  uint64_t NextTickTime() const override;

 protected:
  // The next pass runs the tick at once.
  void WakeUi() override {
    tick_wanted_.store(true);
    loop_.Wake();
  }

 private:
  // The window procedure's part for one event.
  void HandleEvent(const ui::WindowEvent& event);
  void DrainEvents();
  // Paints what changed on the current screen and presents it.
  void Render();
  void AfterDispatch();
  // The timer's tick, and when it is wanted next.
  void OnTimer();
  std::string WindowTitle();

  // accessibility::WindowHost (read from the providers' threads under the tree lock).
  accessibility::WindowHandle Handle() const override;
  std::string Title() const override;
  accessibility::UiaRect WindowRect() const override;
  bool IsMinimized() const override;
  void Restore() override;
  void Close() override;
  void Move(int x, int y) override;
  void SetFocus() override;

  std::unique_ptr<ui::Display> display_;
  ui::MessageLoop loop_;
  bool started_ = false;
  int timer_ = 0;
  std::atomic<bool> tick_wanted_{true};
  std::unique_ptr<ui::Bitmap> back_buffer_;
  ui::DamageTracker damage_;
  const ui::Screen* painted_screen_ = nullptr;
  std::string shown_error_code_;
  uint64_t last_status_refresh_ = 0;
  float grab_x_ = 0;
  float grab_y_ = 0;
  bool window_published_ = false;
  // What the providers read (kept by the UI thread under the tree lock).
  ui::IntRect cached_rect_;
  bool cached_minimized_ = false;
  std::string cached_title_;
  uint64_t cached_handle_ = 0;
  std::string bus_name_;
  std::unique_ptr<accessibility::AtspiBridge> bridge_;
  std::function<void(const std::string&)> present_observer_;
};

// The process exit status for Run's result: 0 for 0; otherwise a non-zero status (the low
// eight bits, or 1 when they are 0).
int ProcessExitStatus(int32_t run_result);

}  // namespace Wickstart
