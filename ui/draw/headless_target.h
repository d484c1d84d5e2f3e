// A drawing target without a display: a back buffer and its context, savable as PNG.
// Screens paint into it exactly as into the window's back buffer.
#pragma once

#include <memory>
#include <string>

#include "ui/draw/bitmap.h"

namespace ui {

class HeadlessTarget {
 public:
  // A cleared (transparent) frame of the given size; ok() is false when it cannot be made.
  HeadlessTarget(int width, int height);

  bool ok() const { return frame_ != nullptr; }
  Bitmap& frame() { return *frame_; }
  const Bitmap& frame() const { return *frame_; }
  DrawContext& context() { return context_; }

  // Fills the frame with one premultiplied colour (e.g. a backdrop for text tests).
  void Fill(const Color& color);
  bool SavePng(const std::string& path) const;

 private:
  std::unique_ptr<Bitmap> frame_;
  DrawContext context_;
};

}  // namespace ui
