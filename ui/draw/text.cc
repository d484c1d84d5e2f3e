/*
 * Lays out and draws UTF-16 text. LayoutText splits it into paragraphs, Shape turns each into
 * positioned glyphs with HarfBuzz, BreakParagraph or PathEllipsis fits them to the width, and
 * RenderLine writes glyph coverage into a bitmap. DrawText runs this on a shared scratch bitmap in
 * a fixed order: clear, lay out, tint, blend. Horizontal positions stay in 26.6 fixed point (64
 * units to a pixel) until a line is measured or a glyph is placed.
 */
#include "ui/draw/text.h"

#include "base/strings/utf.h"

#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "ui/draw/font_face.h"

namespace ui {

namespace {

// Text drawing shares the glyph caches and the scratch bitmap: one caller at a time.
std::mutex& TextMutex() {
  // LayoutText and EnsureScratchBitmap take no lock; DrawText and MeasureText hold this one around
  // them. It is not recursive, so code running under it must not call those two.
  static std::mutex m;
  return m;
}

std::unique_ptr<Bitmap>& Scratch() {
  static std::unique_ptr<Bitmap>* scratch = new std::unique_ptr<Bitmap>;
  return *scratch;
}

// Reads one character at i and reports its length in units: D83D DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600, length 2. An unpaired surrogate comes back as it is, with length 1. i must be
// below s.size().
char32_t DecodeUtf16(std::u16string_view s, size_t i, size_t* length) {
  char16_t c = s[i];
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    *length = 2;
    return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  }
  *length = 1;
  return c;
}

// Characters that belong to the preceding character's face (marks, joiners, selectors).
bool JoinsPrevious(char32_t c) {
  hb_unicode_general_category_t cat = hb_unicode_general_category(hb_unicode_funcs_get_default(), c);
  return cat == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK || cat == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
         cat == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK || c == 0x200C || c == 0x200D ||
         (c >= 0xFE00 && c <= 0xFE0F);
}

// A no-break space is not listed, so no line breaks at it.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == 0x3000; }

// Characters between which a line may break without a blank.
bool IsIdeographic(char16_t c) {
  return (c >= 0x2E80 && c <= 0x2FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x3000 && c <= 0x303F);
}

struct Glyph {
  Font* font;
  uint32_t id;
  uint32_t cluster;  // first code unit of the glyph's cluster
  int32_t advance;   // 26.6
  int32_t x_offset;
  int32_t y_offset;
};

// One line of shaped text. caret[i] is the pen position (26.6) before code unit i; only cluster
// starts may begin or end a line.
struct Shaped {
  std::u16string text;
  std::vector<Glyph> glyphs;
  // Parallel to glyphs. It keeps positions that caret cannot give when one cluster has several
  // glyphs.
  std::vector<int32_t> glyph_pen;   // pen before each glyph
  std::vector<int32_t> caret;       // text.size() + 1 entries
  std::vector<bool> cluster_start;  // text.size() + 1 entries
  int32_t Width(size_t from, size_t to) const { return caret[to] - caret[from]; }
};

// Rounds to the nearest pixel, halves upward: 95 (1.48 px) gives 1 and 96 (1.5 px) gives 2.
int PixelsOf(int32_t v) { return (v + 32) >> 6; }

// Splits the text into runs of one font, shapes each run and lays the glyphs along a single pen
// that carries on across runs. Empty text gives no glyphs and a single caret at 0.
Shaped Shape(Font* primary, std::u16string_view text) {
  Shaped out;
  out.text.assign(text);
  const size_t n = text.size();
  out.caret.assign(n + 1, 0);
  out.cluster_start.assign(n + 1, false);
  out.cluster_start[n] = true;

  // Runs of one face each: the primary face where it has the character, else a fallback.
  struct Run {
    size_t start, length;
    Font* font;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < n;) {
    size_t len = 1;
    char32_t c = DecodeUtf16(text, i, &len);
    Font* font = primary;
    // A mark stays with its base character even if that face lacks it, since separate runs could
    // not combine them. A blank stays with the previous run when possible, so spaces do not chop
    // fallback text into many runs.
    if (!runs.empty() && (JoinsPrevious(c) || (IsBlank(text[i]) && runs.back().font->HasChar(c)))) {
      font = runs.back().font;
    } else if (!primary->HasChar(c) && c >= 0x20) {
      // Control characters below 0x20 never get here and stay in the primary face. Without a
      // fallback the primary face is kept as well.
      if (const Font* f = primary->FallbackFor(c)) font = const_cast<Font*>(f);
    }
    if (!runs.empty() && runs.back().font == font) {
      runs.back().length += len;
    } else {
      runs.push_back({i, len, font});
    }
    i += len;
  }

  hb_buffer_t* buffer = hb_buffer_create();
  int32_t pen = 0;
  std::vector<int32_t> cluster_pen(n + 1, -1);
  for (const Run& run : runs) {
    hb_buffer_clear_contents(buffer);
    // The whole text is passed with the run as a window: HarfBuzz sees the neighbouring characters
    // as context, and cluster values index the full text, not the run.
    hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text.data()), static_cast<int>(n),
                        static_cast<unsigned>(run.start), static_cast<int>(run.length));
    hb_buffer_guess_segment_properties(buffer);
    // Set after the guess, which would choose right to left for some scripts. Carets and line
    // widths rely on the pen advancing in text order.
    hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
    hb_shape(run.font->hb(), buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned g = 0; g < count; ++g) {
      uint32_t cluster = info[g].cluster;
      // Only the first glyph of a cluster sets its pen; -1 marks units where no cluster has begun.
      if (cluster < n && cluster_pen[cluster] < 0) {
        cluster_pen[cluster] = pen;
        out.cluster_start[cluster] = true;
      }
      int32_t advance = pos[g].x_advance + run.font->bold_advance();
      out.glyphs.push_back({run.font, info[g].codepoint, cluster, advance, pos[g].x_offset, pos[g].y_offset});
      out.glyph_pen.push_back(pen);
      pen += advance;
    }
  }
  hb_buffer_destroy(buffer);
  // Carets: a cluster start has its pen; the units inside a cluster share the cluster's start.
  int32_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    // With a surrogate pair at units 1 and 2 whose cluster starts at pen 640, both carets are 640,
    // so Width never measures part of a cluster.
    if (out.cluster_start[i]) last = cluster_pen[i];
    out.caret[i] = last;
  }
  out.caret[n] = pen;
  return out;
}

struct Line {
  // Shared, because the lines broken from one paragraph all index the same shaping.
  std::shared_ptr<Shaped> shaped;  // the shaping this line's glyphs come from
  size_t from, to;                 // code units [from, to) of shaped->text
  int width;                       // pixels, trailing blanks excluded
};

// Moves to back over trailing blanks, then on to a cluster start if it landed inside a cluster.
// The result is never below from, so an all-blank range becomes empty.
size_t TrimBlanks(const Shaped& s, size_t from, size_t to) {
  while (to > from && IsBlank(s.text[to - 1])) --to;
  while (to > from && !s.cluster_start[to]) --to;
  return to;
}

// In "ab cd" the only break is before c: blanks stay at the end of the line they follow.
// Ideographs also allow a break on either side, but never before a blank.
bool BreakBefore(const Shaped& s, size_t i) {
  if (i == 0 || i >= s.text.size() || !s.cluster_start[i]) return false;
  char16_t prev = s.text[i - 1], cur = s.text[i];
  if (IsBlank(prev) && !IsBlank(cur)) return true;
  return (IsIdeographic(prev) || IsIdeographic(cur)) && !IsBlank(cur);
}

// Greedy word breaking of one paragraph into lines no wider than width where possible.
void BreakParagraph(const std::shared_ptr<Shaped>& s, int width, std::vector<Line>& lines) {
  const size_t n = s->text.size();
  // Pixels to 26.6 units. With 10-pixel characters and width 50, "aaa bb cc" breaks as follows:
  // "aaa" takes 30 and fits, "aaa bb" takes 60 and does not, so the first line is "aaa"; "bb cc"
  // takes exactly 50 and forms the second.
  const int32_t limit = width * 64;
  size_t start = 0;
  while (start < n) {
    // The furthest break position whose line (without trailing blanks) fits.
    size_t fit = start;
    size_t first_word_end = n;
    for (size_t b = start + 1; b <= n; ++b) {
      if (b < n && !BreakBefore(*s, b)) continue;
      if (first_word_end == n) first_word_end = b;
      // Measured without trailing blanks, so a blank that hangs past the edge does not push its
      // word to the next line.
      if (s->Width(start, TrimBlanks(*s, start, b)) > limit) break;
      fit = b;
    }
    if (fit == start) {
      // Not even the first word fits: break it where it overflows, after one cluster at least.
      fit = start + 1;
      while (fit < n && !s->cluster_start[fit]) ++fit;
      // Adds clusters while they fit, up to the end of the first word. The one cluster taken
      // beforehand is kept even if it is too wide; otherwise start would not advance and the outer
      // loop would never end.
      for (size_t j = fit + 1; j <= first_word_end; ++j) {
        if (!s->cluster_start[j]) continue;
        if (s->Width(start, j) > limit) break;
        fit = j;
      }
    }
    size_t end = TrimBlanks(*s, start, fit);
    lines.push_back({s, start, end, PixelsOf(s->Width(start, end))});
    // Continues at the break, past any blanks there, so a wrapped line does not begin with a
    // blank.
    start = fit;
    while (start < n && IsBlank(s->text[start])) ++start;
  }
}

// Replaces the middle of a path that is too wide with "...", keeping its last component
// (from the last '/' or '\').
std::shared_ptr<Shaped> PathEllipsis(Font* font, std::shared_ptr<Shaped> s, int width) {
  const int32_t limit = width * 64;
  if (s->Width(0, s->text.size()) <= limit) return s;
  size_t sep = s->text.find_last_of(u"/\\");
  // Without a separator the whole text counts as head and the tail is empty, so the dots end up at
  // the end.
  size_t head_end = sep == std::u16string::npos ? s->text.size() : sep;
  while (head_end > 0 && !s->cluster_start[head_end]) --head_end;
  const std::u16string tail = s->text.substr(head_end);
  Shaped dots = Shape(font, u"...");
  const int32_t rest = dots.Width(0, 3) + s->Width(head_end, s->text.size());
  size_t keep = 0;
  // Searches for the longest head that fits beside the dots and tail. With 10-pixel characters and
  // width 140, "/dir/x/file.txt" has a tail of 9 characters, so dots and tail take 120 and 2
  // characters remain: "/d.../file.txt". If no head fits, keep stays 0 and the result may exceed
  // the width.
  for (size_t k = head_end; k > 0; --k) {
    if (s->cluster_start[k] && s->Width(0, k) + rest <= limit) {
      keep = k;
      break;
    }
  }
  // Shaped again as a new string, so line ranges must be taken from the returned object, not from
  // s.
  return std::make_shared<Shaped>(Shape(font, s->text.substr(0, keep) + u"..." + tail));
}

// Clears the top-left width x height part: only that part is tinted and blended, so text that
// overflows it may leave anything behind in the rest.
void ClearPart(Bitmap& bm, int width, int height) {
  width = std::min(width, bm.width());
  height = std::min(height, bm.height());
  for (int y = 0; y < height; ++y) std::memset(bm.row(y), 0, size_t(width) * 4);
}

Font* DefaultFont() { return const_cast<Font*>(GetFont(kDefaultFace, 400, 16)); }

void PutCoverage(Bitmap& target, int x0, int y0, const GlyphImage& g) {
  for (int gy = 0; gy < g.rows; ++gy) {
    int y = y0 + gy;
    if (y < 0 || y >= target.height()) continue;
    uint8_t* row = target.row(y);
    const uint8_t* cov = g.coverage.data() + size_t(gy) * g.width;
    for (int gx = 0; gx < g.width; ++gx) {
      int x = x0 + gx;
      if (x < 0 || x >= target.width() || cov[gx] == 0) continue;
      uint8_t* p = row + size_t(x) * 4;
      unsigned old = p[0];
      // Overlapping glyphs add coverage to what is still uncovered: 128 over 128 gives 128 + (128
      // * 127 + 127) / 255 = 192. Alpha is left alone here; TintScratch fills it in.
      unsigned v = old + (cov[gx] * (255 - old) + 127) / 255;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
}

void RenderLine(Bitmap& target, const Line& line, int x, int baseline) {
  const Shaped& s = *line.shaped;
  // Glyph pens count from the paragraph's start; subtracting the line's first caret makes the line
  // begin at x.
  const int32_t origin = s.caret[line.from];
  for (size_t g = 0; g < s.glyphs.size(); ++g) {
    const Glyph& glyph = s.glyphs[g];
    // Skips glyphs of other lines and the blanks trimmed from this one.
    if (glyph.cluster < line.from || glyph.cluster >= line.to) continue;
    int32_t pen = s.glyph_pen[g];
    const GlyphImage& image = glyph.font->Glyph(glyph.id);
    if (image.coverage.empty()) continue;
    int gx = x + PixelsOf(pen - origin + glyph.x_offset) + image.left;
    // Glyph offsets and top point up while bitmap rows count down, hence the subtractions.
    int gy = baseline - PixelsOf(glyph.y_offset) - image.top;
    PutCoverage(target, gx, gy, image);
  }
}

}  // namespace

unsigned LayoutFlags(const std::vector<bool>& layout, unsigned base) {
  // The position in layout selects the flag, so this order is part of the interface: {true, false,
  // true} adds kTextSingleLine and kTextVCenter. Entries after the fourth are ignored.
  static constexpr unsigned kFlags[] = {kTextSingleLine, kTextCenter, kTextVCenter, kTextPathEllipsis};
  unsigned flags = base;
  for (size_t i = 0; i < layout.size() && i < 4; ++i) {
    if (layout[i]) flags |= kFlags[i];
  }
  return flags;
}

IntRect LayoutText(Bitmap* target, std::u16string_view text, const Font* font_handle, const IntRect& rect,
                   unsigned flags) {
  Font* font = const_cast<Font*>(font_handle);
  // A null font means the default face; if that is missing too, the extent is empty and nothing is
  // drawn.
  if (!font) font = DefaultFont();
  IntRect extent{rect.x, rect.y, 0, 0};
  if (!font || text.empty()) return extent;

  // Paragraphs: one with a single line (line breaks drawn as blanks), else split at CR, LF, CRLF.
  std::vector<std::u16string> paragraphs;
  if (flags & kTextSingleLine) {
    std::u16string one(text);
    std::replace(one.begin(), one.end(), u'\r', u' ');
    std::replace(one.begin(), one.end(), u'\n', u' ');
    paragraphs.push_back(std::move(one));
  } else {
    size_t start = 0;
    // Runs one step past the end to emit the last paragraph. "a\r\nb" gives "a" and "b", and "a\n"
    // gives "a" and an empty paragraph that still takes a line's height.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == u'\r' || text[i] == u'\n') {
        paragraphs.emplace_back(text.substr(start, i - start));
        if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n') ++i;
        start = i + 1;
      }
    }
  }

  std::vector<Line> lines;
  const bool wrap = (flags & kTextWordBreak) && !(flags & kTextSingleLine) && !(flags & kTextPathEllipsis);
  for (const auto& p : paragraphs) {
    auto shaped = std::make_shared<Shaped>(Shape(font, p));
    if (flags & kTextPathEllipsis) shaped = PathEllipsis(font, shaped, rect.width);
    // BreakParagraph adds no line for an empty paragraph, so those take the other branch.
    if (wrap && !p.empty()) {
      BreakParagraph(shaped, rect.width, lines);
    } else {
      size_t end = shaped->text.size();
      lines.push_back({shaped, 0, end, PixelsOf(shaped->Width(0, end))});
    }
  }

  const int line_height = font->line_height();
  for (const Line& l : lines) extent.width = std::max(extent.width, l.width);
  extent.height = static_cast<int>(lines.size()) * line_height;
  if ((flags & kTextCalcRect) || !target) return extent;

  int y = rect.y;
  // Only single-line text is centred vertically. A line taller than the rectangle starts above it:
  // heights 10 and 14 give an offset of -2.
  if ((flags & kTextSingleLine) && (flags & kTextVCenter)) y = rect.y + (rect.height - line_height) / 2;
  for (const Line& l : lines) {
    int x = rect.x;
    if (flags & kTextCenter) x = rect.x + (rect.width - l.width) / 2;
    RenderLine(*target, l, x, y + font->ascent());
    y += line_height;
  }
  return extent;
}

Bitmap* EnsureScratchBitmap(DrawContext&, int width, int height) {
  std::unique_ptr<Bitmap>& scratch = Scratch();
  // A replacement has exactly the requested size: 100 x 20 asked for 50 x 30 becomes 50 x 30. It
  // frees the old bitmap, so earlier pointers are invalid. If creation fails the old one, possibly
  // too small or null, is returned.
  if (!scratch || scratch->width() < width || scratch->height() < height) {
    auto fresh = Bitmap::Create(width, height);
    if (fresh) scratch = std::move(fresh);
  }
  return scratch.get();
}

// Reads coverage from the first byte of each pixel and writes premultiplied colour with that
// coverage as alpha. Full red at coverage 128 gives (255 * 128) >> 8 = 127 with alpha 128, so no
// channel exceeds alpha. color.alpha is not used here; DrawText passes it to the blend.
void TintScratch(Bitmap& scratch, int width, int height, const Color& color) {
  const unsigned r = static_cast<unsigned>(std::clamp(color.red, 0.0f, 1.0f) * 255);
  const unsigned g = static_cast<unsigned>(std::clamp(color.green, 0.0f, 1.0f) * 255);
  const unsigned b = static_cast<unsigned>(std::clamp(color.blue, 0.0f, 1.0f) * 255);
  width = std::min(width, scratch.width());
  height = std::min(height, scratch.height());
  for (int y = 0; y < height; ++y) {
    uint8_t* p = scratch.row(y);
    for (int x = 0; x < width; ++x, p += 4) {
      unsigned c = p[0];
      p[0] = static_cast<uint8_t>((b * c) >> 8);
      p[1] = static_cast<uint8_t>((g * c) >> 8);
      p[2] = static_cast<uint8_t>((r * c) >> 8);
      p[3] = static_cast<uint8_t>(c);
    }
  }
}

void DrawRoundRectOutline(Bitmap& target, int width, int height, int ellipse_width, int ellipse_height) {
  width = std::min(width, target.width());
  height = std::min(height, target.height());
  if (width <= 0 || height <= 0) return;
  const int ew = std::clamp(ellipse_width, 0, width), eh = std::clamp(ellipse_height, 0, height);
  // Is the pixel of an ew x eh box inside the ellipse inscribed in it (by its centre)?
  auto inside = [&](int bx, int by) {
    if (bx < 0 || by < 0 || bx >= ew || by >= eh) return false;
    // Pixel centres are scaled so that the ellipse is the unit circle. In a 4 x 4 box, pixel (0,0)
    // gives 0.5625 + 0.5625 = 1.125, outside, and (1,0) gives 0.625, inside.
    double dx = (bx + 0.5 - ew / 2.0) / (ew / 2.0), dy = (by + 0.5 - eh / 2.0) / (eh / 2.0);
    return dx * dx + dy * dy <= 1.0;
  };
  auto set = [&](int x, int y) {
    uint8_t* p = target.row(y) + size_t(x) * 4;
    p[0] = p[1] = p[2] = 255;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Corner boxes: the ellipse's outline quarter; elsewhere the rectangle's edges.
      bool left = x < ew / 2, right = x >= width - ew / 2, top = y < eh / 2, bottom = y >= height - eh / 2;
      if ((left || right) && (top || bottom) && ew > 1 && eh > 1) {
        // Maps a right-hand corner onto the right half of the ellipse box: with width 20 and ew 4,
        // x = 19 becomes 3. An inside pixel with an outside neighbour is on the outline.
        int bx = left ? x : x - (width - ew);
        int by = top ? y : y - (height - eh);
        if (inside(bx, by) &&
            (!inside(bx - 1, by) || !inside(bx + 1, by) || !inside(bx, by - 1) || !inside(bx, by + 1))) {
          set(x, y);
        }
      } else if (x == 0 || y == 0 || x == width - 1 || y == height - 1) {
        set(x, y);
      }
    }
  }
}

void DrawText(DrawContext& context, std::u16string_view text, const Font* font, const Color& color, const Rect& rect,
              unsigned layout, const Bitmap* icon, const Rect& icon_box, const Color* frame_color) {
  const int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
  if (w <= 0 || h <= 0) return;
  // Held to the end, because the frame drawn later uses the same scratch bitmap as the text.
  std::lock_guard<std::mutex> lock(TextMutex());
  const int rx = static_cast<int>(rect.x), ry = static_cast<int>(rect.y);
  const unsigned flags = kTextWordBreak | kTextNoClip | layout;

  Bitmap* scratch = EnsureScratchBitmap(context, w, h);
  if (!scratch) return;
  ClearPart(*scratch, w, h);
  LayoutText(scratch, text, font, {0, 0, w, h}, flags);
  TintScratch(*scratch, w, h, color);
  const uint8_t text_alpha = ConstantAlpha(color.alpha);
  AlphaBlend(context, {rx, ry, w, h}, *scratch, {0, 0, w, h}, text_alpha);

  if (!icon && !frame_color) return;
  // DrawText needs the text's size only to place an icon or frame, so the second layout, which
  // draws nothing, waits until here.
  IntRect measured = LayoutText(nullptr, text, font, {0, 0, w, h}, kTextCalcRect | kTextWordBreak | layout);
  int right = measured.width, bottom = measured.height;
  if (icon) {
    const int box_x = static_cast<int>(icon_box.x), box_y = static_cast<int>(icon_box.y);
    const int box_w = static_cast<int>(icon_box.width), box_h = static_cast<int>(icon_box.height);
    // Centred text ends at (text + w) / 2: 40 pixels in 100 end at 70, and the icon goes there,
    // shifted by box_x.
    int x = (layout & kTextCenter) ? rx + box_x + (right + w) / 2 : rx + box_x + right;
    int y = ry + box_y;
    FillRect(context, icon, {x, y, box_w, box_h}, {0, 0, box_w, box_h}, text_alpha);
    right += box_w;
    bottom = std::max(bottom, box_h);
  }
  if (frame_color) {
    const int fw = right + 12, fh = bottom + 4;
    // May replace the bitmap that scratch points to. The text is already blended by now, and
    // scratch must not be used after this.
    Bitmap* frame = EnsureScratchBitmap(context, fw, fh);
    if (!frame) return;
    ClearPart(*frame, fw, fh);
    DrawRoundRectOutline(*frame, fw, fh, 4, 4);
    TintScratch(*frame, fw, fh, *frame_color);
    // The 6 and 2 pixel shifts are half of the added 12 and 4, which leaves equal margins around
    // left-aligned text without an icon.
    AlphaBlend(context, {rx - 6, ry - 2, fw, fh}, *frame, {0, 0, fw, fh}, ConstantAlpha(frame_color->alpha));
  }
}

void DrawLabelText(DrawContext& context, std::string_view text, float size, std::string_view face, int weight,
                   const Color& color, const Rect& rect, unsigned layout) {
  DrawText(context, Utf8ToUtf16(text), GetFont(face, weight, size), color, rect, layout, nullptr, {}, nullptr);
}

void MeasureText(DrawContext&, std::string_view text, float size, std::string_view face, int weight, unsigned layout,
                 int* width, int* height) {
  const Font* font = GetFont(face, weight, size);
  std::lock_guard<std::mutex> lock(TextMutex());
  // On entry *width is the wrapping width; *height does not influence the result. Both are then
  // overwritten with the measured size.
  IntRect r =
      LayoutText(nullptr, Utf8ToUtf16(text), font, {0, 0, *width, *height}, kTextCalcRect | kTextWordBreak | layout);
  *width = r.width;
  *height = r.height;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  // The base library's conversion, over a terminated copy; a UTF-8 text never needs more
  // UTF-16 units than it has bytes.
  const std::string text(s);
  std::u16string out(text.size() + 1, u'\0');
  size_t written = 0;
  // The source is passed as a C string, so text after an embedded NUL is dropped.
  Halvorn::String::Utf8ToUtf16(out.data(), out.size(), text.c_str(), &written);
  out.resize(written);
  return out;
}

}  // namespace ui
