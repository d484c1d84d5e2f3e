// The keyboard focus ring of a screen (widgets with a tab order) or of a selector (its
// members): entries in ascending order with a current position.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace ui {

class Layer;

class FocusRing {
 public:
  // Ahead of the first entry whose order is greater or equal: of two equal orders the later
  // insertion comes first.
  void Insert(int order, Layer* widget);
  // Drops the widget (and the current position when it was current).
  void Remove(Layer* widget);

  // The current widget, or null.
  Layer* Current() const;
  // The visible widget before or after the current one, wrapping at the ends; with no current
  // position Previous starts from the end and Next from the start. When no other widget is
  // visible the current one is the answer; null for an empty ring.
  Layer* Previous() const;
  Layer* Next() const;
  // Makes a widget of the ring current: the old current loses the focus, the widget gets it and
  // the accessibility layer is told. A widget not in the ring is ignored.
  void Focus(Layer* widget);
  // Makes the widget current and focused without telling anybody (a screen's first entry
  // after building).
  void SetInitial(Layer* widget);

  bool Contains(const Layer* widget) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // The widgets in ring order.
  std::vector<Layer*> Widgets() const;

 private:
  Layer* Step(int direction) const;
  std::vector<std::pair<int, Layer*>> entries_;
  Layer* current_ = nullptr;
};

}  // namespace ui
