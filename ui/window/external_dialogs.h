// The folder picker and the message box of a window on a desktop, shown by the desktop's dialog
// program (zenity, else kdialog; CORVALE_DIALOG_PROGRAM names another one, called as
// "PROGRAM folder TITLE START" or "PROGRAM message CAPTION TEXT error|warning"). The program is
// started without a shell; while it runs, the window's loop keeps running.
#pragma once

#include <string>

#include "ui/window/display.h"
#include "ui/window/message_loop.h"

namespace ui {

inline constexpr const char kDialogProgramVariable[] = "CORVALE_DIALOG_PROGRAM";

// False when cancelled or when no dialog program is there.
bool PickFolderWithDialogProgram(MessageLoop& loop, const std::string& title, const std::string& start_folder,
                                 std::string* picked);
// Without a dialog program the text goes to standard error.
void ShowMessageWithDialogProgram(MessageLoop& loop, const std::string& caption, const std::string& text,
                                  MessageBoxIcon icon);

}  // namespace ui
