// What changed on a screen since it was last painted: every widget's look (what its painting
// depends on) is summed up in a hash; widgets whose hash or bounds changed give the regions to
// paint again. So the window repaints and presents only what changed, not the whole frame at
// every tick.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ui/draw/geometry.h"
#include "ui/screens/screen.h"

namespace ui {

// The hash of what a widget's painting depends on (kind, visibility, texts, colours, state,
// value as drawn, images, focus).
uint64_t LookOf(const Layer& widget);

class DamageTracker {
 public:
  // The regions (window coordinates, within the frame of width x height) to paint again since
  // the last call; the whole frame after Reset, for another screen, or when most of it changed.
  std::vector<IntRect> Collect(const Screen& screen, int width, int height);
  void Reset();

 private:
  struct Seen {
    uint64_t look;
    IntRect box;
  };
  const Screen* screen_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::map<const Layer*, Seen> seen_;
};

// Joins overlapping or touching rectangles (in place).
void MergeRegions(std::vector<IntRect>& regions);

}  // namespace ui
