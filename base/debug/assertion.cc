/*
 * Shows a failed assertion in a dialog and turns the answer into a return value or the end of the
 * process. A suppressed assertion, or one raised while this thread's dialog is open, returns false
 * at once; other threads wait their turn at a mutex.
 */
#include "base/debug/assertion.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/dialog/assert_dialog.h"

namespace hvz {

char* FormatAssertionLocation(const char* file, int line, char* buffer, size_t size) {
  // A size of 0 leaves the buffer untouched. Otherwise the text is cut and terminated:
  // "vector.h(120)" in 6 bytes becomes "vecto".
  if (!size) return buffer;
  snprintf(buffer, size, "%s(%d)", file ? file : "", line);
  return buffer;
}

}  // namespace hvz

namespace {

// Kept per thread: a nested assertion would otherwise lock the non-recursive mutex below twice and
// hang.
thread_local bool t_showing = false;
std::mutex g_one_dialog;

std::string ProgramFileName() {
  char path[512];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminator; on failure the name becomes empty.
  path[n > 0 ? n : 0] = '\0';
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

bool HandleAssertionFailure(const char* expression, const char* message, const char* file, int line,
                            bool* dont_show_again) {
  if (dont_show_again && *dont_show_again) return false;
  if (t_showing) return false;  // this thread's dialog is already open
  t_showing = true;
  bool result = false;
  {
    std::lock_guard<std::mutex> hold(g_one_dialog);
    const std::string text = message ? message : "";
    platform::dialog::AssertionDialogText dialog;
    dialog.title = text.empty() ? ProgramFileName() : text + " - " + ProgramFileName();
    dialog.content = expression ? expression : "";
    char location[272];
    hvz::FormatAssertionLocation(file, line, location, sizeof location);
    dialog.expanded = std::string(location) + "\n\n" + text;
    const bool debugger = platform::dialog::DebuggerAttached();
    dialog.show_debug = debugger;
    dialog.show_check_box = dont_show_again != nullptr;
    bool checked = false;
    switch (platform::dialog::ShowAssertionDialog(dialog, &checked)) {
      case platform::dialog::AssertionChoice::kExit:
        // A failed assertion is a failure: the parent must not read it as success.
        _exit(kAssertionExitCode);
      case platform::dialog::AssertionChoice::kDebug:
        result = true;
        break;
      case platform::dialog::AssertionChoice::kClosed:
        // Closing the window counts as Debug with a debugger attached and as Ignore without one.
        result = debugger;
        break;
      case platform::dialog::AssertionChoice::kIgnore:
        break;
    }
    if (checked && dont_show_again) *dont_show_again = true;
  }
  t_showing = false;
  return result;
}
