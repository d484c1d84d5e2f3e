// The base of every widget: a rectangle of the window with an id, an action name, visibility,
// focus, pressed and hovered flags and a place in the screen's focus ring. Widgets are made by
// the screen builder from a layout entry (ReadKeys), painted in list order and driven by the
// screen's input routing; the controller binds their callbacks and sets their texts and values.
#pragma once

#include <string>

#include "base/json/elements.h"
#include "ui/draw/bitmap.h"
#include "ui/draw/geometry.h"

namespace ui {

// Kind codes (what the accessibility layer tells widgets apart by).
enum WidgetKind : int {
  kKindLayer = 0,
  kKindLabel = 1,
  kKindSelector = 2,
  kKindImage = 3,
  kKindButton = 4,
  kKindCheckbox = 5,
  kKindListItem = 6,
  kKindFrame = 7,
  kKindProgress = 8,
  kKindStatus = 9,
  kKindLink = 10,
  kKindRadioButton = 11,
  kKindRadioButtonPanel = 12,
};

class Layer {
 public:
  Layer() = default;
  // Tells the accessibility layer, which drops the widget's provider.
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  virtual int Kind() const { return kKindLayer; }
  // The shown text (translated); empty for kinds without text.
  virtual std::string Text() const { return {}; }
  // The layout's "accessible_name" when it has one, else the text.
  virtual std::string AccessibleName() const;
  // Inside the bounds: left and top edges included, right and bottom excluded.
  virtual bool HitTest(float x, float y) const;
  virtual void Paint(DrawContext& context) const;
  // Translates the text keys again (after a change of language).
  virtual void RefreshText() {}
  // Whether presses and releases reach the widget.
  virtual bool IsInteractive() const { return true; }
  // What a click, Space or Return does.
  virtual void Activate() {}
  virtual void MouseDown(float x, float y);
  // A release over the widget after a press on it activates it.
  virtual void MouseUp(float x, float y);
  virtual void MouseMove(float x, float y);
  virtual void MouseEnter(float x, float y);
  virtual void MouseLeave(float x, float y);
  // Whether the pointer hovers the widget (hover art, hover state).
  virtual bool IsFocusable() const { return false; }
  // Mirrors the widget inside a given height.
  virtual void FlipVertical(float height);
  virtual void SetFocused(bool focused) { focused_ = focused; }
  virtual void KeyDown(int key_class, unsigned modifiers);
  // Space and Return activate.
  virtual void KeyUp(int key_class, unsigned modifiers);
  // False only for a disabled button.
  virtual bool IsEnabled() const { return true; }

  // Reads the keys every kind has ("bounds", "id", "action", "visible", "tab_order",
  // "accessible_name"); kinds read their own after calling their base's.
  virtual void ReadKeys(const json::Object& keys);

  const Rect& bounds() const { return bounds_; }
  void set_bounds(const Rect& bounds) { bounds_ = bounds; }
  bool visible() const { return visible_; }
  void set_visible(bool visible) { visible_ = visible; }
  bool focused() const { return focused_; }
  const std::string& id() const { return id_; }
  void set_id(const std::string& id) { id_ = id; }
  const std::string& action() const { return action_; }
  const std::string& accessible_name() const { return accessible_name_; }
  void set_accessible_name(const std::string& name) { accessible_name_ = name; }
  int tab_order() const { return tab_order_; }
  bool pressed() const { return pressed_; }
  bool hovered() const { return hovered_; }

 protected:
  Rect bounds_;
  bool visible_ = true;
  bool focused_ = false;
  std::string id_;
  std::string action_;
  std::string accessible_name_;
  int tab_order_ = -1;
  bool pressed_ = false;
  bool hovered_ = false;
};

}  // namespace ui
