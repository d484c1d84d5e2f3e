/*
 * Draws images at whole-pixel positions and turns a progress value into the width of a bar. The
 * frame narrows hit testing to its drag box and passes the moves it gets to a callback. Progress
 * places both the full image's edge and the lead from the same FillWidth, so they advance
 * together.
 */
#include "ui/widgets/image.h"

#include <algorithm>

#include "base/json/member_readers.h"
#include "ui/widgets/layout_keys.h"
#include "ui/widgets/widget_hooks.h"

namespace ui {

void Image::Paint(DrawContext& context) const {
  const IntRect box = ToIntRect(bounds_);
  DrawImage(context, image_, box.x, box.y, box.width, box.height);
}

void Image::ReadKeys(const json::Object& keys) {
  Layer::ReadKeys(keys);
  ReadImage(keys, "asset", image_);
}

bool Frame::HitTest(float x, float y) const {
  return Layer::HitTest(x, y) && x >= drag_box_.x && x < drag_box_.x + drag_box_.width && y >= drag_box_.y &&
         y < drag_box_.y + drag_box_.height;
}

void Frame::MouseMove(float x, float y) {
  if (drag_) drag_(x, y);
}

void Frame::ReadKeys(const json::Object& keys) {
  Image::ReadKeys(keys);
  ReadRect(keys, "box", drag_box_);
}

int Progress::FillWidth() const {
  // The offset is added after scaling: value 0.5 with a range x of 4 and a range width of 200
  // gives 104.
  const double fill = value_ * bar_range_.width + bar_range_.x;
  return ToPixel(std::min<double>(fill, bounds_.width));
}

void Progress::Paint(DrawContext& context) const {
  const IntRect box = ToIntRect(bounds_);
  DrawImage(context, empty_, box.x, box.y, box.width, box.height);
  const int fill = FillWidth();
  // At 0 the fill is still bar_range_.x wide, so this test keeps that strip from being drawn.
  if (value_ > 0) DrawImage(context, full_, box.x, box.y, fill, box.height);
  if (value_ < 1 && lead_) {
    const IntRect lead_box = ToIntRect(lead_box_);
    const IntRect range = ToIntRect(bar_range_);
    // The lead is cut at the range's left edge and keeps its right end: lead box x -20 and width
    // 20, range x 4 and fill 10 give start 4 and width 6, taken from the image's last six columns.
    const int start = std::max(range.x, lead_box.x + fill);
    const int width = lead_box.width + lead_box.x + fill - start;
    if (width <= 0) return;
    FillRect(context, lead_, {box.x + start, box.y + lead_box.y + range.y, width, lead_box.height},
             {lead_->width() - width, 0, width, lead_box.height}, 255);
  }
}

void Progress::SetValue(double value) {
  // An equal value returns early, so the hook hears only of changes.
  if (value == value_) return;
  value_ = value;
  if (const auto& changed = GetAccessibilityHooks().value_changed) changed(*this);
}

void Progress::ReadKeys(const json::Object& keys) {
  Layer::ReadKeys(keys);
  ReadImage(keys, "image_progress_empty", empty_);
  ReadImage(keys, "image_progress_full", full_);
  ReadImage(keys, "image_progress_lead", lead_);
  // A fraction in spite of the key: 0.25 fills a quarter of the range. It is stored without
  // telling the hook.
  JsonReadDouble(keys, "percent", value_);
  ReadRect(keys, "lead_box", lead_box_);
  ReadRect(keys, "bar_range", bar_range_);
}

}  // namespace ui
