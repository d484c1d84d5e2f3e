// Fonts: the embedded faces, faces found on the system, and the font cache.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ui {

class Font;  // a face at one pixel size and weight (font_face.h)

// The embedded fonts: resource names of type "FONT" and the faces they stand for.
struct EmbeddedFont {
  const char* resource;
  const char* family;
};
inline constexpr EmbeddedFont kEmbeddedFonts[] = {
    {"NotoSans-Bold-Minimal.ttf", "Noto Sans"},
    {"NotoSans-Regular-Minimal.ttf", "Noto Sans"},
    {"ObjectSans-Bold-Minimal.ttf", "Object Sans"},
};

// The face the toolkit draws with when nothing else is named.
inline constexpr const char* kDefaultFace = "Noto Sans";

// Registers font bytes (copied) for this process under the family name (the font's own family
// name when empty). False when FreeType cannot read them.
bool AddFontMemResource(const void* data, size_t size, std::string_view family);

// Registers the three embedded fonts from the module's resources, in their order. Safe to call
// more than once (later calls do nothing).
void LoadEmbeddedFonts();

// True when a face of that family can be had: registered in memory, installed on the system,
// or a face name that an installed free face stands in for (see kFaceSubstitutes in font.cc).
bool FontFamilyExists(std::string_view face);

// Cache key: face, absolute size with six decimals, "normal", weight ("%s-%f-%s-%i").
std::string FontKey(std::string_view face, float size, int weight);

// The cached font for (face, weight, size): a character height of the whole part of |size|
// pixels. A face that cannot be found is mapped to the default face at the same size and
// weight (as the platform's font mapper does); null only when no face at all can be loaded,
// and that null is cached too.
const Font* GetFont(std::string_view face, int weight, float size);

// Number of fonts created so far (each cache miss creates one): for tests of the cache.
size_t FontsCreated();

}  // namespace ui
