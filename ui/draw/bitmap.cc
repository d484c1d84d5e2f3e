/*
 * Allocates 32-bit premultiplied bitmaps and blends them onto a context's target. The Bitmap
 * drawing methods, FillRect and DrawImage all end in AlphaBlend, which checks the rectangles,
 * clips the destination and hands one row at a time to BlendRowOver. That function takes four
 * pixels at once where SSE2 is available and finishes the row with scalar code using the same
 * rounding. Because colours are already multiplied by alpha, a constant alpha has to scale all
 * four channels.
 */
#include "ui/draw/bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ui {

std::unique_ptr<Bitmap> Bitmap::Create(int width, int height) {
  int rows = height < 0 ? -height : height;
  // Both limits matter: 16384 x 4096 is exactly kMaxPixels and passes, while 16384 x 16384 passes
  // the side test but fails the pixel count.
  if (width <= 0 || rows <= 0 || width > kMaxSide || rows > kMaxSide || int64_t{width} * rows > kMaxPixels) {
    return nullptr;
  }
  // The trailing () zeroes the pixels, and nothrow turns a failed allocation into the null tested
  // next.
  std::unique_ptr<uint8_t[]> bits(new (std::nothrow) uint8_t[size_t(width) * rows * 4]());
  if (!bits) return nullptr;
  return std::unique_ptr<Bitmap>(new Bitmap(width, rows, height > 0, std::move(bits)));
}

Bitmap::Bitmap(int width, int height, bool bottom_up, std::unique_ptr<uint8_t[]> bits)
    : width_(width), height_(height), bottom_up_(bottom_up), bits_(std::move(bits)) {}

void Bitmap::Draw(DrawContext& context, int x, int y, uint8_t constant_alpha) const {
  AlphaBlend(context, {x, y, width_, height_}, *this, {0, 0, width_, height_}, constant_alpha);
}

void Bitmap::DrawPart(DrawContext& context, const IntRect& destination, const IntRect& source,
                      uint8_t constant_alpha) const {
  AlphaBlend(context, destination, *this, source, constant_alpha);
}

// Goes through the virtual DrawPart, so a subclass overriding DrawPart also changes DrawScaled and
// DrawAt, but not Draw, which calls AlphaBlend itself.
void Bitmap::DrawScaled(DrawContext& context, const IntRect& destination, uint8_t constant_alpha) const {
  DrawPart(context, destination, {0, 0, width_, height_}, constant_alpha);
}

void Bitmap::DrawAt(DrawContext& context, int x, int y, uint8_t constant_alpha) const {
  DrawScaled(context, {x, y, width_, height_}, constant_alpha);
}

void Bitmap::Clear() { std::memset(bits_.get(), 0, stride() * height_); }

namespace {

// Each byte of x times a / 255, rounded (two channels per multiplication).
inline uint32_t MulBytes(uint32_t x, uint32_t a) {
  // Each product is at most 255 * 255 = 65025, so it fits its 16-bit half even after the rounding
  // terms and never carries into its neighbour. For 200 * 128: 25600 + 128 = 25728, plus 25728 >>
  // 8 = 100 gives 25828, and >> 8 yields 100.
  uint32_t rb = (x & 0x00FF00FFu) * a + 0x00800080u;
  rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
  uint32_t ag = ((x >> 8) & 0x00FF00FFu) * a + 0x00800080u;
  // These two channels belong in the high bytes, so the result is masked in place instead of
  // shifted down.
  ag = (ag + ((ag >> 8) & 0x00FF00FFu)) & 0xFF00FF00u;
  return rb | ag;
}

// Byte-wise saturating sum.
inline uint32_t AddBytes(uint32_t x, uint32_t y) {
  uint32_t rb = (x & 0x00FF00FFu) + (y & 0x00FF00FFu);
  // A carry turns 0x100 into 0xFF, which fills the byte: 200 + 100 = 0x12C becomes 0x1FF and is
  // masked to 255. Without a carry only bit 8 is set, and the mask drops it.
  rb |= 0x01000100u - ((rb >> 8) & 0x00010001u);
  uint32_t ag = ((x >> 8) & 0x00FF00FFu) + ((y >> 8) & 0x00FF00FFu);
  ag |= 0x01000100u - ((ag >> 8) & 0x00010001u);
  return (rb & 0x00FF00FFu) | ((ag & 0x00FF00FFu) << 8);
}

inline uint32_t OverPixel(uint32_t d, uint32_t s) {
  uint32_t sa = s >> 24;
  if (sa == 255) return s;
  // Tests the whole pixel, not just alpha: a pixel with zero alpha but non-zero colour still adds
  // its colour to the destination.
  if (s == 0) return d;
  return AddBytes(s, MulBytes(d, 255 - sa));
}

#if defined(__SSE2__)
// x (eight 16-bit lanes) times m / 255, rounded.
inline __m128i MulDiv255(__m128i x, __m128i m) {
  // The low 16 bits hold the full product for byte-sized inputs. The shifts must be logical, as
  // sums can exceed 32767.
  __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, m), _mm_set1_epi16(0x80));
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}

// Alpha of each of two pixels (in 16-bit lanes) spread over its four lanes.
inline __m128i SpreadAlpha(__m128i px16) {
  // Lane 3 of each pixel is alpha, the top byte of the little-endian 32-bit value.
  __m128i a = _mm_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
}

// Four pixels of source over four of destination.
inline __m128i Over4(__m128i d, __m128i s) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ff = _mm_set1_epi16(0xFF);
  __m128i slo = _mm_unpacklo_epi8(s, zero), shi = _mm_unpackhi_epi8(s, zero);
  __m128i dlo = _mm_unpacklo_epi8(d, zero), dhi = _mm_unpackhi_epi8(d, zero);
  dlo = MulDiv255(dlo, _mm_sub_epi16(ff, SpreadAlpha(slo)));
  dhi = MulDiv255(dhi, _mm_sub_epi16(ff, SpreadAlpha(shi)));
  return _mm_adds_epu8(s, _mm_packus_epi16(dlo, dhi));
}

// Four source pixels times the constant alpha.
inline __m128i Scale4(__m128i s, __m128i k) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = MulDiv255(_mm_unpacklo_epi8(s, zero), k);
  __m128i hi = MulDiv255(_mm_unpackhi_epi8(s, zero), k);
  return _mm_packus_epi16(lo, hi);
}
#endif

}  // namespace

void BlendRowOver(uint32_t* dst, const uint32_t* src, int count, uint8_t constant_alpha) {
  if (constant_alpha == 0) return;
  int i = 0;
#if defined(__SSE2__)
  const __m128i alpha_mask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i k = _mm_set1_epi16(constant_alpha);
  // Stops when fewer than four pixels remain; i carries over to the scalar loops below, which do
  // the whole row when SSE2 is absent. Loads and stores are unaligned because a row may start at
  // any x.
  for (; i + 4 <= count; i += 4) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (constant_alpha != 255) s = Scale4(s, k);
    __m128i a = _mm_and_si128(s, alpha_mask);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(s, _mm_setzero_si128())) == 0xFFFF) continue;
    // Four opaque pixels replace the destination, so it need not be read.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(a, alpha_mask)) == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), s);
      continue;
    }
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Over4(d, s));
  }
#endif
  if (constant_alpha == 255) {
    for (; i < count; ++i) dst[i] = OverPixel(dst[i], src[i]);
  } else {
    for (; i < count; ++i) dst[i] = OverPixel(dst[i], MulBytes(src[i], constant_alpha));
  }
}

bool AlphaBlend(DrawContext& context, const IntRect& dst, const Bitmap& source, const IntRect& src,
                uint8_t constant_alpha) {
  Bitmap* target = context.target();
  if (!target || dst.width <= 0 || dst.height <= 0 || src.width <= 0 || src.height <= 0) {
    return false;
  }
  // A source rectangle reaching outside the source bitmap is refused.
  if (src.x < 0 || src.y < 0 || int64_t{src.x} + src.width > source.width() ||
      int64_t{src.y} + src.height > source.height()) {
    return false;
  }
  // Clip the destination to the target.
  int x0 = std::max(dst.x, 0);
  int y0 = std::max(dst.y, 0);
  // Right and bottom edges are summed in 64 bits so that a large position plus size cannot
  // overflow before being clipped.
  int x1 = static_cast<int>(std::min<int64_t>(int64_t{dst.x} + dst.width, target->width()));
  int y1 = static_cast<int>(std::min<int64_t>(int64_t{dst.y} + dst.height, target->height()));
  if (const IntRect* clip = context.clip()) {
    x0 = std::max(x0, clip->x);
    y0 = std::max(y0, clip->y);
    x1 = static_cast<int>(std::min<int64_t>(x1, int64_t{clip->x} + clip->width));
    y1 = static_cast<int>(std::min<int64_t>(y1, int64_t{clip->y} + clip->height));
  }
  // Being clipped away entirely counts as success; false is kept for a missing target or unusable
  // rectangles.
  if (x0 >= x1 || y0 >= y1) return true;

  if (src.width == dst.width && src.height == dst.height) {
    for (int y = y0; y < y1; ++y) {
      auto* d = reinterpret_cast<uint32_t*>(target->row(y)) + x0;
      // Skips the source pixels cut off by clipping: with dst.x = -10 and x0 = 0, reading starts
      // 10 pixels into the source rectangle.
      auto* s = reinterpret_cast<const uint32_t*>(source.row(src.y + (y - dst.y))) + src.x + (x0 - dst.x);
      BlendRowOver(d, s, x1 - x0, constant_alpha);
    }
    return true;
  }
  // Stretched: nearest source pixel for each destination pixel.
  std::unique_ptr<uint32_t[]> line(new uint32_t[x1 - x0]);
  for (int y = y0; y < y1; ++y) {
    // Measured from the unclipped destination, so repainting a clipped region picks the same
    // source pixels as a full paint. Stretching 2 rows to 4 reads rows 0, 0, 1, 1; the quotient
    // stays below src.height because y - dst.y is below dst.height.
    int sy = src.y + static_cast<int>((int64_t{y - dst.y} * src.height) / dst.height);
    auto* srow = reinterpret_cast<const uint32_t*>(source.row(sy));
    for (int x = x0; x < x1; ++x) {
      int sx = src.x + static_cast<int>((int64_t{x - dst.x} * src.width) / dst.width);
      line[x - x0] = srow[sx];
    }
    BlendRowOver(reinterpret_cast<uint32_t*>(target->row(y)) + x0, line.get(), x1 - x0, constant_alpha);
  }
  return true;
}

void FillRect(DrawContext& context, const Bitmap* bitmap, const IntRect& destination, const IntRect& source,
              uint8_t constant_alpha) {
  if (!bitmap) return;
  AlphaBlend(context, destination, *bitmap, source, constant_alpha);
}

void DrawImage(DrawContext& context, const Bitmap* image, int x, int y, int width, int height) {
  FillRect(context, image, {x, y, width, height}, {0, 0, width, height}, 255);
}

uint8_t ConstantAlpha(float alpha) {
  float v = alpha * 255.0f;
  // Written as a negation so that NaN also gives 0. Both range tests come before the cast, since
  // converting an out-of-range float is undefined; 0.5 gives 127.5, truncated to 127.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace ui
