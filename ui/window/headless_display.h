// A display without a screen: the window's geometry is kept, presented regions are copied into
// a frame of its own (so a test sees exactly what reached the "screen"), events come from what
// the test injects, and the dialogs answer from a script.
//
// Its clock is either the real monotonic clock (runs without a display) or a virtual one that
// only moves when the test advances it (frames that do not depend on timing).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/window/display.h"

namespace ui {

class HeadlessDisplay : public Display {
 public:
  enum class Clock { kReal, kVirtual };
  explicit HeadlessDisplay(Clock clock = Clock::kVirtual, int screen_width = 1280, int screen_height = 1024);

  bool Open() override { return true; }
  bool CreateWindow(int x, int y, int width, int height, const std::string& title, const Bitmap* icon) override;
  void DestroyWindow() override;
  bool HasWindow() const override { return has_window_; }
  uint64_t WindowId() const override { return has_window_ ? 1 : 0; }
  void SetTitle(const std::string& title) override { title_ = title; }
  void SetGeometry(int x, int y, int width, int height, bool move) override;
  void Move(int x, int y) override;
  void Hide() override { shown_ = false; }
  IntRect WindowRect() const override { return rect_; }
  void ScreenSize(int* width, int* height) const override;
  void CursorPosition(int* x, int* y) override;
  void Minimize() override;
  void Restore() override;
  bool IsMinimized() const override { return minimized_; }
  void Focus() override { ++focus_requests_; }
  void CapturePointer() override { captured_ = true; }
  void ReleasePointer() override { captured_ = false; }
  void Present(const Bitmap& frame, const std::vector<IntRect>& regions) override;
  int ConnectionFd() const override { return -1; }
  bool NextEvent(WindowEvent* event) override;
  uint64_t NowMs() const override;
  bool PickFolder(MessageLoop& loop, const std::string& title, const std::string& ok_label,
                  const std::string& start_folder, std::string* picked) override;
  void ShowMessageBox(MessageLoop& loop, const std::string& caption, const std::string& text,
                      MessageBoxIcon icon) override;

  // Test side (UI thread).
  void AdvanceMs(uint64_t ms) { virtual_now_ += ms; }
  void Inject(const WindowEvent& event) { events_.push_back(event); }
  // Moves the pointer (window coordinates), presses and releases there.
  void InjectMove(float x, float y);
  void InjectClick(float x, float y);
  void InjectKey(int key_class, unsigned modifiers = 0);
  // Answers of the folder picker in order (nullopt: cancelled); an empty script cancels.
  void ScriptFolder(std::optional<std::string> answer) { folder_answers_.push_back(std::move(answer)); }

  const Bitmap* frame() const { return frame_.get(); }
  bool shown() const { return shown_; }
  const std::string& title() const { return title_; }
  int presents() const { return presents_; }
  // Bytes of every present so far (regions only), and of the last one.
  uint64_t presented_bytes() const { return presented_bytes_; }
  uint64_t last_present_bytes() const { return last_present_bytes_; }
  const std::vector<IntRect>& last_regions() const { return last_regions_; }
  struct Box {
    std::string caption;
    std::string text;
    MessageBoxIcon icon;
  };
  const std::vector<Box>& message_boxes() const { return boxes_; }
  const std::vector<std::string>& folder_requests() const { return folder_requests_; }
  int focus_requests() const { return focus_requests_; }

 private:
  const Clock clock_;
  uint64_t virtual_now_ = 1'000'000;
  int screen_width_;
  int screen_height_;
  bool has_window_ = false;
  bool shown_ = false;
  bool minimized_ = false;
  bool captured_ = false;
  IntRect rect_;
  std::string title_;
  std::unique_ptr<Bitmap> frame_;
  int presents_ = 0;
  uint64_t presented_bytes_ = 0;
  uint64_t last_present_bytes_ = 0;
  std::vector<IntRect> last_regions_;
  std::deque<WindowEvent> events_;
  int cursor_x_ = 0;
  int cursor_y_ = 0;
  std::deque<std::optional<std::string>> folder_answers_;
  std::vector<std::string> folder_requests_;
  std::vector<Box> boxes_;
  int focus_requests_ = 0;
};

}  // namespace ui
