/*
 * Asks the user what to do about a failed assertion, through a window drawn with plain Xlib calls
 * or, failing that, through an environment variable and standard error. ShowAssertionDialog picks
 * the way; RunWindow loads a font, has the texts measured into a Layout, opens the window and
 * feeds events to HandleEvent until one ends the dialog. Drawing and hit testing read the same
 * Layout, so what is shown and what reacts to a click stay in step. The check box state lives in
 * the caller's flag, and the window is redrawn after a toggle.
 */
#include "platform/dialog/assert_dialog.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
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
  // Ten attempts with nine pauses of 20 ms between them, so a display that stays unreachable costs
  // about 180 ms of pauses before null is returned.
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
  // The left and top edges belong to the button, the right and bottom ones do not: with x 212 and
  // width 80, 212 to 291 hit and 292 misses.
  bool Contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// A final newline adds no empty line, but empty lines in the middle are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Null, an empty string and unknown words all end as kIgnore. The comparison is case-sensitive, so
// "Exit" also means ignore.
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
    // kClosed would land here as well, but PolicyAnswer, the source of the printed choice, never
    // returns it.
    default:
      return "ignore";
  }
}

// The dialog's geometry, worked out from its texts and the font: the text lines, the check box
// row under them and the buttons, right-aligned, at the bottom.
struct Layout {
  std::vector<std::string> lines;
  std::vector<Button> buttons;
  int line_height = 15;
  int char_width = 7;
  int margin = 12;
  int width = 0;
  int height = 0;
  int check_y = 0;
};

// Works downwards from the top margin, then places the buttons from the right edge. Without a
// font, with one expanded line and the check box, the 3 lines give check_y 12 + 45 + 12 = 69, the
// buttons start at 69 + 27 = 96 and the height is 96 + 25 + 12 = 133.
Layout LayOut(const AssertionDialogText& text, const XFontStruct* font) {
  Layout l;
  l.lines = {text.content, ""};
  for (auto& line : Lines(text.expanded)) l.lines.push_back(line);
  if (font) {
    l.line_height = font->ascent + font->descent + 2;
    l.char_width = font->max_bounds.width;
  }
  // The width counts at least 40 and at most 100 columns; at 7 pixels each the narrowest window is
  // 40 * 7 + 24 = 304 wide. Draw cuts lines at the same 100.
  size_t longest = 40;
  for (auto& line : l.lines) longest = std::max(longest, line.size());
  if (longest > 100) longest = 100;
  l.width = static_cast<int>(longest) * l.char_width + 2 * l.margin;
  int y = l.margin + static_cast<int>(l.lines.size()) * l.line_height + l.margin;
  l.check_y = y;
  if (text.show_check_box) y += l.line_height + l.margin;
  l.buttons = {{"Exit", AssertionChoice::kExit, 0, 0, 0, 0}, {"Ignore", AssertionChoice::kIgnore, 0, 0, 0, 0}};
  if (text.show_debug) l.buttons.push_back({"Debug", AssertionChoice::kDebug, 0, 0, 0, 0});
  int bx = l.width - l.margin;
  // Goes backwards so that the last button ends at the right margin. In a window 304 wide, Debug
  // gets x 212, Ignore 124 and Exit 36.
  for (auto it = l.buttons.rbegin(); it != l.buttons.rend(); ++it) {
    it->width = 80;
    it->height = l.line_height + 10;
    bx -= it->width;
    it->x = bx;
    it->y = y;
    bx -= 8;
  }
  l.height = y + l.line_height + 10 + l.margin;
  return l;
}

// The X resources of one dialog. CloseWindow frees the font, the GC and the window; the display
// stays open for ShowAssertionDialog to close. font may be null.
struct DialogWindow {
  Display* display;
  XFontStruct* font;
  Window window;
  GC gc;
  Atom delete_window;
};

DialogWindow OpenWindow(Display* display, XFontStruct* font, const AssertionDialogText& text, const Layout& l) {
  DialogWindow w{display, font, 0, nullptr, 0};
  int screen = DefaultScreen(display);
  w.window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, static_cast<unsigned>(l.width),
                          static_cast<unsigned>(l.height), 1, BlackPixel(display, screen), WhitePixel(display, screen));
  w.delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // Makes the window manager send a ClientMessage when the user closes the window, which
  // HandleEvent turns into a normal end of the dialog.
  XSetWMProtocols(display, w.window, &w.delete_window, 1);
  XSelectInput(display, w.window, ExposureMask | ButtonPressMask | KeyPressMask);
  // Named only once it listens: a program that finds the dialog by its title (an accessibility
  // tool, a test) must not send keys to a window that would drop them.
  XStoreName(display, w.window, text.title.c_str());
  w.gc = XCreateGC(display, w.window, 0, nullptr);
  if (font) XSetFont(display, w.gc, font->fid);
  XMapRaised(display, w.window);
  XFlush(display);
  return w;
}

void Draw(const DialogWindow& w, const AssertionDialogText& text, const Layout& l, bool checked) {
  XClearWindow(w.display, w.window);
  // XDrawString takes the baseline, not the top of the line, so the ascent is added to the margin.
  int ty = l.margin + (w.font ? w.font->ascent : 11);
  for (auto& line : l.lines) {
    std::string shown = line.size() > 100 ? line.substr(0, 100) : line;
    XDrawString(w.display, w.window, w.gc, l.margin, ty, shown.c_str(), static_cast<int>(shown.size()));
    ty += l.line_height;
  }
  if (text.show_check_box) {
    XDrawRectangle(w.display, w.window, w.gc, l.margin, l.check_y, 10, 10);
    if (checked) XFillRectangle(w.display, w.window, w.gc, l.margin + 2, l.check_y + 2, 7, 7);
    const char* label = "Do not show this message again";
    XDrawString(w.display, w.window, w.gc, l.margin + 18, l.check_y + 10, label, static_cast<int>(strlen(label)));
  }
  for (auto& b : l.buttons) {
    XDrawRectangle(w.display, w.window, w.gc, b.x, b.y, static_cast<unsigned>(b.width),
                   static_cast<unsigned>(b.height));
    int lw = static_cast<int>(strlen(b.label)) * l.char_width;
    XDrawString(w.display, w.window, w.gc, b.x + (b.width - lw) / 2, b.y + b.height - 7, b.label,
                static_cast<int>(strlen(b.label)));
  }
  XFlush(w.display);
}

// The next event, waiting on the connection rather than spinning; false when the display went
// away.
bool NextEvent(Display* display, XEvent* event) {
  for (;;) {
    // XPending comes first because Xlib may already hold events it read earlier; poll would then
    // wait on a socket with nothing left to read.
    if (!XPending(display)) {
      struct pollfd p {
        ConnectionNumber(display), POLLIN, 0
      };
      // A poll interrupted by a signal simply starts over.
      if (poll(&p, 1, -1) < 0) continue;
      if (p.revents & (POLLHUP | POLLERR)) return false;
    }
    XNextEvent(display, event);
    return true;
  }
}

// What one event does to the dialog: a button, a key or closing the window ends it (true, with
// *result set where it makes a choice); the check box toggles.
bool HandleEvent(const XEvent& event, const DialogWindow& w, const AssertionDialogText& text, const Layout& l,
                 bool* checked, AssertionChoice* result) {
  bool done = false;
  switch (event.type) {
    case Expose:
      // One exposure can arrive as several events; count 0 marks the last, so the window is drawn
      // once for the series.
      if (event.xexpose.count == 0) Draw(w, text, l, *checked);
      break;
    case ButtonPress:
      for (auto& b : l.buttons) {
        if (b.Contains(event.xbutton.x, event.xbutton.y)) {
          *result = b.choice;
          done = true;
        }
      }
      // Without the check box the buttons start at check_y, so show_check_box must be tested along
      // with the position. The left half of the row reacts, not just the box.
      if (text.show_check_box && event.xbutton.y >= l.check_y && event.xbutton.y < l.check_y + 12 &&
          event.xbutton.x < l.width / 2) {
        *checked = !*checked;
        Draw(w, text, l, *checked);
      }
      break;
    case KeyPress: {
      // Index 0 gives the unshifted key, so E works with or without Shift.
      KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0);
      // Escape leaves *result alone, so the answer stays kClosed, as it does when the window is
      // closed.
      if (key == XK_Escape) {
        done = true;
      } else if (key == XK_e) {
        *result = AssertionChoice::kExit;
        done = true;
      } else if (key == XK_i) {
        *result = AssertionChoice::kIgnore;
        done = true;
      } else if (key == XK_d && text.show_debug) {
        *result = AssertionChoice::kDebug;
        done = true;
      } else if (key == XK_c && text.show_check_box) {
        *checked = !*checked;
        Draw(w, text, l, *checked);
      }
      break;
    }
    case ClientMessage:
      if (static_cast<Atom>(event.xclient.data.l[0]) == w.delete_window) done = true;
      break;
    default:
      break;
  }
  return done;
}

void CloseWindow(const DialogWindow& w) {
  XFreeGC(w.display, w.gc);
  XDestroyWindow(w.display, w.window);
  if (w.font) XFreeFont(w.display, w.font);
  XFlush(w.display);
}

AssertionChoice RunWindow(Display* display, const AssertionDialogText& text, bool* checked) {
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  const Layout layout = LayOut(text, font);
  const DialogWindow window = OpenWindow(display, font, text, layout);
  // Stays the answer when the dialog ends without a choice, also when NextEvent reports a lost
  // display.
  AssertionChoice result = AssertionChoice::kClosed;
  XEvent event;
  while (NextEvent(display, &event) && !HandleEvent(event, window, text, layout, checked, &result)) {
  }
  CloseWindow(window);
  return result;
}

}  // namespace

// Reads the tracer's process id from the kernel's status text, where 0 means none. The offset 10
// is the length of "TracerPid:", and atoi skips the white space after it. An unreadable file
// counts as no debugger.
bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return atoi(line.c_str() + 10) != 0;
  }
  return false;
}

AssertionChoice ShowAssertionDialog(const AssertionDialogText& text, bool* checked) {
  bool unused = false;
  // A null checked is allowed; pointing it at a local spares the code below further tests.
  if (!checked) checked = &unused;
  *checked = false;
  const char* policy = getenv(kAssertionPolicyVariable);
  const char* display_name = getenv("DISPLAY");
  // A non-empty policy, even an unknown word, prevents the window; an empty one counts as unset.
  if ((!policy || !*policy) && display_name && *display_name) {
    if (Display* display = OpenDisplay()) {
      AssertionChoice choice = RunWindow(display, text, checked);
      XCloseDisplay(display);
      return choice;
    }
  }
  // Also reached when the display could not be opened; policy is then null or empty and the answer
  // is kIgnore.
  AssertionChoice choice = PolicyAnswer(policy, text.show_debug);
  fprintf(stderr, "%s\n\n%s\n\n%s\n(assertion: %s)\n", text.title.c_str(), text.content.c_str(), text.expanded.c_str(),
          ChoiceName(choice));
  return choice;
}

}  // namespace platform::dialog
