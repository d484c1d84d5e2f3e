// For the toolkit's tests: translation hooks that tests can read, widgets made from inline
// layout keys, and recorded accessibility notices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "ui/draw/font.h"
#include "ui/widgets/image.h"
#include "ui/widgets/layer.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"

namespace ui::test {

// Texts in braces become "T(key)"; image names pass unchanged (the test programs carry the
// program's art among their resources).
inline void InstallTestHooks() {
  SetTextHook([](const std::string& text) {
    if (text.size() >= 3 && text.front() == '{' && text.back() == '}')
      return "T(" + text.substr(1, text.size() - 2) + ")";
    return text;
  });
  SetAssetHook([](const std::string& name) { return name; });
  SelectLocaleFont("");
}

inline json::Object Keys(const std::string& text) {
  json::Object o;
  json::Reader::Read(text, o);
  return o;
}

template <class T>
std::unique_ptr<T> Make(const std::string& keys = "{}") {
  auto w = std::make_unique<T>();
  w->ReadKeys(Keys(keys));
  w->RefreshText();
  return w;
}

// What the accessibility layer was told, in order ("created id", "focus id", ...).
struct Notices {
  std::vector<std::string> seen;
  void Install() {
    AccessibilityHooks h;
    h.widget_created = [this](Layer& w, Screen&) { seen.push_back("created " + w.id()); };
    h.widget_destroyed = [this](Layer& w) { seen.push_back("destroyed " + w.id()); };
    h.focus_changed = [this](Layer& w) { seen.push_back("focus " + w.id()); };
    h.value_changed = [this](Progress& w) { seen.push_back("value " + w.id()); };
    h.toggle_changed = [this](Checkbox& w) { seen.push_back("toggle " + w.id()); };
    SetAccessibilityHooks(h);
  }
  ~Notices() { SetAccessibilityHooks({}); }
};

}  // namespace ui::test
