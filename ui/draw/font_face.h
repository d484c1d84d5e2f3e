// The font object behind a font handle; used by the text code only.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ui {

// One rendered glyph: 8-bit coverage, placed relative to the pen on the baseline.
struct GlyphImage {
  int left = 0;  // from the pen to the first column
  int top = 0;   // from the baseline up to the first row
  int width = 0;
  int rows = 0;
  std::vector<uint8_t> coverage;
};

class Font {
 public:
  // Takes ownership of face, which must already be sized.
  Font(FT_Face face, int pixel_size, int weight, bool synthetic_bold);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  hb_font_t* hb() const { return hb_; }
  FT_Face face() const { return face_; }
  int pixel_size() const { return pixel_size_; }
  int weight() const { return weight_; }
  // Line metrics in pixels; a line is ascent + descent high.
  int ascent() const { return ascent_; }
  int descent() const { return descent_; }
  int line_height() const { return ascent_ + descent_; }
  // Extra advance in 26.6 units for every glyph of a synthesised bold face.
  int32_t bold_advance() const { return bold_advance_; }

  bool HasChar(char32_t c) const { return FT_Get_Char_Index(face_, c) != 0; }
  // Coverage of a glyph, rendered once and kept.
  const GlyphImage& Glyph(uint32_t glyph_id);
  // A font of the same size and weight that has the character, found on the system;
  // null when none has it. Looked up once per character.
  const Font* FallbackFor(char32_t c);

 private:
  FT_Face face_;
  hb_font_t* hb_;
  int pixel_size_;
  int weight_;
  bool synthetic_bold_;
  int ascent_ = 0;
  int descent_ = 0;
  int32_t bold_advance_ = 0;
  std::unordered_map<uint32_t, GlyphImage> glyphs_;
  std::unordered_map<char32_t, const Font*> fallbacks_;
};

}  // namespace ui
