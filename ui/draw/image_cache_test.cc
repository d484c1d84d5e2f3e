/*
 * Checks that names without a resource give null, also when one is requested twice.
 */
#include "ui/draw/image_cache.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(ImageCache, MissingResourceIsNull) {
  EXPECT_EQ(LoadPngResource("no_such_image.png"), nullptr);
  EXPECT_EQ(LoadPngResource("no_such_image.png"), nullptr);
  EXPECT_EQ(LoadPngResource(""), nullptr);
}

}  // namespace
}  // namespace ui
