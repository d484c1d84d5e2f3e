/*
 * Plays the part of a display entirely in memory. Geometry calls alter a stored rectangle,
 * presented frames are copied into a bitmap of its own with running byte counts, and dialogs are
 * recorded instead of shown. Injected input and size changes share one queue, which NextEvent
 * empties in order of arrival. Folder requests take their answers from a second queue that has to
 * be filled beforehand.
 */
#include "ui/window/headless_display.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ui/widgets/widget_hooks.h"

namespace ui {

HeadlessDisplay::HeadlessDisplay(Clock clock, int screen_width, int screen_height)
    : clock_(clock), screen_width_(screen_width), screen_height_(screen_height) {}

bool HeadlessDisplay::CreateWindow(int x, int y, int width, int height, const std::string& title, const Bitmap*) {
  has_window_ = true;
  shown_ = false;
  rect_ = {x, y, width, height};
  title_ = title;
  return true;
}

void HeadlessDisplay::DestroyWindow() {
  has_window_ = false;
  shown_ = false;
}

void HeadlessDisplay::SetGeometry(int x, int y, int width, int height, bool move) {
  if (move) {
    rect_.x = x;
    rect_.y = y;
  }
  // Compared before the new size is stored. Only a real change queues kResized, so showing the
  // window at its present size, or just moving it, sends no event.
  const bool resized = width != rect_.width || height != rect_.height;
  rect_.width = width;
  rect_.height = height;
  shown_ = true;
  if (resized) {
    WindowEvent e;
    e.type = WindowEvent::kResized;
    e.width = width;
    e.height = height;
    events_.push_back(e);
  }
}

void HeadlessDisplay::Move(int x, int y) {
  rect_.x = x;
  rect_.y = y;
}

void HeadlessDisplay::ScreenSize(int* width, int* height) const {
  *width = screen_width_;
  *height = screen_height_;
}

void HeadlessDisplay::CursorPosition(int* x, int* y) {
  *x = cursor_x_;
  *y = cursor_y_;
}

void HeadlessDisplay::Minimize() { minimized_ = true; }

void HeadlessDisplay::Restore() { minimized_ = false; }

void HeadlessDisplay::Present(const Bitmap& frame, const std::vector<IntRect>& regions) {
  // The copy keeps earlier pixels outside the given regions, as long as the frame size stays the
  // same.
  if (!frame_ || frame_->width() != frame.width() || frame_->height() != frame.height()) {
    frame_ = Bitmap::Create(frame.width(), frame.height());
  }
  // Without a bitmap nothing is copied, and the counters and last regions stay as they were.
  if (!frame_) return;
  std::vector<IntRect> parts = regions;
  if (parts.empty()) parts.push_back({0, 0, frame.width(), frame.height()});
  uint64_t bytes = 0;
  for (const IntRect& r : parts) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, frame.width()), y1 = std::min(r.y + r.height, frame.height());
    // Regions are clipped to the frame, and empty ones are skipped, so the row copies stay within
    // both bitmaps. A region {-5, 0, 20, 10} copies 15 x 10 pixels and counts 600 bytes.
    if (x0 >= x1 || y0 >= y1) continue;
    for (int y = y0; y < y1; ++y) {
      std::memcpy(frame_->row(y) + size_t(x0) * 4, frame.row(y) + size_t(x0) * 4, size_t(x1 - x0) * 4);
    }
    bytes += uint64_t(x1 - x0) * (y1 - y0) * 4;
  }
  ++presents_;
  presented_bytes_ += bytes;
  last_present_bytes_ = bytes;
  // These are the regions as requested, before clipping; an empty request is stored as one
  // full-frame rectangle.
  last_regions_ = parts;
}

bool HeadlessDisplay::NextEvent(WindowEvent* event) {
  if (events_.empty()) return false;
  *event = events_.front();
  events_.pop_front();
  // The pointer moves when the event is taken, not when it is injected. Event coordinates are
  // relative to the window, so its current corner is added: x 20.7 in a window at 100 puts the
  // cursor at 120.
  if (event->type == WindowEvent::kMouseMove || event->type == WindowEvent::kMouseDown ||
      event->type == WindowEvent::kMouseUp) {
    cursor_x_ = rect_.x + static_cast<int>(event->x);
    cursor_y_ = rect_.y + static_cast<int>(event->y);
  }
  return true;
}

uint64_t HeadlessDisplay::NowMs() const {
  // Virtual time stands still between calls unless virtual_now_ is changed, so waiting alone lets
  // no timer fall due.
  if (clock_ == Clock::kVirtual) return virtual_now_;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void HeadlessDisplay::InjectMove(float x, float y) {
  WindowEvent e;
  e.type = WindowEvent::kMouseMove;
  e.x = x;
  e.y = y;
  events_.push_back(e);
}

void HeadlessDisplay::InjectClick(float x, float y) {
  // The move goes first, so widgets see the pointer arrive before the press, as with a real mouse.
  InjectMove(x, y);
  WindowEvent e;
  e.x = x;
  e.y = y;
  e.type = WindowEvent::kMouseDown;
  events_.push_back(e);
  e.type = WindowEvent::kMouseUp;
  events_.push_back(e);
}

void HeadlessDisplay::InjectKey(int key_class, unsigned modifiers) {
  WindowEvent e;
  e.key_class = key_class;
  e.modifiers = modifiers;
  e.type = WindowEvent::kKeyDown;
  events_.push_back(e);
  e.type = WindowEvent::kKeyUp;
  events_.push_back(e);
}

bool HeadlessDisplay::PickFolder(MessageLoop&, const std::string& title, const std::string&,
                                 const std::string& start_folder, std::string* picked) {
  folder_requests_.push_back(title + "|" + start_folder);
  // With no answer queued, the request is still recorded but counts as cancelled. A queued answer
  // without a value also means cancel, and is used up. In both cases `picked` stays untouched.
  if (folder_answers_.empty()) return false;
  std::optional<std::string> answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  if (!answer) return false;
  *picked = *answer;
  return true;
}

void HeadlessDisplay::ShowMessageBox(MessageLoop&, const std::string& caption, const std::string& text,
                                     MessageBoxIcon icon) {
  // Returns at once without running the loop; the box is only kept for later inspection.
  boxes_.push_back({caption, text, icon});
}

}  // namespace ui
