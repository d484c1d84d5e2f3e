// PNG images of the module's resources, decoded once and kept for the process's life.
#pragma once

#include <string_view>

#include "ui/draw/bitmap.h"

namespace ui {

// The image of the "PNG" resource of that name (names ignore ASCII case), or null. A missing
// resource is not remembered; an undecodable one is remembered as null. Thread-safe.
const Bitmap* LoadPngResource(std::string_view name);

}  // namespace ui
