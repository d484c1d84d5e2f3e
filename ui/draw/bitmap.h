// 32-bit premultiplied BGRA bitmaps and the drawing context that targets one.
//
// A Bitmap stands for a 32-bit DIB section: rows of B, G, R, A bytes, premultiplied alpha,
// zeroed at creation. Rows are always stored top-down; the sign of the height asked for at
// creation (positive: bottom-up, as the window's back buffer is made) is only recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ui/draw/geometry.h"

namespace ui {

class DrawContext;

class Bitmap {
 public:
  // Largest side and pixel count a bitmap may have; larger requests fail.
  static constexpr int kMaxSide = 16384;
  static constexpr int64_t kMaxPixels = int64_t{1} << 26;

  // Null when the size is not positive, too large or the memory cannot be had.
  static std::unique_ptr<Bitmap> Create(int width, int height);

  virtual ~Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // The whole bitmap at (x, y), unscaled, with the constant alpha and per-pixel alpha.
  virtual void Draw(DrawContext& context, int x, int y, uint8_t constant_alpha) const;
  // The source part stretched onto the destination rectangle.
  virtual void DrawPart(DrawContext& context, const IntRect& destination, const IntRect& source,
                        uint8_t constant_alpha) const;
  // The whole bitmap stretched onto the destination rectangle.
  virtual void DrawScaled(DrawContext& context, const IntRect& destination, uint8_t constant_alpha) const;
  // The whole bitmap at (x, y) at its own size.
  virtual void DrawAt(DrawContext& context, int x, int y, uint8_t constant_alpha) const;

  // Every byte to 0: transparent black.
  void Clear();

  int width() const { return width_; }
  int height() const { return height_; }
  bool bottom_up() const { return bottom_up_; }
  size_t stride() const { return static_cast<size_t>(width_) * 4; }
  uint8_t* bits() { return bits_.get(); }
  const uint8_t* bits() const { return bits_.get(); }
  uint8_t* row(int y) { return bits_.get() + stride() * y; }
  const uint8_t* row(int y) const { return bits_.get() + stride() * y; }

 protected:
  Bitmap(int width, int height, bool bottom_up, std::unique_ptr<uint8_t[]> bits);

 private:
  int width_;
  int height_;
  bool bottom_up_;
  std::unique_ptr<uint8_t[]> bits_;
};

// Where drawing goes: the target bitmap and the state a window's painting sets on it.
class DrawContext {
 public:
  explicit DrawContext(Bitmap* target) : target_(target) {}

  Bitmap* target() const { return target_; }
  void set_target(Bitmap* target) { target_ = target; }

  // Drawing leaves the target alone outside the clip rectangle (when one is set), so that a
  // changed region can be painted again without touching the rest of the frame.
  void SetClip(const IntRect& clip) {
    clip_ = clip;
    has_clip_ = true;
  }
  void ClearClip() { has_clip_ = false; }
  const IntRect* clip() const { return has_clip_ ? &clip_ : nullptr; }

  // Text colour and alignment as the window sets them around painting (kept, not used
  // by the text routine, which always renders white coverage and tints it).
  Color text_color{1, 1, 1, 1};
  int text_align = 0;

 private:
  Bitmap* target_;
  IntRect clip_;
  bool has_clip_ = false;
};

// Source-over blend of source's rectangle onto the context's target rectangle, with per-pixel
// alpha and a constant alpha k: dst = src * k/255 + dst * (1 - srcA * k/255). The source
// rectangle must lie inside the source bitmap and both rectangles must have positive sizes,
// otherwise nothing is drawn and false is returned. The destination is clipped to the target
// and to the context's clip rectangle.
// A source rectangle of another size than the destination is stretched (nearest pixel).
bool AlphaBlend(DrawContext& context, const IntRect& destination, const Bitmap& source, const IntRect& source_rect,
                uint8_t constant_alpha);

// Blends one row of premultiplied pixels over another (count pixels, constant alpha k).
void BlendRowOver(uint32_t* destination, const uint32_t* source, int count, uint8_t constant_alpha);

// Premultiplied value of a straight channel: channel * alpha / 255, integer division.
inline uint8_t PremultiplyChannel(uint8_t channel, uint8_t alpha) {
  return static_cast<uint8_t>(channel * alpha / 255);
}
// Straight value of a premultiplied channel: the smallest one that premultiplies back to it
// (so that writing and reading a PNG gives the same pixels); 0 for a transparent pixel.
inline uint8_t UnpremultiplyChannel(uint8_t channel, uint8_t alpha) {
  if (alpha == 0) return 0;
  unsigned v = (channel * 255u + alpha - 1) / alpha;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// The bitmap through a memory context: source rectangle onto destination rectangle,
// source-over with per-pixel alpha. A null bitmap draws nothing.
void FillRect(DrawContext& context, const Bitmap* bitmap, const IntRect& destination, const IntRect& source,
              uint8_t constant_alpha);

// The top-left width x height part of the image, unscaled, at (x, y), fully opaque.
// An image smaller than that draws nothing; a null image draws nothing.
void DrawImage(DrawContext& context, const Bitmap* image, int x, int y, int width, int height);

// Constant alpha of a colour alpha 0..1: alpha x 255 truncated, clamped.
uint8_t ConstantAlpha(float alpha);

}  // namespace ui
