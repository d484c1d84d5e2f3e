// The providers: one for the screen that is shown (the window) and one per widget of the kinds a
// user can read or operate, with the patterns that fit each kind. Every call takes the tree
// lock; a provider whose widget or screen is gone answers UIA_E_ELEMENTNOTAVAILABLE.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/accessibility/registry.h"
#include "ui/accessibility/uia.h"

namespace ui {
class Layer;
class Screen;
}  // namespace ui

namespace accessibility {

class ScreenProvider;

// The counted base of every provider (a count of 1 at creation; at 0 the object deletes
// itself) with the simple and fragment interfaces and a runtime id number from a process-wide
// counter.
class BaseProvider : public IRawElementProviderSimple, public IRawElementProviderFragment {
 public:
  uint32_t AddRef() override;
  uint32_t Release() override;
  HResult QueryInterface(InterfaceId id, void** out) override;

  HResult GetProviderOptions(int32_t* options) override;
  HResult GetPatternProvider(int32_t pattern_id, IUnknown** out) override;
  HResult GetHostRawElementProvider(IRawElementProviderSimple** out) override;
  HResult GetRuntimeId(std::vector<int32_t>* out) override;
  HResult GetEmbeddedFragmentRoots(std::vector<ComPtr<IRawElementProviderFragmentRoot>>* out) override;
  HResult GetFragmentRoot(IRawElementProviderFragmentRoot** out) override;

  int32_t number() const { return number_; }
  // The screen (not owned); null once it is gone. Read with the tree lock held.
  ui::Screen* screen() const { return screen_; }
  void ClearScreen() { screen_ = nullptr; }
  // Whether the provider offers a pattern.
  virtual bool HasPattern(int32_t pattern_id) const;
  // True for the window's provider.
  virtual bool IsScreen() const { return false; }
  // The canonical counted interface of the object.
  IUnknown* unknown() { return static_cast<IRawElementProviderSimple*>(this); }

 protected:
  explicit BaseProvider(ui::Screen* screen);
  virtual ~BaseProvider();
  // The interfaces of the class's patterns (the base answers the element interfaces).
  virtual void* PatternInterface(InterfaceId id);

  ui::Screen* screen_;

 private:
  std::atomic<uint32_t> references_{1};
  const int32_t number_;
};

// A widget's provider: the common properties, bounds, navigation and focus.
class ControlProvider : public BaseProvider {
 public:
  HResult GetPropertyValue(int32_t property_id, Variant* out) override;
  HResult Navigate(NavigateDirection direction, IRawElementProviderFragment** out) override;
  HResult GetBoundingRectangle(UiaRect* out) override;
  HResult SetFocus() override;

  // The widget (not owned); null once it is destroyed.
  ui::Layer* widget() const { return widget_; }
  void ClearWidget() {
    widget_ = nullptr;
    screen_ = nullptr;
  }

  virtual int32_t ControlTypeId() const = 0;
  virtual const char* ClassName() const = 0;
  virtual std::string AutomationId() const;
  virtual bool IsEnabledNow() const { return true; }

  // Values NoticeChanges compares between calls.
  struct Watched {
    bool known = false;
    std::string name;
    bool enabled = true;
    bool offscreen = false;
    bool selected = false;
  };
  Watched& watched() { return watched_; }

 protected:
  ControlProvider(ui::Layer* widget, ui::Screen* screen);
  // The widget's bounds in client coordinates.
  virtual UiaRect ClientBounds() const;
  // Runs the widget's Activate on the UI thread, unless it is gone or disabled.
  HResult ActivateOnUiThread();
  // false (with *result set) when the widget is gone.
  bool Alive(HResult* result) const;
  // *out := read() under the tree lock; E_INVALIDARG for a null output,
  // UIA_E_ELEMENTNOTAVAILABLE once the widget is gone.
  template <class T, class F>
  HResult Read(T* out, F&& read) const {
    if (!out) return E_INVALIDARG;
    TreeGuard guard;
    HResult r = S_OK;
    if (!Alive(&r)) return r;
    *out = read();
    return S_OK;
  }

  ui::Layer* widget_;

 private:
  Watched watched_;
};

class LabelProvider : public ControlProvider {
 public:
  LabelProvider(ui::Layer* widget, ui::Screen* screen) : ControlProvider(widget, screen) {}
  int32_t ControlTypeId() const override { return kTextControlType; }
  const char* ClassName() const override { return "Label"; }
};

class ButtonProvider : public ControlProvider, public IInvokeProvider {
 public:
  ButtonProvider(ui::Layer* widget, ui::Screen* screen) : ControlProvider(widget, screen) {}
  uint32_t AddRef() override { return BaseProvider::AddRef(); }
  uint32_t Release() override { return BaseProvider::Release(); }
  HResult QueryInterface(InterfaceId id, void** out) override { return BaseProvider::QueryInterface(id, out); }
  int32_t ControlTypeId() const override { return kButtonControlType; }
  const char* ClassName() const override { return "Button"; }
  bool IsEnabledNow() const override;
  bool HasPattern(int32_t pattern_id) const override { return pattern_id == kInvokePattern; }
  // Clicks the button; a disabled one refuses with UIA_E_ELEMENTNOTENABLED.
  HResult Invoke() override;

 protected:
  void* PatternInterface(InterfaceId id) override;
};

class CheckboxProvider : public ControlProvider, public IToggleProvider {
 public:
  CheckboxProvider(ui::Layer* widget, ui::Screen* screen) : ControlProvider(widget, screen) {}
  uint32_t AddRef() override { return BaseProvider::AddRef(); }
  uint32_t Release() override { return BaseProvider::Release(); }
  HResult QueryInterface(InterfaceId id, void** out) override { return BaseProvider::QueryInterface(id, out); }
  int32_t ControlTypeId() const override { return kCheckBoxControlType; }
  const char* ClassName() const override { return "Checkbox"; }
  bool HasPattern(int32_t pattern_id) const override { return pattern_id == kTogglePattern; }
  HResult Toggle() override;
  HResult GetToggleState(int32_t* out) override;

 protected:
  void* PatternInterface(InterfaceId id) override;
  UiaRect ClientBounds() const override;
};

class ProgressProvider : public ControlProvider, public IRangeValueProvider {
 public:
  ProgressProvider(ui::Layer* widget, ui::Screen* screen) : ControlProvider(widget, screen) {}
  uint32_t AddRef() override { return BaseProvider::AddRef(); }
  uint32_t Release() override { return BaseProvider::Release(); }
  HResult QueryInterface(InterfaceId id, void** out) override { return BaseProvider::QueryInterface(id, out); }
  int32_t ControlTypeId() const override { return kProgressBarControlType; }
  const char* ClassName() const override { return "Progress"; }
  std::string AutomationId() const override { return "Progress"; }
  bool HasPattern(int32_t pattern_id) const override { return pattern_id == kRangeValuePattern; }
  HResult SetValue(double value) override;
  HResult GetValue(double* out) override;
  HResult GetIsReadOnly(bool* out) override;
  HResult GetMaximum(double* out) override;
  HResult GetMinimum(double* out) override;
  HResult GetLargeChange(double* out) override;
  HResult GetSmallChange(double* out) override;

 protected:
  void* PatternInterface(InterfaceId id) override;
};

class LinkProvider : public ControlProvider, public IInvokeProvider, public IValueProvider {
 public:
  LinkProvider(ui::Layer* widget, ui::Screen* screen) : ControlProvider(widget, screen) {}
  uint32_t AddRef() override { return BaseProvider::AddRef(); }
  uint32_t Release() override { return BaseProvider::Release(); }
  HResult QueryInterface(InterfaceId id, void** out) override { return BaseProvider::QueryInterface(id, out); }
  int32_t ControlTypeId() const override { return kHyperlinkControlType; }
  const char* ClassName() const override { return "Hyperlink"; }
  bool HasPattern(int32_t pattern_id) const override {
    return pattern_id == kInvokePattern || pattern_id == kValuePattern;
  }
  HResult Invoke() override;
  HResult SetValue(const std::string& value) override;
  HResult GetValue(std::string* out) override;
  HResult GetIsReadOnly(bool* out) override;

 protected:
  void* PatternInterface(InterfaceId id) override;
  UiaRect ClientBounds() const override;
};

class RadioButtonProvider : public ControlProvider, public ISelectionItemProvider {
 public:
  RadioButtonProvider(ui::Layer* widget, ui::Screen* screen) : ControlProvider(widget, screen) {}
  uint32_t AddRef() override { return BaseProvider::AddRef(); }
  uint32_t Release() override { return BaseProvider::Release(); }
  HResult QueryInterface(InterfaceId id, void** out) override { return BaseProvider::QueryInterface(id, out); }
  int32_t ControlTypeId() const override { return kRadioButtonControlType; }
  const char* ClassName() const override { return "Radio Button"; }
  bool HasPattern(int32_t pattern_id) const override { return pattern_id == kSelectionItemPattern; }
  HResult Navigate(NavigateDirection direction, IRawElementProviderFragment** out) override;
  HResult Select() override;
  HResult AddToSelection() override;
  HResult RemoveFromSelection() override;
  HResult GetIsSelected(bool* out) override;
  HResult GetSelectionContainer(IRawElementProviderSimple** out) override;

 protected:
  void* PatternInterface(InterfaceId id) override;

 private:
  HResult SetSelectedOnUiThread(bool selected);
};

class RadioButtonPanelProvider : public ControlProvider, public ISelectionProvider {
 public:
  RadioButtonPanelProvider(ui::Layer* widget, ui::Screen* screen) : ControlProvider(widget, screen) {}
  uint32_t AddRef() override { return BaseProvider::AddRef(); }
  uint32_t Release() override { return BaseProvider::Release(); }
  HResult QueryInterface(InterfaceId id, void** out) override { return BaseProvider::QueryInterface(id, out); }
  int32_t ControlTypeId() const override { return kGroupControlType; }
  const char* ClassName() const override { return "Radio Button Panel"; }
  bool HasPattern(int32_t pattern_id) const override { return pattern_id == kSelectionPattern; }
  HResult Navigate(NavigateDirection direction, IRawElementProviderFragment** out) override;
  HResult GetSelection(std::vector<ComPtr<IRawElementProviderSimple>>* out) override;
  HResult GetCanSelectMultiple(bool* out) override;
  HResult GetIsSelectionRequired(bool* out) override;

 protected:
  void* PatternInterface(InterfaceId id) override;
};

// The window: the fragment root of the current screen's providers.
class ScreenProvider : public BaseProvider,
                       public IRawElementProviderFragmentRoot,
                       public IWindowProvider,
                       public ITransformProvider {
 public:
  static inline constexpr const char kClassName[] = "Tessaline Installer Window";

  explicit ScreenProvider(ui::Screen* screen) : BaseProvider(screen) {}
  uint32_t AddRef() override { return BaseProvider::AddRef(); }
  uint32_t Release() override { return BaseProvider::Release(); }
  HResult QueryInterface(InterfaceId id, void** out) override { return BaseProvider::QueryInterface(id, out); }
  bool IsScreen() const override { return true; }
  bool HasPattern(int32_t pattern_id) const override { return pattern_id == kWindowPattern; }

  HResult GetPropertyValue(int32_t property_id, Variant* out) override;
  HResult Navigate(NavigateDirection direction, IRawElementProviderFragment** out) override;
  HResult GetBoundingRectangle(UiaRect* out) override;
  HResult SetFocus() override;
  HResult GetFragmentRoot(IRawElementProviderFragmentRoot** out) override;

  HResult ElementProviderFromPoint(double x, double y, IRawElementProviderFragment** out) override;
  HResult GetFocus(IRawElementProviderFragment** out) override;

  HResult SetVisualState(int32_t state) override;
  HResult Close() override;
  HResult WaitForInputIdle(int32_t milliseconds, bool* out) override;
  HResult GetCanMaximize(bool* out) override;
  HResult GetCanMinimize(bool* out) override;
  HResult GetIsModal(bool* out) override;
  HResult GetIsTopmost(bool* out) override;
  HResult GetWindowVisualState(int32_t* out) override;
  HResult GetWindowInteractionState(int32_t* out) override;

  HResult Move(double x, double y) override;
  HResult Resize(double width, double height) override;
  HResult Rotate(double degrees) override;
  HResult GetCanMove(bool* out) override;
  HResult GetCanResize(bool* out) override;
  HResult GetCanRotate(bool* out) override;

 protected:
  void* PatternInterface(InterfaceId id) override;
};

// Answers a fixed value: E_INVALIDARG for a null output.
template <class T>
HResult Answer(T* out, T value) {
  if (!out) return E_INVALIDARG;
  *out = value;
  return S_OK;
}

// The fragment interface of a provider with a new reference for the caller (null stays null).
inline IRawElementProviderFragment* NewFragmentReference(BaseProvider* provider) {
  if (!provider) return nullptr;
  provider->AddRef();
  return static_cast<IRawElementProviderFragment*>(provider);
}

// The provider that stands for a widget when the toolkit asks (focus goes to a radio-button
// panel's focused radio button), with a new reference, or null.
ComPtr<ControlProvider> FocusTarget(ui::Layer* widget);

}  // namespace accessibility
