/*
 * Holds the toolkit's process-wide hooks and UI face in a single state object, and maps X key
 * symbols and state masks to the toolkit's own codes. The setters replace a value under the
 * state's mutex. The translation functions copy their hook out under that mutex and call the copy
 * afterwards, so a slow or re-entrant hook does not hold up the other users of the state.
 */
#include "ui/widgets/widget_hooks.h"

#include <map>
#include <mutex>

#include "ui/draw/font.h"

namespace ui {

namespace {

struct HookState {
  std::mutex mutex;
  TranslateHook text;
  TranslateHook asset;
  std::string ui_face = kDefaultFace;
  AccessibilityHooks accessibility;
};

HookState& State() {
  static HookState* state = new HookState;  // used until the very end of the process
  return *state;
}

// The member pointer picks the text or the asset hook. The lock ends with the return, before the
// caller runs the copy; std::mutex is not recursive, so a hook that asked for CurrentUiFace()
// under the lock would block itself.
TranslateHook TakeHook(TranslateHook HookState::*which) {
  HookState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.*which;
}

}  // namespace

int GetKeyClass(uint32_t keysym) {
  // X key symbols (X11/keysymdef.h), fixed by the protocol.
  static const std::map<uint32_t, int> kClasses = {
      {0xff1b, kKeyEscape}, {0xff09, kKeyTab},    {0xfe20, kKeyTab},  // ISO_Left_Tab: Shift+Tab
      {0xff0d, kKeyReturn}, {0xff8d, kKeyReturn},                     // KP_Enter
      {0x0020, kKeySpace},  {0xff80, kKeySpace},                      // KP_Space
      {0xff52, kKeyUp},     {0xff97, kKeyUp},     {0xff51, kKeyLeft},  {0xff96, kKeyLeft},
      {0xff54, kKeyDown},   {0xff99, kKeyDown},   {0xff53, kKeyRight}, {0xff98, kKeyRight},
  };
  auto it = kClasses.find(keysym);
  return it == kClasses.end() ? kKeyNone : it->second;
}

unsigned GetModifierState(unsigned state_mask) {
  // ShiftMask, ControlMask, Mod1Mask, Mod4Mask.
  static const std::map<unsigned, unsigned> kBits = {
      {1u << 0, kModShift}, {1u << 2, kModControl}, {1u << 3, kModAlt}, {1u << 6, kModWindows}};
  unsigned bits = 0;
  // Bits without an entry drop out: a mask of 1 | 2 | 4 gives kModShift | kModControl, which is 3.
  for (const auto& [mask, bit] : kBits) {
    if (state_mask & mask) bits |= bit;
  }
  return bits;
}

void SetTextHook(TranslateHook hook) {
  HookState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.text = std::move(hook);
}

void SetAssetHook(TranslateHook hook) {
  HookState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.asset = std::move(hook);
}

std::string TranslateWidgetText(const std::string& text) { return TakeHook(&HookState::text)(text); }

std::string TranslateAssetName(const std::string& name) { return TakeHook(&HookState::asset)(name); }

void SelectLocaleFont(const std::string& fallback_face) {
  HookState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ui_face = fallback_face.empty() ? std::string(kDefaultFace) : fallback_face;
}

std::string CurrentUiFace() {
  HookState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.ui_face;
}

void SetAccessibilityHooks(AccessibilityHooks hooks) {
  HookState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.accessibility = std::move(hooks);
}

const AccessibilityHooks& GetAccessibilityHooks() { return State().accessibility; }

}  // namespace ui
