/*
 * Pairs one off-screen bitmap with a drawing context bound to it; when the bitmap cannot be made,
 * filling does nothing and saving returns false.
 */
#include "ui/draw/headless_target.h"

#include "ui/draw/png_writer.h"

namespace ui {

// context_ receives frame_'s raw pointer, so frame_ must stay declared before it.
HeadlessTarget::HeadlessTarget(int width, int height) : frame_(Bitmap::Create(width, height)), context_(frame_.get()) {}

void HeadlessTarget::Fill(const Color& color) {
  if (!frame_) return;
  uint8_t a = ConstantAlpha(color.alpha);
  // Bytes go in B, G, R, A order.
  uint8_t px[4] = {PremultiplyChannel(ConstantAlpha(color.blue), a), PremultiplyChannel(ConstantAlpha(color.green), a),
                   PremultiplyChannel(ConstantAlpha(color.red), a), a};
  for (int y = 0; y < frame_->height(); ++y) {
    uint8_t* p = frame_->row(y);
    for (int x = 0; x < frame_->width(); ++x, p += 4) {
      p[0] = px[0], p[1] = px[1], p[2] = px[2], p[3] = px[3];
    }
  }
}

bool HeadlessTarget::SavePng(const std::string& path) const { return frame_ && WritePngFile(*frame_, path); }

}  // namespace ui
