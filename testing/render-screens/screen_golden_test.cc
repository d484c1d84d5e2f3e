// Golden images of every screen in seven locales (Latin, Cyrillic, Thai, Japanese, Korean and
// Chinese scripts) and of the install form's and install screen's main states, rendered
// headless. CORVALE_UPDATE_GOLDENS=1 ctest -R ScreenGolden writes them again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/golden/golden.h"
#include "testing/render-screens/screen_samples.h"

namespace render_screens {
namespace {

// Without CORVALE_SOURCE_DIR the path starts at ".", so the test must then run from the top of the
// source tree to find its images.
std::string GoldenPath(const std::string& name) {
  const char* dir = std::getenv("CORVALE_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/testing/render-screens/goldens/" + name + ".png";
}

// The locale is selected before the screen is loaded, because loading reads the current locale.
// The variant must be spelled like a suffix in Variants, since an unmatched name leaves the screen
// plain. Example: enUS, splash and install-hover compare with enUS-splash-install-hover.png.
void ExpectGolden(const std::string& locale, const std::string& screen_name, const std::string& variant) {
  SelectLocale(locale);
  auto screen = LoadSampleScreen(screen_name);
  for (const Variant& v : Variants(screen_name)) {
    if (v.suffix == variant) v.apply(*screen);
  }
  auto frame = Render(*screen);
  // A failed ASSERT leaves only this helper, so the loops in the tests go on with their next
  // image.
  ASSERT_TRUE(frame->ok());
  const std::string name = locale + "-" + screen_name + (variant.empty() ? "" : "-" + variant);
  const auto& f = frame->frame();
  const golden::Result r = golden::Compare(f.bits(), f.width(), f.height(), f.stride(), GoldenPath(name), 2);
  EXPECT_TRUE(r.ok) << name << ": " << r.message;
}

class ScreenGolden : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { InstallProgramHooks(); }
  // The selected locale outlives a test, so it is put back for whatever runs next.
  void TearDown() override { SelectLocale("enUS"); }
};

TEST_P(ScreenGolden, EveryScreen) {
  for (const std::string& screen : ScreenNames()) ExpectGolden(GetParam(), screen, "");
}

// The locale doubles as the test name, which gtest accepts because it is alphanumeric and unique.
INSTANTIATE_TEST_SUITE_P(Locales, ScreenGolden,
                         ::testing::Values("enUS", "deDE", "jaJP", "koKR", "ruRU", "thTH", "zhTW"),
                         [](const auto& info) { return info.param; });

TEST(ScreenGoldenStates, InstallFormAndProgress) {
  // This test does not use the fixture, so it installs the hooks itself; a repeated call does
  // nothing.
  InstallProgramHooks();
  for (const char* variant : {"install-hover", "insufficient-space", "invalid-folder", "checkbox-focused"}) {
    ExpectGolden("enUS", "splash", variant);
  }
  for (const char* variant : {"progress-0", "progress-100", "launching"}) {
    ExpectGolden("enUS", "install", variant);
  }
  ExpectGolden("enUS", "error", "link-focused");
  ExpectGolden("enUS", "language", "panel-focused");
  SelectLocale("enUS");
}

}  // namespace
}  // namespace render_screens
