// Decodes arbitrary bytes as a PNG: must return an image or null, never crash or leak.
#include <cstddef>
#include <cstdint>

#include "ui/draw/png_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ui::CReadFromBuffer reader(data, size);
  std::unique_ptr<ui::Bitmap> bitmap = ui::LoadPngBitmap(reader);
  if (bitmap) {
    // Touch every pixel so that a short buffer would show.
    volatile uint8_t sum = 0;
    for (int y = 0; y < bitmap->height(); ++y)
      for (size_t i = 0; i < bitmap->stride(); ++i) sum = sum + bitmap->row(y)[i];
  }
  return 0;
}
