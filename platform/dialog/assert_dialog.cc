#include "platform/dialog/assert_dialog.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::dialog {

namespace {

// A busy X server can refuse a connection for a moment (the connect fails with EAGAIN), so a
// failed open is retried briefly before the dialog gives way to the text form.
Display* OpenDisplay() {
  for (int attempt = 0;; ++attempt) {
    if (Display* display = XOpenDisplay(nullptr)) return display;
    if (attempt == 9) return nullptr;
    struct timespec pause {
      0, 20 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
  }
}

struct Button {
  const char* label;
  AssertionChoice choice;
  int x, y, width, height;
  bool Contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

AssertionChoice PolicyAnswer(const char* policy, bool show_debug) {
  std::string p = policy ? policy : "";
  if (p == "exit") return AssertionChoice::kExit;
  if (p == "debug" && show_debug) return AssertionChoice::kDebug;
  return AssertionChoice::kIgnore;
}

const char* ChoiceName(AssertionChoice c) {
  switch (c) {
    case AssertionChoice::kExit:
      return "exit";
    case AssertionChoice::kDebug:
      return "debug";
    default:
      return "ignore";
  }
}

AssertionChoice RunWindow(Display* display, const AssertionDialogText& text, bool* checked) {
  std::vector<std::string> lines = {text.content, ""};
  for (auto& l : Lines(text.expanded)) lines.push_back(l);
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  const int line_height = font ? font->ascent + font->descent + 2 : 15;
  const int char_width = font ? font->max_bounds.width : 7;
  size_t longest = 40;
  for (auto& l : lines) longest = std::max(longest, l.size());
  if (longest > 100) longest = 100;
  const int margin = 12;
  const int width = static_cast<int>(longest) * char_width + 2 * margin;
  int y = margin + static_cast<int>(lines.size()) * line_height + margin;
  const int check_y = y;
  if (text.show_check_box) y += line_height + margin;
  std::vector<Button> buttons = {{"Exit", AssertionChoice::kExit, 0, 0, 0, 0},
                                 {"Ignore", AssertionChoice::kIgnore, 0, 0, 0, 0}};
  if (text.show_debug) buttons.push_back({"Debug", AssertionChoice::kDebug, 0, 0, 0, 0});
  int bx = width - margin;
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    it->width = 80;
    it->height = line_height + 10;
    bx -= it->width;
    it->x = bx;
    it->y = y;
    bx -= 8;
  }
  const int height = y + line_height + 10 + margin;

  int screen = DefaultScreen(display);
  Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 1, BlackPixel(display, screen), WhitePixel(display, screen));
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  XSelectInput(display, window, ExposureMask | ButtonPressMask | KeyPressMask);
  // Named only once it listens: a program that finds the dialog by its title (an accessibility
  // tool, a test) must not send keys to a window that would drop them.
  XStoreName(display, window, text.title.c_str());
  GC gc = XCreateGC(display, window, 0, nullptr);
  if (font) XSetFont(display, gc, font->fid);
  XMapRaised(display, window);
  XFlush(display);

  auto draw = [&] {
    XClearWindow(display, window);
    int ty = margin + (font ? font->ascent : 11);
    for (auto& l : lines) {
      std::string shown = l.size() > 100 ? l.substr(0, 100) : l;
      XDrawString(display, window, gc, margin, ty, shown.c_str(), static_cast<int>(shown.size()));
      ty += line_height;
    }
    if (text.show_check_box) {
      XDrawRectangle(display, window, gc, margin, check_y, 10, 10);
      if (*checked) XFillRectangle(display, window, gc, margin + 2, check_y + 2, 7, 7);
      const char* label = "Do not show this message again";
      XDrawString(display, window, gc, margin + 18, check_y + 10, label, static_cast<int>(strlen(label)));
    }
    for (auto& b : buttons) {
      XDrawRectangle(display, window, gc, b.x, b.y, static_cast<unsigned>(b.width), static_cast<unsigned>(b.height));
      int lw = static_cast<int>(strlen(b.label)) * char_width;
      XDrawString(display, window, gc, b.x + (b.width - lw) / 2, b.y + b.height - 7, b.label,
                  static_cast<int>(strlen(b.label)));
    }
    XFlush(display);
  };

  AssertionChoice result = AssertionChoice::kClosed;
  bool done = false;
  while (!done) {
    // Wait on the connection rather than spinning.
    if (!XPending(display)) {
      struct pollfd p {
        ConnectionNumber(display), POLLIN, 0
      };
      if (poll(&p, 1, -1) < 0) continue;
      if (p.revents & (POLLHUP | POLLERR)) break;  // the display went away
    }
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case Expose:
        if (event.xexpose.count == 0) draw();
        break;
      case ButtonPress:
        for (auto& b : buttons) {
          if (b.Contains(event.xbutton.x, event.xbutton.y)) {
            result = b.choice;
            done = true;
          }
        }
        if (text.show_check_box && event.xbutton.y >= check_y && event.xbutton.y < check_y + 12 &&
            event.xbutton.x < width / 2) {
          *checked = !*checked;
          draw();
        }
        break;
      case KeyPress: {
        KeySym key = XLookupKeysym(&event.xkey, 0);
        if (key == XK_Escape) {
          done = true;
        } else if (key == XK_e) {
          result = AssertionChoice::kExit;
          done = true;
        } else if (key == XK_i) {
          result = AssertionChoice::kIgnore;
          done = true;
        } else if (key == XK_d && text.show_debug) {
          result = AssertionChoice::kDebug;
          done = true;
        } else if (key == XK_c && text.show_check_box) {
          *checked = !*checked;
          draw();
        }
        break;
      }
      case ClientMessage:
        if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window) done = true;
        break;
      default:
        break;
    }
  }
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  if (font) XFreeFont(display, font);
  XFlush(display);
  return result;
}

}  // namespace

bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return atoi(line.c_str() + 10) != 0;
  }
  return false;
}

AssertionChoice ShowAssertionDialog(const AssertionDialogText& text, bool* checked) {
  bool unused = false;
  if (!checked) checked = &unused;
  *checked = false;
  const char* policy = getenv(kAssertionPolicyVariable);
  const char* display_name = getenv("DISPLAY");
  if ((!policy || !*policy) && display_name && *display_name) {
    if (Display* display = OpenDisplay()) {
      AssertionChoice choice = RunWindow(display, text, checked);
      XCloseDisplay(display);
      return choice;
    }
  }
  AssertionChoice choice = PolicyAnswer(policy, text.show_debug);
  fprintf(stderr, "%s\n\n%s\n\n%s\n(assertion: %s)\n", text.title.c_str(), text.content.c_str(), text.expanded.c_str(),
          ChoiceName(choice));
  return choice;
}

}  // namespace platform::dialog
