// Push button: one image and text colour per state (normal, hovered, pressed, disabled, and
// focused variants of normal and disabled), a centred single-line text and a click callback.
#pragma once

#include <functional>
#include <string>

#include "ui/widgets/layer.h"

namespace ui {

class Button : public Layer {
 public:
  enum State : int { kDisabled = 1, kNormal = 2, kPressed = 4, kHovered = 8 };
  using ClickCallback = std::function<void(Button&)>;

  int Kind() const override { return kKindButton; }
  std::string Text() const override { return text_; }
  void Paint(DrawContext& context) const override;
  void RefreshText() override;
  // Clicks, unless the button is disabled.
  void Activate() override;
  void MouseDown(float x, float y) override;
  void MouseUp(float x, float y) override;
  void MouseEnter(float x, float y) override;
  void MouseLeave(float x, float y) override;
  // Buttons take part in hovering, so that their hover art is shown.
  bool IsFocusable() const override { return true; }
  void SetFocused(bool focused) override;
  void KeyDown(int key_class, unsigned modifiers) override;
  void KeyUp(int key_class, unsigned modifiers) override;
  bool IsEnabled() const override { return state_ != kDisabled; }
  void ReadKeys(const json::Object& keys) override;

  int state() const { return state_; }
  // The controller enables (kNormal) and disables (kDisabled) the button.
  void set_state(int state) { state_ = state; }
  void set_click_callback(ClickCallback callback) { click_ = std::move(callback); }
  void set_text(const std::string& text) { text_ = text; }
  const std::string& text_key() const { return text_key_; }
  const std::string& face() const { return face_; }
  float size() const { return size_; }
  int weight() const { return weight_; }

  // The image and text colour painted in the current state.
  enum Look : int { kLookUp, kLookHovered, kLookPressed, kLookDisabled, kLookFocused, kLookDisabledFocused };
  Look CurrentLook() const;
  const Bitmap* image(Look look) const { return images_[look]; }
  const Color& text_color(Look look) const { return colors_[look]; }

 private:
  void Update();

  int state_ = kDisabled;
  ClickCallback click_;
  std::string text_key_;
  std::string text_;
  std::string face_key_;
  std::string face_;
  float size_ = 0;
  int weight_ = 400;
  Color colors_[6] = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
  const Bitmap* images_[6] = {};
};

}  // namespace ui
