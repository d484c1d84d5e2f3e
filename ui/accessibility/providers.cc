/*
 * Answers UI Automation queries about on-screen widgets by reading them live and turning client
 * requests into UI-thread work. BaseProvider supplies reference counting, interface lookup and
 * runtime ids; ControlProvider adds properties, bounds and navigation for one widget, and the
 * later classes override it for their kind of control. Widget reads take a TreeGuard and then call
 * Alive before touching widget_, an order that new methods must keep. Requests that change a
 * widget are handed to Registry::RunOnUiThread, where the lambda takes its own guard and checks
 * the widget again. Other providers are found through the Registry.
 */
#include "ui/accessibility/providers.h"

#include <unistd.h>

#include <algorithm>

#include "ui/accessibility/registry.h"
#include "ui/draw/text.h"
#include "ui/screens/screen.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"

namespace accessibility {

namespace {

// Pre-incremented by each BaseProvider constructor, so the first provider gets number 1. Being
// atomic, it gives no duplicates when providers are created on different threads.
std::atomic<int32_t> g_provider_counter{0};

constexpr const char kFrameworkId[] = "Tessaline";

// Shifts the origin only; width and height pass through. With the window at (300, 200), a client
// rect at (10, 20) becomes (310, 220). Without a window the client coordinates are returned as
// they are.
UiaRect ToScreen(const UiaRect& client) {
  UiaRect r = client;
  if (WindowHost* w = Registry::Get().window()) {
    const UiaRect origin = w->WindowRect();
    r.left += origin.left;
    r.top += origin.top;
  }
  return r;
}

// The widget's provider in the registry (null when it has none).
ComPtr<ControlProvider> ProviderOf(const ui::Layer* widget) { return Registry::Get().FindProvider(widget); }

}  // namespace

// ---- BaseProvider ----

BaseProvider::BaseProvider(ui::Screen* screen) : screen_(screen), number_(++g_provider_counter) {}

BaseProvider::~BaseProvider() = default;

uint32_t BaseProvider::AddRef() { return ++references_; }

// The new count is kept in a local because references_ no longer exists once the object has
// deleted itself.
uint32_t BaseProvider::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// On success the caller owns one added reference and must release it. On failure *out is null and
// the count is unchanged.
HResult BaseProvider::QueryInterface(InterfaceId id, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  void* p = nullptr;
  switch (id) {
    case InterfaceId::kUnknown:
    case InterfaceId::kSimple:
      // The cast must come before the conversion to void*: each interface base can sit at a
      // different address within the object, and the caller will treat the raw pointer as exactly
      // the interface it asked for.
      p = static_cast<IRawElementProviderSimple*>(this);
      break;
    case InterfaceId::kFragment:
      p = static_cast<IRawElementProviderFragment*>(this);
      break;
    default:
      // Derived classes add their control patterns by overriding PatternInterface; a null from
      // there ends as E_NOINTERFACE.
      p = PatternInterface(id);
      break;
  }
  if (!p) return E_NOINTERFACE;
  AddRef();
  *out = p;
  return S_OK;
}

void* BaseProvider::PatternInterface(InterfaceId) { return nullptr; }

bool BaseProvider::HasPattern(int32_t) const { return false; }

HResult BaseProvider::GetProviderOptions(int32_t* options) {
  if (!options) return E_INVALIDARG;
  *options = kServerSideProvider;
  return S_OK;
}

// An unsupported pattern is not an error: the caller gets S_OK and a null pointer. HasPattern
// decides this, so a class has to keep it in step with PatternInterface.
HResult BaseProvider::GetPatternProvider(int32_t pattern_id, IUnknown** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (HasPattern(pattern_id)) {
    // The pointer handed out below is raw, so the caller's reference has to be counted here.
    AddRef();
    *out = unknown();
  }
  return S_OK;
}

HResult BaseProvider::GetHostRawElementProvider(IRawElementProviderSimple** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  return S_OK;
}

// Joins the fixed prefix to this provider's own number; the third provider created answers
// {kAppendRuntimeId, 3}. The number never changes during the object's life, so neither does the
// id.
HResult BaseProvider::GetRuntimeId(std::vector<int32_t>* out) {
  if (!out) return E_INVALIDARG;
  *out = {kAppendRuntimeId, number_};
  return S_OK;
}

HResult BaseProvider::GetEmbeddedFragmentRoots(std::vector<ComPtr<IRawElementProviderFragmentRoot>>* out) {
  if (!out) return E_INVALIDARG;
  out->clear();
  return S_OK;
}

HResult BaseProvider::GetFragmentRoot(IRawElementProviderFragmentRoot** out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  // The local ComPtr holds one reference. Detach passes it to the caller on success, so no AddRef
  // is needed; on the early return the ComPtr drops it.
  ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
  if (!root || root->screen() == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = static_cast<IRawElementProviderFragmentRoot*>(root.Detach());
  return S_OK;
}

// ---- ControlProvider ----

ControlProvider::ControlProvider(ui::Layer* widget, ui::Screen* screen) : BaseProvider(screen), widget_(widget) {}

// Writes *result only on failure, so callers start theirs at S_OK. The answer holds only while the
// caller keeps its TreeGuard. AutomationId and ClientBounds dereference widget_ unchecked and rely
// on this having passed.
bool ControlProvider::Alive(HResult* result) const {
  if (widget_ && screen_) return true;
  *result = UIA_E_ELEMENTNOTAVAILABLE;
  return false;
}

// Uses the accessible name, so here the name and automation id properties carry the same string.
std::string ControlProvider::AutomationId() const { return widget_->AccessibleName(); }

// A property that isn't handled returns S_OK with an empty variant, which differs from a vanished
// widget: that returns an error and leaves *out untouched.
HResult ControlProvider::GetPropertyValue(int32_t property_id, Variant* out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  *out = std::monostate{};
  switch (property_id) {
    case kNameProperty:
      *out = widget_->AccessibleName();
      break;
    case kAutomationIdProperty:
      *out = AutomationId();
      break;
    case kHasKeyboardFocusProperty:
      *out = widget_->focused();
      break;
    case kIsEnabledProperty:
      *out = IsEnabledNow();
      break;
    // These three are constant for each widget, even a disabled one; kIsEnabledProperty carries
    // the changing state.
    case kIsKeyboardFocusableProperty:
    case kIsControlElementProperty:
    case kIsContentElementProperty:
      *out = true;
      break;
    case kIsOffscreenProperty:
      *out = !widget_->visible();
      break;
    case kControlTypeProperty:
      *out = ControlTypeId();
      break;
    case kClassNameProperty:
      *out = std::string(ClassName());
      break;
    case kProcessIdProperty:
      *out = static_cast<int32_t>(getpid());
      break;
    case kFrameworkIdProperty:
      *out = std::string(kFrameworkId);
      break;
    default:
      break;
  }
  return S_OK;
}

// In client coordinates; GetBoundingRectangle adds the window origin afterwards, so overrides must
// not add it themselves.
UiaRect ControlProvider::ClientBounds() const {
  const ui::Rect& b = widget_->bounds();
  return {b.x, b.y, b.width, b.height};
}

HResult ControlProvider::GetBoundingRectangle(UiaRect* out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  *out = ToScreen(ClientBounds());
  return S_OK;
}

// Siblings follow the order of the screen's layers, skipping layers that have no provider. With
// layers A, B, C where B has none, next from A is C and previous from C is A. Running off either
// end gives S_OK with null.
HResult ControlProvider::Navigate(NavigateDirection direction, IRawElementProviderFragment** out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  switch (direction) {
    case kParent: {
      ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
      *out = NewFragmentReference(root.get());
      return S_OK;
    }
    case kNextSibling:
    case kPreviousSibling: {
      const auto& layers = screen_->layers();
      auto it = std::find_if(layers.begin(), layers.end(), [this](const auto& l) { return l.get() == widget_; });
      // A widget missing from the layer list has no position to step from, so it reports no
      // sibling.
      if (it == layers.end()) return S_OK;
      if (direction == kNextSibling) {
        for (++it; it != layers.end(); ++it) {
          if (ComPtr<ControlProvider> p = ProviderOf(it->get())) return *out = NewFragmentReference(p.get()), S_OK;
        }
      } else {
        // Steps back before reading, since the iterator starts on this widget itself. The first
        // layer is still examined, because the loop ends only after begin() has been visited.
        while (it != layers.begin()) {
          --it;
          if (ComPtr<ControlProvider> p = ProviderOf(it->get())) return *out = NewFragmentReference(p.get()), S_OK;
        }
      }
      return S_OK;
    }
    default:
      return S_OK;  // widgets have no children
  }
}

// S_OK means the request was handed over; it says nothing about whether focus moved.
HResult ControlProvider::SetFocus() {
  TreeGuard guard;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  // The lambda holds a counted reference, so the provider survives until it has run even if the
  // client releases its own in the meantime.
  ComPtr<ControlProvider> self(this);
  Registry::Get().RunOnUiThread([self] {
    TreeGuard g;
    // The earlier Alive check was made under another guard, so widget and screen are tested again
    // here.
    if (self->widget() && self->screen()) self->screen()->focus_ring().Focus(self->widget());
  });
  return S_OK;
}

// Shared by button, checkbox and link actions. The result covers only the checks made before the
// hand-over, not the outcome of Activate.
HResult ControlProvider::ActivateOnUiThread() {
  TreeGuard guard;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  // Tested here so that the client gets an error at once, and again inside the lambda because the
  // widget may be disabled or gone by then.
  if (!widget_->IsEnabled()) return UIA_E_ELEMENTNOTENABLED;
  ComPtr<ControlProvider> self(this);
  Registry::Get().RunOnUiThread([self] {
    TreeGuard g;
    ui::Layer* w = self->widget();
    if (w && w->IsEnabled()) w->Activate();
  });
  return S_OK;
}

// ---- ButtonProvider ----

bool ButtonProvider::IsEnabledNow() const {
  // A widget that isn't a ui::Button counts as enabled.
  auto* button = dynamic_cast<ui::Button*>(widget_);
  return !button || button->state() != ui::Button::kDisabled;
}

HResult ButtonProvider::Invoke() { return ActivateOnUiThread(); }

void* ButtonProvider::PatternInterface(InterfaceId id) {
  return id == InterfaceId::kInvoke ? static_cast<IInvokeProvider*>(this) : nullptr;
}

// ---- CheckboxProvider ----

HResult CheckboxProvider::Toggle() { return ActivateOnUiThread(); }

// Reports just on or off; a widget that isn't a ui::Checkbox reads as off.
HResult CheckboxProvider::GetToggleState(int32_t* out) {
  return Read(out, [this]() -> int32_t {
    auto* box = dynamic_cast<ui::Checkbox*>(widget_);
    return box && box->selected() ? kToggleOn : kToggleOff;
  });
}

void* CheckboxProvider::PatternInterface(InterfaceId id) {
  return id == InterfaceId::kToggle ? static_cast<IToggleProvider*>(this) : nullptr;
}

// Covers the box image and its label text together. With the image at x 100, the label at x 130
// and text measured 60 wide, the width is 130 + 60 - 100 = 90. An image 20 high beside text 16
// high gives a height of 20.
UiaRect CheckboxProvider::ClientBounds() const {
  auto* box = dynamic_cast<ui::Checkbox*>(widget_);
  const ui::Rect& b = widget_->bounds();
  if (!box || !box->label()) return ControlProvider::ClientBounds();
  const ui::Label& label = *box->label();
  const ui::Rect& lb = label.bounds();
  // Seeded with the label's own size, then passed by pointer so that the measured text size
  // replaces it.
  int w = static_cast<int>(lb.width), h = static_cast<int>(lb.height);
  ui::DrawContext measure(nullptr);
  ui::MeasureText(measure, label.Text(), label.size(), label.face(), label.weight(), label.LayoutFlags(), &w, &h);
  const ui::Rect& image = box->image_box();
  return {b.x, b.y, lb.x + w - image.x, std::max<double>(image.height, h)};
}

// ---- ProgressProvider ----

HResult ProgressProvider::SetValue(double) { return UIA_E_NOTSUPPORTED; }

// Passed on unscaled, so bar->value() has to be on the 0 to 1 scale that GetMinimum and GetMaximum
// announce. A widget that isn't a ui::Progress reads as 0.
HResult ProgressProvider::GetValue(double* out) {
  return Read(out, [this] {
    auto* bar = dynamic_cast<ui::Progress*>(widget_);
    return bar ? bar->value() : 0.0;
  });
}

// Matches SetValue, which refuses every write.
HResult ProgressProvider::GetIsReadOnly(bool* out) { return Answer(out, true); }

HResult ProgressProvider::GetMaximum(double* out) { return Answer(out, double{1.0}); }

HResult ProgressProvider::GetMinimum(double* out) { return Answer(out, double{0.0}); }

HResult ProgressProvider::GetLargeChange(double* out) { return Answer(out, double{0.1}); }

HResult ProgressProvider::GetSmallChange(double* out) { return Answer(out, double{0.05}); }

void* ProgressProvider::PatternInterface(InterfaceId id) {
  return id == InterfaceId::kRangeValue ? static_cast<IRangeValueProvider*>(this) : nullptr;
}

// ---- LinkProvider ----

HResult LinkProvider::Invoke() { return ActivateOnUiThread(); }

HResult LinkProvider::SetValue(const std::string&) { return UIA_E_NOTSUPPORTED; }

// The value is the link's address, not its displayed text.
HResult LinkProvider::GetValue(std::string* out) {
  return Read(out, [this] {
    auto* link = dynamic_cast<ui::Link*>(widget_);
    return link ? link->address() : std::string();
  });
}

HResult LinkProvider::GetIsReadOnly(bool* out) { return Answer(out, true); }

// Links answer to two patterns, each needing the cast to its own interface base.
void* LinkProvider::PatternInterface(InterfaceId id) {
  if (id == InterfaceId::kInvoke) return static_cast<IInvokeProvider*>(this);
  if (id == InterfaceId::kValue) return static_cast<IValueProvider*>(this);
  return nullptr;
}

// Keeps the widget's origin but takes the size from the measured text. A link 200 by 30 whose text
// measures 80 by 16 reports 80 by 16.
UiaRect LinkProvider::ClientBounds() const {
  auto* link = dynamic_cast<ui::Link*>(widget_);
  const ui::Rect& b = widget_->bounds();
  if (!link) return ControlProvider::ClientBounds();
  int w = static_cast<int>(b.width), h = static_cast<int>(b.height);
  ui::DrawContext measure(nullptr);
  ui::MeasureText(measure, link->Text(), link->size(), link->face(), link->weight(), link->LayoutFlags(), &w, &h);
  return {b.x, b.y, static_cast<double>(w), static_cast<double>(h)};
}

// ---- RadioButtonProvider ----

HResult RadioButtonProvider::Navigate(NavigateDirection direction, IRawElementProviderFragment** out) {
  // The base method does its own null check and guarding, so this can delegate before either.
  if (direction != kParent) return ControlProvider::Navigate(direction, out);
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  auto* radio = dynamic_cast<ui::RadioButton*>(widget_);
  // A radio button in a panel names that panel as its parent; one without a panel falls through to
  // the base method, which answers with the screen's provider.
  if (radio && radio->panel()) {
    *out = NewFragmentReference(ProviderOf(radio->panel()).get());
    return S_OK;
  }
  return ControlProvider::Navigate(direction, out);
}

HResult RadioButtonProvider::SetSelectedOnUiThread(bool selected) {
  TreeGuard guard;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  ComPtr<ControlProvider> self(this);
  Registry::Get().RunOnUiThread([self, selected] {
    TreeGuard g;
    // dynamic_cast of a null pointer yields null, so this single test covers both a vanished
    // widget and one that can't be selected.
    if (auto* s = dynamic_cast<ui::Selectable*>(self->widget())) s->SetSelected(selected);
  });
  return S_OK;
}

HResult RadioButtonProvider::Select() { return SetSelectedOnUiThread(true); }

// Takes the same path as Select; no other button is addressed from here.
HResult RadioButtonProvider::AddToSelection() { return SetSelectedOnUiThread(true); }

HResult RadioButtonProvider::RemoveFromSelection() { return SetSelectedOnUiThread(false); }

HResult RadioButtonProvider::GetIsSelected(bool* out) {
  return Read(out, [this] {
    auto* s = dynamic_cast<ui::Selectable*>(widget_);
    return s && s->selected();
  });
}

// With no panel, or a panel that has no provider, the result is S_OK and null. Otherwise Detach
// hands the lookup's reference to the caller.
HResult RadioButtonProvider::GetSelectionContainer(IRawElementProviderSimple** out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  auto* radio = dynamic_cast<ui::RadioButton*>(widget_);
  if (radio && radio->panel()) {
    if (ComPtr<ControlProvider> panel = ProviderOf(radio->panel())) {
      *out = static_cast<IRawElementProviderSimple*>(panel.Detach());
    }
  }
  return S_OK;
}

void* RadioButtonProvider::PatternInterface(InterfaceId id) {
  return id == InterfaceId::kSelectionItem ? static_cast<ISelectionItemProvider*>(this) : nullptr;
}

// ---- RadioButtonPanelProvider ----

HResult RadioButtonPanelProvider::Navigate(NavigateDirection direction, IRawElementProviderFragment** out) {
  // Only child lookups differ from the base, which reports no children. They follow the order of
  // the selector's ring: for A, B, C the first child is A and the last is C.
  if (direction != kFirstChild && direction != kLastChild) return ControlProvider::Navigate(direction, out);
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  *out = nullptr;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  auto* panel = dynamic_cast<ui::RadioButtonPanel*>(widget_);
  if (!panel) return S_OK;
  const std::vector<ui::Layer*> members = panel->selector().ring().Widgets();
  // front() and back() are undefined on an empty vector, so an empty panel returns null here.
  if (members.empty()) return S_OK;
  *out = NewFragmentReference(ProviderOf(direction == kFirstChild ? members.front() : members.back()).get());
  return S_OK;
}

// The list is cleared only once the widget is known to be alive, so a failed call leaves the old
// contents. Selected members without a provider are left out.
HResult RadioButtonPanelProvider::GetSelection(std::vector<ComPtr<IRawElementProviderSimple>>* out) {
  if (!out) return E_INVALIDARG;
  TreeGuard guard;
  HResult r = S_OK;
  if (!Alive(&r)) return r;
  out->clear();
  auto* panel = dynamic_cast<ui::RadioButtonPanel*>(widget_);
  if (!panel) return S_OK;
  for (ui::Selectable* member : panel->selector().selected()) {
    if (ComPtr<ControlProvider> p = ProviderOf(member)) {
      // The new ComPtr takes its own reference, since p gives up its own at the end of this block.
      out->push_back(ComPtr<IRawElementProviderSimple>(static_cast<IRawElementProviderSimple*>(p.get())));
    }
  }
  return S_OK;
}

HResult RadioButtonPanelProvider::GetCanSelectMultiple(bool* out) {
  return Read(out, [this] {
    auto* panel = dynamic_cast<ui::RadioButtonPanel*>(widget_);
    return panel && panel->selector().multiselect();
  });
}

HResult RadioButtonPanelProvider::GetIsSelectionRequired(bool* out) { return Answer(out, true); }

void* RadioButtonPanelProvider::PatternInterface(InterfaceId id) {
  return id == InterfaceId::kSelection ? static_cast<ISelectionProvider*>(this) : nullptr;
}

// ---- the focus target ----

ComPtr<ControlProvider> FocusTarget(ui::Layer* widget) {
  // Focus on a panel is reported as focus on the ring's current radio button, or on the panel
  // itself if there is none. A current button without a provider gives null rather than falling
  // back to the panel.
  if (auto* panel = dynamic_cast<ui::RadioButtonPanel*>(widget)) {
    if (ui::Layer* radio = panel->selector().ring().Current()) return ProviderOf(radio);
  }
  return ProviderOf(widget);
}

}  // namespace accessibility
