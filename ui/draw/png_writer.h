// Writes bitmaps as PNG files (straight-alpha RGBA), for the headless drawing target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/draw/bitmap.h"

namespace ui {

// The bitmap as PNG bytes, rows top-down, premultiplication undone. Empty on failure.
std::vector<uint8_t> EncodePng(const Bitmap& bitmap);

// EncodePng into a file; false when it cannot be written.
bool WritePngFile(const Bitmap& bitmap, const std::string& path);

}  // namespace ui
