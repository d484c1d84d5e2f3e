// The window on an X11 server: a borderless top-level window on a 32-bit ARGB visual fed with
// the premultiplied frames (MIT-SHM when the server offers it, else XPutImage), the server's
// input turned into window events, and the desktop's dialog program for the dialogs.
#pragma once

#include <memory>

#include "ui/window/display.h"

namespace ui {

// The display of DISPLAY; Open fails when there is none or it has no 32-bit visual.
std::unique_ptr<Display> MakeX11Display();

}  // namespace ui
