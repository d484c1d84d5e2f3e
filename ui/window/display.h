// The display the application window lives on: the X11 server, or a headless stand-in for tests
// and for runs without a screen. The window code above it sees one window, its geometry, the
// frames it presents, the input events it reads, and the two dialogs (folder picker and message
// box). Every call is made on the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/draw/bitmap.h"
#include "ui/draw/geometry.h"

namespace ui {

class MessageLoop;

// Input and window events, already turned into what the widgets understand: window coordinates
// and key classes with modifier bits.
struct WindowEvent {
  enum Type {
    kMouseDown,
    kMouseUp,
    kMouseMove,
    kMouseLeave,
    kKeyDown,
    kKeyUp,
    kCloseRequest,  // the window manager's close (the window's close message)
    kExpose,        // part of the window must be shown again
    kResized,       // the window has a new size (width, height)
    kCaptureLost,
    kMinimized,
    kRestored,
  };
  Type type = kExpose;
  float x = 0;
  float y = 0;
  int key_class = -1;
  unsigned modifiers = 0;
  int width = 0;
  int height = 0;
};

enum class MessageBoxIcon { kError, kWarning };

class Display {
 public:
  virtual ~Display() = default;

  // Connects to the display; false when there is none (the program then fails as a window
  // that cannot be registered does).
  virtual bool Open() = 0;
  // A borderless top-level window with per-pixel alpha, hidden until first shown. False when it
  // cannot be made.
  virtual bool CreateWindow(int x, int y, int width, int height, const std::string& title, const Bitmap* icon) = 0;
  virtual void DestroyWindow() = 0;
  virtual bool HasWindow() const = 0;
  virtual uint64_t WindowId() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Size and show; the position changes only when `move` is set.
  virtual void SetGeometry(int x, int y, int width, int height, bool move) = 0;
  virtual void Move(int x, int y) = 0;
  virtual void Hide() = 0;
  virtual IntRect WindowRect() const = 0;
  virtual void ScreenSize(int* width, int* height) const = 0;
  // The pointer in screen coordinates.
  virtual void CursorPosition(int* x, int* y) = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;
  virtual bool IsMinimized() const = 0;
  virtual void Focus() = 0;
  // The pointer stays with the window while a button is held (the window's mouse capture).
  virtual void CapturePointer() = 0;
  virtual void ReleasePointer() = 0;
  // Shows the regions of the frame (window coordinates; all of it when `regions` is empty).
  // The frame holds premultiplied 32-bit pixels of the window's size.
  virtual void Present(const Bitmap& frame, const std::vector<IntRect>& regions) = 0;

  // The descriptor the loop waits on for input (-1: none), and the events read so far.
  virtual int ConnectionFd() const = 0;
  virtual bool NextEvent(WindowEvent* event) = 0;
  // Whether events were read from the connection already and wait to be taken (the loop then
  // does not sleep).
  virtual bool EventsQueued() { return false; }
  // Monotonic milliseconds: the clock of the timers and of the controller.
  virtual uint64_t NowMs() const = 0;

  // The folder picker: true with the picked folder, false when cancelled or when no picker can
  // be shown. The loop keeps running meanwhile.
  virtual bool PickFolder(MessageLoop& loop, const std::string& title, const std::string& ok_label,
                          const std::string& start_folder, std::string* picked) = 0;
  // A message box; returns when the user closed it. The loop keeps running meanwhile.
  virtual void ShowMessageBox(MessageLoop& loop, const std::string& caption, const std::string& text,
                              MessageBoxIcon icon) = 0;
};

}  // namespace ui
