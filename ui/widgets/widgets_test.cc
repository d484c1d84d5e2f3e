/*
 * Exercises the widgets without a window. Most tests build a widget from inline JSON keys, call
 * its pointer, key and focus methods directly, and then check its state, its callbacks, the
 * recorded accessibility notices or the pixels it painted into a headless target. The translation
 * hooks, the UI face, the accessibility hooks and the link opener are shared by the whole process,
 * so the fixture reinstalls the first two before a test and the tests that change the others put
 * them back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/util/url_opener.h"
#include "ui/draw/headless_target.h"
#include "ui/draw/image_cache.h"
#include "ui/widgets/button.h"
#include "ui/widgets/focus_ring.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_test_support.h"

namespace ui {
namespace {

using test::Make;

class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadEmbeddedFonts();
    // Runs before each test because some tests replace the text hook or the face, and those
    // changes would otherwise carry over into the next one.
    test::InstallTestHooks();
  }
};

// Reads the four bytes of a pixel as one number, for whole-pixel comparisons. In memory the order
// is blue, green, red, alpha, so on a little-endian machine alpha is the top byte.
uint32_t Pixel(const Bitmap& b, int x, int y) { return reinterpret_cast<const uint32_t*>(b.row(y))[x]; }

TEST_F(Widgets, KeyClassesAndModifierBits) {
  EXPECT_EQ(GetKeyClass(0xff1b), kKeyEscape);
  EXPECT_EQ(GetKeyClass(0xff09), kKeyTab);
  EXPECT_EQ(GetKeyClass(0xfe20), kKeyTab);  // Shift+Tab arrives as ISO_Left_Tab
  EXPECT_EQ(GetKeyClass(0xff0d), kKeyReturn);
  EXPECT_EQ(GetKeyClass(0xff8d), kKeyReturn);
  EXPECT_EQ(GetKeyClass(0x20), kKeySpace);
  EXPECT_EQ(GetKeyClass(0xff52), kKeyUp);
  EXPECT_EQ(GetKeyClass(0xff51), kKeyLeft);
  EXPECT_EQ(GetKeyClass(0xff54), kKeyDown);
  EXPECT_EQ(GetKeyClass(0xff53), kKeyRight);
  EXPECT_EQ(GetKeyClass('a'), kKeyNone);
  EXPECT_EQ(GetModifierState(0), 0u);
  // X mask bits and toolkit bits differ: 1, 4, 8 and 64 become 1, 2, 4 and 8, together 15.
  EXPECT_EQ(GetModifierState(1 | 4 | 8 | 64), unsigned{kModShift | kModControl | kModAlt | kModWindows});
  EXPECT_EQ(GetModifierState(2 | 16), 0u);  // Caps Lock and Num Lock are no modifiers here
}

TEST_F(Widgets, HitTestIncludesLeftTopAndExcludesRightBottom) {
  // Position and size, not two corners: x runs from 10 up to but not including 40, y from 20 up to
  // but not including 60.
  auto w = Make<Layer>(R"({"bounds": [10, 20, 30, 40]})");
  EXPECT_TRUE(w->HitTest(10, 20));
  EXPECT_TRUE(w->HitTest(39.9f, 59.9f));
  EXPECT_FALSE(w->HitTest(40, 30));
  EXPECT_FALSE(w->HitTest(20, 60));
  EXPECT_FALSE(w->HitTest(9.9f, 30));
}

// One event script per row: d/u = press/release inside, U = release outside, e/l = pointer
// enters/leaves, k/K = Space down/up, r/R = Return down/up, f/b = focus gained/lost, a = Activate
// (what the accessibility layer's Invoke does).
struct ButtonCase {
  // The numbers of the layout's "state" key: 1 disabled, 2 up, 4 pressed, 8 hovered.
  int start;
  const char* events;
  int end;
  int clicks;
};

void RunEvents(Button& b, const char* events) {
  for (const char* e = events; *e; ++e) {
    switch (*e) {
      case 'd':
        b.MouseDown(5, 5);
        break;
      case 'u':
        b.MouseUp(5, 5);
        break;
      case 'U':
        // x = 500 lies far outside the 10 by 10 button of the table, so this release must not
        // click.
        b.MouseUp(500, 5);
        break;
      case 'e':
        b.MouseEnter(5, 5);
        break;
      case 'l':
        b.MouseLeave(500, 5);
        break;
      case 'k':
        b.KeyDown(kKeySpace, 0);
        break;
      case 'K':
        b.KeyUp(kKeySpace, 0);
        break;
      case 'r':
        b.KeyDown(kKeyReturn, 0);
        break;
      case 'R':
        b.KeyUp(kKeyReturn, 0);
        break;
      // Presses and releases an arrow key, which must neither press nor click the button.
      case 'x':
        b.KeyDown(kKeyUp, 0), b.KeyUp(kKeyUp, 0);
        break;
      case 'f':
        b.SetFocused(true);
        break;
      case 'b':
        b.SetFocused(false);
        break;
      case 'a':
        b.Activate();
        break;
    }
  }
}

TEST_F(Widgets, ButtonStateTable) {
  // The end state depends on whether the pointer was seen to enter: "edu" ends hovered at 8, while
  // "du" ends at 2, both with one click. In "dlu" the pointer leaves while the button is down, yet
  // the release inside still clicks. Gaining and losing focus in "edfb" must not undo the press,
  // and a disabled button ignores everything, Activate included.
  const ButtonCase cases[] = {
      {2, "e", 8, 0},   {2, "ed", 4, 0},   {2, "edu", 8, 1},  {2, "du", 2, 1},       {2, "dU", 2, 0}, {2, "el", 2, 0},
      {2, "dlu", 2, 1}, {2, "edlU", 2, 0}, {2, "k", 4, 0},    {2, "kK", 2, 1},       {2, "rR", 2, 1}, {2, "ekK", 8, 1},
      {2, "x", 2, 0},   {2, "f", 2, 0},    {2, "edfb", 4, 0}, {1, "edukKrRe", 1, 0}, {1, "f", 1, 0},  {8, "l", 2, 0},
      {2, "a", 2, 1},   {1, "a", 1, 0},    {1, "fa", 1, 0},
  };
  for (const ButtonCase& c : cases) {
    // The start state is spliced into the JSON as a number; a new button for each row keeps the
    // rows independent.
    auto b = Make<Button>(R"({"bounds": [0, 0, 10, 10], "state": )" + std::to_string(c.start) + "}");
    int clicks = 0;
    b->set_click_callback([&](Button&) { ++clicks; });
    RunEvents(*b, c.events);
    EXPECT_EQ(b->state(), c.end) << c.start << " " << c.events;
    EXPECT_EQ(clicks, c.clicks) << c.start << " " << c.events;
  }
}

TEST_F(Widgets, ButtonHoversAndPaintsTheImageOfItsLook) {
  auto b = Make<Button>(R"({"bounds": [0, 0, 150, 40], "state": 2,
      "image_up": "btn_primary_normal.png", "image_hover": "btn_primary_over.png",
      "image_down": "btn_primary_down.png", "image_focused": "btn_primary_focused.png",
      "image_disabled": "btn_primary_disabled.png", "image_disabled_focused": "btn_primary_disabled_focused.png"})");
  // Buttons take part in hovering, so that the hover art can be seen at all.
  EXPECT_TRUE(b->IsFocusable());
  EXPECT_TRUE(b->IsEnabled());
  struct Look {
    int state;
    bool focused;
    Button::Look look;
    const char* image;
  } looks[] = {
      {2, false, Button::kLookUp, "btn_primary_normal.png"},
      {2, true, Button::kLookFocused, "btn_primary_focused.png"},
      {4, true, Button::kLookPressed, "btn_primary_down.png"},
      {8, false, Button::kLookHovered, "btn_primary_over.png"},
      {1, false, Button::kLookDisabled, "btn_primary_disabled.png"},
      {1, true, Button::kLookDisabledFocused, "btn_primary_disabled_focused.png"},
  };
  for (const Look& l : looks) {
    b->set_state(l.state);
    b->SetFocused(l.focused);
    b->set_state(l.state);  // focusing updates an enabled button's state
    EXPECT_EQ(b->CurrentLook(), l.look) << l.image;
    HeadlessTarget t(150, 40);
    b->Paint(t.context());
    const Bitmap* image = LoadPngResource(l.image);
    // A missing resource must stop the test here, as the pixel checks below dereference the image.
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Pixel(t.frame(), 75, 20), Pixel(*image, 75, 20)) << l.image;
    EXPECT_EQ(Pixel(t.frame(), 1, 1), Pixel(*image, 1, 1)) << l.image;
  }
  // Relies on the table's order: its last row leaves the button in state 1.
  EXPECT_FALSE(b->IsEnabled());
}

TEST_F(Widgets, LinkStatesAndActivation) {
  auto link = Make<Link>(R"({"bounds": [0, 0, 100, 20], "text": "{Options_Link_Change}", "url": "{Help_Url}"})");
  EXPECT_EQ(link->Text(), "T(Options_Link_Change)");
  EXPECT_EQ(link->address(), "T(Help_Url)");
  EXPECT_TRUE(link->IsFocusable());
  EXPECT_TRUE(link->IsInteractive());
  EXPECT_EQ(link->state(), Link::kNormal);
  link->MouseEnter(1, 1);
  EXPECT_EQ(link->state(), Link::kHighlighted);
  // The link looks highlighted although its hovered flag stays false. That is why the release
  // further down ends in kNormal with the pointer still over the link, unlike a button, which
  // returns to hovered.
  EXPECT_FALSE(link->hovered());
  link->MouseDown(1, 1);
  EXPECT_EQ(link->state(), Link::kPressed);
  int clicks = 0;
  link->set_click_callback([&](Link&) { ++clicks; });
  link->MouseUp(1, 1);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(link->state(), Link::kNormal);  // the hovered flag is never set
  link->SetFocused(true);
  EXPECT_EQ(link->state(), Link::kHighlighted);
  link->MouseLeave(200, 1);
  EXPECT_EQ(link->state(), Link::kHighlighted);  // still focused
  link->SetFocused(false);
  EXPECT_EQ(link->state(), Link::kNormal);
  // Keyboard: the press activates, the release does nothing.
  link->KeyDown(kKeyReturn, 0);
  link->KeyDown(kKeySpace, 0);
  link->KeyUp(kKeySpace, 0);
  link->KeyDown(kKeyLeft, 0);
  // One click came from the mouse and one each from the Return and Space presses; releasing Space
  // and pressing Left added none.
  EXPECT_EQ(clicks, 3);
  // A release outside does not click.
  link->MouseDown(1, 1);
  link->MouseUp(150, 1);
  EXPECT_EQ(clicks, 3);
}

TEST_F(Widgets, LinkWithoutCallbackOpensItsTranslatedAddress) {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/corvale-link-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path script = dir / "opener", record = dir / "opened";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  Halvorn::URL::SetOpenerCommand(script.string());

  // Set before the link is made, because Make calls RefreshText, which translates through the
  // hook.
  SetTextHook([](const std::string& text) { return text == "{Url}" ? "https://help.invalid/page" : text; });
  auto link = Make<Link>(R"({"bounds": [0, 0, 100, 20], "url": "{Url}"})");
  link->Activate();
  // Read straight after Activate without waiting, so the check counts on the opener having
  // finished by the time Activate returns.
  std::ifstream in(record);
  std::string opened;
  std::getline(in, opened);
  EXPECT_EQ(opened, "https://help.invalid/page");

  // The command outlives this test, so it is cleared before the directory with the script is
  // removed.
  Halvorn::URL::SetOpenerCommand("");
  fs::remove_all(dir);
}

TEST_F(Widgets, LinkFrameOnlyWhileFocused) {
  auto link = Make<Link>(R"({"bounds": [20, 10, 100, 20], "text": "Go", "color": [1, 1, 1, 1],
                              "border_color": [1, 0, 0, 1], "layout": [true, false, true, false]})");
  auto red_pixels = [&] {
    HeadlessTarget t(140, 40);
    link->Paint(t.context());
    int red = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 140; ++x) {
        const uint8_t* p = t.frame().row(y) + x * 4;
        // Bytes 2, 1 and 0 are red, green and blue. The white text has high green and blue and is
        // not counted, which leaves the border as the source of red pixels.
        if (p[2] > 200 && p[1] < 50 && p[0] < 50) ++red;
      }
    return red;
  };
  EXPECT_EQ(red_pixels(), 0);
  link->SetFocused(true);
  // A loose lower bound: it proves that a frame is there without fixing its line style or
  // thickness.
  EXPECT_GT(red_pixels(), 20);
}

TEST_F(Widgets, StatusAlternateLookShiftsTheTextPastTheIcon) {
  auto status = Make<Status>(R"({"bounds": [0, 0, 200, 20], "text": "Il", "color": [1, 1, 1, 1],
                                  "alt_color": [1, 1, 1, 1], "image_box": [0, 2, 16, 16],
                                  "layout": [true, false, true, false]})");
  auto leftmost = [&] {
    HeadlessTarget t(200, 20);
    status->Paint(t.context());
    // Columns form the outer loop, so the first hit is the leftmost one. The alpha threshold of
    // 128 passes over faint antialiased edges, which could shift the result by a column.
    for (int x = 0; x < 200; ++x)
      for (int y = 0; y < 20; ++y)
        if (t.frame().row(y)[x * 4 + 3] > 128) return x;
    return -1;
  };
  const int normal = leftmost();
  ASSERT_GE(normal, 0);
  status->set_alternate(true);
  // The text moves by the icon box's width of 16 plus a gap of 7. The layout names no icon image,
  // so the ink measured is the text's in both looks.
  EXPECT_EQ(leftmost(), normal + 16 + 7);
}

TEST_F(Widgets, LabelsTranslateTheirKeyAndTakeTheUiFace) {
  auto label = Make<Label>(R"({"text": "{Select_Language}"})");
  EXPECT_EQ(label->Text(), "T(Select_Language)");
  EXPECT_EQ(label->face(), "Noto Sans");
  EXPECT_FALSE(label->IsInteractive());
  SelectLocaleFont("Meiryo");
  // Changing the locale's face does not reach existing labels by itself; they pick it up when
  // their text is refreshed.
  label->RefreshText();
  EXPECT_EQ(label->face(), "Meiryo");
  SelectLocaleFont("");
  // A label without a key keeps what the program gave it.
  auto plain = Make<Label>();
  plain->set_text("set by the program");
  plain->RefreshText();
  EXPECT_EQ(plain->Text(), "set by the program");
  // A face of its own wins.
  auto own = Make<Label>(R"({"face": "Object Sans"})");
  EXPECT_EQ(own->face(), "Object Sans");
}

TEST_F(Widgets, AccessibleNameFallsBackToTheText) {
  auto named = Make<Button>(R"({"text": "{Btn_Continue}", "accessible_name": "Continue"})");
  EXPECT_EQ(named->AccessibleName(), "Continue");
  auto unnamed = Make<Button>(R"({"text": "{Btn_Continue}"})");
  EXPECT_EQ(unnamed->AccessibleName(), "T(Btn_Continue)");
}

TEST_F(Widgets, CheckboxTogglesAndAnnouncesOnlyChanges) {
  // Declared before the box, hence destroyed after it: the hooks capture this object, and the
  // box's own destruction still sends a notice.
  test::Notices notices;
  notices.Install();
  // "selected" alone does not tick a check box: the missing "checked" is read later and counts as
  // false.
  EXPECT_FALSE(Make<Checkbox>(R"({"selected": true})")->selected());
  // Drops the notice sent when the temporary check box above was destroyed.
  notices.seen.clear();
  auto box = Make<Checkbox>(R"({"id": "box", "checked": true})");
  EXPECT_TRUE(box->selected());
  int changes = 0;
  box->set_change_callback([&](Selectable&) { ++changes; });
  box->SetSelected(true);
  EXPECT_EQ(changes, 0);
  // Neither the initial "checked" state nor setting the same state again is announced.
  EXPECT_TRUE(notices.seen.empty());
  box->Activate();
  EXPECT_FALSE(box->selected());
  box->KeyUp(kKeySpace, 0);
  EXPECT_TRUE(box->selected());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(notices.seen, (std::vector<std::string>{"toggle box", "toggle box"}));
}

TEST_F(Widgets, SelectableGeometryAndLooks) {
  auto box = Make<Checkbox>(R"({"bounds": [40, 100, 18, 18], "image_bounds": [0, 1, 18, 18],
                                 "label": {"bounds": [28, 0, 200, 20], "text": "x"}})");
  // Offsets from the widget's origin at (40, 100): the image box lands at (40, 101) and the label
  // at (68, 100).
  EXPECT_EQ(box->image_box().x, 40);
  EXPECT_EQ(box->image_box().y, 101);
  EXPECT_EQ(box->label()->bounds().x, 68);
  // Grown to hold the label and the image box, from its own position.
  EXPECT_EQ(box->bounds().x, 40);
  // The label's right edge is 68 + 200 = 268, and 268 - 40 = 228. For the height, the label ends
  // at 120 and the image box at 119, so the label decides: 120 - 100 = 20.
  EXPECT_EQ(box->bounds().width, 228);
  EXPECT_EQ(box->bounds().height, 20);
  EXPECT_TRUE(box->IsFocusable());
  EXPECT_EQ(box->look(), Selectable::kLookNormal);
  box->SetFocused(true);
  EXPECT_EQ(box->look(), Selectable::kLookFocused);
  box->MouseEnter(41, 101);
  // Hovering takes precedence over focus in the look; leaving brings the focused look back.
  EXPECT_EQ(box->look(), Selectable::kLookHovered);
  box->MouseLeave(0, 0);
  EXPECT_EQ(box->look(), Selectable::kLookFocused);
  box->FlipVertical(300);
  // Each rectangle is mirrored by its own height: 300 - 100 - 20 = 180 for the bounds and the
  // label, 300 - 101 - 18 = 181 for the image box.
  EXPECT_EQ(box->bounds().y, 180);
  EXPECT_EQ(box->image_box().y, 181);
  EXPECT_EQ(box->label()->bounds().y, 180);
}

TEST_F(Widgets, SelectorKeepsOneSelectedAndFocusesIt) {
  test::Notices notices;
  notices.Install();
  Selector selector;
  std::vector<std::unique_ptr<RadioButton>> radios;
  for (const char* id : {"a", "b", "c"}) {
    radios.push_back(Make<RadioButton>(std::string(R"({"id": ")") + id + "\"}"));
    radios.back()->SetSelector(&selector);
  }
  radios[0]->SetSelector(&selector);  // joined once
  EXPECT_EQ(selector.members().size(), 3u);
  std::vector<std::string> changes;
  selector.set_change_callback([&](Selectable& s) { changes.push_back(s.id() + (s.selected() ? "+" : "-")); });

  radios[0]->Activate();
  radios[2]->Activate();
  radios[2]->Activate();  // already selected: nothing
  EXPECT_FALSE(radios[0]->selected());
  EXPECT_TRUE(radios[2]->selected());
  ASSERT_EQ(selector.selected().size(), 1u);
  EXPECT_EQ(selector.selected()[0], radios[2].get());
  EXPECT_EQ(selector.ring().Current(), radios[2].get());
  EXPECT_TRUE(radios[2]->focused());
  EXPECT_FALSE(radios[0]->focused());
  // Selecting "c" first deselects "a", which reports its own change, so "a-" comes before "c+".
  // The repeated Activate adds nothing.
  EXPECT_EQ(changes, (std::vector<std::string>{"a+", "a-", "c+"}));
  // Joining the selector moves no focus; the two notices come from the two real selections.
  EXPECT_EQ(notices.seen, (std::vector<std::string>{"focus a", "focus c"}));

  selector.set_multiselect(true);
  // With multiselect on, the update no longer deselects the others, so "c" stays selected beside
  // "b".
  radios[1]->SetSelected(true);
  EXPECT_TRUE(radios[2]->selected());
  EXPECT_EQ(selector.selected().size(), 2u);
}

TEST_F(Widgets, ListItemColourFollowsTheSelection) {
  // The label's own green is the unselected colour, which has to return after the selection's red.
  auto item = Make<ListItem>(R"({"selected_color": [1, 0, 0, 1], "label": {"color": [0, 1, 0, 1]}})");
  EXPECT_EQ(item->label()->color().green, 1);
  item->Activate();
  EXPECT_TRUE(item->selected());
  EXPECT_EQ(item->label()->color().red, 1);
  item->SetSelected(false);
  EXPECT_EQ(item->label()->color().green, 1);
}

// Focus ring: orders, wrapping, invisible entries.
TEST_F(Widgets, FocusRingTable) {
  std::vector<std::unique_ptr<Layer>> w;
  for (int i = 0; i < 4; ++i) w.push_back(Make<Layer>(R"({"id": "w)" + std::to_string(i) + "\"}"));
  FocusRing empty;
  EXPECT_EQ(empty.Next(), nullptr);
  EXPECT_EQ(empty.Previous(), nullptr);

  FocusRing ring;
  ring.Insert(2, w[0].get());
  ring.Insert(1, w[1].get());
  ring.Insert(1, w[2].get());  // equal orders: the later one first
  ring.Insert(3, w[3].get());
  // Sorted by order: w2 and w1 share order 1, then w0 with 2 and w3 with 3.
  EXPECT_EQ(ring.Widgets(), (std::vector<Layer*>{w[2].get(), w[1].get(), w[0].get(), w[3].get()}));
  // No current position: Next starts at the first, Previous at the last.
  EXPECT_EQ(ring.Next(), w[2].get());
  // Still the last entry after the call to Next, as Next and Previous only look up a neighbour;
  // Focus is what moves the current position.
  EXPECT_EQ(ring.Previous(), w[3].get());
  ring.Focus(w[3].get());
  EXPECT_EQ(ring.Next(), w[2].get());  // wraps
  EXPECT_EQ(ring.Previous(), w[0].get());
  w[0]->set_visible(false);
  EXPECT_EQ(ring.Previous(), w[1].get());  // skips the invisible one
  for (auto& l : w) l->set_visible(false);
  // The current widget is returned even though it is now invisible itself.
  EXPECT_EQ(ring.Next(), w[3].get());  // nothing else to go to: stays
  // A widget outside the ring is ignored.
  auto stranger = Make<Layer>();
  ring.Focus(stranger.get());
  EXPECT_EQ(ring.Current(), w[3].get());
  EXPECT_FALSE(stranger->focused());
}

TEST_F(Widgets, RadioPanelArrowsMoveTheSelection) {
  auto panel = Make<RadioButtonPanel>(R"({"label": {"text": "{Select_Language}"}})");
  EXPECT_EQ(panel->Text(), "T(Select_Language)");
  EXPECT_FALSE(panel->IsInteractive());
  EXPECT_FALSE(panel->IsFocusable());
  std::vector<std::unique_ptr<RadioButton>> radios;
  for (int i = 0; i < 4; ++i) {
    radios.push_back(Make<RadioButton>());
    radios.back()->SetSelector(&panel->selector());
  }
  radios[1]->set_visible(false);
  // Selecting a member also makes it the ring's current one, which gives the arrow keys their
  // starting point. From here the selection goes 0, 2, 3, 0, then back to 3 and 2.
  radios[0]->SetSelected(true);
  panel->KeyDown(kKeyDown, 0);
  EXPECT_TRUE(radios[2]->selected());  // skipped the invisible one
  EXPECT_FALSE(radios[0]->selected());
  panel->KeyDown(kKeyRight, 0);
  panel->KeyDown(kKeyRight, 0);
  EXPECT_TRUE(radios[0]->selected());  // wrapped
  panel->KeyDown(kKeyUp, 0);
  EXPECT_TRUE(radios[3]->selected());
  panel->KeyDown(kKeyLeft, 0);
  EXPECT_TRUE(radios[2]->selected());
  // Space goes to the current member (already selected: stays so).
  panel->KeyDown(kKeySpace, 0);
  panel->KeyUp(kKeySpace, 0);
  // A radio button's Activate selects but never toggles, so Space cannot leave the group without a
  // choice.
  EXPECT_TRUE(radios[2]->selected());
  EXPECT_EQ(panel->selector().selected().size(), 1u);
}

TEST_F(Widgets, FocusedRadioPanelDrawsAFrameAroundItself) {
  // The panel draws nothing of its own but its title; tabbed to, it must show that it has the
  // keyboard focus (a frame just outside its bounds), and only then.
  auto panel = Make<RadioButtonPanel>(R"({"bounds": [10, 10, 60, 40], "focus_color": [1, 1, 1, 1]})");
  HeadlessTarget plain(80, 60), focused(80, 60);
  panel->Paint(plain.context());
  panel->SetFocused(true);
  panel->Paint(focused.context());
  // The bounds cover columns 10 to 69 and rows 10 to 49, so with an outset of 3 the frame runs
  // along columns 7 and 72 and rows 7 and 52, all within the 80 by 60 target.
  const int o = RadioButtonPanel::kFocusFrameOutset;
  // On the frame's straight edges, outside the bounds: left, top, right and bottom.
  for (auto [x, y] : {std::pair{10 - o, 30}, {40, 10 - o}, {69 + o, 30}, {40, 49 + o}}) {
    EXPECT_EQ(Pixel(plain.frame(), x, y), 0u) << x << "," << y;
    EXPECT_EQ(Pixel(focused.frame(), x, y) >> 24, 0xffu) << x << "," << y;
  }
  // Inside stays untouched.
  EXPECT_EQ(Pixel(focused.frame(), 40, 30), 0u);
}

TEST_F(Widgets, ProgressDrawsEmptyFullAndLead) {
  auto bar = Make<Progress>(R"({"bounds": [0, 0, 308, 6], "image_progress_empty": "progressbar_small_empty.png",
      "image_progress_full": "progressbar_small_full.png", "image_progress_lead": "progressbar_lead.png",
      "bar_range": [3, 0, 305, 6], "lead_box": [-40, 0, 40, 6]})");
  const Bitmap* empty = LoadPngResource("progressbar_small_empty.png");
  const Bitmap* full = LoadPngResource("progressbar_small_full.png");
  ASSERT_TRUE(empty && full);
  for (double value : {0.0, 0.37, 1.0}) {
    // Made anew for each value, so the count at the end of the loop body covers a single SetValue.
    test::Notices notices;
    notices.Install();
    bar->SetValue(value);
    HeadlessTarget t(308, 6);
    bar->Paint(t.context());
    // The bar starts at 3 and is 305 wide: 0.0 gives 3, 0.37 gives 115 after truncation, and 1.0
    // gives 308, the full width.
    const int fill = static_cast<int>(value * 305 + 3);
    EXPECT_EQ(bar->FillWidth(), std::min(fill, 308));
    // The rounded ends are the full image blended over the empty one.
    for (int x = 3; x < 305; ++x) {
      const uint32_t got = Pixel(t.frame(), x, 3);
      // For 0.37 the full image is expected up to column 74 and the empty one from column 115. The
      // lead box covers the 40 columns before the fill's end; of these, columns 107 to 114 must
      // differ from the full image, and the blend in columns 75 to 106 is left unchecked.
      if (value == 1.0 || x < fill - 40) {
        EXPECT_EQ(got, Pixel(value > 0 ? *full : *empty, x, 3)) << value << " column " << x;
      } else if (x >= fill) {
        EXPECT_EQ(got, Pixel(*empty, x, 3)) << value << " column " << x;
      } else if (value > 0 && x >= fill - 8) {
        EXPECT_NE(got, Pixel(*full, x, 3)) << value << " column " << x;  // the lead's bright end
      }
    }
    // The bar already stands at 0, so the first SetValue changes nothing and sends no notice.
    EXPECT_EQ(notices.seen.size(), value == 0.0 ? 0u : 1u);
  }
}

TEST_F(Widgets, ImagesAreDrawnUnscaledAndFramesDragInsideTheirBox) {
  auto image = Make<Image>(R"({"bounds": [2, 3, 18, 18], "asset": "btn_chk_mark.png"})");
  HeadlessTarget t(30, 30);
  image->Paint(t.context());
  EXPECT_EQ(Pixel(t.frame(), 2 + 9, 3 + 9), Pixel(*LoadPngResource("btn_chk_mark.png"), 9, 9));
  EXPECT_FALSE(image->IsInteractive());
  // Larger bounds than the image: nothing is drawn.
  auto big = Make<Image>(R"({"bounds": [0, 0, 40, 40], "asset": "btn_chk_mark.png"})");
  HeadlessTarget t2(40, 40);
  big->Paint(t2.context());
  EXPECT_EQ(Pixel(t2.frame(), 9, 9), 0u);

  auto frame = Make<Frame>(R"({"bounds": [0, 0, 100, 100], "box": [0, 0, 100, 30]})");
  EXPECT_TRUE(frame->IsInteractive());
  EXPECT_FALSE(frame->IsFocusable());
  EXPECT_TRUE(frame->HitTest(50, 10));
  // Inside the bounds but below the 30-high "box", which alone decides what the frame can be
  // grabbed by.
  EXPECT_FALSE(frame->HitTest(50, 50));
  std::vector<std::pair<float, float>> drags;
  frame->set_drag_callback([&](float x, float y) { drags.push_back({x, y}); });
  frame->MouseMove(7, 8);
  EXPECT_EQ(drags, (std::vector<std::pair<float, float>>{{7, 8}}));
}

TEST_F(Widgets, WrongTypedKeysAreIgnored) {
  auto label = Make<Label>(R"({"bounds": [1, 2, 3], "color": "red", "size": "big", "tab_order": "first",
                                "visible": 0, "text": 5, "layout": [true, 1]})");
  // Three numbers do not make a rectangle, so none of them is used.
  EXPECT_EQ(label->bounds().width, 0);
  EXPECT_EQ(label->color().alpha, 1);
  EXPECT_EQ(label->size(), 14);
  EXPECT_EQ(label->tab_order(), -1);
  // The number 0 is not a JSON false and does not hide the widget.
  EXPECT_TRUE(label->visible());
  EXPECT_TRUE(label->Text().empty());
  // Checked element by element: true is kept, the number 1 counts as false, and the list is filled
  // up to four flags.
  EXPECT_EQ(label->layout(), (std::vector<bool>{true, false, false, false}));
  auto button = Make<Button>(R"({"state": "normal"})");
  // Without a usable "state" a button is disabled, so a layout has to enable it explicitly.
  EXPECT_EQ(button->state(), Button::kDisabled);
}

TEST_F(Widgets, DestructionTellsTheAccessibilityLayer) {
  test::Notices notices;
  notices.Install();
  Make<Label>(R"({"id": "gone"})").reset();
  // The recorder reads the id inside the notice, so the notice must go out while the widget's id
  // still exists. Make sends no "created" notice, which leaves this as the single entry.
  EXPECT_EQ(notices.seen, (std::vector<std::string>{"destroyed gone"}));
}

}  // namespace
}  // namespace ui
