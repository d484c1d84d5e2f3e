// The window's provider: the fragment root of the shown screen, with the window and transform
// patterns.
#include <unistd.h>

#include "ui/accessibility/providers.h"
#include "ui/accessibility/registry.h"
#include "ui/screens/screen.h"
#include "ui/widgets/layer.h"

namespace accessibility {

namespace {

// The first (or last) widget in paint order with a provider that is visible and has a tab
// order; when none qualifies, the provider of the last widget examined that has one.
ComPtr<ControlProvider> EdgeChild(const ui::Screen& screen, bool first) {
  const auto& layers = screen.layers();
  ComPtr<ControlProvider> last_seen;
  const size_t n = layers.size();
  for (size_t k = 0; k < n; ++k) {
    // With four layers, a search from the end visits indexes 3, 2, 1, 0.
    ui::Layer* w = layers[first ? k : n - 1 - k].get();
    ComPtr<ControlProvider> p = Registry::Get().FindProvider(w);
    if (!p) continue;
    // Kept as the fallback. With a frame without provider, a label of negative tab order and a
    // visible button of tab order 0, the first child is the button; without the button it is the
    // label.
    last_seen = p;
    if (w->visible() && w->tab_order() >= 0) return p;
  }
  return last_seen;
}

}  // namespace

HResult ScreenProvider::GetPropertyValue(int32_t property_id, Variant* out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = std::monostate{};
  // May be null. Only the window handle fails then; the name stays empty and the window counts as
  // offscreen.
  WindowHost* window = Registry::Get().window();
  switch (property_id) {
    case kControlTypeProperty:
      *out = static_cast<int32_t>(kWindowControlType);
      break;
    case kIsKeyboardFocusableProperty:
    case kIsControlElementProperty:
    case kIsContentElementProperty:
    case kIsEnabledProperty:
      *out = true;
      break;
    case kAutomationIdProperty:
    case kClassNameProperty:
      *out = std::string(kClassName);
      break;
    case kNameProperty:
      // The window's title, so that the window has a name to be announced by.
      if (window) *out = window->Title();
      break;
    case kHelpTextProperty: {
      // Collects the names of visible widgets painted before the focused one. With "Welcome" and
      // "Choose a folder" ahead of it, the text is "Welcome , Choose a folder , ", trailing
      // separator included. If no visible widget has the focus, all visible names are joined.
      std::string help;
      for (const auto& layer : screen_->layers()) {
        if (!layer->visible()) continue;
        if (layer->focused()) break;
        const std::string name = layer->AccessibleName();
        if (!name.empty()) help += name + " , ";
      }
      *out = help;
      break;
    }
    case kHasKeyboardFocusProperty:
      *out = false;
      break;
    case kIsOffscreenProperty:
      *out = window ? window->IsMinimized() : true;
      break;
    case kNativeWindowHandleProperty:
      if (!window) return RO_E_CLOSED;
      *out = window->Handle();
      break;
    case kProcessIdProperty:
      *out = static_cast<int32_t>(getpid());
      break;
    case kFrameworkIdProperty:
      *out = std::string("Tessaline");
      break;
    // An unhandled property still answers S_OK, with the empty value set at the start.
    default:
      break;
  }
  return S_OK;
}

HResult ScreenProvider::Navigate(NavigateDirection direction, IRawElementProviderFragment** out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  // Other directions answer S_OK with null, as the root has no parent or siblings to offer here.
  // The new reference belongs to the caller; the one held by the temporary ends with the
  // statement.
  if (direction == kFirstChild || direction == kLastChild) {
    *out = NewFragmentReference(EdgeChild(*screen_, direction == kFirstChild).get());
  }
  return S_OK;
}

HResult ScreenProvider::GetBoundingRectangle(UiaRect* out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  WindowHost* window = Registry::Get().window();
  if (!window) return RO_E_CLOSED;
  *out = window->WindowRect();
  return S_OK;
}

HResult ScreenProvider::SetFocus() {
  TreeGuard guard;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  if (!Registry::Get().window()) return RO_E_CLOSED;
  // S_OK means the request was handed over, not that the focus has moved. The window is looked up
  // again inside the work because it may have been withdrawn by then, and nothing of this provider
  // is captured, so it may be released in the meantime.
  Registry::Get().RunOnUiThread([] {
    TreeGuard g;
    if (WindowHost* w = Registry::Get().window()) w->SetFocus();
  });
  return S_OK;
}

HResult ScreenProvider::GetFragmentRoot(IRawElementProviderFragmentRoot** out) {
  if (!out) return E_INVALIDARG;
  // Needs neither the lock nor a live screen, so it also works after ClearScreen. The added
  // reference is the caller's to release.
  AddRef();
  *out = static_cast<IRawElementProviderFragmentRoot*>(this);
  return S_OK;
}

// Goes from the topmost widget down and falls back to the window itself, even for a point outside
// its rectangle.
HResult ScreenProvider::ElementProviderFromPoint(double x, double y, IRawElementProviderFragment** out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  WindowHost* window = Registry::Get().window();
  if (!window) return RO_E_CLOSED;
  const UiaRect origin = window->WindowRect();
  // Turns screen coordinates into client ones: with the window at left 200, top 100, the point
  // (250, 130) becomes (50, 30).
  const float cx = static_cast<float>(x - origin.left), cy = static_cast<float>(y - origin.top);
  // The topmost shown widget under the point that has a provider: the window's frame lies under
  // every widget and has none, so a search from the bottom would find nothing inside it.
  const auto& layers = screen_->layers();
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    ui::Layer* w = it->get();
    // A widget that is hit but has no provider does not end the search; the ones beneath it are
    // tried next.
    if (!w->visible() || !w->HitTest(cx, cy)) continue;
    if (ComPtr<ControlProvider> p = Registry::Get().FindProvider(w)) {
      *out = NewFragmentReference(p.get());
      return S_OK;
    }
  }
  *out = NewFragmentReference(this);
  return S_OK;
}

HResult ScreenProvider::GetFocus(IRawElementProviderFragment** out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  // With a live screen but no focus target, the answer is S_OK with a null output.
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = NewFragmentReference(FocusTarget(screen_->Focused()).get());
  return S_OK;
}

HResult ScreenProvider::SetVisualState(int32_t state) {
  TreeGuard guard;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  if (!Registry::Get().window()) return RO_E_CLOSED;
  // Checked before anything is handed over, so a request to maximize is refused at once, in line
  // with GetCanMaximize.
  if (state != kVisualNormal && state != kVisualMinimized) return UIA_E_NOTSUPPORTED;
  Registry::Get().RunOnUiThread([state] {
    TreeGuard g;
    WindowHost* w = Registry::Get().window();
    if (!w) return;
    if (state == kVisualNormal) {
      w->Restore();
    } else if (!w->IsMinimized()) {
      w->Minimize();
    }
  });
  return S_OK;
}

HResult ScreenProvider::Close() {
  TreeGuard guard;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  if (!Registry::Get().window()) return RO_E_CLOSED;
  // S_OK tells only that the close request was passed on, not that the window has closed.
  Registry::Get().RunOnUiThread([] {
    TreeGuard g;
    if (WindowHost* w = Registry::Get().window()) w->Close();
  });
  return S_OK;
}

// The output is left unwritten.
HResult ScreenProvider::WaitForInputIdle(int32_t, bool*) { return UIA_E_NOTSUPPORTED; }

// The fixed answers here and below look at neither the screen nor the window, so they hold for a
// provider whose screen is gone too.
HResult ScreenProvider::GetCanMaximize(bool* out) { return Answer(out, false); }

HResult ScreenProvider::GetCanMinimize(bool* out) { return Answer(out, true); }

HResult ScreenProvider::GetIsModal(bool* out) { return Answer(out, false); }

HResult ScreenProvider::GetIsTopmost(bool* out) { return Answer(out, true); }

HResult ScreenProvider::GetWindowVisualState(int32_t* out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  // Without a window the state reads as normal, although kIsOffscreenProperty answers true in that
  // case.
  WindowHost* w = Registry::Get().window();
  *out = w && w->IsMinimized() ? kVisualMinimized : kVisualNormal;
  return S_OK;
}

HResult ScreenProvider::GetWindowInteractionState(int32_t* out) {
  if (!out) return E_INVALIDARG;
  // The screen is not checked, so a provider left over from an earlier screen can still tell
  // whether a window is published.
  TreeGuard guard;
  *out = Registry::Get().window() ? kInteractionReady : kInteractionClosing;
  return S_OK;
}

HResult ScreenProvider::Move(double x, double y) {
  TreeGuard guard;
  if (!screen_) return UIA_E_ELEMENTNOTAVAILABLE;
  if (!Registry::Get().window()) return RO_E_CLOSED;
  // The casts cut towards zero: 100.9 becomes 100 and -10.7 becomes -10.
  const int ix = static_cast<int>(x), iy = static_cast<int>(y);
  Registry::Get().RunOnUiThread([ix, iy] {
    TreeGuard g;
    if (WindowHost* w = Registry::Get().window()) w->Move(ix, iy);
  });
  return S_OK;
}

// Refused whatever the arguments, matching the false from GetCanResize; Rotate does the same.
HResult ScreenProvider::Resize(double, double) { return UIA_E_NOTSUPPORTED; }

HResult ScreenProvider::Rotate(double) { return UIA_E_NOTSUPPORTED; }

HResult ScreenProvider::GetCanMove(bool* out) { return Answer(out, true); }

HResult ScreenProvider::GetCanResize(bool* out) { return Answer(out, false); }

HResult ScreenProvider::GetCanRotate(bool* out) { return Answer(out, false); }

void* ScreenProvider::PatternInterface(InterfaceId id) {
  // The result travels as void*, so each case must first cast to the exact interface. The bases
  // lie at different addresses within the object, and a plain this would be read as the wrong one.
  switch (id) {
    case InterfaceId::kFragmentRoot:
      return static_cast<IRawElementProviderFragmentRoot*>(this);
    case InterfaceId::kWindow:
      return static_cast<IWindowProvider*>(this);
    // HasPattern accepts kWindowPattern alone, so the transform interface is not announced as a
    // pattern there.
    case InterfaceId::kTransform:  // through the interface query only
      return static_cast<ITransformProvider*>(this);
    default:
      return nullptr;
  }
}

}  // namespace accessibility
