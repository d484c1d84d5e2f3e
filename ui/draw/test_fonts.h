// For tests: registers the font subsets that the build made, as the program registers its
// embedded ones, and finds golden images beside the sources.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ui/draw/font.h"

namespace ui::test {

inline std::string Dir(const char* variable, const char* built_in) {
  const char* dir = std::getenv(variable);
  return dir && *dir ? dir : built_in;
}

inline std::string BinaryDir() { return Dir("CORVALE_BINARY_DIR", UI_DRAW_BINARY_DIR); }
inline std::string SourceDir() { return Dir("CORVALE_SOURCE_DIR", UI_DRAW_SOURCE_DIR); }

inline bool RegisterBuiltFonts() {
  static const bool ok = [] {
    bool all = true;
    for (const auto& f : kEmbeddedFonts) {
      std::ifstream in(BinaryDir() + "/resources/fonts/" + f.resource, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      all = AddFontMemResource(bytes.data(), bytes.size(), f.family) && all;
    }
    return all;
  }();
  return ok;
}

inline std::string GoldenPath(const std::string& name) {
  return SourceDir() + "/ui/draw/testdata/" + name;
}

}  // namespace ui::test
