/*
 * Finds which parts of a window frame need painting again. For each layer of a screen, the tracker
 * keeps a hash of its look and its clipped pixel box from one call to the next, and compares them
 * with fresh ones. Changed, new and vanished layers yield boxes, which are merged and returned, or
 * replaced by the whole frame when they cover over half of it. Each call stores its own snapshot,
 * so a caller has to paint what it gets: the next call won't report it again.
 */
#include "ui/window/damage.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/util/small_utils.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"

namespace ui {

namespace {

// How far a widget's painting may reach beyond its bounds (a link's focus frame, a panel's),
// the same margin a region repaint gives.
constexpr int kMarginX = 8;
constexpr int kMarginY = 4;

// The bytes a look is made of, hashed at the end (FNV-1a of the base library).
class Hash {
 public:
  template <class T>
  void Add(const T& v) {
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // The length goes in first so that neighbouring texts can't run together: "ab" then "c" hashes
  // other bytes than "a" then "bc".
  void Add(const std::string& s) {
    Add(s.size());
    bytes_ += s;
  }
  void Add(const Color& c) {
    Add(c.red);
    Add(c.green);
    Add(c.blue);
    Add(c.alpha);
  }
  uint64_t value() const { return Fnv1a64(bytes_.data(), bytes_.size()); }

 private:
  std::string bytes_;
};

void AddLabel(Hash& h, const Label& l) {
  h.Add(l.Text());
  h.Add(l.color());
  h.Add(l.face());
  h.Add(l.size());
  h.Add(l.weight());
  h.Add(l.LayoutFlags());
}

// Clips the widget's bounds plus margin to the frame. The extra 1 covers a fractional right or
// bottom edge: x 10.5 and width 20 give 2 to 39 in a wide enough frame. A box entirely outside
// comes back empty, with width 0, which Collect tests for.
IntRect BoxOf(const Layer& w, int width, int height) {
  const Rect& b = w.bounds();
  const int x0 = std::max(0, static_cast<int>(b.x) - kMarginX);
  const int y0 = std::max(0, static_cast<int>(b.y) - kMarginY);
  const int x1 = std::min(width, static_cast<int>(b.x + b.width) + 1 + kMarginX);
  const int y1 = std::min(height, static_cast<int>(b.y + b.height) + 1 + kMarginY);
  if (x0 >= x1 || y0 >= y1) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// The comparisons include equality, so boxes that share only an edge or a corner count too: x 0 to
// 10 touches x 10 to 15.
bool Touch(const IntRect& a, const IntRect& b) {
  return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
}

IntRect Join(const IntRect& a, const IntRect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

uint64_t LookOf(const Layer& w) {
  Hash h;
  h.Add(w.Kind());
  h.Add(w.visible());
  h.Add(w.focused());
  const Rect& b = w.bounds();
  h.Add(b);
  // Link and Status also pass as Label, so they must be tested before it; otherwise their state,
  // colour or alternate flag would be missing from the hash.
  if (auto* button = dynamic_cast<const Button*>(&w)) {
    h.Add(static_cast<int>(button->CurrentLook()));
    h.Add(button->Text());
    h.Add(button->face());
  } else if (auto* link = dynamic_cast<const Link*>(&w)) {
    AddLabel(h, *link);
    h.Add(link->state());
    h.Add(link->CurrentColor());
  } else if (auto* status = dynamic_cast<const Status*>(&w)) {
    AddLabel(h, *status);
    h.Add(status->alternate());
  } else if (auto* label = dynamic_cast<const Label*>(&w)) {
    AddLabel(h, *label);
  } else if (auto* selectable = dynamic_cast<const Selectable*>(&w)) {
    h.Add(selectable->selected());
    h.Add(selectable->look());
    if (const Label* l = selectable->label()) AddLabel(h, *l);
  } else if (auto* panel = dynamic_cast<const RadioButtonPanel*>(&w)) {
    if (const Label* l = panel->label()) AddLabel(h, *l);
  } else if (auto* progress = dynamic_cast<const Progress*>(&w)) {
    h.Add(progress->FillWidth());
  } else if (auto* image = dynamic_cast<const Image*>(&w)) {
    h.Add(image->image());
  }
  return h.value();
}

void MergeRegions(std::vector<IntRect>& regions) {
  bool merged = true;
  while (merged) {
    merged = false;
    // The scan starts over after each merge, since the grown box may now reach one it missed
    // before. With x spans 0-10, 30-40 and 10-30 in one row, the first joins the third, and only
    // then touches the second. Each merge removes a box, so the loop ends.
    for (size_t i = 0; i < regions.size() && !merged; ++i) {
      for (size_t j = i + 1; j < regions.size(); ++j) {
        if (Touch(regions[i], regions[j])) {
          regions[i] = Join(regions[i], regions[j]);
          regions.erase(regions.begin() + static_cast<long>(j));
          merged = true;
          break;
        }
      }
    }
  }
}

// No screen has a null address, so the next Collect returns the whole frame.
void DamageTracker::Reset() {
  screen_ = nullptr;
  seen_.clear();
}

std::vector<IntRect> DamageTracker::Collect(const Screen& screen, int width, int height) {
  // The stored boxes were clipped to the old frame size and belong to the old screen, so a change
  // of either makes them useless for comparing.
  const bool whole = &screen != screen_ || width != width_ || height != height_;
  std::map<const Layer*, Seen> now;
  std::vector<IntRect> regions;
  for (const auto& layer : screen.layers()) {
    const Seen s{LookOf(*layer), BoxOf(*layer, width, height)};
    now[layer.get()] = s;
    if (whole) continue;
    auto it = seen_.find(layer.get());
    if (it == seen_.end()) {
      if (s.box.width > 0) regions.push_back(s.box);
      continue;
    }
    if (it->second.look == s.look && std::memcmp(&it->second.box, &s.box, sizeof s.box) == 0) continue;
    // A moved widget needs both places painted: the old one to uncover what lay beneath, the new
    // one to show it.
    if (it->second.box.width > 0) regions.push_back(it->second.box);
    if (s.box.width > 0) regions.push_back(s.box);
  }
  if (!whole) {
    // Widgets that went away leave their place to repaint.
    for (const auto& [widget, seen] : seen_) {
      if (!now.count(widget) && seen.box.width > 0) regions.push_back(seen.box);
    }
  }
  screen_ = &screen;
  width_ = width;
  height_ = height;
  seen_ = std::move(now);
  if (whole) return {{0, 0, width, height}};
  // Merging first leaves no overlaps, so the sum below counts no pixel twice.
  MergeRegions(regions);
  int64_t area = 0;
  for (const IntRect& r : regions) area += int64_t(r.width) * r.height;
  // In a 100 x 100 frame, 5000 changed pixels still go out as regions, while 5001 give the whole
  // frame.
  if (area * 2 > int64_t(width) * height) return {{0, 0, width, height}};
  return regions;
}

}  // namespace ui
