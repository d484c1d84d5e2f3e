/*
 * Checks text layout, measuring and drawing in three ways: exact numbers for extents, flags and
 * tinted bytes; relations between measured sizes; and comparison of whole frames with stored
 * golden images. Measuring and drawing go through the context of an off-screen HeadlessTarget. The
 * fixture loads the test fonts before a test body runs, and the expected sizes and images hold for
 * those fonts. The scratch bitmap is shared by the process, so a test must not assume its size.
 */
#include "ui/draw/text.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/golden/golden.h"
#include "ui/draw/font_face.h"
#include "ui/draw/headless_target.h"
#include "ui/draw/test_fonts.h"

namespace ui {
namespace {

constexpr Color kWhite{1, 1, 1, 1};
constexpr Color kBackdrop{0.09f, 0.10f, 0.13f, 1};
constexpr int kTolerance = 2;

class TextTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test measures with fonts
  // that did not load.
  void SetUp() override { ASSERT_TRUE(test::LoadFonts()); }

  static void ExpectGolden(const HeadlessTarget& target, const char* name) {
    const Bitmap& f = target.frame();
    golden::Result r = golden::Compare(f.bits(), f.width(), f.height(), f.stride(), test::GoldenPath(name), kTolerance);
    EXPECT_TRUE(r.ok) << name << ": " << r.message;
  }
};

// width and height go in as the layout box and come back as the text's extent, so callers set both
// again before the next call. The 1 x 1 target merely supplies a context.
int Measure(std::string_view text, float size, std::string_view face, int weight, unsigned layout, int* width,
            int* height) {
  HeadlessTarget t(1, 1);
  MeasureText(t.context(), text, size, face, weight, layout, width, height);
  return *width;
}

// Entries missing from the end of the list count as false. With the base 0x10, {true, false,
// false, true} gives 0x10 | 0x20 | 0x4000 = 0x4030.
TEST_F(TextTest, LayoutFlagsFromLayoutBools) {
  EXPECT_EQ(LayoutFlags({}), 0u);
  EXPECT_EQ(LayoutFlags({true}), unsigned{kTextSingleLine});
  EXPECT_EQ(LayoutFlags({false, true, true}), unsigned{kTextCenter | kTextVCenter});
  EXPECT_EQ(LayoutFlags({true, false, false, true}, kTextWordBreak),
            unsigned{kTextWordBreak | kTextSingleLine | kTextPathEllipsis});
}

// Widths of known strings: single lines, so the height is one line of the face.
TEST_F(TextTest, MeasurementTable) {
  // Height follows face and size: the non-empty 14 pixel Noto Sans rows give 19 in both weights
  // and scripts, while empty text has height 0, not one line. The Japanese width of 42 is three
  // glyphs of 14 pixels.
  struct Case {
    const char* text;
    float size;
    const char* face;
    int weight;
    int width, height;
  } cases[] = {
      {"Corvale Installation", 24, "Object Sans", 700, 235, 33},
      {"Select a Language", 14, "Noto Sans", 400, 119, 19},
      {"Continue", 14, "Noto Sans", 700, 64, 19},
      {"Install Location", 12, "Noto Sans", 400, 86, 17},
      {"Русский", 14, "Noto Sans", 400, 54, 19},
      {"Français", 14, "Noto Sans", 400, 54, 19},
      {"日本語", 14, "Meiryo", 400, 42, 20},
      {"ภาษาไทย", 14, "Tahoma", 400, 50, 21},
      {"", 14, "Noto Sans", 400, 0, 0},
  };
  for (const auto& c : cases) {
    int w = 1000, h = 100;
    Measure(c.text, c.size, c.face, c.weight, LayoutFlags({true}), &w, &h);
    EXPECT_EQ(w, c.width) << c.text;
    EXPECT_EQ(h, c.height) << c.text;
  }
}

TEST_F(TextTest, WordBreakKeepsLinesInsideTheWidth) {
  const char* footer =
      "Please click the link above for more information or contact Customer Support if the problem "
      "persists";
  int line = GetFont("Noto Sans", 400, 14)->line_height();
  int w = 300, h = 200;
  Measure(footer, 14, "Noto Sans", 400, 0, &w, &h);
  EXPECT_LE(w, 300);
  // The result is the widest line, not the box width; the lower bound shows that lines are filled
  // before they break.
  EXPECT_GT(w, 250);
  EXPECT_EQ(h, 3 * line);
  // A single word longer than the line is broken where it overflows.
  w = 40, h = 200;
  Measure("Installation", 14, "Noto Sans", 400, 0, &w, &h);
  EXPECT_LE(w, 40);
  EXPECT_GE(h, 2 * line);
  // Single line: no breaking at all.
  w = 300, h = 200;
  Measure(footer, 14, "Noto Sans", 400, LayoutFlags({true}), &w, &h);
  EXPECT_GT(w, 300);
  EXPECT_EQ(h, line);
  // Line feeds break lines unless single line.
  w = 300, h = 200;
  // A carriage return with its line feed counts as one break, so two breaks give three lines. The
  // words are far narrower than 300 pixels, so no line comes from wrapping.
  Measure("one\ntwo\r\nthree", 14, "Noto Sans", 400, 0, &w, &h);
  EXPECT_EQ(h, 3 * line);
}

TEST_F(TextTest, PathEllipsisFitsAndKeepsTheLastComponent) {
  const char* path = "/home/player/Games/A Rather Long Folder Name/Corvale";
  int full_w = 1000, h = 100;
  Measure(path, 14, "Noto Sans", 400, LayoutFlags({true}), &full_w, &h);
  // Width of the shortest form the ellipsis may take: this much of the path stays even when the
  // box is narrower.
  int tail_w = 1000;
  Measure(".../Corvale", 14, "Noto Sans", 400, LayoutFlags({true}), &tail_w, &h);
  int w = 200;
  Measure(path, 14, "Noto Sans", 400, LayoutFlags({true, false, false, true}), &w, &h);
  EXPECT_LE(w, 200);
  EXPECT_GT(w, tail_w);
  // Too narrow even for the last component: the ellipsis and the whole last component remain.
  w = 20;
  Measure(path, 14, "Noto Sans", 400, LayoutFlags({true, false, false, true}), &w, &h);
  EXPECT_EQ(w, tail_w);
  // Fits: unchanged.
  w = 1000;
  Measure(path, 14, "Noto Sans", 400, LayoutFlags({true, false, false, true}), &w, &h);
  EXPECT_EQ(w, full_w);
}

TEST_F(TextTest, MeasuredExtentHoldsTheDrawnText) {
  struct Case {
    const char* text;
    const char* face;
    unsigned layout;
  } cases[] = {{"Install Location", "Noto Sans", 0},
               {"Launch Tessaline when you start your computer", "Noto Sans", 0},
               {"日本語 ภาษาไทย", "Noto Sans", LayoutFlags({true})},
               {"Corvale Installation", "Object Sans", LayoutFlags({true})}};
  for (const auto& c : cases) {
    int w = 150, h = 200;
    Measure(c.text, 14, c.face, 400, c.layout, &w, &h);
    HeadlessTarget t(300, 200);
    DrawLabelText(t.context(), c.text, 14, c.face, 400, kWhite, {0, 0, 150, 200}, c.layout);
    int right = 0, bottom = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 300; ++x)
        if (t.frame().row(y)[x * 4 + 3]) right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
    // The lower bounds fail when nothing is drawn: right and bottom would stay 0, and the upper
    // bounds alone would pass.
    EXPECT_GT(right, w / 2) << c.text;
    EXPECT_LE(right, w + 1) << c.text;  // ink may pass the advance by a pixel
    EXPECT_GT(bottom, h / 2) << c.text;
    EXPECT_LE(bottom, h) << c.text;
  }
}

// The product is shifted, not divided by 255, so full coverage loses one: 255 x 255 >> 8 = 254,
// while alpha stays 255. At coverage 128, blue is 63 x 128 >> 8 = 31.
TEST_F(TextTest, TintTable) {
  auto bm = Bitmap::Create(4, 1);
  const uint8_t coverage[] = {0, 1, 128, 255};
  // Setting the blue byte is enough, since tinting reads the coverage there and overwrites all
  // four bytes.
  for (int x = 0; x < 4; ++x) bm->row(0)[x * 4] = coverage[x];
  TintScratch(*bm, 4, 1, {1.0f, 0.5f, 0.25f, 1});  // R 255, G 127, B 63
  for (int x = 0; x < 4; ++x) {
    unsigned c = coverage[x];
    const uint8_t* p = bm->row(0) + x * 4;
    EXPECT_EQ(p[0], (63 * c) >> 8) << c;
    EXPECT_EQ(p[1], (127 * c) >> 8) << c;
    EXPECT_EQ(p[2], (255 * c) >> 8) << c;
    EXPECT_EQ(p[3], c);
  }
}

TEST_F(TextTest, TextAlphaScalesCoverage) {
  HeadlessTarget t(120, 30);
  DrawLabelText(t.context(), "Ill", 24, "Noto Sans", 700, {1, 1, 1, 0.72f}, {0, 0, 120, 30}, 0);
  // Glyph edges are partly covered, so the peak is what shows the constant alpha: 0.72 x 255 =
  // 183.6, cut to 183.
  int max_alpha = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 120; ++x) max_alpha = std::max<int>(max_alpha, t.frame().row(y)[x * 4 + 3]);
  EXPECT_EQ(max_alpha, 183);  // full coverage 255 through constant alpha 183
}

TEST_F(TextTest, EmptyRectangleDrawsNothing) {
  HeadlessTarget t(50, 20);
  DrawLabelText(t.context(), "Text", 14, "Noto Sans", 400, kWhite, {0, 0, 0.9f, 20}, 0);
  DrawLabelText(t.context(), "Text", 14, "Noto Sans", 400, kWhite, {0, 0, 50, 0}, 0);
  // The whole stride is checked, so stray writes into row padding count too. The fatal assertion
  // stops at the first non-zero byte.
  for (size_t i = 0; i < t.frame().stride() * 20; ++i) ASSERT_EQ(t.frame().bits()[i], 0);
}

TEST_F(TextTest, ScratchOnlyGrows) {
  // The scratch bitmap is process-wide: earlier drawing in the same process may have grown it
  // already, so the sizes asked for here are taken from what it is now.
  HeadlessTarget t(1, 1);
  Bitmap* a = EnsureScratchBitmap(t.context(), 1, 1);
  ASSERT_NE(a, nullptr);
  // Larger in both directions, which forces a replacement. The sizes are read now because the next
  // call replaces the bitmap a points to.
  const int w = a->width() + 40, h = a->height() + 10;
  Bitmap* b = EnsureScratchBitmap(t.context(), w, h);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->width(), w);
  EXPECT_EQ(b->height(), h);
  // A request that fits returns the existing, larger bitmap, so callers must work with their own
  // width and height, not the bitmap's.
  EXPECT_EQ(EnsureScratchBitmap(t.context(), w / 2, h / 2), b);
  EXPECT_EQ(EnsureScratchBitmap(t.context(), w, h), b);
  Bitmap* c = EnsureScratchBitmap(t.context(), w + 1, h);
  EXPECT_EQ(c->width(), w + 1);
  EXPECT_EQ(c->height(), h);
}

// A 4 x 4 ellipse has radius 2, which at this scale removes just the corner pixel. The far edges
// land on column 7 and row 5, because 8 and 6 are exclusive.
TEST_F(TextTest, RoundRectOutline) {
  auto bm = Bitmap::Create(8, 6);
  DrawRoundRectOutline(*bm, 8, 6, 4, 4);
  std::string rows;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) rows += bm->row(y)[x * 4] ? '#' : '.';
    rows += '\n';
  }
  EXPECT_EQ(rows,
            ".######.\n"
            "#......#\n"
            "#......#\n"
            "#......#\n"
            "#......#\n"
            ".######.\n");
}

// The accessibility code measures from other threads while the window draws.
TEST_F(TextTest, MeasuringAndDrawingFromSeveralThreads) {
  // Measured on the main thread before the others start, this is the value they must reproduce.
  int expect_w = 1000, expect_h = 100;
  Measure("Select a Language 日本語", 14, "Noto Sans", 400, 0, &expect_w, &expect_h);
  std::vector<std::thread> threads;
  // Sized before the threads start and written at one index per thread, so the vector needs no
  // lock.
  std::vector<int> widths(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &widths] {
      HeadlessTarget t(200, 30);
      for (int k = 0; k < 20; ++k) {
        int w = 1000, h = 100;
        MeasureText(t.context(), "Select a Language 日本語", 14, "Noto Sans", 400, 0, &w, &h);
        widths[i] = w;
        DrawLabelText(t.context(), "ภาษาไทย", 14 + k % 3, "Tahoma", 400, kWhite, {0, 0, 200, 30}, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w : widths) EXPECT_EQ(w, expect_w);
}

// Golden images: text lines in three scripts, alignment, wrapping, the ellipsis and a focus frame.
TEST_F(TextTest, GoldenLatinLine) {
  HeadlessTarget t(240, 60);
  t.Fill(kBackdrop);
  DrawLabelText(t.context(), "Starting Tessaline", 14, "Noto Sans", 400, {1, 1, 1, 0.72f}, {10, 6, 220, 20}, 0);
  DrawLabelText(t.context(), "Continue", 16, "Noto Sans", 700, {1, 0.6f, 0.1f, 1}, {0, 30, 240, 26},
                LayoutFlags({true, true, true}));
  ExpectGolden(t, "text_latin.png");
}

TEST_F(TextTest, GoldenCjkLine) {
  HeadlessTarget t(240, 90);
  t.Fill(kBackdrop);
  DrawLabelText(t.context(), "日本語のテキスト", 16, "Meiryo", 400, kWhite, {8, 4, 230, 24}, 0);
  DrawLabelText(t.context(), "한국어 텍스트", 16, "Malgun Gothic", 400, kWhite, {8, 32, 230, 24}, 0);
  DrawLabelText(t.context(), "简体中文 繁體中文", 16, "Microsoft YaHei", 700, kWhite, {8, 60, 230, 24}, 0);
  ExpectGolden(t, "text_cjk.png");
}

TEST_F(TextTest, GoldenThaiLine) {
  HeadlessTarget t(240, 40);
  t.Fill(kBackdrop);
  // Above- and below-base marks must be placed by shaping, not drawn after their base.
  DrawLabelText(t.context(), "ภาษาไทย ที่นี่ ผู้ใช้", 18, "Tahoma", 400, kWhite, {8, 4, 230, 32}, 0);
  ExpectGolden(t, "text_thai.png");
}

TEST_F(TextTest, GoldenWrapAndEllipsis) {
  HeadlessTarget t(320, 110);
  t.Fill(kBackdrop);
  // The first text may wrap, with its lines centred in the 300 pixel box; the second is a single
  // line, shortened to 200 pixels by the ellipsis and centred vertically.
  DrawLabelText(t.context(),
                "Please click the link above for more information or contact Customer Support if "
                "the problem persists",
                14, "Noto Sans", 400, kWhite, {10, 4, 300, 60}, LayoutFlags({false, true}));
  DrawLabelText(t.context(), "/home/player/Games/A Rather Long Folder Name/Corvale", 14, "Noto Sans", 400,
                {1, 0.55f, 0, 1}, {10, 80, 200, 22}, LayoutFlags({true, false, true, true}));
  ExpectGolden(t, "text_wrap_ellipsis.png");
}

TEST_F(TextTest, GoldenFocusFrameWithIcon) {
  HeadlessTarget t(200, 40);
  t.Fill(kBackdrop);
  auto icon = Bitmap::Create(10, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      uint8_t* p = icon->row(y) + x * 4;
      // Diagonal, right column and top row outline a triangle, so a mirrored icon would look
      // different. Opaque pixels need no premultiplying, and the rest are zero in all four bytes.
      bool on = x == y || x == 9 || y == 0;
      p[0] = on ? 255 : 0, p[1] = on ? 200 : 0, p[2] = on ? 60 : 0, p[3] = on ? 255 : 0;
    }
  Color border{1, 1, 1, 0.5f};
  DrawText(t.context(), u"More help: 1002", GetFont("Noto Sans", 400, 14), {0.3f, 0.7f, 1, 1}, {12, 10, 170, 20}, 0,
           icon.get(), {4, 5, 10, 10}, &border);
  ExpectGolden(t, "focus_frame.png");
}

TEST_F(TextTest, GoldenBlending) {
  HeadlessTarget t(64, 32);
  t.Fill({0.2f, 0.4f, 0.6f, 1});
  // A gradient of premultiplied red with falling alpha, drawn whole and at constant alpha 0.72.
  auto grad = Bitmap::Create(32, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      // Falls from 255 at x = 0 to 7 at x = 31, so the subtraction stays within a byte.
      uint8_t a = static_cast<uint8_t>(255 - x * 8);
      uint8_t* p = grad->row(y) + x * 4;
      // Full red premultiplied equals alpha. Blue rises by row to 15 x 16 = 240 and has to be
      // scaled, so that no channel exceeds alpha.
      p[0] = PremultiplyChannel(uint8_t(y * 16), a), p[1] = 0, p[2] = a, p[3] = a;
    }
  grad->Draw(t.context(), 0, 0, 255);
  grad->Draw(t.context(), 32, 0, ConstantAlpha(0.72f));
  grad->DrawScaled(t.context(), {0, 16, 64, 16}, 128);
  ExpectGolden(t, "blend.png");
}

// Each locale's native name, in the face its language-screen button uses, and the install header.
TEST_F(TextTest, GoldenLanguageNamesAndHeader) {
  struct Name {
    const char* text;
    const char* face;
  } names[] = {
      {"Deutsch", "Noto Sans"},      {"English (UK)", "Noto Sans"}, {"English (US)", "Noto Sans"},
      {"Español (EU)", "Noto Sans"}, {"Español (AL)", "Noto Sans"}, {"Français", "Noto Sans"},
      {"Italiano", "Noto Sans"},     {"日本語", "メイリオ"},        {"한국어", "맑은 고딕"},
      {"Polski", "Noto Sans"},       {"Português", "Noto Sans"},    {"Русский", "Noto Sans"},
      {"ภาษาไทย", "Tahoma"},         {"简体中文", "微软雅黑"},      {"繁體中文", "微軟正黑"},
  };
  HeadlessTarget t(400, 250);
  t.Fill(kBackdrop);
  DrawLabelText(t.context(), "Corvale Installation", 24, "Object Sans", 700, kWhite, {0, 8, 400, 36},
                LayoutFlags({true, true, true}));
  for (int i = 0; i < 15; ++i) {
    // Eight names go left and seven right: index 7 starts at y = 224 and ends at 248, inside the
    // 250 pixel frame, and index 8 starts again at y = 56.
    float x = i < 8 ? 40.0f : 220.0f, y = 56.0f + 24.0f * (i % 8);
    ASSERT_TRUE(FontFamilyExists(names[i].face)) << names[i].face;
    DrawLabelText(t.context(), names[i].text, 14, names[i].face, 400, {1, 1, 1, 0.72f}, {x, y, 160, 24},
                  LayoutFlags({true, false, true}));
  }
  ExpectGolden(t, "language_names.png");
}

}  // namespace
}  // namespace ui
