/*
 * Supplies the default click logic that other widgets build on: a press sets a flag, and a release
 * inside the hit area calls the virtual Activate. Hover and press flags are kept only for
 * interactive widgets.
 */
#include "ui/widgets/layer.h"

#include "base/json/member_readers.h"
#include "ui/widgets/layout_keys.h"
#include "ui/widgets/widget_hooks.h"

namespace ui {

Layer::~Layer() {
  // Derived parts are already destroyed here, so virtual calls on this object reach only Layer's
  // versions.
  if (const auto& destroyed = GetAccessibilityHooks().widget_destroyed) destroyed(*this);
}

std::string Layer::AccessibleName() const { return accessible_name_.empty() ? Text() : accessible_name_; }

bool Layer::HitTest(float x, float y) const {
  return x >= bounds_.x && x < bounds_.x + bounds_.width && y >= bounds_.y && y < bounds_.y + bounds_.height;
}

void Layer::Paint(DrawContext&) const {}

void Layer::MouseDown(float, float) {
  if (IsInteractive()) pressed_ = true;
}

void Layer::MouseUp(float x, float y) {
  // HitTest is virtual, so a narrower hit area also limits the release. The flag is cleared
  // afterwards even on a miss, and a later stray release does nothing.
  if (IsInteractive() && HitTest(x, y) && pressed_) Activate();
  pressed_ = false;
}

void Layer::MouseMove(float, float) {}

void Layer::MouseEnter(float, float) {
  if (IsInteractive()) hovered_ = true;
}

void Layer::MouseLeave(float, float) { hovered_ = false; }

// In a height of 600, a widget at y 20 and 30 high moves to 550.
void Layer::FlipVertical(float height) { bounds_.y = height - bounds_.y - bounds_.height; }

void Layer::KeyDown(int, unsigned) {}

void Layer::KeyUp(int key_class, unsigned) {
  if (key_class == kKeySpace || key_class == kKeyReturn) Activate();
}

void Layer::ReadKeys(const json::Object& keys) {
  ReadRect(keys, "bounds", bounds_);
  JsonReadString(keys, "id", id_);
  JsonReadString(keys, "action", action_);
  JsonReadBool(keys, "visible", visible_);
  JsonReadInt(keys, "tab_order", tab_order_);
  JsonReadString(keys, "accessible_name", accessible_name_);
}

}  // namespace ui
