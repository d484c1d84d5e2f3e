// The bridge's objects: the application root and one object per provider, answering the
// accessibility protocol's interfaces (Accessible, Application, Component, Action, Value,
// Selection, Text) and the properties interface, all read through the providers.
#include <cstring>
#include <string_view>

#include "ui/accessibility/atspi_internal.h"
#include "ui/accessibility/registry.h"

namespace accessibility {

namespace {

// Answers method calls that arrive on the bridge's bus paths. OnCall gets the message from sd-bus
// and passes it to HandleCall, which takes the tree guard, resolves the path to a node and wraps
// that node in a View. The View works out names, roles, states, children and geometry from the
// provider at the time of the call, so no copy of the tree has to be kept up to date. HandleCall
// then picks a branch by interface and member and sends the reply. A call that no branch takes
// returns kUnhandled, which OnCall turns into a D-Bus error.
constexpr const char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr const char kApplication[] = "org.a11y.atspi.Application";
constexpr const char kComponent[] = "org.a11y.atspi.Component";
constexpr const char kAction[] = "org.a11y.atspi.Action";
constexpr const char kValue[] = "org.a11y.atspi.Value";
constexpr const char kSelection[] = "org.a11y.atspi.Selection";
constexpr const char kText[] = "org.a11y.atspi.Text";
constexpr const char kProperties[] = "org.freedesktop.DBus.Properties";
// At most this many objects are walked under one parent (a guard against a broken chain).
constexpr size_t kMaxChildren = 4096;
// What HandleCall answers for a call it has no method for.
constexpr int kUnhandled = -1000000;

// The downcast is unchecked: it relies on the fragments handed out by the providers being
// BaseProvider objects.
BaseProvider* AsBase(IRawElementProviderFragment* f) { return static_cast<BaseProvider*>(f); }

// Navigate hands over a reference, so the result is adopted rather than counted again. A null
// start, a failure and a missing neighbour all give null, which is what ends the sibling walks in
// Children.
ComPtr<BaseProvider> Nav(BaseProvider* from, NavigateDirection direction) {
  IRawElementProviderFragment* out = nullptr;
  if (!from || from->Navigate(direction, &out) != S_OK || !out) return nullptr;
  return ComPtr<BaseProvider>::Adopt(AsBase(out));
}

// A null provider or a property that is not filled in leaves the Variant in its default state, and
// the typed readers below then fall back to their own defaults.
Variant Property(BaseProvider* p, int32_t id) {
  Variant v;
  if (p) p->GetPropertyValue(id, &v);
  return v;
}

std::string StringProperty(BaseProvider* p, int32_t id) {
  Variant v = Property(p, id);
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
}

// The fallback applies when the property does not hold a bool. States passes true for the enabled
// property, so an element that says nothing about it counts as enabled.
bool BoolProperty(BaseProvider* p, int32_t id, bool otherwise = false) {
  Variant v = Property(p, id);
  return std::holds_alternative<bool>(v) ? std::get<bool>(v) : otherwise;
}

int32_t IntProperty(BaseProvider* p, int32_t id) {
  Variant v = Property(p, id);
  return std::holds_alternative<int32_t>(v) ? std::get<int32_t>(v) : 0;
}

template <class T>
ComPtr<T> Pattern(BaseProvider* p, InterfaceId id) {
  // Null means that the provider does not support the pattern, and callers use this as the test
  // for a feature. T has to be the interface that id names, because the void pointer is cast
  // without a check.
  if (!p) return nullptr;
  void* out = nullptr;
  if (p->QueryInterface(id, &out) != S_OK) return nullptr;
  return ComPtr<T>::Adopt(static_cast<T*>(out));
}

struct RoleEntry {
  int32_t control_type;
  uint32_t role;
  const char* name;
};
// Role and RoleName both search this table, so the number and the name given for a control type
// agree. A control type without a row is reported as unknown.
constexpr RoleEntry kRoles[] = {
    {kWindowControlType, kRoleFrame, "frame"},
    {kTextControlType, kRoleLabel, "label"},
    {kButtonControlType, kRolePushButton, "push button"},
    {kCheckBoxControlType, kRoleCheckBox, "check box"},
    {kProgressBarControlType, kRoleProgressBar, "progress bar"},
    {kHyperlinkControlType, kRoleLink, "link"},
    {kRadioButtonControlType, kRoleRadioButton, "radio button"},
    {kGroupControlType, kRolePanel, "panel"},
};

// Code points of UTF-8 text.
std::u32string CodePoints(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length of the sequence. For the bytes C3 A9, C3 >> 5
    // is 6, so n is 2; C3 & 1F is 3, and 3 << 6 | 29 (hex) gives E9, one code point. A byte that
    // fits no lead pattern counts as a single unit, so the loop moves forward on any input.
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    // The second condition stops a sequence that is cut short by the end of the text from reading
    // past it.
    for (int k = 1; k < n && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The inverse of CodePoints, used to send back slices that were cut by character. E9 is below 800
// (hex), so it becomes C0 | 3 = C3 followed by 80 | 29 = A9.
std::string Utf8Of(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

// One object of the tree, read through its provider (with the tree lock held by the caller).
class View {
 public:
  // The View keeps the provider alive through the node's ComPtr but holds impl by reference, so it
  // must not outlive the bridge's Impl. It is made for one call and then dropped.
  View(AtspiBridge::Impl& impl, AtspiNode node) : impl_(impl), node_(std::move(node)) {}

  BaseProvider* provider() const { return node_.provider.get(); }
  bool root() const { return node_.root; }
  bool screen() const { return provider() && provider()->IsScreen(); }

  std::string Name() const {
    if (root()) return impl_.application_name;
    return StringProperty(provider(), kNameProperty);
  }
  std::string Description() const { return screen() ? StringProperty(provider(), kHelpTextProperty) : ""; }

  // The root has no provider to ask, so it is answered here; Role and RoleName also test for it
  // before they search the table.
  int32_t ControlType() const { return root() ? 0 : IntProperty(provider(), kControlTypeProperty); }
  uint32_t Role() const {
    if (root()) return kRoleApplication;
    for (const RoleEntry& r : kRoles) {
      if (r.control_type == ControlType()) return r.role;
    }
    return kRoleUnknown;
  }
  const char* RoleName() const {
    if (root()) return "application";
    for (const RoleEntry& r : kRoles) {
      if (r.control_type == ControlType()) return r.name;
    }
    return "unknown";
  }

  // The order of this list is the protocol's child index: GetChildAtIndex, ChildCount,
  // IndexInParent and the selection calls all count in it. It is rebuilt on each call, so an index
  // is good only while the tree stays the same.
  std::vector<AtspiNode> Children() const {
    std::vector<AtspiNode> out;
    if (root()) {
      // The application has the window as its one child, and none while no screen is attached to
      // the provider.
      if (ComPtr<ScreenProvider> s = Registry::Get().GetScreenProvider(); s && s->screen()) {
        out.push_back({false, ComPtr<BaseProvider>(s.get())});
      }
      return out;
    }
    if (screen()) {
      // The window's widgets: everything reachable from its first child in either direction
      // whose parent is the window (the radio buttons belong to their panel).
      ComPtr<BaseProvider> first = Nav(provider(), kFirstChild);
      if (!first) return out;
      std::vector<ComPtr<BaseProvider>> chain;
      // The provider's first child need not be the start of the sibling chain. With siblings A B C
      // D and C as first child, the backward walk puts B and then A at the front, giving A B, and
      // the forward walk adds C D. Both walks share one limit on the chain's length.
      for (ComPtr<BaseProvider> p = Nav(first.get(), kPreviousSibling); p && chain.size() < kMaxChildren;
           p = Nav(p.get(), kPreviousSibling)) {
        chain.insert(chain.begin(), p);
      }
      for (ComPtr<BaseProvider> p = first; p && chain.size() < kMaxChildren; p = Nav(p.get(), kNextSibling)) {
        chain.push_back(p);
      }
      for (auto& p : chain) {
        // Comparing pointers is enough to test the parent, as the parent found by navigation and
        // this View's provider are the same object when they match.
        if (Nav(p.get(), kParent).get() == provider()) out.push_back({false, p});
      }
      return out;
    }
    // An element without children gets null here and returns an empty list. For a panel the walk
    // ends at its last child, because the sibling links may lead on to elements outside the panel.
    ComPtr<BaseProvider> first = Nav(provider(), kFirstChild);
    ComPtr<BaseProvider> last = Nav(provider(), kLastChild);
    for (ComPtr<BaseProvider> p = first; p && out.size() < kMaxChildren; p = Nav(p.get(), kNextSibling)) {
      if (Nav(p.get(), kParent).get() == provider()) out.push_back({false, p});
      if (p.get() == last.get()) break;
    }
    return out;
  }

  // Two parents cannot come from navigation: the root's is the desktop object received from the
  // registry, and the window's is the application root, which is not a provider. Any other element
  // without a parent gets the null reference.
  AtspiRef Parent() const {
    if (root()) return impl_.desktop;
    if (screen()) return {impl_.unique_name, kAtspiRootPath};
    ComPtr<BaseProvider> parent = Nav(provider(), kParent);
    if (!parent) return impl_.NullRef();
    return impl_.RefOf(parent.get());
  }

  // The position is found by searching the parent's own Children list, so it matches what
  // GetChildAtIndex takes. The result is -1 when there is no parent or when the parent does not
  // list this element.
  int32_t IndexInParent() const {
    if (root()) return -1;
    if (screen()) return 0;
    ComPtr<BaseProvider> parent = Nav(provider(), kParent);
    if (!parent) return -1;
    const std::vector<AtspiNode> siblings = View(impl_, {false, parent}).Children();
    for (size_t i = 0; i < siblings.size(); ++i) {
      if (siblings[i].provider.get() == provider()) return static_cast<int32_t>(i);
    }
    return -1;
  }

  // The object that has the keyboard focus (a panel hands it to its focused radio button).
  static ComPtr<BaseProvider> Focused() {
    ComPtr<ScreenProvider> s = Registry::Get().GetScreenProvider();
    IRawElementProviderFragment* out = nullptr;
    if (!s || s->GetFocus(&out) != S_OK || !out) return nullptr;
    return ComPtr<BaseProvider>::Adopt(AsBase(out));
  }

  std::vector<uint32_t> States() const {
    uint32_t words[2] = {0, 0};
    // The state number is a bit position across two 32-bit words. Enabled, 8, sets bit 8 of word
    // 0; checkable, 41, gives 41 / 32 = 1 and 41 % 32 = 9, so bit 9 of word 1.
    auto set = [&](uint32_t bit) { words[bit / 32] |= 1u << (bit % 32); };
    if (root()) return {words[0], words[1]};
    BaseProvider* p = provider();
    if (screen()) {
      // For the window, being offscreen is read as being minimized, so iconified takes the place
      // of visible and showing.
      const bool minimized = BoolProperty(p, kIsOffscreenProperty);
      set(kStateEnabled);
      set(kStateSensitive);
      set(kStateFocusable);
      set(kStateActive);
      if (minimized) {
        set(kStateIconified);
      } else {
        set(kStateVisible);
        set(kStateShowing);
      }
      return {words[0], words[1]};
    }
    if (BoolProperty(p, kIsEnabledProperty, true)) {
      set(kStateEnabled);
      set(kStateSensitive);
    }
    if (!BoolProperty(p, kIsOffscreenProperty)) {
      set(kStateVisible);
      set(kStateShowing);
    }
    const int32_t type = ControlType();
    // A label is not reported as focusable even if its provider says that it is.
    if (type != kTextControlType && BoolProperty(p, kIsKeyboardFocusableProperty)) set(kStateFocusable);
    // Focus is decided by identity with the provider that the screen names as focused, not by a
    // property of the element.
    if (ComPtr<BaseProvider> f = Focused(); f && f.get() == p) set(kStateFocused);
    if (auto toggle = Pattern<IToggleProvider>(p, InterfaceId::kToggle)) {
      set(kStateCheckable);
      int32_t state = kToggleOff;
      if (toggle->GetToggleState(&state) == S_OK && state == kToggleOn) set(kStateChecked);
    }
    // A selected item is reported as both selected and checked, because radio buttons are read as
    // checkable too. OnPropertyChanged raises the same pair of states, and the two have to stay in
    // step.
    if (auto item = Pattern<ISelectionItemProvider>(p, InterfaceId::kSelectionItem)) {
      set(kStateSelectable);
      set(kStateCheckable);
      bool selected = false;
      if (item->GetIsSelected(&selected) == S_OK && selected) {
        set(kStateSelected);
        set(kStateChecked);
      }
    }
    if (type == kProgressBarControlType) {
      set(kStateHorizontal);
      set(kStateReadOnly);
    }
    if (type == kTextControlType && Name().find('\n') != std::string::npos) set(kStateMultiLine);
    return {words[0], words[1]};
  }

  // The one test for text support. Interfaces, AppendProperty and HandleCall all use it, so the
  // Text interface is advertised for the same elements that answer it.
  bool HasText() const {
    const int32_t type = ControlType();
    return !root() && !screen() && (type == kTextControlType || type == kHyperlinkControlType);
  }

  // The list is derived from what the provider supports at this moment. It must agree with the
  // branches of HandleCall, since clients use it to decide which interfaces to call.
  std::vector<std::string> Interfaces() const {
    std::vector<std::string> out = {kAccessible};
    if (root()) {
      out.push_back(kApplication);
      return out;
    }
    out.push_back(kComponent);
    if (!Actions().empty()) out.push_back(kAction);
    if (Pattern<IRangeValueProvider>(provider(), InterfaceId::kRangeValue)) out.push_back(kValue);
    if (Pattern<ISelectionProvider>(provider(), InterfaceId::kSelection)) out.push_back(kSelection);
    if (HasText()) out.push_back(kText);
    return out;
  }

  // The actions: Invoke is "click", Toggle "toggle", SelectionItem "select".
  std::vector<std::string> Actions() const {
    // The order of these tests fixes the action index seen by clients. A provider with the toggle
    // and selection-item patterns but without invoke gives toggle at 0 and select at 1.
    std::vector<std::string> out;
    if (root() || screen()) return out;
    if (Pattern<IInvokeProvider>(provider(), InterfaceId::kInvoke)) out.push_back("click");
    if (Pattern<IToggleProvider>(provider(), InterfaceId::kToggle)) out.push_back("toggle");
    if (Pattern<ISelectionItemProvider>(provider(), InterfaceId::kSelectionItem)) out.push_back("select");
    return out;
  }

  // Rebuilds the list and dispatches by name, so an index means the same here as in GetActions.
  // The pattern pointers are used without a null test because Actions has just found each of them
  // on this provider.
  bool DoAction(int32_t index) const {
    const std::vector<std::string> actions = Actions();
    if (index < 0 || static_cast<size_t>(index) >= actions.size()) return false;
    const std::string& a = actions[index];
    BaseProvider* p = provider();
    if (a == "click") return Pattern<IInvokeProvider>(p, InterfaceId::kInvoke)->Invoke() == S_OK;
    if (a == "toggle") return Pattern<IToggleProvider>(p, InterfaceId::kToggle)->Toggle() == S_OK;
    if (a == "select") return Pattern<ISelectionItemProvider>(p, InterfaceId::kSelectionItem)->Select() == S_OK;
    return false;
  }

  // Screen coordinates.
  bool ScreenExtents(UiaRect* r) const {
    if (root() || !provider()) return false;
    return provider()->GetBoundingRectangle(r) == S_OK;
  }

  // In the coordinates asked for: 0 screen, 1 window, 2 parent.
  void Extents(uint32_t coords, int32_t out[4]) const {
    // Zeros go out when the element has no rectangle, so callers have four defined values in any
    // case.
    UiaRect r;
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!ScreenExtents(&r)) return;
    double ox = 0, oy = 0;
    // The offset is the top left corner of the window or of the parent. A widget at 130,90 in a
    // window at 100,50 gives 30,40 in window coordinates. The window's own parent is the
    // application root, which has no rectangle, so there the parent coordinates stay those of the
    // screen.
    if (coords == 1 || (coords == 2 && !screen())) {
      UiaRect origin;
      ComPtr<BaseProvider> base =
          coords == 1 ? ComPtr<BaseProvider>(Registry::Get().GetScreenProvider().get()) : Nav(provider(), kParent);
      if (base && base->GetBoundingRectangle(&origin) == S_OK) {
        ox = origin.left;
        oy = origin.top;
      }
    }
    // The casts drop the fraction. Width and height do not depend on the coordinate type and are
    // passed on unshifted.
    out[0] = static_cast<int32_t>(r.left - ox);
    out[1] = static_cast<int32_t>(r.top - oy);
    out[2] = static_cast<int32_t>(r.width);
    out[3] = static_cast<int32_t>(r.height);
  }

  AtspiNode AtPoint(int32_t x, int32_t y, uint32_t coords) const {
    // Provider rectangles are in screen coordinates, so a window point is moved into them: 30,40
    // in a window at 100,50 is tested as 130,90.
    if (coords == 1) {
      UiaRect origin;
      if (ComPtr<ScreenProvider> s = Registry::Get().GetScreenProvider();
          s && s->GetBoundingRectangle(&origin) == S_OK) {
        x += static_cast<int32_t>(origin.left);
        y += static_cast<int32_t>(origin.top);
      }
    }
    for (const AtspiNode& child : Children()) {
      UiaRect r;
      // The right and bottom edges are outside, so a point on the border between two adjoining
      // children belongs to one of them.
      if (View(impl_, child).ScreenExtents(&r) && x >= r.left && y >= r.top && x < r.left + r.width &&
          y < r.top + r.height) {
        // The topmost child is the last one that contains the point.
        AtspiNode hit = child;
        // The scan goes over the whole list again and keeps the last match. If children 1 and 3
        // both contain the point, the outer loop stops at 1 and this one ends with 3.
        for (const AtspiNode& later : Children()) {
          UiaRect lr;
          if (View(impl_, later).ScreenExtents(&lr) && x >= lr.left && y >= lr.top && x < lr.left + lr.width &&
              y < lr.top + lr.height) {
            hit = later;
          }
        }
        return hit;
      }
    }
    // An empty node, neither root nor provider, means that no direct child was hit; HandleCall
    // answers with the null reference then.
    return {};
  }

 private:
  AtspiBridge::Impl& impl_;
  AtspiNode node_;
};

int ReplyRef(sd_bus_message* m, const AtspiRef& ref) {
  return sd_bus_reply_method_return(m, "(so)", ref.name.c_str(), ref.path.c_str());
}

// The number of references varies, so the array is built by hand instead of with a fixed reply
// format. No nodes still make a valid empty array.
int ReplyRefs(sd_bus_message* m, AtspiBridge::Impl& impl, const std::vector<AtspiNode>& nodes) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  sd_bus_message_open_container(reply, 'a', "(so)");
  for (const AtspiNode& n : nodes) {
    const AtspiRef ref = impl.RefOf(n);
    sd_bus_message_append(reply, "(so)", ref.name.c_str(), ref.path.c_str());
  }
  sd_bus_message_close_container(reply);
  // With a null bus, sd-bus sends on the connection that the message belongs to. Sending takes a
  // reference of its own, so ours is released afterwards whether or not the send succeeded.
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int ReplyStrings(sd_bus_message* m, const std::vector<std::string>& texts) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& t : texts) sd_bus_message_append(reply, "s", t.c_str());
  sd_bus_message_close_container(reply);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Entries are sent in the order given, and repeated keys are not merged. An empty list makes an
// empty dictionary, which is the answer to the default text attributes.
int ReplyStringMap(sd_bus_message* m, const std::vector<std::pair<std::string, std::string>>& entries) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  sd_bus_message_open_container(reply, 'a', "{ss}");
  for (const auto& [k, v] : entries) sd_bus_message_append(reply, "{ss}", k.c_str(), v.c_str());
  sd_bus_message_close_container(reply);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Appends one property's value as a variant; false for a property the interface lacks.
bool AppendProperty(sd_bus_message* reply, AtspiBridge::Impl& impl, const View& view, std::string_view interface,
                    std::string_view name) {
  // Each helper appends one complete variant, and the comma expressions below then return true. A
  // false result must leave the message untouched, because GetAll goes on to put a placeholder
  // value into the same dictionary entry.
  auto str = [&](const std::string& s) { sd_bus_message_append(reply, "v", "s", s.c_str()); };
  auto num = [&](int32_t i) { sd_bus_message_append(reply, "v", "i", i); };
  auto dbl = [&](double d) { sd_bus_message_append(reply, "v", "d", d); };
  if (interface == kAccessible) {
    if (name == "Name") return str(view.Name()), true;
    if (name == "Description") return str(view.Description()), true;
    if (name == "Locale") return str(""), true;
    if (name == "AccessibleId")
      return str(view.root() ? "" : StringProperty(view.provider(), kAutomationIdProperty)), true;
    // Counting the Children list keeps this number equal to the range of indexes that
    // GetChildAtIndex accepts.
    if (name == "ChildCount") return num(static_cast<int32_t>(view.Children().size())), true;
    if (name == "Parent") {
      const AtspiRef p = view.Parent();
      sd_bus_message_append(reply, "v", "(so)", p.name.c_str(), p.path.c_str());
      return true;
    }
    return false;
  }
  if (interface == kApplication && view.root()) {
    if (name == "ToolkitName") return str("Tessaline"), true;
    if (name == "Version") return str("1.0"), true;
    if (name == "AtspiVersion") return str("2.1"), true;
    if (name == "Id") return num(impl.application_id), true;
    return false;
  }
  if (interface == kAction && name == "NActions") return num(static_cast<int32_t>(view.Actions().size())), true;
  if (interface == kValue) {
    auto range = Pattern<IRangeValueProvider>(view.provider(), InterfaceId::kRangeValue);
    if (!range) return false;
    // The results of the getters are not tested; the starting 0 is what is sent when a getter
    // leaves d alone.
    double d = 0;
    if (name == "MinimumValue") return range->GetMinimum(&d), dbl(d), true;
    if (name == "MaximumValue") return range->GetMaximum(&d), dbl(d), true;
    if (name == "MinimumIncrement") return range->GetSmallChange(&d), dbl(d), true;
    if (name == "CurrentValue") return range->GetValue(&d), dbl(d), true;
    if (name == "Text") return str(""), true;
    return false;
  }
  // A provider without the selection pattern counts as having nothing selected, whereas the value
  // branch above refuses the property.
  if (interface == kSelection && name == "NSelectedChildren") {
    auto selection = Pattern<ISelectionProvider>(view.provider(), InterfaceId::kSelection);
    std::vector<ComPtr<IRawElementProviderSimple>> selected;
    if (selection) selection->GetSelection(&selected);
    return num(static_cast<int32_t>(selected.size())), true;
  }
  if (interface == kText && view.HasText()) {
    // The count is in code points, not bytes, to match the offsets that the text methods take: a
    // single accented letter stored in two bytes counts as 1.
    if (name == "CharacterCount") return num(static_cast<int32_t>(CodePoints(view.Name()).size())), true;
    if (name == "CaretOffset") return num(0), true;
    return false;
  }
  return false;
}

// Names the properties that GetAll lists. A name added here needs a branch in AppendProperty, or
// clients receive an empty string for it. An unknown interface gets the empty list, so GetAll
// answers with an empty dictionary.
const std::vector<const char*>& PropertyNames(std::string_view interface) {
  static const std::vector<const char*> accessible = {"Name",       "Description", "Parent",
                                                      "ChildCount", "Locale",      "AccessibleId"};
  static const std::vector<const char*> application = {"ToolkitName", "Version", "AtspiVersion", "Id"};
  static const std::vector<const char*> action = {"NActions"};
  static const std::vector<const char*> value = {"MinimumValue", "MaximumValue", "MinimumIncrement", "CurrentValue"};
  static const std::vector<const char*> selection = {"NSelectedChildren"};
  static const std::vector<const char*> text = {"CharacterCount", "CaretOffset"};
  static const std::vector<const char*> none;
  if (interface == kAccessible) return accessible;
  if (interface == kApplication) return application;
  if (interface == kAction) return action;
  if (interface == kValue) return value;
  if (interface == kSelection) return selection;
  if (interface == kText) return text;
  return none;
}

}  // namespace

// The return value tells sd-bus what to do next: 0 lets other handlers see the message, a positive
// number ends the dispatch, and a negative one is an error.
int AtspiBridge::Impl::OnCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  const int r = static_cast<Impl*>(userdata)->HandleCall(m, error);
  // This must be tested before the sign of r, since kUnhandled is itself negative and would
  // otherwise be returned as an error code.
  if (r == kUnhandled) {
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "No method %s.%s here",
                               interface ? interface : "", member ? member : "");
    return 1;
  }
  return r < 0 ? r : 1;
}

bool AtspiBridge::Impl::Resolve(const std::string& path, AtspiNode* node) {
  if (path == kAtspiRootPath) {
    node->root = true;
    return true;
  }
  const std::string_view prefix = kAtspiPathPrefix;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = path.substr(prefix.size());
  // Nine digits at most keep the number below the limit of a 32-bit int, as 999999999 is less than
  // 2147483647, so stoi below cannot throw. The digit test turns away signs, spaces and deeper
  // paths such as 12/x.
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos) return false;
  // A number without a provider, for example of an element that has gone, makes the lookup fail,
  // and the client gets an UnknownObject error.
  ComPtr<BaseProvider> p = Registry::Get().FindByNumber(std::stoi(rest));
  if (!p) return false;
  node->provider = p;
  return true;
}

// Returns kUnhandled when there is no such method, and otherwise the result of sending the reply
// or the error. Interface branches are tried in order, and the first that fits the name decides.
int AtspiBridge::Impl::HandleCall(sd_bus_message* m, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return kUnhandled;
  const char* path_c = sd_bus_message_get_path(m);
  const char* interface_c = sd_bus_message_get_interface(m);
  const char* member_c = sd_bus_message_get_member(m);
  if (!path_c || !member_c) return kUnhandled;
  const std::string path = path_c;
  // D-Bus allows a call without an interface. It becomes an empty string here, matches none of the
  // branches and ends as unhandled.
  const std::string_view interface = interface_c ? interface_c : "";
  const std::string_view member = member_c;

  // Clients may ask for a cache of the whole tree; this application keeps none, so they ask
  // each object.
  if (path == "/org/a11y/atspi/cache" && interface == "org.a11y.atspi.Cache" && member == "GetItems") {
    // The empty array still needs the full item signature, since clients check the type of the
    // reply. This path names no object, so it is answered before Resolve would reject it, and
    // without the tree guard.
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
    sd_bus_message_open_container(reply, 'a', "((so)(so)(so)iiassusau)");
    sd_bus_message_close_container(reply);
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // Taken before the path is resolved and held until the reply has been sent, so the tree cannot
  // change between finding the node and reading it. The View relies on this.
  TreeGuard guard;
  AtspiNode node;
  if (!Resolve(path, &node)) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject", "No object at %s", path.c_str());
  }
  const View view(*this, node);
  auto fail = [&](const char* what) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "%s", what);
  };

  // Properties.
  if (interface == kProperties) {
    const char* iface = nullptr;
    const char* name = nullptr;
    if (member == "Get") {
      if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return fail("bad arguments");
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
      int r;
      // The reply is begun before it is known whether the property exists. When it does not, the
      // unsent reply is discarded and an error goes out instead; the unref below serves both
      // cases.
      if (AppendProperty(reply, *this, view, iface, name)) {
        r = sd_bus_send(nullptr, reply, nullptr);
      } else {
        r = sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "No property %s.%s", iface,
                                       name);
      }
      sd_bus_message_unref(reply);
      return r < 0 ? r : 1;
    }
    if (member == "GetAll") {
      if (sd_bus_message_read(m, "s", &iface) < 0) return fail("bad arguments");
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
      sd_bus_message_open_container(reply, 'a', "{sv}");
      // Each entry needs a key and exactly one variant to be well formed, so a property that this
      // object cannot give is sent as an empty string. An element without a range gets such
      // entries for all the Value names.
      for (const char* n : PropertyNames(iface)) {
        sd_bus_message_open_container(reply, 'e', "sv");
        sd_bus_message_append(reply, "s", n);
        if (!AppendProperty(reply, *this, view, iface, n)) sd_bus_message_append(reply, "v", "s", "");
        sd_bus_message_close_container(reply);
      }
      sd_bus_message_close_container(reply);
      const int r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r < 0 ? r : 1;
    }
    if (member == "Set") {
      // Just the two names are read at first; the new value stays in the message until it is known
      // which type to expect.
      if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return fail("bad arguments");
      // The application's Id is the one writable property. It is stored so that a later Get
      // returns the number that was assigned.
      if (node.root && std::string_view(iface) == kApplication && std::string_view(name) == "Id") {
        int32_t id = 0;
        if (sd_bus_message_read(m, "v", "i", &id) >= 0) application_id = id;
        return sd_bus_reply_method_return(m, "");
      }
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.PropertyReadOnly", "%s.%s is read-only", iface,
                                        name);
    }
    return kUnhandled;
  }

  if (interface == kAccessible) {
    if (member == "GetChildAtIndex") {
      int32_t index = 0;
      sd_bus_message_read(m, "i", &index);
      const std::vector<AtspiNode> children = view.Children();
      // An index outside the list gets the null reference, not an error.
      if (index < 0 || static_cast<size_t>(index) >= children.size()) return ReplyRef(m, NullRef());
      return ReplyRef(m, RefOf(children[index]));
    }
    if (member == "GetChildren") return ReplyRefs(m, *this, view.Children());
    if (member == "GetIndexInParent") return sd_bus_reply_method_return(m, "i", view.IndexInParent());
    if (member == "GetRelationSet") {
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
      // The 0 is the number of array elements, so this sends an empty relation set of the right
      // type.
      sd_bus_message_append(reply, "a(ua(so))", 0);
      const int r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r;
    }
    if (member == "GetRole") return sd_bus_reply_method_return(m, "u", view.Role());
    if (member == "GetRoleName" || member == "GetLocalizedRoleName") {
      return sd_bus_reply_method_return(m, "s", view.RoleName());
    }
    if (member == "GetState") {
      const std::vector<uint32_t> s = view.States();
      // The 2 is the array's length, which sd-bus expects before the elements; States returns two
      // words on each of its paths.
      return sd_bus_reply_method_return(m, "au", 2, s[0], s[1]);
    }
    if (member == "GetAttributes") {
      std::vector<std::pair<std::string, std::string>> attributes = {{"toolkit", "Tessaline"}};
      if (!node.root) {
        attributes.push_back({"class", StringProperty(view.provider(), kClassNameProperty)});
        attributes.push_back({"id", StringProperty(view.provider(), kAutomationIdProperty)});
        // This is the string value pattern, not the range value behind the Value interface. The
        // href entry is added if the provider has the pattern and reading it succeeds.
        if (auto value = Pattern<IValueProvider>(view.provider(), InterfaceId::kValue)) {
          std::string href;
          if (value->GetValue(&href) == S_OK) attributes.push_back({"href", href});
        }
      }
      return ReplyStringMap(m, attributes);
    }
    if (member == "GetApplication") return ReplyRef(m, {unique_name, kAtspiRootPath});
    if (member == "GetInterfaces") return ReplyStrings(m, view.Interfaces());
    return kUnhandled;
  }

  if (interface == kApplication && node.root) {
    if (member == "GetLocale") return sd_bus_reply_method_return(m, "s", "");
    if (member == "GetApplicationBusAddress") return sd_bus_reply_method_return(m, "s", "");
    return kUnhandled;
  }

  // The branches below use view.provider() without testing for null, so the root has to leave
  // here.
  if (node.root) return kUnhandled;

  if (interface == kComponent) {
    if (member == "GetExtents") {
      uint32_t coords = 0;
      sd_bus_message_read(m, "u", &coords);
      int32_t e[4];
      view.Extents(coords, e);
      return sd_bus_reply_method_return(m, "(iiii)", e[0], e[1], e[2], e[3]);
    }
    if (member == "GetPosition") {
      uint32_t coords = 0;
      sd_bus_message_read(m, "u", &coords);
      int32_t e[4];
      view.Extents(coords, e);
      return sd_bus_reply_method_return(m, "ii", e[0], e[1]);
    }
    if (member == "GetSize") {
      int32_t e[4];
      // The size is the same in all coordinate types, so screen coordinates save looking up an
      // origin.
      view.Extents(0, e);
      return sd_bus_reply_method_return(m, "ii", e[2], e[3]);
    }
    if (member == "Contains") {
      int32_t x = 0, y = 0;
      uint32_t coords = 0;
      sd_bus_message_read(m, "iiu", &x, &y, &coords);
      int32_t e[4];
      view.Extents(coords, e);
      // With left 10 and width 20, x from 10 to 29 is inside. An element without a rectangle has
      // zero extents, which contain no point.
      const bool inside = x >= e[0] && y >= e[1] && x < e[0] + e[2] && y < e[1] + e[3];
      return sd_bus_reply_method_return(m, "b", inside);
    }
    if (member == "GetAccessibleAtPoint") {
      int32_t x = 0, y = 0;
      uint32_t coords = 0;
      sd_bus_message_read(m, "iiu", &x, &y, &coords);
      const AtspiNode hit = view.AtPoint(x, y, coords);
      return ReplyRef(m, hit.provider ? RefOf(hit) : NullRef());
    }
    if (member == "GetLayer") return sd_bus_reply_method_return(m, "u", view.screen() ? 7u : 3u);
    if (member == "GetMDIZOrder") return sd_bus_reply_method_return(m, "n", int16_t{0});
    if (member == "GetAlpha") return sd_bus_reply_method_return(m, "d", 1.0);
    if (member == "GrabFocus") return sd_bus_reply_method_return(m, "b", view.provider()->SetFocus() == S_OK);
    // The window can be moved through its transform pattern. This test has to come before the
    // general refusal below, which also names SetPosition and is then reached by widgets.
    if (member == "SetPosition" && view.screen()) {
      int32_t x = 0, y = 0;
      uint32_t coords = 0;
      sd_bus_message_read(m, "iiu", &x, &y, &coords);
      auto transform = Pattern<ITransformProvider>(view.provider(), InterfaceId::kTransform);
      return sd_bus_reply_method_return(m, "b", transform && transform->Move(x, y) == S_OK);
    }
    // These requests are known but not carried out, so the client gets a plain false instead of an
    // unknown-method error.
    if (member == "SetExtents" || member == "SetSize" || member == "SetPosition" || member == "ScrollTo" ||
        member == "ScrollToPoint") {
      return sd_bus_reply_method_return(m, "b", false);
    }
    return kUnhandled;
  }

  if (interface == kAction) {
    const std::vector<std::string> actions = view.Actions();
    int32_t index = -1;
    // GetActions takes no arguments, so it is handled before the index is read; the remaining
    // members share that one read.
    if (member == "GetActions") {
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
      sd_bus_message_open_container(reply, 'a', "(sss)");
      for (const std::string& a : actions) sd_bus_message_append(reply, "(sss)", a.c_str(), "", "");
      sd_bus_message_close_container(reply);
      const int r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r;
    }
    // If no index can be read it stays -1, which is invalid: the name calls then answer with an
    // empty string, and DoAction refuses it.
    sd_bus_message_read(m, "i", &index);
    const bool valid = index >= 0 && static_cast<size_t>(index) < actions.size();
    if (member == "GetName" || member == "GetLocalizedName") {
      return sd_bus_reply_method_return(m, "s", valid ? actions[index].c_str() : "");
    }
    if (member == "GetDescription" || member == "GetKeyBinding") return sd_bus_reply_method_return(m, "s", "");
    if (member == "DoAction") return sd_bus_reply_method_return(m, "b", view.DoAction(index));
    return kUnhandled;
  }

  if (interface == kSelection) {
    auto selection = Pattern<ISelectionProvider>(view.provider(), InterfaceId::kSelection);
    if (!selection) return kUnhandled;
    const std::vector<AtspiNode> children = view.Children();
    std::vector<ComPtr<IRawElementProviderSimple>> selected;
    selection->GetSelection(&selected);
    // The index has two meanings. GetSelectedChild and DeselectSelectedChild count among the
    // selected items; the other calls count among all children. With the third of three radio
    // buttons chosen, GetSelectedChild takes 0 and IsChildSelected takes 2 for the same button.
    int32_t index = 0;
    sd_bus_message_read(m, "i", &index);
    // Null covers both an index out of range and a child that cannot be selected; the callers
    // answer false for either.
    auto child_item = [&](int32_t i) -> ComPtr<ISelectionItemProvider> {
      if (i < 0 || static_cast<size_t>(i) >= children.size()) return nullptr;
      return Pattern<ISelectionItemProvider>(children[i].provider.get(), InterfaceId::kSelectionItem);
    };
    if (member == "GetSelectedChild") {
      if (index < 0 || static_cast<size_t>(index) >= selected.size()) return ReplyRef(m, NullRef());
      return ReplyRef(m, RefOf(static_cast<BaseProvider*>(selected[index].get())));
    }
    if (member == "IsChildSelected") {
      bool on = false;
      if (auto item = child_item(index)) item->GetIsSelected(&on);
      return sd_bus_reply_method_return(m, "b", on);
    }
    if (member == "SelectChild") {
      auto item = child_item(index);
      return sd_bus_reply_method_return(m, "b", item && item->Select() == S_OK);
    }
    if (member == "DeselectChild") {
      auto item = child_item(index);
      return sd_bus_reply_method_return(m, "b", item && item->RemoveFromSelection() == S_OK);
    }
    if (member == "DeselectSelectedChild") {
      if (index < 0 || static_cast<size_t>(index) >= selected.size()) return sd_bus_reply_method_return(m, "b", false);
      auto item = Pattern<ISelectionItemProvider>(static_cast<BaseProvider*>(selected[index].get()),
                                                  InterfaceId::kSelectionItem);
      return sd_bus_reply_method_return(m, "b", item && item->RemoveFromSelection() == S_OK);
    }
    // One language is always chosen: the selection can neither grow to all nor be emptied.
    if (member == "SelectAll" || member == "ClearSelection") return sd_bus_reply_method_return(m, "b", false);
    return kUnhandled;
  }

  // Value has no methods here; its numbers are read through the properties interface, and Set
  // refuses to change them.
  if (interface == kValue) return kUnhandled;

  if (interface == kText && view.HasText()) {
    // Offsets in the protocol count characters, so the text is decoded once and the slices are
    // encoded again for the reply.
    const std::u32string text = CodePoints(view.Name());
    const int32_t count = static_cast<int32_t>(text.size());
    if (member == "GetText") {
      int32_t start = 0, end = -1;
      sd_bus_message_read(m, "ii", &start, &end);
      // The order of these steps keeps 0 <= start <= end <= count, so substr cannot throw. With 5
      // characters, 2 and -1 become 2 to 5, three characters; 9 and 3 become 3 to 3, an empty
      // string.
      if (end < 0 || end > count) end = count;
      if (start < 0) start = 0;
      if (start > end) start = end;
      return sd_bus_reply_method_return(m, "s", Utf8Of(std::u32string_view(text).substr(start, end - start)).c_str());
    }
    if (member == "GetCharacterAtOffset") {
      int32_t offset = 0;
      sd_bus_message_read(m, "i", &offset);
      const int32_t c = offset >= 0 && offset < count ? static_cast<int32_t>(text[offset]) : 0;
      return sd_bus_reply_method_return(m, "i", c);
    }
    if (member == "GetStringAtOffset" || member == "GetTextAtOffset" || member == "GetTextBeforeOffset" ||
        member == "GetTextAfterOffset") {
      int32_t offset = 0;
      uint32_t granularity = 0;
      sd_bus_message_read(m, "iu", &offset, &granularity);
      // Characters one by one; any larger unit is the whole text (a label is one paragraph).
      if (member == "GetStringAtOffset" && granularity == 0) {
        // The reply holds the text with its start and end offsets. In "abc", offset 1 gives "b",
        // 1, 2; an offset outside the text gives an empty string with 0, 0.
        if (offset < 0 || offset >= count) return sd_bus_reply_method_return(m, "sii", "", 0, 0);
        return sd_bus_reply_method_return(m, "sii", Utf8Of(std::u32string_view(text).substr(offset, 1)).c_str(), offset,
                                          offset + 1);
      }
      return sd_bus_reply_method_return(m, "sii", Utf8Of(text).c_str(), 0, count);
    }
    if (member == "GetNSelections") return sd_bus_reply_method_return(m, "i", 0);
    if (member == "GetDefaultAttributes" || member == "GetDefaultAttributeSet") return ReplyStringMap(m, {});
    return kUnhandled;
  }
  return kUnhandled;
}

}  // namespace accessibility
