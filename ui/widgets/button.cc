/*
 * Pointer, key and focus events set flags or state_, and Update folds pressed_ and hovered_ back
 * into state_. CurrentLook turns state_ and focused_ into one index shared by images_ and colors_,
 * which is how Paint picks its art. ReadKeys stores text and face keys, and RefreshText has to
 * resolve them before the button shows them. Events do not lift a disabled state; set_state does.
 */
#include "ui/widgets/button.h"

#include "base/json/member_readers.h"
#include "ui/draw/text.h"
#include "ui/widgets/layout_keys.h"
#include "ui/widgets/widget_hooks.h"

namespace ui {

// Focus shows only on a normal or disabled button; a press or a hover hides it.
Button::Look Button::CurrentLook() const {
  switch (state_) {
    case kNormal:
      return focused_ ? kLookFocused : kLookUp;
    case kPressed:
      return kLookPressed;
    case kHovered:
      return kLookHovered;
    default:
      return focused_ ? kLookDisabledFocused : kLookDisabled;
  }
}

void Button::Paint(DrawContext& context) const {
  const Look look = CurrentLook();
  const IntRect box = ToIntRect(bounds_);
  DrawImage(context, images_[look], box.x, box.y, box.width, box.height);
  if (text_.empty()) return;
  // One pixel lower at the same height, so the centred text moves down with it: bounds at y 100
  // give a text box from 101.
  const Rect text_rect{bounds_.x, bounds_.y + 1, bounds_.width, bounds_.height};
  DrawLabelText(context, text_, size_, face_, weight_, colors_[look], text_rect,
                kTextSingleLine | kTextCenter | kTextVCenter);
}

void Button::RefreshText() {
  if (!text_key_.empty()) text_ = TranslateWidgetText(text_key_);
  face_ = face_key_.empty() ? CurrentUiFace() : face_key_;
}

void Button::Activate() {
  // A disabled button does nothing, whoever asks: the mouse, the keys or the accessibility
  // layer's Invoke (the install button is disabled exactly when the agent refused the folder).
  if (state_ == kDisabled) return;
  if (click_) click_(*this);
}

void Button::MouseDown(float, float) {
  if (state_ == kDisabled) return;
  pressed_ = true;
  state_ = kPressed;
}

void Button::MouseUp(float x, float y) {
  if (state_ == kDisabled) return;
  // The base activates on a release inside the bounds while pressed_ is still set, then clears it.
  // Update comes after, and leaves the state alone if the click callback disabled the button.
  Layer::MouseUp(x, y);
  Update();
}

void Button::MouseEnter(float, float) {
  if (state_ == kDisabled) return;
  hovered_ = true;
  state_ = kHovered;
}

void Button::MouseLeave(float, float) {
  // Cleared even while disabled, so that an old hover does not return once the button is enabled.
  hovered_ = false;
  Update();
}

void Button::SetFocused(bool focused) {
  focused_ = focused;
  Update();
}

void Button::KeyDown(int key_class, unsigned) {
  // Sets state_ but not pressed_, so the Update in KeyUp can drop the pressed look before the
  // callback runs.
  if ((key_class == kKeySpace || key_class == kKeyReturn) && state_ != kDisabled) state_ = kPressed;
}

void Button::KeyUp(int key_class, unsigned) {
  if ((key_class == kKeySpace || key_class == kKeyReturn) && state_ != kDisabled) {
    Update();
    Activate();
  }
}

void Button::Update() {
  if (state_ == kDisabled) return;
  // A held press outranks hovering: dragging off the button keeps it pressed, and the release then
  // gives normal.
  state_ = pressed_ ? kPressed : hovered_ ? kHovered : kNormal;
}

void Button::ReadKeys(const json::Object& keys) {
  Layer::ReadKeys(keys);
  ReadImage(keys, "image_disabled", images_[kLookDisabled]);
  ReadImage(keys, "image_disabled_focused", images_[kLookDisabledFocused]);
  ReadImage(keys, "image_up", images_[kLookUp]);
  ReadImage(keys, "image_down", images_[kLookPressed]);
  ReadImage(keys, "image_hover", images_[kLookHovered]);
  ReadImage(keys, "image_focused", images_[kLookFocused]);
  // The number is a State value, such as 1 for disabled or 2 for normal; without it the button
  // keeps its disabled default.
  JsonReadInt(keys, "state", state_);
  JsonReadString(keys, "text", text_key_);
  JsonReadString(keys, "face", face_key_);
  JsonReadFloat(keys, "size", size_);
  JsonReadInt(keys, "weight", weight_);
  ReadColor(keys, "text_color_disabled", colors_[kLookDisabled]);
  ReadColor(keys, "text_color_disabled_focused", colors_[kLookDisabledFocused]);
  ReadColor(keys, "text_color_up", colors_[kLookUp]);
  ReadColor(keys, "text_color_down", colors_[kLookPressed]);
  ReadColor(keys, "text_color_hover", colors_[kLookHovered]);
  ReadColor(keys, "text_color_focused", colors_[kLookFocused]);
}

}  // namespace ui
