// The provider interfaces that assistive software reads the window through: element providers
// (simple, fragment, fragment root), the control patterns, their identifiers, result codes and
// property values. They keep the shape and the numbers of the desktop automation model the
// window was written for; the bridge in atspi_bridge.h publishes them on the desktop's
// accessibility bus.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace accessibility {

// Result codes.
using HResult = int32_t;
inline constexpr HResult S_OK = 0;
inline constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057u);
inline constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult RO_E_CLOSED = static_cast<HResult>(0x80000013u);
inline constexpr HResult UIA_E_ELEMENTNOTENABLED = static_cast<HResult>(0x80040200u);
inline constexpr HResult UIA_E_ELEMENTNOTAVAILABLE = static_cast<HResult>(0x80040201u);
inline constexpr HResult UIA_E_NOTSUPPORTED = static_cast<HResult>(0x80040204u);

// Pattern identifiers.
enum PatternId : int32_t {
  kInvokePattern = 10000,
  kSelectionPattern = 10001,
  kValuePattern = 10002,
  kRangeValuePattern = 10003,
  kWindowPattern = 10009,
  kSelectionItemPattern = 10010,
  kTogglePattern = 10015,
  kTransformPattern = 10016,
};

// Property identifiers.
enum PropertyId : int32_t {
  kProcessIdProperty = 30002,
  kControlTypeProperty = 30003,
  kNameProperty = 30005,
  kHasKeyboardFocusProperty = 30008,
  kIsKeyboardFocusableProperty = 30009,
  kIsEnabledProperty = 30010,
  kAutomationIdProperty = 30011,
  kClassNameProperty = 30012,
  kHelpTextProperty = 30013,
  kIsControlElementProperty = 30016,
  kIsContentElementProperty = 30017,
  kNativeWindowHandleProperty = 30020,
  kIsOffscreenProperty = 30022,
  kFrameworkIdProperty = 30024,
  kRangeValueValueProperty = 30047,
  kSelectionItemIsSelectedProperty = 30079,
  kToggleToggleStateProperty = 30086,
};

// Control types.
enum ControlType : int32_t {
  kButtonControlType = 50000,
  kCheckBoxControlType = 50002,
  kHyperlinkControlType = 50005,
  kProgressBarControlType = 50012,
  kRadioButtonControlType = 50013,
  kTextControlType = 50020,
  kGroupControlType = 50026,
  kWindowControlType = 50032,
};

// Event identifiers.
enum EventId : int32_t {
  kAutomationFocusChangedEvent = 20005,
  kWindowOpenedEvent = 20016,
  kWindowClosedEvent = 20017,
};

enum NavigateDirection : int32_t {
  kParent = 0,
  kNextSibling = 1,
  kPreviousSibling = 2,
  kFirstChild = 3,
  kLastChild = 4,
};

enum ProviderOptions : int32_t { kServerSideProvider = 2 };
inline constexpr int32_t kAppendRuntimeId = 3;

enum ToggleState : int32_t { kToggleOff = 0, kToggleOn = 1 };
enum WindowVisualState : int32_t { kVisualNormal = 0, kVisualMaximized = 1, kVisualMinimized = 2 };
enum WindowInteractionState : int32_t { kInteractionRunning = 0, kInteractionClosing = 1, kInteractionReady = 2 };

// A property value: empty, a flag, a 32-bit integer, a number, a text, or a window handle.
struct WindowHandle {
  uint64_t value = 0;
  bool operator==(const WindowHandle&) const = default;
};
using Variant = std::variant<std::monostate, bool, int32_t, double, std::string, WindowHandle>;

// Screen coordinates of an element.
struct UiaRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// Which interface a query asks for.
enum class InterfaceId {
  kUnknown,
  kSimple,
  kFragment,
  kFragmentRoot,
  kInvoke,
  kToggle,
  kRangeValue,
  kValue,
  kSelectionItem,
  kSelection,
  kWindow,
  kTransform,
};

// The counted base of every interface: AddRef, Release and the interface query. A provider
// implements several interfaces; each of them answers for the whole object.
class IUnknown {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // *out receives the interface with a new reference, or null with E_NOINTERFACE.
  virtual HResult QueryInterface(InterfaceId id, void** out) = 0;

 protected:
  ~IUnknown() = default;
};

// A counted reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller holds.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }
  // The interface of another kind, through the query.
  template <class U>
  ComPtr<U> As(InterfaceId id) const {
    void* out = nullptr;
    if (!p_ || p_->QueryInterface(id, &out) != S_OK) return nullptr;
    return ComPtr<U>::Adopt(static_cast<U*>(out));
  }

 private:
  T* p_ = nullptr;
};

class IRawElementProviderFragment;
class IRawElementProviderFragmentRoot;

class IRawElementProviderSimple : public IUnknown {
 public:
  virtual HResult GetProviderOptions(int32_t* options) = 0;
  // The pattern's interface object (the provider itself) or null when it has none.
  virtual HResult GetPatternProvider(int32_t pattern_id, IUnknown** out) = 0;
  virtual HResult GetPropertyValue(int32_t property_id, Variant* out) = 0;
  virtual HResult GetHostRawElementProvider(IRawElementProviderSimple** out) = 0;

 protected:
  ~IRawElementProviderSimple() = default;
};

class IRawElementProviderFragment : public IUnknown {
 public:
  virtual HResult Navigate(NavigateDirection direction, IRawElementProviderFragment** out) = 0;
  virtual HResult GetRuntimeId(std::vector<int32_t>* out) = 0;
  virtual HResult GetBoundingRectangle(UiaRect* out) = 0;
  virtual HResult GetEmbeddedFragmentRoots(std::vector<ComPtr<IRawElementProviderFragmentRoot>>* out) = 0;
  virtual HResult SetFocus() = 0;
  virtual HResult GetFragmentRoot(IRawElementProviderFragmentRoot** out) = 0;

 protected:
  ~IRawElementProviderFragment() = default;
};

class IRawElementProviderFragmentRoot : public IUnknown {
 public:
  // x and y in screen coordinates.
  virtual HResult ElementProviderFromPoint(double x, double y, IRawElementProviderFragment** out) = 0;
  virtual HResult GetFocus(IRawElementProviderFragment** out) = 0;

 protected:
  ~IRawElementProviderFragmentRoot() = default;
};

class IInvokeProvider : public IUnknown {
 public:
  virtual HResult Invoke() = 0;

 protected:
  ~IInvokeProvider() = default;
};

class IToggleProvider : public IUnknown {
 public:
  virtual HResult Toggle() = 0;
  virtual HResult GetToggleState(int32_t* out) = 0;

 protected:
  ~IToggleProvider() = default;
};

class IRangeValueProvider : public IUnknown {
 public:
  virtual HResult SetValue(double value) = 0;
  virtual HResult GetValue(double* out) = 0;
  virtual HResult GetIsReadOnly(bool* out) = 0;
  virtual HResult GetMaximum(double* out) = 0;
  virtual HResult GetMinimum(double* out) = 0;
  virtual HResult GetLargeChange(double* out) = 0;
  virtual HResult GetSmallChange(double* out) = 0;

 protected:
  ~IRangeValueProvider() = default;
};

class IValueProvider : public IUnknown {
 public:
  virtual HResult SetValue(const std::string& value) = 0;
  virtual HResult GetValue(std::string* out) = 0;
  virtual HResult GetIsReadOnly(bool* out) = 0;

 protected:
  ~IValueProvider() = default;
};

class ISelectionItemProvider : public IUnknown {
 public:
  virtual HResult Select() = 0;
  virtual HResult AddToSelection() = 0;
  virtual HResult RemoveFromSelection() = 0;
  virtual HResult GetIsSelected(bool* out) = 0;
  virtual HResult GetSelectionContainer(IRawElementProviderSimple** out) = 0;

 protected:
  ~ISelectionItemProvider() = default;
};

class ISelectionProvider : public IUnknown {
 public:
  virtual HResult GetSelection(std::vector<ComPtr<IRawElementProviderSimple>>* out) = 0;
  virtual HResult GetCanSelectMultiple(bool* out) = 0;
  virtual HResult GetIsSelectionRequired(bool* out) = 0;

 protected:
  ~ISelectionProvider() = default;
};

class IWindowProvider : public IUnknown {
 public:
  virtual HResult SetVisualState(int32_t state) = 0;
  virtual HResult Close() = 0;
  virtual HResult WaitForInputIdle(int32_t milliseconds, bool* out) = 0;
  virtual HResult GetCanMaximize(bool* out) = 0;
  virtual HResult GetCanMinimize(bool* out) = 0;
  virtual HResult GetIsModal(bool* out) = 0;
  virtual HResult GetIsTopmost(bool* out) = 0;
  virtual HResult GetWindowVisualState(int32_t* out) = 0;
  virtual HResult GetWindowInteractionState(int32_t* out) = 0;

 protected:
  ~IWindowProvider() = default;
};

class ITransformProvider : public IUnknown {
 public:
  virtual HResult Move(double x, double y) = 0;
  virtual HResult Resize(double width, double height) = 0;
  virtual HResult Rotate(double degrees) = 0;
  virtual HResult GetCanMove(bool* out) = 0;
  virtual HResult GetCanResize(bool* out) = 0;
  virtual HResult GetCanRotate(bool* out) = 0;

 protected:
  ~ITransformProvider() = default;
};

}  // namespace accessibility
