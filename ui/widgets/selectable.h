// Selectable widgets (check box, list item, radio button), the selector that groups them, and
// the radio-button panel that holds the language choice.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/widgets/focus_ring.h"
#include "ui/widgets/label.h"
#include "ui/widgets/layer.h"

namespace ui {

class Selector;
class RadioButtonPanel;

class Selectable : public Layer {
 public:
  enum Look : int { kLookNormal = 1, kLookHovered = 2, kLookFocused = 4 };
  using ChangeCallback = std::function<void(Selectable&)>;

  std::string Text() const override { return label_ ? label_->Text() : std::string(); }
  void Paint(DrawContext& context) const override;
  void RefreshText() override;
  void MouseEnter(float x, float y) override;
  void MouseLeave(float x, float y) override;
  bool IsFocusable() const override { return true; }
  void FlipVertical(float height) override;
  void SetFocused(bool focused) override;
  void KeyUp(int key_class, unsigned modifiers) override;
  // Reads the selectable keys and computes the geometry: the image box and the label's bounds
  // are relative to the widget and become absolute; the bounds then grow to hold both.
  void ReadKeys(const json::Object& keys) override;

  // Nothing when unchanged; else the change callback, then the selector's update.
  virtual void SetSelected(bool selected);
  // Joins the selector once.
  void SetSelector(Selector* selector);
  // Moves the widget with its image box and label.
  void MoveTo(float x, float y);

  bool selected() const { return selected_; }
  const std::string& value() const { return value_; }
  void set_value(const std::string& value) { value_ = value; }
  const std::string& selector_id() const { return selector_id_; }
  Selector* selector() const { return selector_; }
  const Rect& image_box() const { return image_box_; }
  int look() const { return look_; }
  Label* label() const { return label_.get(); }
  void set_change_callback(ChangeCallback callback) { change_ = std::move(callback); }

 protected:
  bool selected_ = false;

 private:
  void Update();

  std::string value_;
  std::string selector_id_;
  Rect image_box_;
  ChangeCallback change_;
  Selector* selector_ = nullptr;
  int look_ = kLookNormal;
  const Bitmap* background_ = nullptr;
  const Bitmap* background_hovered_ = nullptr;
  const Bitmap* background_focused_ = nullptr;
  const Bitmap* selected_image_ = nullptr;
  std::unique_ptr<Label> label_;
};

class Checkbox : public Selectable {
 public:
  int Kind() const override { return kKindCheckbox; }
  // Toggles.
  void Activate() override;
  // Also announces the new state to the accessibility layer.
  void SetSelected(bool selected) override;
  // "checked" is read after "selected" and decides the initial state.
  void ReadKeys(const json::Object& keys) override;
};

class ListItem : public Selectable {
 public:
  int Kind() const override { return kKindListItem; }
  // Selects (once).
  void Activate() override;
  // The label's colour follows the selection.
  void SetSelected(bool selected) override;
  void ReadKeys(const json::Object& keys) override;

 private:
  Color normal_color_{1, 1, 1, 1};
  Color selected_color_{1, 1, 1, 1};
};

class RadioButton : public Selectable {
 public:
  int Kind() const override { return kKindRadioButton; }
  // Selects (once).
  void Activate() override;
  RadioButtonPanel* panel() const { return panel_; }
  void set_panel(RadioButtonPanel* panel) { panel_ = panel; }

 private:
  RadioButtonPanel* panel_ = nullptr;
};

// A selection group: keeps its members, the selected ones and a focus ring over the members.
// Not painted.
class Selector : public Layer {
 public:
  using ChangeCallback = std::function<void(Selectable&)>;

  int Kind() const override { return kKindSelector; }
  void ReadKeys(const json::Object& keys) override;

  // A member's selection changed: a newly selected member deselects the others (unless the
  // selector is multiselect) and becomes the ring's current member; then the change callback.
  void Update(Selectable& member);
  // Appends the member (once), puts it into the ring and runs the update for it.
  void Join(Selectable& member);

  bool multiselect() const { return multiselect_; }
  void set_multiselect(bool on) { multiselect_ = on; }
  const std::vector<Selectable*>& members() const { return members_; }
  const std::vector<Selectable*>& selected() const { return selected_; }
  FocusRing& ring() { return ring_; }
  const FocusRing& ring() const { return ring_; }
  void set_change_callback(ChangeCallback callback) { change_ = std::move(callback); }

 private:
  ChangeCallback change_;
  FocusRing ring_;
  bool multiselect_ = false;
  std::vector<Selectable*> members_;
  std::vector<Selectable*> selected_;
};

// One language of the language panel.
struct LanguageEntry {
  std::string locale;           // "deDE"
  std::string display_name;     // the label text, "Deutsch"
  std::string accessible_name;  // "German"
  std::string face;             // the face for its script; empty: "Noto Sans"
};

// A titled group whose selector holds one radio button per language. The radio buttons are
// separate widgets of the screen; the panel moves the selection with the arrow keys.
class RadioButtonPanel : public Layer {
 public:
  int Kind() const override { return kKindRadioButtonPanel; }
  std::string Text() const override { return label_ ? label_->Text() : std::string(); }
  void Paint(DrawContext& context) const override;
  void RefreshText() override;
  bool IsInteractive() const override { return false; }
  // Up and Left select the previous visible member, Down and Right the next (wrapping); other
  // keys go to the current member.
  void KeyDown(int key_class, unsigned modifiers) override;
  void KeyUp(int key_class, unsigned modifiers) override;
  void ReadKeys(const json::Object& keys) override;

  // One radio button per language, made from the "radiobutton" template, joined to the
  // selector and placed in a grid from the panel's origin: as many columns as
  // (width + horizontal padding) / (horizontal padding + button width) allows, rows
  // vertical padding apart. The caller adds them to the screen.
  std::vector<std::unique_ptr<RadioButton>> AddLanguages(const std::vector<LanguageEntry>& languages);

  Selector& selector() { return selector_; }
  const Selector& selector() const { return selector_; }
  Label* label() const { return label_.get(); }
  float padding_x() const { return padding_x_; }
  // How far the focus frame lies outside the bounds (it stays within what a region repaint
  // around the bounds covers).
  static constexpr int kFocusFrameOutset = 3;
  const Color& focus_color() const { return focus_color_; }
  float padding_y() const { return padding_y_; }

 private:
  json::Object radio_template_;
  std::unique_ptr<Label> label_;
  Selector selector_;
  float padding_x_ = 0;
  float padding_y_ = 0;
  // The focus frame's colour ("focus_color"; a light frame when the layout gives none).
  Color focus_color_{1, 1, 1, 0.85f};
};

}  // namespace ui
