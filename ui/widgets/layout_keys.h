// Readers of the screen layouts' value kinds. Like the typed member readers they answer false
// for a missing or mistyped member and then leave the output as it was.
#pragma once

#include <string>
#include <vector>

#include "base/json/elements.h"
#include "ui/draw/bitmap.h"
#include "ui/draw/geometry.h"

namespace ui {

// [x, y, width, height]: four numbers.
bool ReadRect(const json::Object& object, const std::string& name, Rect& out);
// [red, green, blue, alpha]: four numbers, each 0 to 1.
bool ReadColor(const json::Object& object, const std::string& name, Color& out);
// Up to four bools (single line, centred horizontally, centred vertically, path ellipsis);
// the output always has four entries, missing ones false.
bool ReadLayout(const json::Object& object, const std::string& name, std::vector<bool>& out);
// An image name, passed through the asset hook and loaded from the resources; a missing or
// unknown image leaves a null image (which paints nothing).
bool ReadImage(const json::Object& object, const std::string& name, const Bitmap*& out);

// A coordinate in whole pixels: truncated, kept within +-2^24 (a layout value too large for the
// window, or not a number, becomes one that the drawing refuses or clips).
int ToPixel(double value);
// The whole-pixel rectangle of a float one (each value through ToPixel).
IntRect ToIntRect(const Rect& rect);

}  // namespace ui
