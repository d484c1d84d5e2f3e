// A screen: the widgets of one layout in paint order, found by id, with its focus ring, the
// widget that captured the mouse and the hovered one. Built from a "screen.<name>.json"
// resource; the controller keeps one per name.
//
// The routing functions below are what the window does with its input: presses, releases and
// moves go to the topmost visible widget that accepts them (interactive ones for presses and
// releases, focusable ones for hovering); a press captures the mouse until the release; Tab
// and Shift+Tab move the focus ring; other keys go to the focused widget. Escape is the
// window's own (it asks to quit) and is not routed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/draw/bitmap.h"
#include "ui/widgets/focus_ring.h"
#include "ui/widgets/layer.h"
#include "ui/widgets/selectable.h"

namespace ui {

// The languages of the language screen, in order (the program asks its string table).
using LanguageSource = std::function<std::vector<LanguageEntry>()>;
void SetLanguageSource(LanguageSource source);

class Screen {
 public:
  explicit Screen(std::string name = {}) : name_(std::move(name)) {}
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The layout of a screen name (resource "screen.<name>.json" of type "JSON"), built; the
  // language screen also gets one radio button per language of the languages hook. A missing
  // or broken layout gives a screen without widgets.
  static std::unique_ptr<Screen> Load(const std::string& name);
  // Builds the widgets of a layout text into the screen. Anything that is not a layout (no
  // valid JSON, no "screen" array, an entry that is not a kind with an object of keys) is
  // logged and leaves the screen without widgets; an entry of an unknown kind is skipped.
  // False when the screen stays empty for such a reason.
  static bool Build(Screen& screen, const std::string& text);

  const std::string& name() const { return name_; }
  Layer* Find(std::string_view id) const;
  template <class T>
  T* FindAs(std::string_view id) const {
    return dynamic_cast<T*>(Find(id));
  }
  const std::vector<std::unique_ptr<Layer>>& layers() const { return layers_; }
  FocusRing& focus_ring() { return ring_; }
  const FocusRing& focus_ring() const { return ring_; }
  Layer* captured() const { return captured_; }
  Layer* hovered() const { return hovered_; }
  // The widget that has the keyboard focus (the ring's current one), or null.
  Layer* Focused() const { return ring_.Current(); }

  // Appends a widget: paint order, id map (a later id replaces an earlier one in the map),
  // focus ring (by its tab order), and the accessibility layer's notice. Returns it.
  Layer* Add(std::unique_ptr<Layer> widget);
  // Enters a widget of the screen under another id (the language buttons by their locale).
  void SetId(const std::string& id, Layer* widget);
  // Ids that were given to more than one widget, in order of their second use.
  const std::vector<std::string>& duplicate_ids() const { return duplicate_ids_; }
  // Drops every widget.
  void Clear();

  // Every widget's text again (language change, screen shown).
  void RefreshText();
  // Every visible widget in list order.
  void Paint(DrawContext& context) const;
  // Clears the rectangle of the context's target and paints it again, clipped to it.
  void PaintRegion(DrawContext& context, const IntRect& region) const;
  // The size of the screen's first widget (its frame), which the window takes; 0 x 0 without.
  Rect FrameBounds() const;

  // The topmost visible widget under the point that is interactive (for presses) or
  // focusable (for hovering).
  Layer* InteractiveAt(float x, float y) const;
  Layer* HoverableAt(float x, float y) const;

  // Input routing (see the top of this file).
  void MouseDown(float x, float y);
  void MouseUp(float x, float y);
  void MouseMove(float x, float y);
  // The pointer left the window.
  void MouseLeave();
  // The window lost the mouse capture.
  void CaptureLost() { captured_ = nullptr; }
  // Tab / Shift+Tab move the focus; other keys go to the focused widget.
  void KeyDown(int key_class, unsigned modifiers);
  void KeyUp(int key_class, unsigned modifiers);

 private:
  std::string name_;
  Layer* captured_ = nullptr;
  Layer* hovered_ = nullptr;
  FocusRing ring_;
  std::vector<std::unique_ptr<Layer>> layers_;
  std::map<std::string, Layer*, std::less<>> ids_;
  std::vector<std::string> duplicate_ids_;
};

}  // namespace ui
