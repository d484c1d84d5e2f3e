/*
 * Checks bitmap code on premultiplied 32-bit pixels, from size limits and source-over blending to
 * clipping, stretching and a PNG round trip. Tests fill bitmaps through small pixel helpers, wrap
 * the destination in a DrawContext, draw, and read pixels back. Expected values are worked by hand
 * or come from a floating-point reference formula. New bitmaps start zeroed, so a zero pixel marks
 * a place that was not drawn on.
 */
#include "ui/draw/bitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ui/draw/png_decoder.h"
#include "ui/draw/png_writer.h"

namespace ui {
namespace {

// Packs the bytes as given and does not premultiply, so callers pass colours no larger than alpha.
// Px(1, 2, 3, 4) is 0x04030201.
uint32_t Px(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}
uint32_t& At(Bitmap& bm, int x, int y) { return reinterpret_cast<uint32_t*>(bm.row(y))[x]; }

void FillWith(Bitmap& bm, uint32_t px) {
  for (int y = 0; y < bm.height(); ++y)
    for (int x = 0; x < bm.width(); ++x) At(bm, x, y) = px;
}

// Reference source-over on one channel: s*k/255 + d*(1 - sa*k/255), exact arithmetic.
double RefChannel(double s, double sa, double d, double k) { return s * k / 255 + d * (1 - sa * k / 255 / 255); }

TEST(Bitmap, CreateChecksSizeAndRecordsOrientation) {
  EXPECT_EQ(Bitmap::Create(0, 5), nullptr);
  EXPECT_EQ(Bitmap::Create(5, 0), nullptr);
  EXPECT_EQ(Bitmap::Create(-3, 5), nullptr);
  EXPECT_EQ(Bitmap::Create(Bitmap::kMaxSide + 1, 1), nullptr);
  EXPECT_EQ(Bitmap::Create(Bitmap::kMaxSide, Bitmap::kMaxSide), nullptr);  // too many pixels

  auto up = Bitmap::Create(3, 2);
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->bottom_up());
  auto down = Bitmap::Create(3, -2);
  ASSERT_NE(down, nullptr);
  EXPECT_FALSE(down->bottom_up());
  EXPECT_EQ(down->height(), 2);
  EXPECT_EQ(down->stride(), 12u);
  for (size_t i = 0; i < down->stride() * 2; ++i) EXPECT_EQ(down->bits()[i], 0);
  FillWith(*down, Px(1, 2, 3, 4));
  down->Clear();
  EXPECT_EQ(At(*down, 2, 1), 0u);
}

TEST(Bitmap, BlendTable) {
  // In the half-transparent case, 200 * (255 - 128) / 255 is 99.6, which rounds to 100 and is
  // added to the source's 64. The constant k scales source alpha as well as colour, so white at
  // 183 over a clear pixel leaves 183 in all four channels.
  struct Case {
    uint32_t src, dst;
    uint8_t k;
    uint32_t expect;
  } cases[] = {
      {Px(10, 20, 30, 255), Px(200, 200, 200, 255), 255, Px(10, 20, 30, 255)},  // opaque replaces
      {Px(0, 0, 0, 0), Px(200, 100, 50, 255), 255, Px(200, 100, 50, 255)},      // clear leaves
      {Px(64, 64, 64, 128), Px(200, 100, 0, 255), 255, Px(64 + 100, 64 + 50, 64, 255)},
      {Px(255, 255, 255, 255), Px(0, 0, 0, 0), 183, Px(183, 183, 183, 183)},  // constant 0.72
      {Px(255, 255, 255, 255), Px(0, 0, 0, 255), 128, Px(128, 128, 128, 255)},
      {Px(100, 100, 100, 100), Px(50, 50, 50, 50), 0, Px(50, 50, 50, 50)},  // constant 0 draws nothing
  };
  for (const auto& c : cases) {
    // Rows of 9 exercise the wide and the single-pixel paths alike.
    auto src = Bitmap::Create(9, 1), dst = Bitmap::Create(9, 1);
    FillWith(*src, c.src);
    FillWith(*dst, c.dst);
    DrawContext ctx(dst.get());
    ASSERT_TRUE(AlphaBlend(ctx, {0, 0, 9, 1}, *src, {0, 0, 9, 1}, c.k));
    for (int x = 0; x < 9; ++x) EXPECT_EQ(At(*dst, x, 0), c.expect) << std::hex << c.src << " x=" << x;
  }
}

TEST(Bitmap, BlendMatchesExactArithmeticWithinOne) {
  std::mt19937 rng(7);
  auto src = Bitmap::Create(37, 3), dst = Bitmap::Create(37, 3), ref = Bitmap::Create(37, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 37; ++x) {
      // About a quarter of the source pixels are forced to alpha 0 or 255, which plain random
      // values would seldom hit.
      uint8_t a = static_cast<uint8_t>(rng() % 4 == 0 ? (rng() % 2) * 255 : rng() % 256);
      uint8_t da = static_cast<uint8_t>(rng() % 256);
      // Colours are drawn from 0 to alpha, which keeps the pixel premultiplied; the + 1 also
      // avoids a remainder by zero when alpha is 0.
      At(*src, x, y) = Px(rng() % (a + 1), rng() % (a + 1), rng() % (a + 1), a);
      At(*dst, x, y) = Px(rng() % (da + 1), rng() % (da + 1), rng() % (da + 1), da);
    }
  }
  for (uint8_t k : {uint8_t{255}, uint8_t{183}, uint8_t{1}}) {
    auto d = Bitmap::Create(37, 3);
    // Each constant starts from a fresh copy, so blends do not pile up and dst keeps the values
    // the reference needs.
    std::copy(dst->bits(), dst->bits() + dst->stride() * 3, d->bits());
    DrawContext ctx(d.get());
    ASSERT_TRUE(AlphaBlend(ctx, {0, 0, 37, 3}, *src, {0, 0, 37, 3}, k));
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 37; ++x) {
        uint32_t s = At(*src, x, y), o = At(*dst, x, y), r = At(*d, x, y);
        for (int c = 0; c < 4; ++c) {
          // Channel 3 is alpha itself and goes through the same formula as the colours, with s
          // equal to sa.
          double want = RefChannel((s >> (8 * c)) & 255, s >> 24, (o >> (8 * c)) & 255, k);
          EXPECT_LE(std::fabs(((r >> (8 * c)) & 255) - want), 1.01) << "x=" << x << " c=" << c;
        }
      }
    }
  }
}

TEST(Bitmap, SourceOutsideBitmapIsRefusedAndDestinationIsClipped) {
  auto src = Bitmap::Create(4, 4), dst = Bitmap::Create(6, 6);
  FillWith(*src, Px(1, 2, 3, 255));
  DrawContext ctx(dst.get());
  EXPECT_FALSE(AlphaBlend(ctx, {0, 0, 5, 5}, *src, {0, 0, 5, 5}, 255));
  EXPECT_FALSE(AlphaBlend(ctx, {0, 0, 2, 2}, *src, {-1, 0, 2, 2}, 255));
  EXPECT_FALSE(AlphaBlend(ctx, {0, 0, 0, 2}, *src, {0, 0, 0, 2}, 255));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(At(*dst, x, y), 0u);

  // An image smaller than the asked size draws nothing; a null one neither.
  DrawImage(ctx, src.get(), 0, 0, 5, 4);
  DrawImage(ctx, nullptr, 0, 0, 4, 4);
  EXPECT_EQ(At(*dst, 0, 0), 0u);

  // Partly outside the target: the inside part is drawn.
  DrawImage(ctx, src.get(), 4, -2, 4, 4);
  // The image covers columns 4 to 7 and rows -2 to 1, so only columns 4 and 5 of rows 0 and 1 fall
  // inside the 6 x 6 target.
  EXPECT_EQ(At(*dst, 4, 0), Px(1, 2, 3, 255));
  EXPECT_EQ(At(*dst, 5, 1), Px(1, 2, 3, 255));
  EXPECT_EQ(At(*dst, 5, 2), 0u);
  EXPECT_EQ(At(*dst, 3, 0), 0u);
}

// A clip rectangle keeps the rest of the target untouched, for plain and stretched blends.
TEST(Bitmap, ClipRectangleLimitsEveryBlend) {
  auto src = Bitmap::Create(4, 4), dst = Bitmap::Create(8, 8);
  FillWith(*src, Px(9, 9, 9, 255));
  DrawContext ctx(dst.get());
  // Left, top, width and height: columns 2 to 4 and rows 3 to 4 stay writable.
  ctx.SetClip({2, 3, 3, 2});
  EXPECT_TRUE(AlphaBlend(ctx, {0, 0, 8, 8}, *src, {0, 0, 4, 4}, 255));
  DrawImage(ctx, src.get(), 0, 0, 4, 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 5 && y >= 3 && y < 5;
      EXPECT_EQ(At(*dst, x, y), inside ? Px(9, 9, 9, 255) : 0u) << x << "," << y;
    }
  ctx.ClearClip();
  EXPECT_EQ(ctx.clip(), nullptr);
  DrawImage(ctx, src.get(), 0, 0, 4, 4);
  EXPECT_EQ(At(*dst, 0, 0), Px(9, 9, 9, 255));
}

TEST(Bitmap, DrawVariantsPlaceAndStretch) {
  auto src = Bitmap::Create(2, 2);
  At(*src, 0, 0) = Px(10, 0, 0, 255);
  At(*src, 1, 0) = Px(20, 0, 0, 255);
  At(*src, 0, 1) = Px(30, 0, 0, 255);
  At(*src, 1, 1) = Px(40, 0, 0, 255);
  auto dst = Bitmap::Create(6, 6);
  DrawContext ctx(dst.get());
  src->DrawAt(ctx, 4, 4, 255);
  EXPECT_EQ(At(*dst, 5, 5), Px(40, 0, 0, 255));
  // Each source pixel becomes a 2 x 2 block without mixing, so target (2, 1) takes source (1, 0),
  // which is 20.
  src->DrawScaled(ctx, {0, 0, 4, 4}, 255);
  EXPECT_EQ(At(*dst, 1, 1), Px(10, 0, 0, 255));
  EXPECT_EQ(At(*dst, 2, 1), Px(20, 0, 0, 255));
  EXPECT_EQ(At(*dst, 3, 3), Px(40, 0, 0, 255));
  src->DrawPart(ctx, {0, 4, 1, 1}, {1, 0, 1, 1}, 255);
  EXPECT_EQ(At(*dst, 0, 4), Px(20, 0, 0, 255));
  // 10 * 128 / 255 rounds to 5, and the target pixel is still clear, so alpha ends at 128.
  src->Draw(ctx, 2, 4, 128);
  EXPECT_EQ(At(*dst, 2, 4), Px(5, 0, 0, 128));
}

TEST(Bitmap, ConstantAlphaIsTruncated) {
  // 0.72 * 255 is 183.6, and the fraction is dropped. Inputs outside 0 to 1 clamp to 0 or 255.
  EXPECT_EQ(ConstantAlpha(0.72f), 183);
  EXPECT_EQ(ConstantAlpha(1.0f), 255);
  EXPECT_EQ(ConstantAlpha(0.0f), 0);
  EXPECT_EQ(ConstantAlpha(-1.0f), 0);
  EXPECT_EQ(ConstantAlpha(2.0f), 255);
}

TEST(Bitmap, PremultipliedPixelsSurvivePngRoundTrip) {
  // Every alpha with a spread of colours: written straight, read back premultiplied.
  auto bm = Bitmap::Create(256, -64);
  for (int a = 0; a < 256; ++a) {
    for (int y = 0; y < 64; ++y) {
      // c runs from 0 in row 0 to a in row 63, so no channel exceeds alpha.
      unsigned c = a * y / 63;
      At(*bm, a, y) = Px(c, a - c, c / 2, a);
    }
  }
  std::vector<uint8_t> png = EncodePng(*bm);
  ASSERT_FALSE(png.empty());
  CReadFromBuffer reader(png.data(), png.size());
  auto back = LoadPngBitmap(reader);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->width(), 256);
  ASSERT_EQ(back->height(), 64);
  // Equality is exact: the loss in going to straight colour must vanish on the way back. At alpha
  // 100, 49 becomes about 125, and 125 * 100 / 255 rounds to 49 again.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; ++x) ASSERT_EQ(At(*back, x, y), At(*bm, x, y)) << x << "," << y;
}

}  // namespace
}  // namespace ui
