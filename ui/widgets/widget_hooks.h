// What the toolkit needs from the program around it: the translation hooks for texts and image
// names, the face that texts are drawn in, the accessibility notices, and the key classes and
// modifier bits that the window hands to the widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ui {

class Layer;
class Checkbox;
class Progress;
class Screen;

// Key classes: what the window makes of a key before a widget sees it.
enum KeyClass : int {
  kKeyNone = -1,
  kKeyEscape = 0,
  kKeyTab = 1,
  kKeyReturn = 2,
  kKeySpace = 3,
  kKeyUp = 4,
  kKeyLeft = 5,
  kKeyDown = 6,
  kKeyRight = 7,
};

// Modifier bits.
enum ModifierBit : unsigned {
  kModShift = 1,
  kModControl = 2,
  kModAlt = 4,
  kModWindows = 8,
};

// The class of an X key symbol (both Tab symbols, both Return keys, arrows of the main block
// and the keypad); kKeyNone for any other key.
int GetKeyClass(uint32_t keysym);

// The modifier bits of an X key or button event's state mask (Shift, Control, Mod1 = Alt,
// Mod4 = the Windows keys).
unsigned GetModifierState(unsigned state_mask);

// The translation hooks, empty until the program installs them: the text hook turns widget
// texts and link addresses into what is shown, the asset hook turns image names into resource
// names. Calling an empty hook throws std::bad_function_call, as the toolkit has no meaning for
// a text without the program's translation.
using TranslateHook = std::function<std::string(const std::string&)>;
void SetTextHook(TranslateHook hook);
void SetAssetHook(TranslateHook hook);
std::string TranslateWidgetText(const std::string& text);
std::string TranslateAssetName(const std::string& name);

// The face labels use when their layout names none: the locale's fallback face when it has one
// (the caller asks the string table), else "Noto Sans".
void SelectLocaleFont(const std::string& fallback_face);
std::string CurrentUiFace();

// The accessibility layer's notices. Each is optional; the toolkit calls the ones set, on the
// UI thread.
struct AccessibilityHooks {
  // A widget of a screen was built (its provider is made here).
  std::function<void(Layer&, Screen&)> widget_created;
  // A widget is being destroyed (its provider forgets it).
  std::function<void(Layer&)> widget_destroyed;
  // The keyboard focus moved to the widget (a screen's or a selector's ring).
  std::function<void(Layer&)> focus_changed;
  // A progress bar's value changed.
  std::function<void(Progress&)> value_changed;
  // A check box was ticked or cleared.
  std::function<void(Checkbox&)> toggle_changed;
};
void SetAccessibilityHooks(AccessibilityHooks hooks);
const AccessibilityHooks& GetAccessibilityHooks();

}  // namespace ui
