#include "ui/draw/font.h"

#include <gtest/gtest.h>

#include "ui/draw/font_face.h"
#include "ui/draw/test_fonts.h"

namespace ui {
namespace {

class FontTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadFonts()); }
};

TEST_F(FontTest, EmbeddedFontsComeFromTheResources) {
  // The embedded subsets, not the installed full faces of the same family.
  const Font* regular = GetFont("Noto Sans", 400, 14);
  const Font* bold = GetFont("Noto Sans", 700, 14);
  ASSERT_TRUE(regular && bold);
  EXPECT_LT(regular->face()->num_glyphs, 1000);
  EXPECT_LT(bold->face()->num_glyphs, 1000);
  EXPECT_TRUE(regular->HasChar(U'ł'));  // Polish
  EXPECT_TRUE(regular->HasChar(U'Ж'));  // Russian
  LoadEmbeddedFonts();                  // a second call adds nothing
  EXPECT_EQ(GetFont("Noto Sans", 400, 14), regular);
}

TEST_F(FontTest, KeyFormat) {
  EXPECT_EQ(FontKey("Noto Sans", 14, 400), "Noto Sans-14.000000-normal-400");
  EXPECT_EQ(FontKey("Object Sans", -24.5f, 700), "Object Sans-24.500000-normal-700");
}

TEST_F(FontTest, SameRequestCreatesOneFont) {
  // Fonts are process-wide: a size no screen uses, so that no earlier drawing made it already.
  size_t before = FontsCreated();
  const Font* a = GetFont("Noto Sans", 400, 13);
  const Font* b = GetFont("Noto Sans", 400, 13);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_LE(FontsCreated(), before + 1);
  before = FontsCreated();
  const Font* c = GetFont("Noto Sans", 400, 43);
  EXPECT_EQ(GetFont("Noto Sans", 400, 43), c);
  EXPECT_EQ(FontsCreated(), before + 1);
  EXPECT_EQ(a->pixel_size(), 13);
  // A fractional size uses its whole part as the character height.
  EXPECT_EQ(GetFont("Noto Sans", 400, 13.7f)->pixel_size(), 13);
}

TEST_F(FontTest, WeightPicksTheNearestFace) {
  const Font* regular = GetFont("Noto Sans", 400, 14);
  const Font* bold = GetFont("Noto Sans", 700, 14);
  const Font* semibold = GetFont("Noto Sans", 600, 14);
  ASSERT_TRUE(regular && bold && semibold);
  EXPECT_NE(regular->face(), bold->face());
  EXPECT_EQ(semibold->face(), bold->face());
  EXPECT_EQ(bold->bold_advance(), 0);  // a real bold face, nothing synthesised
  // The stand-in face has only a bold: it serves every weight.
  const Font* object = GetFont("Object Sans", 400, 14);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->face()->family_name, "Open Sans");
  EXPECT_TRUE(object->face()->style_flags & FT_STYLE_FLAG_BOLD);
}

TEST_F(FontTest, UnknownFaceIsMappedToTheDefaultFace) {
  const Font* unknown = GetFont("No Such Face", 400, 15);
  const Font* fallback = GetFont(kDefaultFace, 400, 15);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown, fallback);
}

TEST_F(FontTest, FamilyExistsForRegisteredInstalledAndStoodInFaces) {
  struct Case {
    const char* face;
    bool exists;
  } cases[] = {
      {"Noto Sans", true}, {"noto sans", true},        {"Object Sans", true},   {"メイリオ", true},
      {"Meiryo", true},    {"맑은 고딕", true},        {"微软雅黑", true},      {"微軟正黑", true},
      {"Tahoma", true},    {"Noto Sans CJK JP", true}, {"No Such Face", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FontFamilyExists(c.face), c.exists) << c.face;
}

TEST_F(FontTest, StoodInFacesHaveTheirScripts) {
  struct Case {
    const char* face;
    char32_t sample;
  } cases[] = {{"Meiryo", U'語'},
               {"Malgun Gothic", U'한'},
               {"Microsoft YaHei", U'简'},
               {"Microsoft JhengHei", U'繁'},
               {"Tahoma", U'ไ'}};
  for (const auto& c : cases) {
    const Font* f = GetFont(c.face, 400, 14);
    ASSERT_NE(f, nullptr) << c.face;
    EXPECT_TRUE(f->HasChar(c.sample)) << c.face;
  }
}

TEST_F(FontTest, MissingCharactersFallBackToAFaceThatHasThem) {
  Font* latin = const_cast<Font*>(GetFont("Noto Sans", 400, 14));
  ASSERT_NE(latin, nullptr);
  EXPECT_FALSE(latin->HasChar(U'日'));
  const Font* cjk = latin->FallbackFor(U'日');
  ASSERT_NE(cjk, nullptr);
  EXPECT_TRUE(cjk->HasChar(U'日'));
  EXPECT_EQ(cjk->pixel_size(), 14);
  // Latin in a Thai face comes from the default face.
  Font* thai = const_cast<Font*>(GetFont("Tahoma", 400, 14));
  ASSERT_NE(thai, nullptr);
  if (!thai->HasChar(U'Q')) {
    EXPECT_EQ(thai->FallbackFor(U'Q')->face(), latin->face());
  }
}

}  // namespace
}  // namespace ui
