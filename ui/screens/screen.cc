/*
 * Owns a screen's widgets and passes painting, mouse and key events on to them. layers_ holds the
 * widgets in the order they were added, which is also the paint order, so hit tests walk it
 * backwards to find the topmost first. The id map, the focus ring, captured_ and hovered_ hold
 * plain pointers to these widgets. Mouse events go to the widget holding the capture or else to
 * one under the pointer, key events to the ring's current widget.
 */
#include "ui/screens/screen.h"

#include <algorithm>
#include <cstring>

#include "ui/widgets/widget_hooks.h"

namespace ui {

Screen::~Screen() = default;

// The pointers are dropped before the widgets they refer to are destroyed.
void Screen::Clear() {
  captured_ = nullptr;
  hovered_ = nullptr;
  ring_ = FocusRing();
  ids_.clear();
  layers_.clear();
}

Layer* Screen::Find(std::string_view id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : it->second;
}

Layer* Screen::Add(std::unique_ptr<Layer> widget) {
  Layer* w = widget.get();
  layers_.push_back(std::move(widget));
  if (!w->id().empty()) SetId(w->id(), w);
  if (w->tab_order() >= 0) ring_.Insert(w->tab_order(), w);
  // The hook runs last, when the widget can already be found by id and reached by tab order.
  if (const auto& created = GetAccessibilityHooks().widget_created) created(*w, *this);
  return w;
}

void Screen::SetId(const std::string& id, Layer* widget) {
  auto [it, fresh] = ids_.try_emplace(id, widget);
  // The newest widget takes over a repeated id; the earlier one stays on the screen, but Find no
  // longer returns it.
  if (!fresh) {
    duplicate_ids_.push_back(id);
    it->second = widget;
  }
}

void Screen::RefreshText() {
  for (auto& layer : layers_) layer->RefreshText();
}

void Screen::Paint(DrawContext& context) const {
  for (const auto& layer : layers_) {
    if (layer->visible()) layer->Paint(context);
  }
}

void Screen::PaintRegion(DrawContext& context, const IntRect& region) const {
  Bitmap* target = context.target();
  if (!target) return;
  const int x0 = std::max(region.x, 0), y0 = std::max(region.y, 0);
  const int x1 = std::min(region.x + region.width, target->width());
  const int y1 = std::min(region.y + region.height, target->height());
  if (x0 >= x1 || y0 >= y1) return;
  // Zeroes the region, alpha included, so that old pixels do not show through what is painted
  // next.
  for (int y = y0; y < y1; ++y) std::memset(target->row(y) + size_t(x0) * 4, 0, size_t(x1 - x0) * 4);
  context.SetClip({x0, y0, x1 - x0, y1 - y0});
  for (const auto& layer : layers_) {
    if (!layer->visible()) continue;
    const Rect& b = layer->bounds();
    // Widgets that draw outside their bounds (a link's focus frame) are still painted when
    // they come near the region.
    if (b.x - 8 >= x1 || b.y - 4 >= y1 || b.x + b.width + 8 <= x0 || b.y + b.height + 4 <= y0) continue;
    layer->Paint(context);
  }
  context.ClearClip();
}

Rect Screen::FrameBounds() const { return layers_.empty() ? Rect{} : layers_.front()->bounds(); }

Layer* Screen::InteractiveAt(float x, float y) const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    Layer* w = it->get();
    if (w->visible() && w->IsInteractive() && w->HitTest(x, y)) return w;
  }
  return nullptr;
}

Layer* Screen::HoverableAt(float x, float y) const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    Layer* w = it->get();
    if (w->visible() && w->IsFocusable() && w->HitTest(x, y)) return w;
  }
  return nullptr;
}

void Screen::MouseDown(float x, float y) {
  captured_ = InteractiveAt(x, y);
  if (captured_) captured_->MouseDown(x, y);
}

void Screen::MouseUp(float x, float y) {
  if (Layer* w = captured_) {
    // Released before the call, so the widget's handler runs with no capture set.
    captured_ = nullptr;
    w->MouseUp(x, y);
    return;
  }
  if (Layer* w = InteractiveAt(x, y)) w->MouseUp(x, y);
}

void Screen::MouseMove(float x, float y) {
  if (captured_) {
    captured_->MouseMove(x, y);
    return;
  }
  Layer* under = HoverableAt(x, y);
  if (under) {
    if (hovered_ && hovered_ != under) hovered_->MouseLeave(x, y);
    hovered_ = under;
    // Sent on each uncaptured move over the widget, not just on the first.
    under->MouseEnter(x, y);
  } else if (hovered_) {
    hovered_->MouseLeave(x, y);
    hovered_ = nullptr;
  }
}

void Screen::MouseLeave() {
  if (hovered_) hovered_->MouseLeave(0, 0);
  hovered_ = nullptr;
}

void Screen::KeyDown(int key_class, unsigned modifiers) {
  if (key_class == kKeyEscape) return;
  if (key_class == kKeyTab) {
    Layer* to = (modifiers & kModShift) ? ring_.Previous() : ring_.Next();
    // When the ring gives back its current widget, Focus is not called again.
    if (to != ring_.Current()) ring_.Focus(to);
    return;
  }
  if (Layer* w = ring_.Current()) w->KeyDown(key_class, modifiers);
}

void Screen::KeyUp(int key_class, unsigned modifiers) {
  if (Layer* w = ring_.Current()) w->KeyUp(key_class, modifiers);
}

}  // namespace ui
