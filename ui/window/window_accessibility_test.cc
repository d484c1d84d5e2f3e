// The accessibility providers of the window's screens through an in-process client: what
// assistive software reads and does, and the events it is sent.
#include "ui/accessibility/providers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ui/accessibility/registry.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"
#include "ui/window/window_test_support.h"

namespace accessibility {
namespace {

using ui::test::AppHarness;

// Records the events it is sent, as "event id name" and "property id name value".
class ClientSink : public EventSink {
 public:
  // Registers the sink for exactly as long as it lives. Events raised before it is built are not
  // in seen, and the destructor takes it off the list so that the registry is not left with a
  // pointer to a dead object.
  explicit ClientSink(bool listening = true) : listening_(listening) { Registry::Get().AddSink(this); }
  ~ClientSink() override { Registry::Get().RemoveSink(this); }
  bool ClientsAreListening() override { return listening_; }
  void OnAutomationEvent(BaseProvider& p, int32_t event_id) override {
    seen.push_back("event " + std::to_string(event_id) + " " + NameOf(p));
  }
  // The variant holds one alternative, so at most one of the four branches sets v; another type
  // leaves it empty and the line ends in a space. A double is cut to four characters: 0.5 prints
  // as "0.500000" and is kept as "0.50". The old value is ignored.
  void OnPropertyChanged(BaseProvider& p, int32_t property_id, const Variant&, const Variant& value) override {
    std::string v;
    if (auto* d = std::get_if<double>(&value)) v = std::to_string(*d).substr(0, 4);
    if (auto* i = std::get_if<int32_t>(&value)) v = std::to_string(*i);
    if (auto* b = std::get_if<bool>(&value)) v = *b ? "true" : "false";
    if (auto* s = std::get_if<std::string>(&value)) v = *s;
    seen.push_back("property " + std::to_string(property_id) + " " + NameOf(p) + " " + v);
  }
  // A screen is named by its class name and a widget by its automation id. The id is the
  // accessible name, so the install button is recorded as "Continue", not "install_button". "?"
  // stands for a provider that gives no text.
  static std::string NameOf(BaseProvider& p) {
    Variant v;
    p.GetPropertyValue(p.IsScreen() ? kClassNameProperty : kAutomationIdProperty, &v);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "?";
  }
  std::vector<std::string> seen;

 private:
  bool listening_;
};

// Gives null for a null provider, a failed call or no neighbour, which lets the loops below stop
// on the pointer alone. Navigate hands over a reference that is already counted, so Adopt takes it
// without adding another.
ComPtr<BaseProvider> Nav(BaseProvider* p, NavigateDirection d) {
  IRawElementProviderFragment* out = nullptr;
  if (!p || p->Navigate(d, &out) != S_OK || !out) return nullptr;
  return ComPtr<BaseProvider>::Adopt(static_cast<BaseProvider*>(out));
}

// A failed read is reported but does not end the test, and the variant comes back empty. A caller
// that then uses std::get on the wrong type gets an exception.
Variant Prop(BaseProvider* p, int32_t id) {
  Variant v;
  EXPECT_EQ(p->GetPropertyValue(id, &v), S_OK);
  return v;
}

// The placeholder text makes a missing or non-text value show up as a failed comparison instead of
// an exception.
std::string Str(BaseProvider* p, int32_t id) {
  Variant v = Prop(p, id);
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not text>";
}

// The provider of a widget looked up by id, or null if the widget has none. The result takes its
// own reference while the registry's temporary one is still held.
ComPtr<BaseProvider> Of(AppHarness& h, const char* id) {
  return ComPtr<BaseProvider>(Registry::Get().FindProvider(h.Widget(id)).get());
}

// Each test starts on the install form with a new harness. The harness is a member, so it outlives
// the sinks and provider pointers that the test bodies declare.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.Start());
    h.ShowForm(0);
    ASSERT_EQ(h.app->current_screen_name(), "splash");
  }
  AppHarness h;
};

TEST_F(Providers, TreeOfTheInstallForm) {
  ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
  ASSERT_TRUE(root);
  // The first child is the first visible widget in paint order with a tab order (the change
  // link), the last one the last such (the install button).
  ComPtr<BaseProvider> first = Nav(root.get(), kFirstChild);
  // First and last child follow paint order, not tab order: the install button comes first in the
  // tab ring and is still the last child here.
  ComPtr<BaseProvider> last = Nav(root.get(), kLastChild);
  EXPECT_EQ(first.get(), Of(h, "change_link").get());
  EXPECT_EQ(last.get(), Of(h, "install_button").get());
  // Siblings skip widgets without a provider (images, the frame); every parent is the root.
  std::vector<std::string> names;
  // Sibling steps also stop at the labels, which are not in the tab ring, though first and last
  // child pass over widgets without a tab order. The list starts at the change link and so leaves
  // out what is painted before it.
  for (ComPtr<BaseProvider> p = Nav(root.get(), kFirstChild); p; p = Nav(p.get(), kNextSibling)) {
    names.push_back(Str(p.get(), kClassNameProperty));
    EXPECT_EQ(Nav(p.get(), kParent).get(), static_cast<BaseProvider*>(root.get()));
    EXPECT_FALSE(Nav(p.get(), kFirstChild));
  }
  const std::vector<std::string> expected = {"Hyperlink", "Checkbox", "Label", "Label", "Button"};
  EXPECT_EQ(names, expected);
  // Backwards from the first child: the labels and buttons above it.
  ComPtr<BaseProvider> before = Nav(first.get(), kPreviousSibling);
  // The first child can have a previous sibling, because the sibling chain also holds the
  // providers painted before the change link. A client that walks forward from the first child
  // alone does not meet them.
  ASSERT_TRUE(before);
  EXPECT_EQ(Str(before.get(), kNameProperty), Str(Of(h, "game_required_space_description").get(), kNameProperty));
  // The fragment root of any provider is the window's.
  IRawElementProviderFragmentRoot* fr = nullptr;
  ASSERT_EQ(first->GetFragmentRoot(&fr), S_OK);
  // An object with several base classes can have a different address for each. Both sides are
  // therefore brought to the same interface before the addresses are compared.
  EXPECT_EQ(static_cast<void*>(fr), static_cast<void*>(static_cast<IRawElementProviderFragmentRoot*>(root.get())));
  // The out parameter is a raw pointer that carries a counted reference, so it must be released by
  // hand, here and in the tests below.
  fr->Release();
}

TEST_F(Providers, PropertiesOfEachClass) {
  struct Case {
    const char* id;
    int32_t control_type;
    const char* class_name;
  } cases[] = {
      {"install_button", kButtonControlType, "Button"},
      {"tsln_runonstartup_checkbox", kCheckBoxControlType, "Checkbox"},
      {"change_link", kHyperlinkControlType, "Hyperlink"},
      {"tsln_install_location", kTextControlType, "Label"},
      {"install_header", kTextControlType, "Label"},
  };
  for (const Case& c : cases) {
    ComPtr<BaseProvider> p = Of(h, c.id);
    ASSERT_TRUE(p) << c.id;
    EXPECT_EQ(std::get<int32_t>(Prop(p.get(), kControlTypeProperty)), c.control_type) << c.id;
    EXPECT_EQ(Str(p.get(), kClassNameProperty), c.class_name) << c.id;
    EXPECT_EQ(Str(p.get(), kNameProperty), h.Widget(c.id)->AccessibleName()) << c.id;
    // Name and automation id are the same text, so a client cannot find a widget by the id used in
    // the screen's code.
    EXPECT_EQ(Str(p.get(), kAutomationIdProperty), h.Widget(c.id)->AccessibleName()) << c.id;
    EXPECT_EQ(Str(p.get(), kFrameworkIdProperty), "Tessaline");
    EXPECT_EQ(std::get<int32_t>(Prop(p.get(), kProcessIdProperty)), getpid());
    EXPECT_TRUE(std::get<bool>(Prop(p.get(), kIsControlElementProperty)));
    // A property the provider does not support is no error: the call returns S_OK, which Prop
    // checks, and leaves the variant empty.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(Prop(p.get(), kHelpTextProperty)));
    std::vector<int32_t> id;
    ASSERT_EQ(p->GetRuntimeId(&id), S_OK);
    // The first number is the marker that has UI Automation put the window's own part in front;
    // the second tells the providers inside that window apart.
    EXPECT_EQ(id, (std::vector<int32_t>{kAppendRuntimeId, p->number()}));
    int32_t options = 0;
    p->GetProviderOptions(&options);
    EXPECT_EQ(options, kServerSideProvider);
  }
  EXPECT_EQ(Str(Of(h, "install_button").get(), kNameProperty), "Continue");
  EXPECT_EQ(Str(Of(h, "tsln_install_location").get(), kNameProperty), "/home/player/Games/Tessaline");
  EXPECT_TRUE(std::get<bool>(Prop(Of(h, "install_button").get(), kHasKeyboardFocusProperty)));
  EXPECT_FALSE(std::get<bool>(Prop(Of(h, "change_link").get(), kHasKeyboardFocusProperty)));
  // Images and the frame have no provider.
  EXPECT_FALSE(Registry::Get().FindProvider(h.Widget("product_art")));
  EXPECT_FALSE(Registry::Get().FindProvider(h.Widget("frame")));

  ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
  EXPECT_EQ(Str(root.get(), kClassNameProperty), "Tessaline Installer Window");
  EXPECT_EQ(Str(root.get(), kAutomationIdProperty), "Tessaline Installer Window");
  EXPECT_EQ(std::get<int32_t>(Prop(root.get(), kControlTypeProperty)), kWindowControlType);
  EXPECT_EQ(std::get<WindowHandle>(Prop(root.get(), kNativeWindowHandleProperty)).value, 1u);
  // The help text: the shown widgets' names up to the focused one (the install button, last).
  const std::string help = Str(root.get(), kHelpTextProperty);
  // With position 0, rfind can match only at the start, so this is a prefix test. The last check
  // in this group shows that the list stops before the focused widget and leaves out its name.
  EXPECT_EQ(help.rfind("Close , Minimize , ", 0), 0u) << help;
  EXPECT_NE(help.find("/home/player/Games/Tessaline , "), std::string::npos);
  EXPECT_EQ(help.find("Continue"), std::string::npos);
  UiaRect r;
  ASSERT_EQ(root->GetBoundingRectangle(&r), S_OK);
  EXPECT_EQ(r.width, 738);
  // Widget bounds are on the screen: the window's corner added.
  UiaRect b;
  ASSERT_EQ(Of(h, "install_button")->GetBoundingRectangle(&b), S_OK);
  // The button's place in the window is (558, 410). Comparing with the root's corner keeps the
  // check independent of where the window was placed.
  EXPECT_EQ(b.left, r.left + 558);
  EXPECT_EQ(b.top, r.top + 410);
}

TEST_F(Providers, DisabledInstallButtonReportsItAndRefusesInvoke) {
  h.ShowForm(801);
  ComPtr<BaseProvider> p = Of(h, "install_button");
  EXPECT_FALSE(std::get<bool>(Prop(p.get(), kIsEnabledProperty)));
  auto invoke = p.As<IInvokeProvider>(InterfaceId::kInvoke);
  ASSERT_TRUE(invoke);
  // The refusal comes back at once. The two ticks that follow would run an action posted by
  // mistake, so the unset flag shows that nothing was queued.
  EXPECT_EQ(invoke->Invoke(), UIA_E_ELEMENTNOTENABLED);
  h.Advance(2);
  EXPECT_FALSE(h.links.bootstrap->finalized.load());
  h.ShowForm(0);
  EXPECT_TRUE(std::get<bool>(Prop(p.get(), kIsEnabledProperty)));
  // The pattern pointer was fetched while the button was disabled and works now, so the enabled
  // state is read at each call. S_OK means the click was posted; it takes the next tick to run it.
  EXPECT_EQ(invoke->Invoke(), S_OK);
  h.Advance(1);
  EXPECT_TRUE(h.links.bootstrap->finalized.load());
}

TEST_F(Providers, PatternsTogglesValuesAndTheWindow) {
  ClientSink client;
  // Toggle flips the box and tells the clients 0 or 1.
  ComPtr<BaseProvider> box = Of(h, "tsln_runonstartup_checkbox");
  IUnknown* pattern = nullptr;
  ASSERT_EQ(box->GetPatternProvider(kTogglePattern, &pattern), S_OK);
  ASSERT_NE(pattern, nullptr);
  pattern->Release();
  // The variable still holds the address of the released toggle pattern, so the null check also
  // proves that an unsupported pattern overwrites the out parameter.
  box->GetPatternProvider(kInvokePattern, &pattern);
  EXPECT_EQ(pattern, nullptr);
  auto toggle = box.As<IToggleProvider>(InterfaceId::kToggle);
  int32_t state = -1;
  toggle->GetToggleState(&state);
  EXPECT_EQ(state, kToggleOn);
  // The new state can be read straight after the call, with no tick in between, unlike the
  // button's Invoke, whose effect waits for the loop.
  ASSERT_EQ(toggle->Toggle(), S_OK);
  toggle->GetToggleState(&state);
  EXPECT_EQ(state, kToggleOff);
  // 30086 is UI Automation's toggle state property. The state is sent as an integer, so off is
  // recorded as "0" and not "false".
  EXPECT_EQ(client.seen.back(), "property 30086 Launch Tessaline when you start your computer 0");
  // The link's value is its address, read only.
  auto value = Of(h, "change_link").As<IValueProvider>(InterfaceId::kValue);
  ASSERT_TRUE(value);
  bool read_only = false;
  value->GetIsReadOnly(&read_only);
  EXPECT_TRUE(read_only);
  EXPECT_EQ(value->SetValue("x"), UIA_E_NOTSUPPORTED);
  EXPECT_FALSE(Of(h, "change_link").As<IToggleProvider>(InterfaceId::kToggle));
  // The window: minimise, restore, move, close; no resize or rotation.
  ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
  auto window = ComPtr<BaseProvider>(root.get()).As<IWindowProvider>(InterfaceId::kWindow);
  auto transform = ComPtr<BaseProvider>(root.get()).As<ITransformProvider>(InterfaceId::kTransform);
  ASSERT_TRUE(window && transform);
  ASSERT_EQ(window->SetVisualState(kVisualMinimized), S_OK);
  EXPECT_TRUE(h.display->IsMinimized());
  // A refused state changes nothing: the window stays minimised until the normal state is set on
  // the next line.
  EXPECT_EQ(window->SetVisualState(kVisualMaximized), UIA_E_NOTSUPPORTED);
  window->SetVisualState(kVisualNormal);
  EXPECT_FALSE(h.display->IsMinimized());
  ASSERT_EQ(transform->Move(100, 120), S_OK);
  EXPECT_EQ(h.display->WindowRect().x, 100);
  EXPECT_EQ(h.display->WindowRect().y, 120);
  EXPECT_EQ(transform->Resize(10, 10), UIA_E_NOTSUPPORTED);
  EXPECT_EQ(transform->Rotate(90), UIA_E_NOTSUPPORTED);
  bool can = false;
  window->GetCanMinimize(&can);
  EXPECT_TRUE(can);
  window->GetCanMaximize(&can);
  EXPECT_FALSE(can);
  int32_t interaction = -1;
  window->GetWindowInteractionState(&interaction);
  EXPECT_EQ(interaction, kInteractionReady);
  // Closing through the pattern is a request. The test checks the quit flag because the window
  // itself goes later, when the run ends.
  EXPECT_EQ(window->Close(), S_OK);
  EXPECT_TRUE(h.app->QuitRequested());
}

TEST_F(Providers, ProgressValueAndItsChangeEvent) {
  ClientSink client;
  h.app->SetRequestedUiState(Wickstart::UISTATE_RUNNING_INSTALL_PROGRESS);
  h.Advance(1);
  // The bar belongs to the install screen, so it is looked up after the tick that shows that
  // screen.
  ComPtr<BaseProvider> bar = Of(h, "install_progress");
  auto range = bar.As<IRangeValueProvider>(InterfaceId::kRangeValue);
  ASSERT_TRUE(range);
  h.app->SetProgressZone(Wickstart::ZONE_INSTALLCLIENT_WEB, 0.5f);
  h.Advance(1);
  double v = 0, lo = -1, hi = -1, large = 0, small = 0;
  range->GetValue(&v);
  range->GetMinimum(&lo);
  range->GetMaximum(&hi);
  range->GetLargeChange(&large);
  range->GetSmallChange(&small);
  // Half of this zone is 0.45 of the whole bar. The progress is passed in as a float, hence the
  // tolerance.
  EXPECT_NEAR(v, 0.45, 1e-6);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
  EXPECT_EQ(large, 0.1);
  EXPECT_EQ(small, 0.05);
  EXPECT_EQ(range->SetValue(0.2), UIA_E_NOTSUPPORTED);
  EXPECT_EQ(Str(bar.get(), kAutomationIdProperty), "Progress");
  // The new value as a number between 0 and 1 (a float's 0.45 may print as 0.449...).
  EXPECT_NE(std::find_if(client.seen.begin(), client.seen.end(),
                         [](const std::string& e) { return e.rfind("property 30047 Progress 0.4", 0) == 0; }),
            client.seen.end());
}

TEST_F(Providers, ScreenChangeEventsAndTheLanguagePanelFocus) {
  ClientSink client;
  h.app->SetRequestedUiState(Wickstart::UISTATE_SELECT_LANGUAGE);
  h.Advance(1);
  ASSERT_EQ(h.app->current_screen_name(), "language");
  // In UI Automation's numbers: window closed (20017), window opened (20016), then focus changed
  // (20005) for the window and for its button. A client must hear that the old screen has gone
  // before it is told of the new one.
  const std::vector<std::string> expected = {"event 20017 Tessaline Installer Window",
                                             "event 20016 Tessaline Installer Window",
                                             "event 20005 Tessaline Installer Window", "event 20005 Continue"};
  // (Showing the screen first selects the current language, which focuses its button.)
  auto closed = std::find(client.seen.begin(), client.seen.end(), expected[0]);
  // Keeps the four-element range below inside the vector. It also covers a missing close event,
  // where find returns the end and the distance is 0.
  ASSERT_GE(client.seen.end() - closed, 4);
  EXPECT_EQ(std::vector<std::string>(closed, closed + 4), expected);
  // Tabbing to the panel reports the focus on its selected radio button, not on the panel.
  client.seen.clear();
  h.display->InjectKey(ui::kKeyTab);
  h.Advance(1);
  // The screen's own focus is the panel, while GetFocus below answers with the selected radio
  // button. The two differ on purpose, as keys go to the panel and a reader should announce the
  // language.
  ASSERT_EQ(h.screen()->Focused()->id(), "panel");
  ASSERT_FALSE(client.seen.empty());
  EXPECT_EQ(client.seen[0], "event 20005 English (US)");
  ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
  IRawElementProviderFragment* focused = nullptr;
  ASSERT_EQ(root->GetFocus(&focused), S_OK);
  EXPECT_EQ(static_cast<BaseProvider*>(focused), Of(h, "enUS").get());
  focused->Release();
  // The radio buttons belong to the panel; selecting one through its pattern selects it alone.
  ComPtr<BaseProvider> panel = Of(h, "panel");
  ComPtr<BaseProvider> german = Of(h, "deDE");
  // This screen's tree has a second level: the parent of a radio button is the panel, not the root
  // as on the install form.
  EXPECT_EQ(Nav(german.get(), kParent).get(), panel.get());
  EXPECT_EQ(Nav(panel.get(), kFirstChild).get(), Of(h, "deDE").get());
  auto item = german.As<ISelectionItemProvider>(InterfaceId::kSelectionItem);
  ASSERT_EQ(item->Select(), S_OK);
  bool selected = false;
  item->GetIsSelected(&selected);
  EXPECT_TRUE(selected);
  auto selection = panel.As<ISelectionProvider>(InterfaceId::kSelection);
  std::vector<ComPtr<IRawElementProviderSimple>> chosen;
  selection->GetSelection(&chosen);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(static_cast<BaseProvider*>(chosen[0].get()), german.get());
  // Selecting through the pattern reaches the services' locale too, just as a user's choice must,
  // and not only the button's look.
  EXPECT_EQ(h.links.services->CurrentLocale(), "deDE");
  h.links.services->SelectLocale("enUS");
}

TEST_F(Providers, NoEventsWithoutListenersAndElementFromPoint) {
  ClientSink deaf(false);
  // A screen change and an error would both raise events for a listening client, so an empty
  // record shows that the sink's answer was respected.
  h.app->SetRequestedUiState(Wickstart::UISTATE_RUNNING_ERROR);
  h.app->PostError("HVZTSLWKS0000000C", "The disk is full.", false);
  h.Advance(2);
  EXPECT_TRUE(deaf.seen.empty());
  // Providers exist all the same.
  EXPECT_TRUE(Of(h, "error_link"));
  ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
  UiaRect r;
  root->GetBoundingRectangle(&r);
  IRawElementProviderFragment* hit = nullptr;
  // The point is in screen coordinates, so the window's corner is added to the offset inside it.
  ASSERT_EQ(root->ElementProviderFromPoint(r.left + 600, r.top + 430, &hit), S_OK);
  EXPECT_EQ(static_cast<BaseProvider*>(hit), Of(h, "close_error_button").get());
  hit->Release();
  // Empty space inside the window: the root.
  ASSERT_EQ(root->ElementProviderFromPoint(r.left + 5, r.top + 100, &hit), S_OK);
  EXPECT_EQ(static_cast<BaseProvider*>(hit), static_cast<BaseProvider*>(root.get()));
  hit->Release();
}

TEST_F(Providers, ProvidersOutliveTheirWidgetsAndWindow) {
  ComPtr<BaseProvider> kept = Of(h, "install_button");
  ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
  ASSERT_TRUE(kept && root);
  h.app->RequestQuit();
  h.Finish();
  // The window is gone: the screen provider was dropped.
  Variant v;
  // The reference keeps the provider object alive, not what it describes. Ending the run cuts off
  // the screen provider; the widget's provider is cut off when the app is destroyed below.
  EXPECT_EQ(root->GetPropertyValue(kNameProperty, &v), UIA_E_ELEMENTNOTAVAILABLE);
  h.app.reset();  // the screens and their widgets go
  EXPECT_EQ(kept->GetPropertyValue(kNameProperty, &v), UIA_E_ELEMENTNOTAVAILABLE);
  UiaRect r;
  EXPECT_EQ(kept->GetBoundingRectangle(&r), UIA_E_ELEMENTNOTAVAILABLE);
  // Asking for the interface still works without the widget; it is the call on it that is refused.
  EXPECT_EQ(kept.As<IInvokeProvider>(InterfaceId::kInvoke)->Invoke(), UIA_E_ELEMENTNOTAVAILABLE);
  // A null out parameter is reported before the missing widget is, so the result is E_INVALIDARG
  // although the element is gone.
  EXPECT_EQ(kept->GetPropertyValue(kNameProperty, nullptr), E_INVALIDARG);
  void* none = nullptr;
  EXPECT_EQ(kept->QueryInterface(InterfaceId::kWindow, &none), E_NOINTERFACE);
}

TEST_F(Providers, ClientThreadReadsWhileTheUiThreadSwitchesScreens) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread client([&] {
    while (!stop.load()) {
      ComPtr<ScreenProvider> root = Registry::Get().GetScreenProvider();
      // There can be moments without a screen provider between screens. The pass is then dropped
      // uncounted and the stop flag is checked again.
      if (!root) continue;
      Variant v;
      root->GetPropertyValue(kHelpTextProperty, &v);
      // The screen may change in the middle of the walk, so results are not checked and Prop,
      // which expects S_OK, is not used. A null step simply ends the pass.
      for (ComPtr<BaseProvider> p = Nav(root.get(), kFirstChild); p; p = Nav(p.get(), kNextSibling)) {
        p->GetPropertyValue(kNameProperty, &v);
        UiaRect r;
        p->GetBoundingRectangle(&r);
      }
      ++reads;
    }
  });
  const int32_t states[] = {Wickstart::UISTATE_RUNNING_INSTALL_PROGRESS, Wickstart::UISTATE_SELECT_LANGUAGE,
                            Wickstart::UISTATE_RUNNING_BOOTSTRAP, Wickstart::UISTATE_RUNNING_INSTALL_INIT};
  // 200 switches make 50 rounds of the four screens, each with a tick that carries out the switch
  // while the client reads.
  for (int i = 0; i < 200; ++i) {
    h.app->SetRequestedUiState(states[i % 4]);
    h.Advance(1);
  }
  // The flag must be set before the join, or the client would loop forever and the join would not
  // return. The join comes before the harness is destroyed, so the thread does not outlast it.
  stop.store(true);
  client.join();
  // Without at least one complete pass the test would have shown nothing about reading during a
  // switch.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace accessibility
