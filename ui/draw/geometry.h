// Colours and rectangles shared by the drawing code and the widgets.
#pragma once

namespace ui {

// Red, green, blue and alpha, each 0 to 1 (as the screen layouts write them).
struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;
};

// Window pixels, origin top left.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// Whole-pixel rectangle used by the blending calls.
struct IntRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

}  // namespace ui
