// Screen layouts through the builder, then the input routing over what it built: whatever the
// text, building never throws and leaves a usable screen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/screens/screen.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The hooks are process-wide, so the static's initialiser sets them once, on the first input.
  // They hand the key back unchanged, so no string table or asset list is needed.
  static const bool hooks = [] {
    ui::SetTextHook([](const std::string& t) { return t; });
    ui::SetAssetHook([](const std::string& t) { return t; });
    return true;
  }();
  (void)hooks;
  ui::Screen screen("screen.fuzz");
  // The length is passed along, so a zero byte does not cut the text short. The result is ignored:
  // a failed build leaves an empty screen, and the routing below has to cope with that too.
  ui::Screen::Build(screen, std::string(reinterpret_cast<const char*>(data), size));
  if (auto* panel = screen.FindAs<ui::RadioButtonPanel>("panel")) {
    // Build itself adds no language buttons, so this does what Load does for a panel.
    auto buttons = panel->AddLanguages({{"enUS", "English", "English", ""}, {"deDE", "Deutsch", "German", ""}});
    for (auto& b : buttons) screen.Add(std::move(b));
  }
  screen.RefreshText();
  for (float p : {0.0f, 5.0f, 50.0f, 300.0f}) {
    screen.MouseMove(p, p);
    screen.MouseDown(p, p);
    screen.MouseMove(p + 1, p);
    screen.MouseUp(p, p + 1);
  }
  screen.MouseLeave();
  for (int key : {ui::kKeyTab, ui::kKeyDown, ui::kKeySpace, ui::kKeyReturn, ui::kKeyLeft}) {
    screen.KeyDown(key, 0);
    screen.KeyUp(key, 0);
    screen.KeyDown(ui::kKeyTab, ui::kModShift);
  }
  return 0;
}
