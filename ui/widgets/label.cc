/*
 * Text widgets take keys from the layout, resolve them in RefreshText and draw the result. The
 * status line either paints as a plain label or makes room for an icon. A link adds a state that
 * only chooses its colour; whether a release counts as a click is decided by the base's pressed_
 * flag. Link handlers therefore call the base for the click and Update for the colour.
 */
#include "ui/widgets/label.h"

#include "base/json/member_readers.h"
#include "base/util/url_opener.h"
#include "ui/draw/text.h"
#include "ui/widgets/layout_keys.h"
#include "ui/widgets/widget_hooks.h"

namespace ui {

void Label::Paint(DrawContext& context) const {
  DrawLabelText(context, text_, size_, face_, weight_, color_, bounds_, LayoutFlags());
}

void Label::RefreshText() {
  if (!text_key_.empty()) text_ = TranslateWidgetText(text_key_);
  // Looked up on each refresh, so a label without a face of its own follows the current UI face.
  face_ = face_key_.empty() ? CurrentUiFace() : face_key_;
}

void Label::ReadKeys(const json::Object& keys) {
  Layer::ReadKeys(keys);
  ReadLabelKeys(keys);
}

void Label::ReadLabelKeys(const json::Object& keys) {
  JsonReadString(keys, "text", text_key_);
  ReadColor(keys, "color", color_);
  JsonReadString(keys, "face", face_key_);
  JsonReadFloat(keys, "size", size_);
  JsonReadInt(keys, "weight", weight_);
  ReadLayout(keys, "layout", layout_);
}

// The ui:: is needed: inside the class the plain name finds this member, which takes no argument.
unsigned Label::LayoutFlags() const { return ui::LayoutFlags(layout_); }

void Status::Paint(DrawContext& context) const {
  if (!alternate_) {
    Label::Paint(context);
    return;
  }
  const IntRect box = ToIntRect(icon_box_);
  // The icon stands at the label's left edge; the icon box supplies its vertical offset and size.
  DrawImage(context, icon_, ToPixel(bounds_.x), ToPixel(bounds_.y) + box.y, box.width, box.height);
  // Icon width plus a gap of 7. A 16 wide icon shifts the text by 23, and a label at x 10 of width
  // 200 then draws text from 33 in a width of 177, so the right edge stays at 210.
  const float shift = icon_box_.width + 7;
  const Rect text_rect{bounds_.x + shift, bounds_.y, bounds_.width - shift, bounds_.height};
  DrawLabelText(context, text_, size_, face_, weight_, alternate_color_, text_rect, LayoutFlags());
}

void Status::ReadKeys(const json::Object& keys) {
  Label::ReadKeys(keys);
  ReadColor(keys, "alt_color", alternate_color_);
  ReadImage(keys, "image", icon_);
  ReadRect(keys, "image_box", icon_box_);
}

Color Link::CurrentColor() const {
  // Order matters: a visited link still shows the pressed or highlight colour, and its visited
  // colour only in the normal state.
  if (state_ == kPressed) return pressed_color_;
  if (state_ == kHighlighted) return highlight_color_;
  if (visited_) return visited_color_;
  return color_;
}

void Link::Paint(DrawContext& context) const {
  DrawText(context, Utf8ToUtf16(text_), GetFont(face_, weight_, size_), CurrentColor(), bounds_, LayoutFlags(), icon_,
           icon_box_, focused_ ? &border_color_ : nullptr);
}

void Link::RefreshText() {
  Label::RefreshText();
  // The address goes through the same translation as the text, so it can differ by language. An
  // empty key keeps what set_address stored.
  if (!address_key_.empty()) address_ = TranslateWidgetText(address_key_);
}

void Link::Activate() {
  // A callback replaces opening the address; the two are not combined.
  if (click_) {
    click_(*this);
  } else {
    Halvorn::URL::OpenInBrowser(address_.c_str());
  }
}

void Link::MouseDown(float x, float y) {
  // The base sets pressed_, without which the release would not activate the link.
  Layer::MouseDown(x, y);
  state_ = kPressed;
}

void Link::MouseUp(float x, float y) {
  // Activation happens in here, while state_ is still kPressed; Update then ends the pressed
  // colour.
  Layer::MouseUp(x, y);
  Update();
}

// Only the state changes: the hovered flag stays clear, so the highlight goes with the next
// update unless the pointer enters again (every move over a link enters it).
void Link::MouseEnter(float, float) { state_ = kHighlighted; }

void Link::MouseLeave(float x, float y) {
  Layer::MouseLeave(x, y);
  Update();
}

void Link::SetFocused(bool focused) {
  focused_ = focused;
  Update();
}

void Link::KeyDown(int key_class, unsigned) {
  // KeyUp is overridden to do nothing, because the base's version would activate the link a second
  // time on release.
  if (key_class == kKeySpace || key_class == kKeyReturn) Activate();
}

// Ignores pressed_, so a focus change during a press already replaces the pressed colour.
void Link::Update() { state_ = (hovered_ || focused_) ? kHighlighted : kNormal; }

void Link::ReadKeys(const json::Object& keys) {
  Label::ReadKeys(keys);
  ReadColor(keys, "hilight_color", highlight_color_);
  ReadColor(keys, "down_color", pressed_color_);
  ReadColor(keys, "visited_color", visited_color_);
  ReadColor(keys, "border_color", border_color_);
  JsonReadInt(keys, "state", state_);
  JsonReadBool(keys, "visited", visited_);
  ReadImage(keys, "image", icon_);
  ReadRect(keys, "image_box", icon_box_);
  JsonReadString(keys, "url", address_key_);
}

}  // namespace ui
