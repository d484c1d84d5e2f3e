/*
 * Turns a face name, weight and size into a cached font, and glyph numbers into 8-bit coverage. A
 * request missing from the cache is tried among fonts registered in memory, then installed ones
 * found by fontconfig, then the default face, and last any installed face. FreeType opens and
 * renders faces, and HarfBuzz shares them for shaping. One process-wide state under a recursive
 * mutex holds the registered bytes, cache and fonts; helpers that take no lock rely on their
 * caller. Register fonts before the first request that should use them, since cached answers are
 * not revisited.
 */
#include "ui/draw/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ft.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/resources/resource_file.h"
#include "ui/draw/font_face.h"

namespace ui {

namespace {

// Face names that the string table lists as fallbacks for locales whose script needs its own
// face, and the free faces installed here that stand in for them.
struct FaceSubstitute {
  const char* face;
  const char* family;
};
// Searched from the top, first match wins. Native and Latin spellings need separate rows, because
// names are compared byte by byte apart from ASCII case.
constexpr FaceSubstitute kFaceSubstitutes[] = {
    {"メイリオ", "Noto Sans CJK JP"},
    {"Meiryo", "Noto Sans CJK JP"},
    {"游ゴシック体", "Noto Sans CJK JP"},
    {"Yu Gothic", "Noto Sans CJK JP"},
    {"ヒラギノ角ゴ Pro", "Noto Sans CJK JP"},
    {"Hiragino Kaku Gothic Pro", "Noto Sans CJK JP"},
    {"맑은 고딕", "Noto Sans CJK KR"},
    {"Malgun Gothic", "Noto Sans CJK KR"},
    {"Apple SD Gothic Neo", "Noto Sans CJK KR"},
    {"AppleGothic", "Noto Sans CJK KR"},
    {"돋움", "Noto Sans CJK KR"},
    {"Dotum", "Noto Sans CJK KR"},
    {"微软雅黑", "Noto Sans CJK SC"},
    {"Microsoft YaHei", "Noto Sans CJK SC"},
    {"Hei SC", "Noto Sans CJK SC"},
    {"Heiti SC", "Noto Sans CJK SC"},
    {"StSun", "Noto Sans CJK SC"},
    {"宋体", "Noto Sans CJK SC"},
    {"SimSun", "Noto Sans CJK SC"},
    {"微軟正黑", "Noto Sans CJK TC"},
    {"Microsoft JhengHei", "Noto Sans CJK TC"},
    {"Hei TC", "Noto Sans CJK TC"},
    {"Heiti TC", "Noto Sans CJK TC"},
    {"新明細體", "Noto Sans CJK TC"},
    {"PMingLiU", "Noto Sans CJK TC"},
    {"Tahoma", "Noto Sans Thai"},
};

// Case-insensitive for ASCII letters; other characters compare as they are.
bool SameFace(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* SubstituteFamily(std::string_view face) {
  for (const auto& s : kFaceSubstitutes) {
    if (SameFace(face, s.face)) return s.family;
  }
  return nullptr;
}

struct MemoryFace {
  std::string family;
  // FreeType reads these bytes in place for as long as a face made from them is open, so they must
  // not change or move after registration.
  std::vector<uint8_t> bytes;
  int weight = 400;
};

struct FontState {
  // Recursive because LoadEmbeddedFonts calls AddFontMemResource with the lock already held.
  std::recursive_mutex mutex;
  FT_Library library = nullptr;
  bool fontconfig_ready = false;
  bool embedded_loaded = false;
  // Held by pointer so that a MemoryFace keeps its address when the vector grows; FontFromMemory
  // uses that address as the font's identity.
  std::vector<std::unique_ptr<MemoryFace>> memory_faces;
  // Does not own, and may hold null. Several keys can share a font: sizes 12.2 and 12.9 both come
  // to 12 pixels.
  std::map<std::string, const Font*> cache;            // by FontKey
  std::map<std::string, std::unique_ptr<Font>> fonts;  // every font made, by source and size
  size_t created = 0;
};

FontState& State() {
  static FontState* state = new FontState;  // fonts are never deleted
  return *state;
}

FT_Library Library() {
  FontState& s = State();
  if (!s.library && FT_Init_FreeType(&s.library) != 0) s.library = nullptr;
  return s.library;
}

bool Fontconfig() {
  FontState& s = State();
  if (!s.fontconfig_ready) {
    // A failed start leaves the flag false and is tried again next time; the exit handler is added
    // only after success, hence once.
    s.fontconfig_ready = FcInit() == FcTrue;
    // Nothing of fontconfig's is kept (only file names), so its state can go at exit.
    if (s.fontconfig_ready) std::atexit([] { FcFini(); });
  }
  return s.fontconfig_ready;
}

int FaceWeight(FT_Face face) {
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (os2 && os2->usWeightClass >= 1 && os2->usWeightClass <= 1000) return os2->usWeightClass;
  return (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
}

// A system face found by fontconfig.
struct SystemFace {
  std::string path;
  int index = 0;
  int weight = 400;
};

// Language hint for the script of c, so that fallback choices do not depend on the
// environment's locale.
const char* LangFor(char32_t c) {
  if (c >= 0x0E00 && c <= 0x0E7F) return "th";
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF)) return "ja";
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF)) return "ko";
  // Han characters are shared by several languages, and they ask for Simplified Chinese here even
  // when the text is Japanese: U+6F22 gives zh-cn, while the kana U+3042 gives ja above.
  if ((c >= 0x2E80 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF))
    return "zh-cn";
  return "en";
}

bool PatternHasFamily(FcPattern* pattern, std::string_view family) {
  FcChar8* value = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
    if (SameFace(reinterpret_cast<const char*>(value), family)) return true;
  }
  return false;
}

// Best installed face of the family (any family when empty) with the weight; when c is not 0,
// it must have that character. With exact_family, a face of another family is refused.
std::optional<SystemFace> MatchSystemFace(std::string_view family, int weight, char32_t c, bool exact_family) {
  if (!Fontconfig()) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  std::string fam(family.empty() ? "sans-serif" : family);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(LangFor(c)));
  if (c) {
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, set);
    FcCharSetDestroy(set);
  }
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // Both substitution steps must run before this. The call can return a near face when nothing
  // truly fits, so family and character are checked afterwards.
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;

  std::optional<SystemFace> found;
  FcChar8* file = nullptr;
  FcCharSet* chars = nullptr;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch;
  if (ok && exact_family) ok = PatternHasFamily(match, family);
  if (ok && c) {
    ok = FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch && FcCharSetHasChar(chars, c);
  }
  if (ok) {
    SystemFace face;
    face.path = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(match, FC_INDEX, 0, &face.index);
    int fc_weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(match, FC_WEIGHT, 0, &fc_weight);
    face.weight = FcWeightToOpenType(fc_weight);
    found = face;
  }
  FcPatternDestroy(match);
  return found;
}

bool SystemFamilyExists(std::string_view family) {
  if (!Fontconfig()) return false;
  std::string fam(family);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  // Unlike FcFontMatch, listing does not fall back to a near face, so an empty set means the
  // family is absent.
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  bool found = set && set->nfont > 0;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

const MemoryFace* FindMemoryFace(std::string_view family, int weight) {
  const MemoryFace* best = nullptr;
  int best_distance = 0;
  for (const auto& f : State().memory_faces) {
    if (!SameFace(f->family, family)) continue;
    int distance = std::abs(f->weight - weight);
    // The nearest weight wins. On a tie, requests from 600 up take the heavier face and others the
    // lighter: 550 between 400 and 700 gives 400, in either registration order.
    bool better = !best || distance < best_distance ||
                  (distance == best_distance && (weight >= 600) == (f->weight > best->weight));
    if (better) best = f.get(), best_distance = distance;
  }
  return best;
}

int PixelSize(float size) {
  // The sign is ignored and the fraction dropped: -13.7 gives 13, and 0.5 gives 0 and so 16.
  int px = static_cast<int>(std::fabs(size));
  return px > 0 ? px : 16;  // a height of 0 asks for the default height
}

// Sizes a new FreeType face and wraps it; the font is kept for the process's life.
const Font* MakeFont(const std::string& source, FT_Face face, int px, int weight, int face_weight) {
  FontState& s = State();
  // Weight enters the key only as bold or not, so requests for 400 and 500 from one file share a
  // font, which keeps the weight of the first.
  std::string id = source + "|" + std::to_string(px) + "|" + std::to_string(weight >= 600);
  auto it = s.fonts.find(id);
  if (it != s.fonts.end()) {
    // The face is owned from here on: it is closed when a font already exists or sizing fails, and
    // otherwise passes to the new Font.
    FT_Done_Face(face);
    return it->second.get();
  }
  // Must precede the Font constructor, since the HarfBuzz font takes its scale from the sized
  // face.
  if (FT_Set_Pixel_Sizes(face, 0, px) != 0) {
    FT_Done_Face(face);
    return nullptr;
  }
  auto font = std::make_unique<Font>(face, px, weight, weight >= 600 && face_weight < 600);
  const Font* result = font.get();
  s.fonts.emplace(id, std::move(font));
  return result;
}

const Font* FontFromMemory(const MemoryFace& m, int px, int weight) {
  FT_Face face = nullptr;
  if (!Library() ||
      FT_New_Memory_Face(Library(), m.bytes.data(), static_cast<FT_Long>(m.bytes.size()), 0, &face) != 0) {
    return nullptr;
  }
  char source[64];
  std::snprintf(source, sizeof source, "memory:%p", static_cast<const void*>(&m));
  return MakeFont(source, face, px, weight, m.weight);
}

const Font* FontFromSystem(const SystemFace& f, int px, int weight) {
  FT_Face face = nullptr;
  if (!Library() || FT_New_Face(Library(), f.path.c_str(), f.index, &face) != 0) return nullptr;
  return MakeFont(f.path + "#" + std::to_string(f.index), face, px, weight, f.weight);
}

// A font of exactly that family: registered, stood in for, or installed.
const Font* CreateFont(std::string_view face, int weight, int px) {
  // A registered face ends the search even if FreeType fails to open it; the caller then sees
  // null.
  if (const MemoryFace* m = FindMemoryFace(face, weight)) return FontFromMemory(*m, px, weight);
  std::string_view family = face;
  if (const char* substitute = SubstituteFamily(face)) family = substitute;
  if (auto f = MatchSystemFace(family, weight, 0, true)) return FontFromSystem(*f, px, weight);
  return nullptr;
}

}  // namespace

Font::Font(FT_Face face, int pixel_size, int weight, bool synthetic_bold)
    : face_(face), pixel_size_(pixel_size), weight_(weight), synthetic_bold_(synthetic_bold) {
  const int upem = face->units_per_EM ? face->units_per_EM : 1000;
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // usWinDescent is positive below the baseline, while FreeType's descender is normally negative,
  // hence the sign change in the other branch. With 2048 units per em, an ascent of 2189 at 16
  // pixels is 17.1, so 17.
  if (os2 && os2->usWinAscent + os2->usWinDescent > 0) {
    ascent_ = static_cast<int>(std::lround(double(os2->usWinAscent) * pixel_size / upem));
    descent_ = static_cast<int>(std::lround(double(os2->usWinDescent) * pixel_size / upem));
  } else {
    ascent_ = static_cast<int>(std::lround(double(face->ascender) * pixel_size / upem));
    descent_ = static_cast<int>(std::lround(double(-face->descender) * pixel_size / upem));
  }
  // In 26.6 units, so 64 is one pixel: 16-pixel type widens by 1 pixel and 48-pixel type by 2.
  if (synthetic_bold_) bold_advance_ = 64 * std::max(1, pixel_size / 24);
  hb_ = hb_ft_font_create_referenced(face_);
  // The same flags as in Glyph, so that shaped advances match the rendered images.
  hb_ft_font_set_load_flags(hb_, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT);
}

Font::~Font() {
  hb_font_destroy(hb_);
  FT_Done_Face(face_);
}

const GlyphImage& Font::Glyph(uint32_t glyph_id) {
  auto it = glyphs_.find(glyph_id);
  if (it != glyphs_.end()) return it->second;
  // Inserted before loading, so a failure leaves an empty image that is not tried again.
  // References into an unordered_map survive later insertions, so callers may keep the result
  // while the font lives.
  GlyphImage& image = glyphs_[glyph_id];
  if (FT_Load_Glyph(face_, glyph_id, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT) != 0) return image;
  FT_GlyphSlot slot = face_->glyph;
  if (synthetic_bold_ && slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    // Only the width grows, by the same amount that bold_advance() reports, and it must happen
    // before rendering.
    FT_Outline_EmboldenXY(&slot->outline, bold_advance_, 0);
  }
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
    return image;
  }
  const FT_Bitmap& b = slot->bitmap;
  if (b.pixel_mode != FT_PIXEL_MODE_GRAY) return image;
  image.left = slot->bitmap_left;
  image.top = slot->bitmap_top;
  image.width = static_cast<int>(b.width);
  image.rows = static_cast<int>(b.rows);
  image.coverage.resize(size_t(image.width) * image.rows);
  for (int y = 0; y < image.rows; ++y) {
    // Pitch may exceed the width, so rows are copied singly. A negative pitch stores the bottom
    // row first: with 3 rows and pitch -8, row 0 starts at byte 16.
    const uint8_t* src = b.buffer + (b.pitch >= 0 ? y * b.pitch : (image.rows - 1 - y) * -b.pitch);
    std::copy(src, src + image.width, image.coverage.begin() + size_t(y) * image.width);
  }
  return image;
}

const Font* Font::FallbackFor(char32_t c) {
  auto it = fallbacks_.find(c);
  if (it != fallbacks_.end()) return it->second;
  std::lock_guard<std::recursive_mutex> lock(State().mutex);
  const Font* found = nullptr;
  // The default face first, so that Latin text in a face of another script looks the same
  // everywhere; then whatever installed face has the character.
  if (const MemoryFace* m = FindMemoryFace(kDefaultFace, weight_)) {
    const Font* f = FontFromMemory(*m, pixel_size_, weight_);
    // When this font already is the default face, MakeFont can hand back this same object, which
    // would be no fallback.
    if (f && f != this && f->HasChar(c)) found = f;
  }
  if (!found) {
    if (auto sys = MatchSystemFace("", weight_, c, false)) {
      const Font* f = FontFromSystem(*sys, pixel_size_, weight_);
      if (f && f != this && f->HasChar(c)) found = f;
    }
  }
  // Null is kept too, so a character that no face has is searched for once.
  fallbacks_[c] = found;
  return found;
}

bool AddFontMemResource(const void* data, size_t size, std::string_view family) {
  FontState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (!Library() || !data || size == 0) return false;
  auto m = std::make_unique<MemoryFace>();
  m->bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(s.library, m->bytes.data(), static_cast<FT_Long>(size), 0, &face) != 0) {
    return false;
  }
  // The face is open only to check the data and read weight and name; family_name belongs to it,
  // so it is copied before closing.
  m->weight = FaceWeight(face);
  m->family = family.empty() ? std::string(face->family_name ? face->family_name : "") : std::string(family);
  FT_Done_Face(face);
  s.memory_faces.push_back(std::move(m));
  return true;
}

void LoadEmbeddedFonts() {
  FontState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.embedded_loaded) return;
  // Set before loading, so a resource that is missing or unreadable is skipped and not retried.
  s.embedded_loaded = true;
  for (const auto& f : kEmbeddedFonts) {
    std::string_view data;
    if (platform::resources::OwnResource("FONT", f.resource, &data)) {
      AddFontMemResource(data.data(), data.size(), f.family);
    }
  }
}

bool FontFamilyExists(std::string_view face) {
  if (face.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(State().mutex);
  for (const auto& m : State().memory_faces) {
    if (SameFace(m->family, face)) return true;
  }
  if (const char* substitute = SubstituteFamily(face)) return SystemFamilyExists(substitute);
  return SystemFamilyExists(face);
}

std::string FontKey(std::string_view face, float size, int weight) {
  std::string f(face);
  // The first pass only measures; n leaves out the terminating null, which the second pass writes
  // just past the size. FontKey("Noto Sans", -12.5, 700) is "Noto Sans-12.500000-normal-700".
  int n = std::snprintf(nullptr, 0, "%s-%f-%s-%i", f.c_str(), std::fabs(size), "normal", weight);
  std::string key(static_cast<size_t>(n), '\0');
  std::snprintf(key.data(), key.size() + 1, "%s-%f-%s-%i", f.c_str(), std::fabs(size), "normal", weight);
  return key;
}

const Font* GetFont(std::string_view face, int weight, float size) {
  FontState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  std::string key = FontKey(face, size, weight);
  auto it = s.cache.find(key);
  if (it != s.cache.end()) return it->second;
  int px = PixelSize(size);
  const Font* font = CreateFont(face, weight, px);
  if (!font && !SameFace(face, kDefaultFace)) font = CreateFont(kDefaultFace, weight, px);
  if (!font) {
    if (auto f = MatchSystemFace("", weight, 0, false)) font = FontFromSystem(*f, px, weight);
  }
  // Counts cache misses: it also rises when the result is null or an already existing font, but
  // not for fonts made by FallbackFor.
  ++s.created;
  s.cache.emplace(key, font);
  return font;
}

size_t FontsCreated() {
  std::lock_guard<std::recursive_mutex> lock(State().mutex);
  return State().created;
}

}  // namespace ui
