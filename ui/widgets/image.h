// Pictures: the plain image, the frame (a background picture that drags the window) and the
// progress bar drawn from three images.
#pragma once

#include <functional>

#include "ui/widgets/layer.h"

namespace ui {

class Image : public Layer {
 public:
  int Kind() const override { return kKindImage; }
  // The top-left part of the image of the bounds' size, unscaled, at the bounds' origin.
  void Paint(DrawContext& context) const override;
  bool IsInteractive() const override { return false; }
  void ReadKeys(const json::Object& keys) override;

  const Bitmap* image() const { return image_; }

 protected:
  const Bitmap* image_ = nullptr;
};

class Frame : public Image {
 public:
  using DragCallback = std::function<void(float x, float y)>;

  int Kind() const override { return kKindFrame; }
  // Only inside the drag box (window coordinates) as well as the bounds.
  bool HitTest(float x, float y) const override;
  bool IsInteractive() const override { return true; }
  // A press captures the frame, so every move until the release drags.
  void MouseMove(float x, float y) override;
  void ReadKeys(const json::Object& keys) override;

  const Rect& drag_box() const { return drag_box_; }
  void set_drag_callback(DragCallback callback) { drag_ = std::move(callback); }

 private:
  Rect drag_box_;
  DragCallback drag_;
};

// Progress bar: the empty image, the full image's left part up to the fill, and a lead image
// that ends at the fill's front.
class Progress : public Layer {
 public:
  int Kind() const override { return kKindProgress; }
  void Paint(DrawContext& context) const override;
  void ReadKeys(const json::Object& keys) override;

  double value() const { return value_; }
  // 0 to 1; a change is announced to the accessibility layer.
  void SetValue(double value);
  const Rect& lead_box() const { return lead_box_; }
  const Rect& bar_range() const { return bar_range_; }
  // The fill's right edge in pixels from the bar's left: value x bar range width + bar range x,
  // at most the bar's width.
  int FillWidth() const;

 private:
  double value_ = 0;
  Rect lead_box_;
  Rect bar_range_;
  const Bitmap* empty_ = nullptr;
  const Bitmap* full_ = nullptr;
  const Bitmap* lead_ = nullptr;
};

}  // namespace ui
