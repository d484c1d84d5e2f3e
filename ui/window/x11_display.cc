/*
 * Drives one top-level window over an Xlib connection, drawing premultiplied 32-bit frames into it
 * and turning X events into window events. Open must succeed before CreateWindow, and the window
 * stays unmapped until SetGeometry or Restore maps it; Present draws nothing before that. Frames
 * go through a cached image that EnsureImage rebuilds when the frame size changes. Calls that
 * move, size or hide the window record the new state at once, and Translate compares later server
 * events with that record, so the program's own changes are not reported back as news.
 */
#include "ui/window/x11_display.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ui/widgets/widget_hooks.h"
#include "ui/window/external_dialogs.h"

// Xlib last: its macros (Status, None, Bool...) must not meet the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace ui {

namespace {

// Set by the error handler while a call that may fail is tried (MIT-SHM attach).
bool g_x_error = false;

// Xlib's default handler ends the process on a protocol error; this one records the error and lets
// the caller carry on. Xlib ignores the return value.
int TrapError(::Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

// Handles are reset to null or 0 when released, and most methods test them first, so calls made
// without a window simply return and a window can be created again after DestroyWindow on the same
// connection.
class X11Display : public Display {
 public:
  // The window, its graphics context and its images are freed through the connection, so they go
  // before it closes.
  ~X11Display() override {
    DestroyWindow();
    if (display_) XCloseDisplay(display_);
  }

  bool Open() override {
    // An existing connection is kept, so calling Open again does not open a second one.
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    screen_ = DefaultScreen(display_);
    // Depth 32 leaves room for an alpha channel beside the colours. The visual found here is used
    // for the colormap, the window and both kinds of image, which have to agree.
    if (!XMatchVisualInfo(display_, screen_, 32, TrueColor, &visual_)) return false;
    // A held key repeats presses only (no release in between), as the widgets expect.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    int major, minor;
    Bool pixmaps;
    // This tells only that the server knows the extension. Whether it can really attach a segment
    // shows in EnsureImage, which clears the flag if the attach fails.
    shm_available_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
    wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    return true;
  }

  bool CreateWindow(int x, int y, int width, int height, const std::string& title, const Bitmap* icon) override {
    if (!display_) return false;
    const ::Window root = RootWindow(display_, screen_);
    // The depth can differ from the root window's, so nothing can be inherited from it: without
    // its own colormap and border pixel the server refuses the window with BadMatch. Background
    // pixel 0 is fully transparent.
    colormap_ = XCreateColormap(display_, root, visual_.visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = colormap_;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | LeaveWindowMask | KeyPressMask | KeyReleaseMask | FocusChangeMask;
    window_ =
        XCreateWindow(display_, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 32,
                      InputOutput, visual_.visual, CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);
    if (!window_) return false;
    rect_ = {x, y, width, height};
    // With this protocol registered, the window manager's close button arrives as a ClientMessage
    // that Translate turns into a close request, instead of the connection being cut.
    XSetWMProtocols(display_, window_, &wm_delete_, 1);
    // No frame from the window manager: the screens draw their own.
    const long motif_hints[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
    const Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    // Xlib takes format 32 property data as an array of long, even where long is 64 bits wide; an
    // int array would be misread there. The process id and the icon follow the same rule.
    XChangeProperty(display_, window_, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif_hints), 5);
    XClassHint class_hint;
    char name[] = "Halvorn Wickstart";
    class_hint.res_name = name;
    class_hint.res_class = name;
    XSetClassHint(display_, window_, &class_hint);
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // The window keeps its size: the screens set it.
    XSizeHints* size = XAllocSizeHints();
    if (size) {
      size->flags = PPosition;
      size->x = x;
      size->y = y;
      XSetWMNormalHints(display_, window_, size);
      XFree(size);
    }
    SetTitle(title);
    if (icon) SetIcon(*icon);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XFlush(display_);
    return true;
  }

  void DestroyWindow() override {
    if (!display_ || !window_) return;
    DropImage();
    if (gc_) XFreeGC(display_, gc_);
    gc_ = nullptr;
    XDestroyWindow(display_, window_);
    window_ = 0;
    if (colormap_) XFreeColormap(display_, colormap_);
    colormap_ = 0;
    mapped_ = false;
    XFlush(display_);
  }

  bool HasWindow() const override { return window_ != 0; }
  uint64_t WindowId() const override { return window_; }

  void SetTitle(const std::string& title) override {
    if (!window_) return;
    // XStoreName serves window managers that read only the old title property; _NET_WM_NAME
    // carries the same bytes marked as UTF-8, with an explicit length.
    XStoreName(display_, window_, title.c_str());
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XFlush(display_);
  }

  // Without move the position is left alone and x and y are ignored. The first call after
  // CreateWindow or Hide also shows the window, already at its new size. WindowRect gives the new
  // values at once, before the server confirms them.
  void SetGeometry(int x, int y, int width, int height, bool move) override {
    if (!window_) return;
    if (move) {
      XMoveResizeWindow(display_, window_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
      rect_.x = x;
      rect_.y = y;
    } else {
      XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    rect_.width = width;
    rect_.height = height;
    if (!mapped_) {
      XMapRaised(display_, window_);
      mapped_ = true;
    }
    XFlush(display_);
  }

  void Move(int x, int y) override {
    if (!window_) return;
    XMoveWindow(display_, window_, x, y);
    rect_.x = x;
    rect_.y = y;
    XFlush(display_);
  }

  void Hide() override {
    if (!window_ || !mapped_) return;
    XUnmapWindow(display_, window_);
    // Cleared before the UnmapNotify is read, so Translate does not take this hiding for a
    // minimize.
    mapped_ = false;
    XFlush(display_);
  }

  IntRect WindowRect() const override { return rect_; }

  void ScreenSize(int* width, int* height) const override {
    *width = display_ ? DisplayWidth(display_, screen_) : 0;
    *height = display_ ? DisplayHeight(display_, screen_) : 0;
  }

  void CursorPosition(int* x, int* y) override {
    ::Window root, child;
    int wx, wy;
    unsigned mask;
    *x = *y = 0;
    if (display_) XQueryPointer(display_, RootWindow(display_, screen_), &root, &child, x, y, &wx, &wy, &mask);
  }

  void Minimize() override {
    if (!window_) return;
    // minimized_ is not touched here: it changes when the server's UnmapNotify comes in, the same
    // path as when the user minimizes the window.
    XIconifyWindow(display_, window_, screen_);
    XFlush(display_);
  }

  void Restore() override {
    if (!window_) return;
    XMapRaised(display_, window_);
    mapped_ = true;
    // As the flag is already down when MapNotify arrives, a restore asked for here produces no
    // kRestored event; one made from outside does.
    minimized_ = false;
    XFlush(display_);
  }

  bool IsMinimized() const override { return minimized_; }

  void Focus() override {
    if (!window_ || !mapped_) return;
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XFlush(display_);
  }

  // The server keeps the pointer with the window while a button is held.
  void CapturePointer() override {}
  void ReleasePointer() override {}

  void Present(const Bitmap& frame, const std::vector<IntRect>& regions) override {
    if (!window_ || !mapped_) return;
    std::vector<IntRect> parts = regions;
    // An empty list means the whole frame.
    if (parts.empty()) parts.push_back({0, 0, frame.width(), frame.height()});
    if (!EnsureImage(frame.width(), frame.height())) return;
    for (const IntRect& r : parts) {
      // Clips the region to the frame. In a frame 100 wide, x = -10 with width 30 gives x0 = 0 and
      // x1 = 20, so 20 columns are sent; a region wholly outside gives x0 >= x1 and is skipped.
      const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
      const int x1 = std::min(r.x + r.width, frame.width()), y1 = std::min(r.y + r.height, frame.height());
      if (x0 >= x1 || y0 >= y1) continue;
      if (shm_image_) {
        for (int y = y0; y < y1; ++y) {
          std::memcpy(shm_image_->data + size_t(y) * shm_image_->bytes_per_line + size_t(x0) * 4,
                      frame.row(y) + size_t(x0) * 4, size_t(x1 - x0) * 4);
        }
        // Image and window share coordinates, so source and target offsets are equal. False asks
        // for no completion event; the XSync at the end does the waiting.
        XShmPutImage(display_, window_, gc_, shm_image_, x0, y0, x0, y0, static_cast<unsigned>(x1 - x0),
                     static_cast<unsigned>(y1 - y0), False);
      } else {
        // The image borrows the frame's pixels instead of copying them, and XPutImage only reads
        // them, hence the const_cast. EnsureImage gave the image a stride of width * 4, so the
        // frame's rows must be packed the same way.
        plain_image_->data = reinterpret_cast<char*>(const_cast<uint8_t*>(frame.bits()));
        XPutImage(display_, window_, gc_, plain_image_, x0, y0, x0, y0, static_cast<unsigned>(x1 - x0),
                  static_cast<unsigned>(y1 - y0));
        // XDestroyImage frees whatever data points to, so the borrowed pointer must not stay
        // behind.
        plain_image_->data = nullptr;
      }
    }
    // The server has the frame when this returns: the shared segment may be written again, and
    // whoever looks at the window next sees this frame.
    XSync(display_, False);
  }

  int ConnectionFd() const override { return display_ ? ConnectionNumber(display_) : -1; }

  // Events that mean nothing to the window are consumed and the loop goes on, so false means the
  // queue is empty. XPending also flushes waiting requests and reads what the socket holds.
  bool NextEvent(WindowEvent* out) override {
    while (display_ && XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (Translate(e, out)) return true;
    }
    return false;
  }

  // Looks only at events Xlib has already read, without touching the socket. Round trips such as
  // the XSync in Present can pull events into that queue, and then ConnectionFd no longer shows as
  // readable although events wait.
  bool EventsQueued() override { return display_ && XEventsQueued(display_, QueuedAlready) > 0; }

  uint64_t NowMs() const override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  bool PickFolder(MessageLoop& loop, const std::string& title, const std::string&, const std::string& start_folder,
                  std::string* picked) override {
    return PickFolderWithDialogProgram(loop, title, start_folder, picked);
  }

  void ShowMessageBox(MessageLoop& loop, const std::string& caption, const std::string& text,
                      MessageBoxIcon icon) override {
    ShowMessageWithDialogProgram(loop, caption, text, icon);
  }

 private:
  // Returns true when the event is worth reporting. Only the fields belonging to the reported type
  // are written; the rest of out keeps its old contents.
  bool Translate(const XEvent& e, WindowEvent* out) {
    switch (e.type) {
      case ButtonPress:
      case ButtonRelease:
        // Wheel steps also arrive as button presses, with other button numbers, and are dropped
        // here with the other buttons.
        if (e.xbutton.button != Button1) return false;
        out->type = e.type == ButtonPress ? WindowEvent::kMouseDown : WindowEvent::kMouseUp;
        out->x = static_cast<float>(e.xbutton.x);
        out->y = static_cast<float>(e.xbutton.y);
        out->modifiers = GetModifierState(e.xbutton.state);
        return true;
      case MotionNotify:
        out->type = WindowEvent::kMouseMove;
        out->x = static_cast<float>(e.xmotion.x);
        out->y = static_cast<float>(e.xmotion.y);
        return true;
      case LeaveNotify:
        // Crossings with another mode come from a pointer grab starting or ending, not from the
        // pointer moving out.
        if (e.xcrossing.mode != NotifyNormal) return false;
        out->type = WindowEvent::kMouseLeave;
        return true;
      case KeyPress:
      case KeyRelease: {
        // XLookupKeysym wants a non-const event, hence the copy. Index 0 gives the unshifted
        // symbol, so Shift+Tab still reads as Tab, with Shift found in the modifiers.
        XKeyEvent key = e.xkey;
        const KeySym sym = XLookupKeysym(&key, 0);
        out->type = e.type == KeyPress ? WindowEvent::kKeyDown : WindowEvent::kKeyUp;
        out->key_class = GetKeyClass(static_cast<uint32_t>(sym));
        out->modifiers = GetModifierState(e.xkey.state);
        return true;
      }
      case ClientMessage:
        if (e.xclient.message_type == wm_protocols_ && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete_) {
          out->type = WindowEvent::kCloseRequest;
          return true;
        }
        return false;
      case Expose:
        // One uncovering can send several Expose events; count tells how many still follow, so
        // only the last is reported. It carries no area.
        if (e.xexpose.count != 0) return false;
        out->type = WindowEvent::kExpose;
        return true;
      case ConfigureNotify: {
        ::Window child;
        int rx = e.xconfigure.x, ry = e.xconfigure.y;
        // Under a window manager the window may sit in a frame: ask for the root position.
        XTranslateCoordinates(display_, window_, RootWindow(display_, screen_), 0, 0, &rx, &ry, &child);
        rect_.x = rx;
        rect_.y = ry;
        // Compared before rect_ is overwritten. After SetGeometry to 600 x 400 the server's echo
        // of 600 x 400 matches and is swallowed; a size set by the window manager differs and is
        // reported. Pure moves only update rect_.
        const bool resized = e.xconfigure.width != rect_.width || e.xconfigure.height != rect_.height;
        rect_.width = e.xconfigure.width;
        rect_.height = e.xconfigure.height;
        if (!resized) return false;
        out->type = WindowEvent::kResized;
        out->width = rect_.width;
        out->height = rect_.height;
        return true;
      }
      case UnmapNotify:
        // Hide has already cleared mapped_, so an unmap that finds it set came from minimizing. It
        // stays set while minimized.
        if (mapped_) {
          minimized_ = true;
          out->type = WindowEvent::kMinimized;
          return true;
        }
        return false;
      case MapNotify:
        mapped_ = true;
        if (minimized_) {
          minimized_ = false;
          out->type = WindowEvent::kRestored;
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  // The property wants width, height, then one ARGB value per pixel with plain, not premultiplied,
  // colours. A 16 x 16 icon gives 2 + 256 = 258 entries, and half-transparent pure red becomes
  // 0x80FF0000.
  void SetIcon(const Bitmap& icon) {
    std::vector<long> data;
    data.push_back(icon.width());
    data.push_back(icon.height());
    for (int y = 0; y < icon.height(); ++y) {
      const uint8_t* p = icon.row(y);
      for (int x = 0; x < icon.width(); ++x, p += 4) {
        const uint8_t a = p[3];
        const unsigned long b = UnpremultiplyChannel(p[0], a), g = UnpremultiplyChannel(p[1], a),
                            r = UnpremultiplyChannel(p[2], a);
        data.push_back(static_cast<long>((static_cast<unsigned long>(a) << 24) | (r << 16) | (g << 8) | b));
      }
    }
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }

  bool EnsureImage(int width, int height) {
    // The image test matters as well as the size: after a failed creation the size is already
    // stored, but with no image the next call tries again.
    if (image_width_ == width && image_height_ == height && (shm_image_ || plain_image_)) return true;
    DropImage();
    image_width_ = width;
    image_height_ = height;
    if (shm_available_) {
      shm_image_ = XShmCreateImage(display_, visual_.visual, 32, ZPixmap, nullptr, &shm_info_,
                                   static_cast<unsigned>(width), static_cast<unsigned>(height));
      if (shm_image_) {
        // The stride comes from the image, since Xlib chose it. Mode 0600 keeps the segment to
        // this user.
        shm_info_.shmid = shmget(IPC_PRIVATE, size_t(shm_image_->bytes_per_line) * height, IPC_CREAT | 0600);
        shm_info_.shmaddr =
            shm_info_.shmid >= 0 ? static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
        bool attached = false;
        if (shm_info_.shmaddr != reinterpret_cast<char*>(-1)) {
          shm_image_->data = shm_info_.shmaddr;
          shm_info_.readOnly = False;
          g_x_error = false;
          auto previous = XSetErrorHandler(TrapError);
          XShmAttach(display_, &shm_info_);
          // XShmAttach is only queued, and a refusal comes back later. The sync forces the answer
          // while TrapError is still installed; restoring the old handler sooner would let the
          // error reach it.
          XSync(display_, False);
          XSetErrorHandler(previous);
          attached = !g_x_error;
        }
        // The segment goes once both sides let go of it.
        if (shm_info_.shmid >= 0) shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        if (!attached) {
          // A server on another machine cannot share memory: plain images then.
          if (shm_info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_info_.shmaddr);
          shm_image_->data = nullptr;
          XDestroyImage(shm_image_);
          shm_image_ = nullptr;
          shm_available_ = false;
        } else {
          shm_attached_ = true;
        }
      }
    }
    if (!shm_image_) {
      // Made without a pixel buffer: Present lends it the frame for each put.
      plain_image_ = XCreateImage(display_, visual_.visual, 32, ZPixmap, 0, nullptr, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 32, width * 4);
      if (!plain_image_) return false;
      // The frame's bytes lie in memory as blue, green, red, alpha, which is an ARGB value with
      // its low byte first. Xlib converts if the server's order differs.
      plain_image_->byte_order = LSBFirst;
    }
    return true;
  }

  // Releases whichever image exists and zeroes the size, so the next EnsureImage starts afresh.
  // For shared memory the server detaches first, and the sync makes sure it has done so before the
  // segment is unmapped here.
  void DropImage() {
    if (shm_image_) {
      if (shm_attached_) XShmDetach(display_, &shm_info_);
      XSync(display_, False);
      shmdt(shm_info_.shmaddr);
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
      shm_attached_ = false;
    }
    if (plain_image_) {
      plain_image_->data = nullptr;
      XDestroyImage(plain_image_);
      plain_image_ = nullptr;
    }
    image_width_ = image_height_ = 0;
  }

  ::Display* display_ = nullptr;
  int screen_ = 0;
  XVisualInfo visual_{};
  Colormap colormap_ = 0;
  ::Window window_ = 0;
  GC gc_ = nullptr;
  Atom wm_delete_ = 0;
  Atom wm_protocols_ = 0;
  // Position in root coordinates and size, as last requested or reported by the server.
  IntRect rect_;
  bool mapped_ = false;
  bool minimized_ = false;
  bool shm_available_ = false;
  bool shm_attached_ = false;
  // The shared image keeps a pointer to this, so it has to live at least as long as shm_image_.
  XShmSegmentInfo shm_info_{};
  // At most one of the two images exists at a time; shm_image_ is left set only when the server
  // has attached its segment.
  XImage* shm_image_ = nullptr;
  XImage* plain_image_ = nullptr;
  int image_width_ = 0;
  int image_height_ = 0;
};

}  // namespace

// The display comes back unconnected; the caller has to call Open and check its result.
std::unique_ptr<Display> MakeX11Display() { return std::make_unique<X11Display>(); }

}  // namespace ui
