// Text widgets: the label, the status line with its alternate (warning) look, and the link.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/widgets/layer.h"

namespace ui {

class Label : public Layer {
 public:
  int Kind() const override { return kKindLabel; }
  std::string Text() const override { return text_; }
  void Paint(DrawContext& context) const override;
  // text := the text hook's translation of the text key (an empty key leaves the text as the
  // program set it); face := the face key, else the current UI face.
  void RefreshText() override;
  bool IsInteractive() const override { return false; }
  void ReadKeys(const json::Object& keys) override;

  // The label keys without the common ones (a selectable's or panel's own label).
  void ReadLabelKeys(const json::Object& keys);

  const std::string& text_key() const { return text_key_; }
  void set_text_key(const std::string& key) { text_key_ = key; }
  void set_text(const std::string& text) { text_ = text; }
  const Color& color() const { return color_; }
  void set_color(const Color& color) { color_ = color; }
  const std::string& face_key() const { return face_key_; }
  void set_face_key(const std::string& face) { face_key_ = face; }
  const std::string& face() const { return face_; }
  float size() const { return size_; }
  int weight() const { return weight_; }
  const std::vector<bool>& layout() const { return layout_; }
  // The text layout flags of the layout bools.
  unsigned LayoutFlags() const;

 protected:
  std::string text_key_;
  std::string text_;
  // A layout that leaves them out draws readable text: white, 14 pixels, normal weight.
  Color color_{1, 1, 1, 1};
  std::string face_key_;
  std::string face_;
  float size_ = 14;
  int weight_ = 400;
  std::vector<bool> layout_ = std::vector<bool>(4, false);
};

// A label with an alternate look: an icon before the text and another colour.
class Status : public Label {
 public:
  int Kind() const override { return kKindStatus; }
  void Paint(DrawContext& context) const override;
  void ReadKeys(const json::Object& keys) override;

  bool alternate() const { return alternate_; }
  void set_alternate(bool on) { alternate_ = on; }
  const Color& alternate_color() const { return alternate_color_; }
  const Rect& icon_box() const { return icon_box_; }

 private:
  bool alternate_ = false;
  const Bitmap* icon_ = nullptr;
  Color alternate_color_{1, 1, 1, 1};
  Rect icon_box_;
};

// Hyperlink text: highlighted while hovered or focused, a rounded frame while focused, an
// optional icon after the text. A click runs the click callback, or opens the address.
class Link : public Label {
 public:
  enum State : int { kNormal = 1, kPressed = 2, kHighlighted = 4 };
  using ClickCallback = std::function<void(Link&)>;

  int Kind() const override { return kKindLink; }
  void Paint(DrawContext& context) const override;
  void RefreshText() override;
  bool IsInteractive() const override { return true; }
  void Activate() override;
  void MouseDown(float x, float y) override;
  void MouseUp(float x, float y) override;
  void MouseEnter(float x, float y) override;
  void MouseLeave(float x, float y) override;
  bool IsFocusable() const override { return true; }
  void SetFocused(bool focused) override;
  // Links activate on the press of Space or Return, not on the release.
  void KeyDown(int key_class, unsigned modifiers) override;
  void KeyUp(int, unsigned) override {}
  void ReadKeys(const json::Object& keys) override;

  int state() const { return state_; }
  bool visited() const { return visited_; }
  void set_click_callback(ClickCallback callback) { click_ = std::move(callback); }
  const std::string& address_key() const { return address_key_; }
  void set_address_key(const std::string& key) { address_key_ = key; }
  const std::string& address() const { return address_; }
  void set_address(const std::string& address) { address_ = address; }
  const Rect& icon_box() const { return icon_box_; }
  const Bitmap* icon() const { return icon_; }
  // The colour the text is drawn in now.
  Color CurrentColor() const;

 private:
  void Update();

  int state_ = kNormal;
  bool visited_ = false;
  Color highlight_color_{1, 1, 1, 1};
  Color pressed_color_{1, 1, 1, 1};
  Color visited_color_{1, 1, 1, 1};
  Color border_color_{1, 1, 1, 1};
  ClickCallback click_;
  const Bitmap* icon_ = nullptr;
  Rect icon_box_;
  std::string address_key_;
  std::string address_;
};

}  // namespace ui
