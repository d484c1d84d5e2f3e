/*
 * Selection changes run through SetSelected, which stores the flag, runs the widget's callback and
 * hands over to Selector::Update. For single selection that deselects the others, which re-enters
 * SetSelected, and then moves the focus ring. Boxes are relative in the layout but absolute after
 * ReadKeys, so moves and flips have to shift bounds, image box and label together. The language
 * panel saves a button template in ReadKeys, which must run before AddLanguages builds the grid
 * from it.
 */
#include "ui/widgets/selectable.h"

#include <algorithm>
#include <cstring>

#include "base/json/member_readers.h"
#include "ui/draw/text.h"
#include "ui/widgets/layout_keys.h"
#include "ui/widgets/widget_hooks.h"

namespace ui {

namespace {

// The smallest rectangle holding both, found from the outer edges: x 10 to 30 and x 25 to 60 give
// x 10, width 50.
Rect Union(const Rect& a, const Rect& b) {
  const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const float x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

void Selectable::Paint(DrawContext& context) const {
  const Bitmap* background = look_ == kLookHovered   ? background_hovered_
                             : look_ == kLookFocused ? background_focused_
                                                     : background_;
  const IntRect box = ToIntRect(image_box_);
  DrawImage(context, background, box.x, box.y, box.width, box.height);
  // Drawn over the background in the same box, so the background must come first.
  if (selected_) DrawImage(context, selected_image_, box.x, box.y, box.width, box.height);
  if (label_) label_->Paint(context);
}

void Selectable::RefreshText() {
  if (label_) label_->RefreshText();
}

void Selectable::MouseEnter(float, float) {
  if (IsInteractive()) hovered_ = true;
  look_ = kLookHovered;
}

void Selectable::MouseLeave(float x, float y) {
  Layer::MouseLeave(x, y);
  Update();
}

void Selectable::FlipVertical(float height) {
  Layer::FlipVertical(height);
  // The image box is in window coordinates, so it is mirrored on its own: in a height of 400, y 30
  // with height 20 becomes 350.
  image_box_.y = height - image_box_.y - image_box_.height;
  if (label_) label_->FlipVertical(height);
}

void Selectable::SetFocused(bool focused) {
  focused_ = focused;
  Update();
}

void Selectable::KeyUp(int key_class, unsigned) {
  if (key_class == kKeySpace || key_class == kKeyReturn) Activate();
}

// Hover outranks focus; when the pointer leaves, a focused widget returns to its focused look.
void Selectable::Update() { look_ = hovered_ ? kLookHovered : focused_ ? kLookFocused : kLookNormal; }

void Selectable::SetSelected(bool selected) {
  // Besides skipping needless callbacks, this ends the recursion when the selector deselects
  // members.
  if (selected == selected_) return;
  // Stored before the callbacks because Selector::Update reads it to tell a selection from a
  // deselection. In a single selection the widget's own callback runs while the old member is
  // still selected.
  selected_ = selected;
  if (change_) change_(*this);
  if (selector_) selector_->Update(*this);
}

void Selectable::SetSelector(Selector* selector) {
  // The first selector stays: a later call with another one is ignored.
  if (!selector || selector_) return;
  selector_ = selector;
  selector->Join(*this);
}

void Selectable::MoveTo(float x, float y) {
  // The shift is taken before the bounds change, then applied to the image box and label to keep
  // their places within the widget.
  const float dx = x - bounds_.x, dy = y - bounds_.y;
  bounds_.x = x;
  bounds_.y = y;
  image_box_.x += dx;
  image_box_.y += dy;
  if (label_) {
    Rect r = label_->bounds();
    label_->set_bounds({r.x + dx, r.y + dy, r.width, r.height});
  }
}

void Selectable::ReadKeys(const json::Object& keys) {
  Layer::ReadKeys(keys);
  if (const json::Object* label = json::FindObjectMember(keys, "label")) {
    label_ = std::make_unique<Label>();
    label_->ReadKeys(*label);
  }
  ReadRect(keys, "image_bounds", image_box_);
  ReadImage(keys, "image_bg", background_);
  ReadImage(keys, "image_bg_hover", background_hovered_);
  ReadImage(keys, "image_bg_focused", background_focused_);
  ReadImage(keys, "image_selected", selected_image_);
  // Sets the flag without callbacks; a selector learns of a preselected widget when it joins.
  JsonReadBool(keys, "selected", selected_);
  JsonReadString(keys, "selector", selector_id_);
  JsonReadString(keys, "value", value_);

  // Geometry: relative boxes become absolute; the bounds grow (never shrink) from their
  // position to hold the image box and the label.
  image_box_.x += bounds_.x;
  image_box_.y += bounds_.y;
  // With bounds at x 10 and width 20, and a label from 34 to 134, the width grows to 124.
  Rect grown = Union(bounds_, image_box_);
  if (label_) {
    Rect r = label_->bounds();
    r.x += bounds_.x;
    r.y += bounds_.y;
    label_->set_bounds(r);
    grown = Union(grown, r);
  }
  // Measured from the bounds' own position to the union's right edge, so a part reaching out to
  // the left does not move or widen the widget.
  bounds_.width = grown.x + grown.width - bounds_.x;
  bounds_.height = grown.y + grown.height - bounds_.y;
}

void Checkbox::Activate() { SetSelected(!selected_); }

void Checkbox::SetSelected(bool selected) {
  // Tested here as well as in the base, since the base returns silently and the hook would
  // otherwise hear of a toggle that did not happen.
  if (selected == selected_) return;
  Selectable::SetSelected(selected);
  if (const auto& toggled = GetAccessibilityHooks().toggle_changed) toggled(*this);
}

void Checkbox::ReadKeys(const json::Object& keys) {
  Selectable::ReadKeys(keys);
  // Drops what the base read from "selected"; for a checkbox only "checked" counts.
  selected_ = false;
  JsonReadBool(keys, "checked", selected_);
}

void ListItem::Activate() {
  // Activating a selected item again leaves it selected. In a single selection it is cleared by
  // choosing another.
  if (!selected_) SetSelected(true);
}

void ListItem::SetSelected(bool selected) {
  if (selected == selected_) return;
  // The colour changes before the base runs the callbacks, so they see the label in its new look.
  if (Label* l = label()) l->set_color(selected ? selected_color_ : normal_color_);
  Selectable::SetSelected(selected);
}

void ListItem::ReadKeys(const json::Object& keys) {
  Selectable::ReadKeys(keys);
  ReadColor(keys, "selected_color", selected_color_);
  if (Label* l = label()) {
    // The normal colour has to be saved before the selected one is applied, or deselecting would
    // bring back the wrong colour. A preselected item is coloured here because its flag was set
    // without SetSelected.
    normal_color_ = l->color();
    if (selected_) l->set_color(selected_color_);
  }
}

void RadioButton::Activate() {
  if (!selected_) SetSelected(true);
}

void Selector::ReadKeys(const json::Object& keys) {
  Layer::ReadKeys(keys);
  JsonReadBool(keys, "multiselect", multiselect_);
}

void Selector::Join(Selectable& member) {
  if (std::find(members_.begin(), members_.end(), &member) != members_.end()) return;
  members_.push_back(&member);
  // The order is the member count, 1, 2, 3 and so on, so each newcomer goes to the end and arrow
  // keys follow the order of joining.
  ring_.Insert(static_cast<int>(members_.size()), &member);
  // Takes in a preselected member. When two such members join a single selection, the later one
  // wins and the earlier is deselected.
  Update(member);
}

void Selector::Update(Selectable& member) {
  if (member.selected()) {
    if (!multiselect_) {
      // From the last selected back; each deselection comes back here and removes itself.
      std::vector<Selectable*> others = selected_;
      // Walks a copy, because each nested Update erases from selected_ and would invalidate
      // iterators into it.
      for (auto it = others.rbegin(); it != others.rend(); ++it) {
        if (*it == &member) continue;
        (*it)->SetSelected(false);
        // Needed for a listed member whose flag is already false: its SetSelected returns early
        // and never gets back here to remove itself.
        std::erase(selected_, *it);
      }
    }
    if (std::find(selected_.begin(), selected_.end(), &member) == selected_.end()) selected_.push_back(&member);
    // The ring follows the selection, so the next arrow key starts from the member just chosen.
    ring_.Focus(&member);
  } else {
    std::erase(selected_, &member);
  }
  // Runs for deselections too. Going from one member to another reports the old one first, at a
  // moment when the new one is not yet in selected_.
  if (change_) change_(member);
}

void RadioButtonPanel::Paint(DrawContext& context) const {
  if (label_) label_->Paint(context);
  if (!focused_) return;
  // The panel has the keyboard focus (tabbed to): a rounded frame two pixels wide just outside
  // its bounds, so that the focus can be seen while the selected language keeps its own look.
  const IntRect box = ToIntRect(bounds_);
  const int w = box.width + 2 * kFocusFrameOutset, h = box.height + 2 * kFocusFrameOutset;
  // An empty panel gets no frame, and no scratch bitmap is asked for.
  if (box.width <= 0 || box.height <= 0) return;
  Bitmap* frame = EnsureScratchBitmap(context, w, h);
  if (!frame || frame->width() < w || frame->height() < h) return;
  // Clears only the part used, four bytes a pixel, so that leftovers in the scratch bitmap are not
  // blended with the outline.
  for (int y = 0; y < h; ++y) std::memset(frame->row(y), 0, size_t(w) * 4);
  DrawRoundRectOutline(*frame, w, h, 10, 10);
  // The inner line: the same outline one pixel in, drawn through a view of the scratch rows.
  auto inner = Bitmap::Create(w - 2, h - 2);
  // The inner outline has a bitmap of its own and is merged below; if that cannot be created, the
  // frame is just one line.
  if (inner) {
    DrawRoundRectOutline(*inner, w - 2, h - 2, 8, 8);
    for (int y = 0; y < h - 2; ++y) {
      // One row down and four bytes along, which places the inner outline one pixel in from the
      // outer.
      uint8_t* out = frame->row(y + 1) + 4;
      const uint8_t* in = inner->row(y);
      // Keeps the stronger value where the two lines overlap: 200 over 90 stays 200.
      for (int x = 0; x < (w - 2) * 4; ++x) out[x] = std::max(out[x], in[x]);
    }
  }
  // Tinting waits until both lines are merged, so they share one colour; the colour's alpha is
  // applied in the blend.
  TintScratch(*frame, w, h, focus_color_);
  AlphaBlend(context, {box.x - kFocusFrameOutset, box.y - kFocusFrameOutset, w, h}, *frame, {0, 0, w, h},
             ConstantAlpha(focus_color_.alpha));
}

void RadioButtonPanel::RefreshText() {
  if (label_) label_->RefreshText();
}

void RadioButtonPanel::KeyDown(int key_class, unsigned modifiers) {
  FocusRing& ring = selector_.ring();
  if (key_class == kKeyUp || key_class == kKeyLeft || key_class == kKeyDown || key_class == kKeyRight) {
    const bool back = key_class == kKeyUp || key_class == kKeyLeft;
    // Activating the neighbour is what moves the ring: a radio button selects itself, and
    // Selector::Update then focuses it. If it is the only visible one, the ring answers with the
    // current button and nothing changes.
    if (Layer* to = back ? ring.Previous() : ring.Next()) to->Activate();
    return;
  }
  if (Layer* current = ring.Current()) current->KeyDown(key_class, modifiers);
}

void RadioButtonPanel::KeyUp(int key_class, unsigned modifiers) {
  if (Layer* current = selector_.ring().Current()) current->KeyUp(key_class, modifiers);
}

void RadioButtonPanel::ReadKeys(const json::Object& keys) {
  Layer::ReadKeys(keys);
  if (const json::Object* label = json::FindObjectMember(keys, "label")) {
    label_ = std::make_unique<Label>();
    label_->ReadKeys(*label);
  }
  std::vector<float> padding;
  // Fewer than two numbers leave the padding as it was; the first is horizontal, the second
  // vertical.
  if (JsonReadFloatArray(keys, "padding", padding) && padding.size() >= 2) {
    padding_x_ = padding[0];
    padding_y_ = padding[1];
  }
  if (const json::Object* radio = json::FindObjectMember(keys, "radiobutton")) radio_template_ = *radio;
  ReadColor(keys, "focus_color", focus_color_);
}

std::vector<std::unique_ptr<RadioButton>> RadioButtonPanel::AddLanguages(const std::vector<LanguageEntry>& languages) {
  std::vector<std::unique_ptr<RadioButton>> buttons;
  for (const LanguageEntry& language : languages) {
    auto button = std::make_unique<RadioButton>();
    button->ReadKeys(radio_template_);
    // Joins the button at once. The selector keeps a plain pointer while the caller receives
    // ownership, so the buttons must outlive the selector's use of them.
    button->SetSelector(&selector_);
    button->set_value(language.locale);
    button->set_panel(this);
    // The name is stored as a text key, so it appears only after RefreshText has resolved it. A
    // missing display name falls back to the locale.
    if (Label* l = button->label())
      l->set_text_key(language.display_name.empty() ? language.locale : language.display_name);
    button->set_accessible_name(language.accessible_name.empty() ? language.locale : language.accessible_name);
    buttons.push_back(std::move(button));
  }
  if (buttons.empty()) return buttons;

  // The grid, from the first button's size after its geometry.
  const float w = buttons.front()->bounds().width, h = buttons.front()->bounds().height;
  const float step = padding_x_ + w;
  // The last column needs no padding after it, hence the extra padding in the sum. Width 320,
  // padding 10 and buttons 100 wide give 330 / 110 = 3 columns; width 310 gives 2.
  const int columns = step > 0 ? ToPixel((bounds_.width + padding_x_) / step) : 0;
  float x = bounds_.x, y = bounds_.y;
  int in_row = 0;
  for (auto& button : buttons) {
    button->MoveTo(x, y);
    // With 3 columns the first two buttons of a row move on to the right and the third wraps. A
    // count of 0 or 1 wraps after every button, giving a single column.
    if (in_row + 1 < columns) {
      x += step;
      ++in_row;
    } else {
      x = bounds_.x;
      y += padding_y_ + h;
      in_row = 0;
    }
  }
  return buttons;
}

}  // namespace ui
