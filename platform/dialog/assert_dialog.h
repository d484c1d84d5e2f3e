// The assertion dialog: a small window of our own with the failed expression, its location and
// the buttons Exit, Ignore and (with a debugger attached) Debug, when a display is there; else
// the text on standard error and an answer from the environment.
//
// CORVALE_ASSERTION_POLICY=exit|ignore|debug answers without a window (for unattended runs);
// without it and without a display the answer is ignore. Debug is only answered when a
// debugger is attached; otherwise it counts as ignore.
#pragma once

#include <string>

namespace platform::dialog {

inline constexpr const char kAssertionPolicyVariable[] = "CORVALE_ASSERTION_POLICY";

enum class AssertionChoice { kExit, kIgnore, kDebug, kClosed };

struct AssertionDialogText {
  std::string title;     // window title
  std::string content;   // the expression
  std::string expanded;  // location and message
  bool show_debug = false;
  bool show_check_box = false;  // "Do not show this message again"
};

// Shows the dialog (or applies the policy) and waits for the answer. `checked` receives the
// state of the check box.
AssertionChoice ShowAssertionDialog(const AssertionDialogText& text, bool* checked);

// Whether a debugger is attached to this process.
bool DebuggerAttached();

}  // namespace platform::dialog
