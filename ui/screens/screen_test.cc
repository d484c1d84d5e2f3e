/*
 * Builds screens from JSON layouts and checks the widgets, focus, selector groups, log lines,
 * notices and pixels that come out. A helper wraps widget entries into a whole layout, broken
 * texts go to Screen::Build directly, and the install and language layouts come through
 * Screen::Load. Text, language and notice hooks are process-wide, so a test sets them before it
 * builds the screen that should use them. The log sink is shared by the tests too; a mark taken
 * beforehand tells a test's own lines from older ones.
 */
#include "ui/screens/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/log/log.h"
#include "base/log/log_test_util.h"
#include "ui/draw/headless_target.h"
#include "ui/screens/resource_data.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_test_support.h"

namespace ui {
namespace {

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadEmbeddedFonts();
    test::InstallTestHooks();
    tsln::log::AddSink(&sink());
    // Entries before this mark belong to earlier tests; LogLines skips them.
    from_ = sink().entries().size();
  }
  // The language hook outlives a test, so it is removed before the next one can load a language
  // screen.
  void TearDown() override { SetLanguageSource({}); }

  // Never destroyed, because the log keeps the sink's address after a test has ended.
  static tsln::log::CaptureSink& sink() {
    static auto* s = new tsln::log::CaptureSink;
    return *s;
  }
  // Returns the messages logged since from_. A test that wants just the lines of its next step
  // moves the mark first.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    auto all = sink().entries();
    for (size_t i = from_; i < all.size(); ++i) out.push_back(all[i].message);
    return out;
  }

  // Puts the entries into the "screen" array of a layout. The result of Build is dropped, so a
  // broken text shows up as a screen without widgets.
  static std::unique_ptr<Screen> Built(const std::string& entries) {
    auto s = std::make_unique<Screen>("screen.test");
    Screen::Build(*s, R"({"screen": [)" + entries + "]}");
    return s;
  }

  size_t from_ = 0;
};

TEST_F(Screens, EveryKindWithItsDefaults) {
  auto s = Built(R"({"layer": {}}, {"label": {}}, {"status": {}}, {"link": {}}, {"image": {}}, {"frame": {}},
                    {"button": {}}, {"progress": {}}, {"checkbox": {}}, {"radiobutton": {}}, {"listitem": {}},
                    {"radiobuttonpanel": {}}, {"selector": {}})");
  // In the order of the layout above, since kinds and widgets are compared by index.
  const int kinds[] = {kKindLayer,    kKindLabel,       kKindStatus,   kKindLink,
                       kKindImage,    kKindFrame,       kKindButton,   kKindProgress,
                       kKindCheckbox, kKindRadioButton, kKindListItem, kKindRadioButtonPanel,
                       kKindSelector};
  // An assertion that stops the test, because the fixed indices below need all the widgets to be
  // there.
  ASSERT_EQ(s->layers().size(), std::size(kinds));
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const Layer& w = *s->layers()[i];
    EXPECT_EQ(w.Kind(), kinds[i]);
    EXPECT_TRUE(w.visible());
    // A tab order of -1 keeps a widget out of the focus ring, which is why the ring is empty at
    // the end.
    EXPECT_EQ(w.tab_order(), -1);
    EXPECT_EQ(w.bounds().width, 0);
    EXPECT_TRUE(w.id().empty() && w.action().empty());
  }
  // The indices here and below are places in the kinds list, for example 6 for the button and 12
  // for the selector; the casts rely on the kinds compared above.
  auto* button = static_cast<Button*>(s->layers()[6].get());
  EXPECT_EQ(button->state(), Button::kDisabled);
  EXPECT_EQ(button->size(), 0);
  auto* link = static_cast<Link*>(s->layers()[3].get());
  EXPECT_EQ(link->state(), Link::kNormal);
  EXPECT_FALSE(link->visited());
  EXPECT_EQ(static_cast<Progress*>(s->layers()[7].get())->value(), 0);
  EXPECT_FALSE(static_cast<Checkbox*>(s->layers()[8].get())->selected());
  EXPECT_EQ(static_cast<Checkbox*>(s->layers()[8].get())->label(), nullptr);
  EXPECT_FALSE(static_cast<Selector*>(s->layers()[12].get())->multiselect());
  EXPECT_TRUE(s->focus_ring().empty());
}

TEST_F(Screens, KeysOfEveryKindAreRead) {
  auto s = Built(R"(
    {"frame": {"id": "f", "bounds": [0, 0, 408, 108], "box": [0, 0, 408, 30], "action": "drag",
               "asset": "bg_small_window.png"}},
    {"progress": {"id": "p", "bounds": [1, 2, 300, 6], "percent": 0.25, "lead_box": [-40, 0, 40, 6],
                  "bar_range": [3, 0, 297, 6]}},
    {"link": {"id": "l", "url": "{Url}", "state": 4, "visited": true, "text": "{Link}"}},
    {"button": {"id": "b", "state": 2, "text": "{Btn}", "size": 15, "weight": 700, "visible": false,
                "accessible_name": "Name", "tab_order": 4}},
    {"selector": {"id": "sel", "multiselect": true}}
  )");
  EXPECT_EQ(s->Find("f")->action(), "drag");
  EXPECT_EQ(s->FindAs<Frame>("f")->drag_box().height, 30);
  EXPECT_NE(s->FindAs<Frame>("f")->image(), nullptr);
  // 0.25 is exact in binary, so comparing for equality holds.
  EXPECT_EQ(s->FindAs<Progress>("p")->value(), 0.25);
  EXPECT_EQ(s->FindAs<Progress>("p")->lead_box().x, -40);
  EXPECT_EQ(s->FindAs<Progress>("p")->bar_range().width, 297);
  EXPECT_EQ(s->FindAs<Link>("l")->state(), 4);
  EXPECT_TRUE(s->FindAs<Link>("l")->visited());
  EXPECT_EQ(s->FindAs<Link>("l")->address_key(), "{Url}");
  auto* b = s->FindAs<Button>("b");
  // The layout's state 2 is the normal state; without the key a button starts disabled, as the
  // test above shows.
  EXPECT_EQ(b->state(), Button::kNormal);
  EXPECT_FALSE(b->visible());
  EXPECT_EQ(b->AccessibleName(), "Name");
  EXPECT_EQ(b->tab_order(), 4);
  EXPECT_EQ(b->text_key(), "{Btn}");
  EXPECT_TRUE(s->FindAs<Selector>("sel")->multiselect());
  // The frame is the first entry, and the first widget gives the screen its size.
  EXPECT_EQ(s->FrameBounds().width, 408);
}

TEST_F(Screens, TabOrderRingAndFirstFocus) {
  auto s = Built(R"({"button": {"id": "a", "tab_order": 1, "state": 2}},
                    {"link": {"id": "b", "tab_order": 1}},
                    {"button": {"id": "c", "tab_order": 0, "state": 2}},
                    {"label": {"id": "d"}})");
  // Lower tab orders come first, and of two equal ones the later widget comes first: c has 0, then
  // b stands before a although both have 1.
  EXPECT_EQ(s->focus_ring().Widgets(), (std::vector<Layer*>{s->Find("c"), s->Find("b"), s->Find("a")}));
  EXPECT_EQ(s->Focused(), s->Find("c"));
  EXPECT_TRUE(s->Find("c")->focused());
  s->KeyDown(kKeyTab, 0);
  EXPECT_EQ(s->Focused(), s->Find("b"));
  // The first step back goes from b to c, the front of the ring; the second one passes the front
  // and ends at a.
  s->KeyDown(kKeyTab, kModShift);
  s->KeyDown(kKeyTab, kModShift);
  EXPECT_EQ(s->Focused(), s->Find("a"));  // wrapped backwards
  EXPECT_FALSE(s->Find("c")->focused());
}

TEST_F(Screens, UndefinedSelectorIsLoggedAndLeftAlone) {
  auto s = Built(R"({"selector": {"id": "langs"}},
                    {"radiobutton": {"id": "a", "selector": "langs", "selected": true}},
                    {"radiobutton": {"id": "b", "selector": "nowhere"}},
                    {"checkbox": {"id": "c", "selector": "langs"}})");
  auto* sel = s->FindAs<Selector>("langs");
  // Radio buttons and checkboxes can share a selector. The members keep their layout order, and b
  // is absent because its selector does not exist.
  EXPECT_EQ(sel->members(), (std::vector<Selectable*>{s->FindAs<Selectable>("a"), s->FindAs<Selectable>("c")}));
  // The selector has a ring of its own, which stands on the member the layout marks as selected.
  EXPECT_EQ(sel->ring().Current(), s->Find("a"));
  EXPECT_EQ(s->FindAs<Selectable>("b")->selector(), nullptr);
  const auto lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Reference to undefined selector id: nowhere"), lines.end());
}

TEST_F(Screens, BrokenLayoutsGiveAnEmptyScreen) {
  struct Case {
    const char* text;
    const char* logged;  // start of the log line
  } cases[] = {
      {"not json", "Screen layout screen.test is not valid JSON"},
      {R"({"other": []})", "Screen layout screen.test has no \"screen\" array"},
      {R"({"screen": {"label": {}}})", "Screen layout screen.test has no \"screen\" array"},
      {R"({"screen": [{"label": {"id": "x"}}, {"label": 5}]})", "Screen layout screen.test: entry 2 is not a kind"},
      {R"({"screen": [{"label": {"id": "x"}}, {}]})", "Screen layout screen.test: entry 2 is not a kind"},
      {"", "Screen layout screen.test is not valid JSON"},
  };
  for (const Case& c : cases) {
    // Moves the mark for each case, so a line left by the case before cannot satisfy the check.
    from_ = sink().entries().size();
    Screen s("screen.test");
    EXPECT_FALSE(Screen::Build(s, c.text)) << c.text;
    // In the two cases that fail at entry 2, label x had already been added, so this also shows
    // that Build cleared it.
    EXPECT_TRUE(s.layers().empty()) << c.text;
    EXPECT_EQ(s.Find("x"), nullptr);
    const auto lines = LogLines();
    ASSERT_FALSE(lines.empty()) << c.text;
    // Searching backwards from position 0 can match at the start alone, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(lines.back().rfind(c.logged, 0), 0u) << lines.back();
  }
  // Elements that are not objects are skipped; an unknown kind is skipped with a warning.
  auto s = Built(R"(5, "x", {"gizmo": {"id": "g"}}, {"label": {"id": "ok"}})");
  // Of the four elements, the number, the string and the unknown kind leave no widget, and the
  // label after them is still built.
  ASSERT_EQ(s->layers().size(), 1u);
  EXPECT_NE(s->Find("ok"), nullptr);
  // A missing resource: no widgets.
  auto missing = Screen::Load("nonexistent");
  EXPECT_TRUE(missing->layers().empty());
  EXPECT_EQ(missing->name(), "screen.nonexistent");
  EXPECT_TRUE(LoadResourceData("screen.nonexistent.json", "JSON").empty());
}

TEST_F(Screens, DuplicateIdsAreRecorded) {
  auto s = Built(R"({"label": {"id": "same"}}, {"button": {"id": "same"}})");
  // An id is listed at its second use, so two widgets with the same id give one record.
  EXPECT_EQ(s->duplicate_ids(), (std::vector<std::string>{"same"}));
  EXPECT_EQ(s->Find("same")->Kind(), kKindButton);  // the later one, as the format has it
}

// Names are derived from the locale so that a mix-up between buttons would show. jaJP alone names
// a face; the empty ones make Load fall back to the default.
std::vector<LanguageEntry> FifteenLanguages() {
  std::vector<LanguageEntry> out;
  for (const char* l : {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR", "ruRU",
                        "thTH", "zhCN", "zhTW"}) {
    out.push_back(
        {l, std::string("name ") + l, std::string("accessible ") + l, std::string(l) == "jaJP" ? "Meiryo" : ""});
  }
  return out;
}

TEST_F(Screens, LanguageGridOfFifteenLocales) {
  // Has to come before Load, which asks the hook while it builds the language screen.
  SetLanguageSource(FifteenLanguages);
  test::Notices notices;
  // Installed before Load as well, or the creation notices counted below would be missed.
  notices.Install();
  // The language screen of the resources: a 378-pixel panel, 122-pixel buttons, spacing 2 x 13.
  auto s = Screen::Load("language");
  s->RefreshText();
  auto* panel = s->FindAs<RadioButtonPanel>("panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->bounds().width, 378);
  EXPECT_EQ(panel->padding_x(), 2);
  EXPECT_EQ(panel->padding_y(), 13);
  const auto languages = FifteenLanguages();
  ASSERT_EQ(panel->selector().members().size(), 15u);
  for (size_t i = 0; i < languages.size(); ++i) {
    // The locale works as an id because Load enters each button under it with SetId.
    auto* radio = s->FindAs<RadioButton>(languages[i].locale);
    ASSERT_NE(radio, nullptr) << languages[i].locale;
    const float w = radio->bounds().width, h = radio->bounds().height;
    EXPECT_EQ(w, 122);
    // Three columns ((378 + 2) / 124 = 3.06), five rows.
    EXPECT_EQ(radio->bounds().x, panel->bounds().x + (i % 3) * (2 + w)) << i;
    // Integer division gives the row and the remainder the column. Button 7 is in row 2, column 1:
    // 2 * (13 + h) below the panel's top and 124 to the right of its left edge.
    EXPECT_EQ(radio->bounds().y, panel->bounds().y + (i / 3) * (13 + h)) << i;
    EXPECT_EQ(radio->image_box().x, radio->bounds().x + 0);
    EXPECT_EQ(radio->label()->bounds().x, radio->bounds().x + 26);
    EXPECT_EQ(radio->value(), languages[i].locale);
    EXPECT_EQ(radio->panel(), panel);
    EXPECT_EQ(radio->Text(), "name " + languages[i].locale);
    EXPECT_EQ(radio->AccessibleName(), "accessible " + languages[i].locale);
    // Index 7 is jaJP, the one entry with a face of its own.
    EXPECT_EQ(radio->label()->face(), i == 7 ? "Meiryo" : "Noto Sans");
    EXPECT_EQ(radio->tab_order(), -1);
    // The radio buttons take no place in the Tab order; the keyboard reaches them through the
    // panel, which is focused below.
    EXPECT_FALSE(s->focus_ring().Contains(radio));
  }
  // Load adds the buttons after the layout's own widgets, so they end the list and paint on top.
  EXPECT_EQ(s->layers().back()->Kind(), kKindRadioButton);
  // Every widget was announced, the radio buttons too.
  EXPECT_EQ(std::count_if(notices.seen.begin(), notices.seen.end(),
                          [](const std::string& n) { return n.rfind("created", 0) == 0; }),
            static_cast<long>(s->layers().size()));
  // Keyboard: the panel moves the selection.
  s->FindAs<Selectable>("enUS")->SetSelected(true);
  s->focus_ring().Focus(panel);
  // enUS is index 2, the end of the first row, and esES is index 3, the start of the second: Right
  // follows the list order across rows.
  s->KeyDown(kKeyRight, 0);
  EXPECT_TRUE(s->FindAs<Selectable>("esES")->selected());
  EXPECT_FALSE(s->FindAs<Selectable>("enUS")->selected());
}

TEST_F(Screens, MouseRoutingClicksCapturesAndHovers) {
  // The hidden button has the same bounds as b and comes later, so it would be the topmost one if
  // routing did not skip invisible widgets.
  auto s = Built(R"({"frame": {"id": "frame", "bounds": [0, 0, 200, 100], "box": [0, 0, 200, 100]}},
                    {"label": {"id": "over", "bounds": [0, 0, 200, 20]}},
                    {"button": {"id": "b", "bounds": [10, 40, 50, 20], "state": 2, "tab_order": 1}},
                    {"button": {"id": "hidden", "bounds": [10, 40, 50, 20], "state": 2, "visible": false}})");
  auto* b = s->FindAs<Button>("b");
  int clicks = 0;
  b->set_click_callback([&](Button&) { ++clicks; });
  std::vector<std::pair<float, float>> drags;
  s->FindAs<Frame>("frame")->set_drag_callback([&](float x, float y) { drags.push_back({x, y}); });

  // Hover reaches buttons (and not the frame or the hidden one on top).
  s->MouseMove(20, 50);
  EXPECT_EQ(s->hovered(), b);
  EXPECT_EQ(b->state(), Button::kHovered);
  // This point lies on the frame but outside b, which covers x 10 to 60, so the hover ends and b
  // goes back to normal.
  s->MouseMove(150, 50);
  EXPECT_EQ(s->hovered(), nullptr);
  EXPECT_EQ(b->state(), Button::kNormal);

  // A click is a press and a release on the same widget.
  s->MouseDown(20, 50);
  EXPECT_EQ(s->captured(), b);
  // One pixel away from the press but still within b, so it counts as a click.
  s->MouseUp(21, 51);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(s->captured(), nullptr);
  // Released outside: no click; moves while pressed go only to the captured button.
  s->MouseDown(20, 50);
  s->MouseMove(150, 80);
  // The pointer is over the frame here, but b holds the capture, so the frame gets no move.
  EXPECT_TRUE(drags.empty());
  s->MouseUp(150, 80);
  EXPECT_EQ(clicks, 1);
  // A press on the frame (through the label, which takes no presses) drags until the release.
  s->MouseDown(100, 10);
  EXPECT_EQ(s->captured(), s->Find("frame"));
  s->MouseMove(110, 12);
  s->MouseMove(120, 14);
  s->MouseUp(120, 14);
  // The two moves count; the press and the release report no drag.
  EXPECT_EQ(drags.size(), 2u);
  // Hovers b again, so that leaving the window has a hover to end.
  s->MouseMove(30, 45);
  s->MouseLeave();
  EXPECT_EQ(s->hovered(), nullptr);
  EXPECT_FALSE(b->hovered());
  // Keys go to the focused widget.
  s->KeyDown(kKeyReturn, 0);
  s->KeyUp(kKeyReturn, 0);
  EXPECT_EQ(clicks, 2);
  // Escape is the window's: nothing here.
  s->KeyDown(kKeyEscape, 0);
  s->KeyUp(kKeyEscape, 0);
  EXPECT_EQ(clicks, 2);
}

TEST_F(Screens, FocusNoticesAndProvidersFollowTheScreen) {
  // Declared outside the inner block so that it outlives the screen and can still record the
  // widgets' destruction.
  test::Notices notices;
  notices.Install();
  {
    auto s = Built(R"({"button": {"id": "a", "tab_order": 1, "state": 2}}, {"link": {"id": "b", "tab_order": 2}})");
    // The initial focus that Build puts on a gives no focus notice; the list holds the creations
    // alone.
    EXPECT_EQ(notices.seen, (std::vector<std::string>{"created a", "created b"}));
    notices.seen.clear();
    s->KeyDown(kKeyTab, 0);
    EXPECT_EQ(notices.seen, (std::vector<std::string>{"focus b"}));
    // Emptied so that the comparison after the block sees just what the destruction adds.
    notices.seen.clear();
  }
  // The screen is gone at the end of the block, and its widgets report in list order.
  EXPECT_EQ(notices.seen, (std::vector<std::string>{"destroyed a", "destroyed b"}));
}

// A changed region painted again equals the whole frame painted again, and nothing outside it
// is touched.
TEST_F(Screens, PaintRegionMatchesAFullPaint) {
  auto s = Screen::Load("install");
  ASSERT_FALSE(s->layers().empty());
  s->RefreshText();
  auto* bar = s->FindAs<Progress>("install_progress");
  bar->SetValue(0.3);
  // Holds the bar at 0.3, to show further down that the two values really paint differently.
  HeadlessTarget before(738, 468);
  s->Paint(before.context());
  bar->SetValue(0.6);
  HeadlessTarget full(738, 468);
  s->Paint(full.context());
  // The frame as it was, then the bar's region painted again.
  HeadlessTarget partial(738, 468);
  const Rect b = bar->bounds();
  // Back to the old value, so that the partial target starts as the frame before the change.
  bar->SetValue(0.3);
  s->Paint(partial.context());
  bar->SetValue(0.6);
  // The same truncation to whole pixels as a float rectangle needs anywhere it becomes a region.
  const IntRect region{static_cast<int>(b.x), static_cast<int>(b.y), static_cast<int>(b.width),
                       static_cast<int>(b.height)};
  s->PaintRegion(partial.context(), region);
  // Compares the whole frame, not the region alone, so a stray pixel outside the bar would fail
  // too.
  EXPECT_EQ(std::memcmp(partial.frame().bits(), full.frame().bits(), full.frame().stride() * 468), 0);
  // Without this the check above could pass for nothing, if 0.3 and 0.6 gave the same pixels.
  EXPECT_NE(std::memcmp(before.frame().bits(), full.frame().bits(), full.frame().stride() * 468), 0);
  // PaintRegion clips while it paints and has to leave the context unclipped, or later paints
  // would be cut to the bar.
  EXPECT_EQ(partial.context().clip(), nullptr);
}

TEST_F(Screens, InterstitialScreenIsAbsent) { EXPECT_FALSE(HasInterstitialScreen()); }

}  // namespace
}  // namespace ui
