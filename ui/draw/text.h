// Text layout and drawing over FreeType and HarfBuzz.
//
// Text is laid out the way the window's text routine always did: lines of the font's ascent plus
// descent, broken at blanks (and between CJK characters) when word breaking is asked for, a word
// longer than a line broken where it overflows; centred per line; vertical centring only for a
// single line; a path ellipsis that keeps the last path component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/draw/bitmap.h"
#include "ui/draw/font.h"
#include "ui/draw/geometry.h"

namespace ui {

// Layout flags.
enum TextFlags : unsigned {
  kTextCenter = 0x0001,
  kTextVCenter = 0x0004,
  kTextWordBreak = 0x0010,
  kTextSingleLine = 0x0020,
  kTextNoClip = 0x0100,
  kTextCalcRect = 0x0400,
  kTextPathEllipsis = 0x4000,
};

// base plus one flag per true entry of a layout's bools: single line, centred horizontally,
// centred vertically, path ellipsis.
unsigned LayoutFlags(const std::vector<bool>& layout, unsigned base = 0);

// Lays out text in rect with the flags and, unless kTextCalcRect is given, renders white
// coverage into the blue, green and red bytes of target (alpha untouched), clipped to the
// bitmap. Returns the text's extent: rect's origin, the widest line's width and the lines'
// total height. A null font uses the context's default font (the default face at 16 pixels).
IntRect LayoutText(Bitmap* target, std::u16string_view text, const Font* font, const IntRect& rect, unsigned flags);

// The process's scratch bitmap, grown (never shrunk) to at least width x height: a new one of
// exactly the requested size replaces one that is narrower or lower.
Bitmap* EnsureScratchBitmap(DrawContext& context, int width, int height);

// Turns white coverage in the scratch bitmap's top-left width x height part into premultiplied
// colour: c := blue byte; blue, green, red := (B, G, R x c) >> 8; alpha := c.
void TintScratch(Bitmap& scratch, int width, int height, const Color& color);

// Draws text in colour into rect of the context's target, optionally with an icon after it and
// a rounded frame around it (when frame_color is not null). Nothing is drawn unless the
// rectangle's whole-pixel width and height are positive.
void DrawText(DrawContext& context, std::u16string_view text, const Font* font, const Color& color, const Rect& rect,
              unsigned layout, const Bitmap* icon, const Rect& icon_box, const Color* frame_color);

// UTF-8 text in the named face, size and weight, without icon and frame.
void DrawLabelText(DrawContext& context, std::string_view text, float size, std::string_view face, int weight,
                   const Color& color, const Rect& rect, unsigned layout);

// Extent of UTF-8 text laid out with word breaking and the layout flags in 0, 0, width, height:
// width and height become the widest line's width and the lines' total height.
void MeasureText(DrawContext& context, std::string_view text, float size, std::string_view face, int weight,
                 unsigned layout, int* width, int* height);

// 1-pixel outline of the rectangle 0, 0, width, height (right and bottom exclusive) with
// rounded corners of the given ellipse size, in white coverage (blue, green and red bytes).
void DrawRoundRectOutline(Bitmap& target, int width, int height, int ellipse_width, int ellipse_height);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace ui
