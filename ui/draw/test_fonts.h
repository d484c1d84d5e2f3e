// For tests: loads the embedded fonts from the test program's own resources, as the window
// does at creation, and finds golden images beside the sources.
#pragma once

#include <cstdlib>
#include <string>

#include "ui/draw/font.h"

namespace ui::test {

inline bool LoadFonts() {
  LoadEmbeddedFonts();
  return FontFamilyExists("Object Sans");  // only the embedded fonts have this face
}

inline std::string GoldenPath(const std::string& name) {
  const char* dir = std::getenv("CORVALE_SOURCE_DIR");
  return std::string(dir && *dir ? dir : UI_DRAW_SOURCE_DIR) + "/ui/draw/testdata/" + name;
}

}  // namespace ui::test
