/*
 * Orders widgets for keyboard movement and tracks which one has the focus. Next and Previous only
 * find a neighbour; the caller then moves the focus with Focus or by activating the widget.
 * Entries are plain pointers, so a widget has to be removed before it is destroyed if the ring is
 * still in use.
 */
#include "ui/widgets/focus_ring.h"

#include <algorithm>

#include "ui/widgets/layer.h"
#include "ui/widgets/widget_hooks.h"

namespace ui {

void FocusRing::Insert(int order, Layer* widget) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [order](const auto& e) { return e.first >= order; });
  entries_.insert(it, {order, widget});
}

void FocusRing::Remove(Layer* widget) {
  std::erase_if(entries_, [widget](const auto& e) { return e.second == widget; });
  if (current_ == widget) current_ = nullptr;
}

Layer* FocusRing::Current() const { return current_; }

bool FocusRing::Contains(const Layer* widget) const {
  return std::any_of(entries_.begin(), entries_.end(), [widget](const auto& e) { return e.second == widget; });
}

Layer* FocusRing::Step(int direction) const {
  const int n = static_cast<int>(entries_.size());
  if (n == 0) return nullptr;
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (entries_[i].second == current_) at = i;
  }
  // Without a current position, Next begins at the first entry and Previous at the last.
  int i = at >= 0 ? at : (direction > 0 ? n - 1 : 0);
  for (int step = 0; step < n; ++step) {
    // Adding n keeps the index from going negative: with three entries, back from 0 gives (0 - 1 +
    // 3) % 3 = 2. Without a current entry Next starts from n - 1 and so tries 0 first.
    i = (i + direction + n) % n;
    if (i == at) break;
    if (entries_[i].second->visible()) return entries_[i].second;
  }
  // Null when nothing is visible and nothing was current.
  return current_;
}

Layer* FocusRing::Previous() const { return Step(-1); }

Layer* FocusRing::Next() const { return Step(+1); }

void FocusRing::Focus(Layer* widget) {
  if (!widget || !Contains(widget)) return;
  // The old widget loses the focus first, so focusing the current one again leaves it focused.
  if (current_) current_->SetFocused(false);
  current_ = widget;
  widget->SetFocused(true);
  if (const auto& changed = GetAccessibilityHooks().focus_changed) changed(*widget);
}

void FocusRing::SetInitial(Layer* widget) {
  if (!widget || !Contains(widget)) return;
  if (current_) current_->SetFocused(false);
  current_ = widget;
  widget->SetFocused(true);
}

std::vector<Layer*> FocusRing::Widgets() const {
  std::vector<Layer*> out;
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

}  // namespace ui
