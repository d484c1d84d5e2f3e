// The lint of the real screen layouts: what the controller addresses exists, every image and
// text key resolves, every text fits its box in every locale with the real fonts, texts meet
// the contrast the art was made for, no id is given twice and every action is one the
// controller binds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/elements.h"
#include "base/json/member_readers.h"
#include "base/json/reader.h"
#include "setup/settings.h"
#include "setup/string_table.h"
#include "testing/render-screens/screen_samples.h"
#include "ui/draw/image_cache.h"
#include "ui/draw/text.h"
#include "ui/screens/resource_data.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/layout_keys.h"
#include "ui/widgets/selectable.h"

namespace render_screens {
namespace {

// The locale is shared by the whole program, so each test starts in enUS and puts it back, which
// lets a test stop in any locale. The helpers read the layout JSON itself, for checks on keys that
// the built widgets may not show.
class LayoutLint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallProgramHooks(); }
  void SetUp() override { SelectLocale("enUS"); }
  void TearDown() override { SelectLocale("enUS"); }

  static std::vector<std::string> Locales() { return Wickstart::GetStringTable().LocaleNames(); }

  // The object is returned by value and the entries taken from it point into it, so callers keep
  // it in a local for as long as they use them.
  static json::Object Layout(const std::string& name) {
    json::Object o;
    json::Reader::Read(std::string(ui::LoadResourceData("screen." + name + ".json", "JSON")), o);
    return o;
  }

  // Every entry of a layout as (kind, keys), with the objects nested in it (labels and
  // templates) as entries of their own kinds.
  struct Entry {
    std::string kind;
    // Not owned: points into the object that Layout returned.
    const json::Object* keys;
  };
  // The "screen" member is an array of objects, and the first member of each gives the kind and
  // its keys: {"button": {...}} becomes an entry of kind "button". A layout must have that array,
  // and no element may be empty.
  static void Entries(const json::Object& layout, std::vector<Entry>& out) {
    for (const json::UnknownElement& e : layout.Find("screen")->element.GetArray()) {
      const json::Object& entry = e.GetObject();
      AddEntry(entry.begin()->name, &entry.begin()->element.GetObject(), out);
    }
  }
  // Adds the parent before what is nested in it and calls itself for the nested objects. A panel
  // with a radiobutton template that has a label of its own gives three entries: the panel, the
  // radiobutton and the label.
  static void AddEntry(const std::string& kind, const json::Object* keys, std::vector<Entry>& out) {
    out.push_back({kind, keys});
    if (const json::Object* label = json::FindObjectMember(*keys, "label")) AddEntry("label", label, out);
    if (const json::Object* radio = json::FindObjectMember(*keys, "radiobutton")) AddEntry("radiobutton", radio, out);
  }
};

TEST_F(LayoutLint, EveryScreenLoadsWithItsFrame) {
  // Sizes are looked up with at(), which throws for a name that is not here, so a new screen needs
  // its size added.
  const std::map<std::string, std::pair<float, float>> sizes = {{"bootstrap", {408, 108}},
                                                                {"language", {428, 343}},
                                                                {"splash", {738, 468}},
                                                                {"install", {738, 468}},
                                                                {"error", {738, 468}}};
  for (const std::string& name : ScreenNames()) {
    SCOPED_TRACE(name);
    auto screen = ui::Screen::Load(name);
    ASSERT_FALSE(screen->layers().empty());
    // The frame has to be the first layer, and the size of the screen is taken from it.
    const ui::Layer& frame = *screen->layers().front();
    EXPECT_EQ(frame.Kind(), ui::kKindFrame);
    EXPECT_EQ(frame.action(), "drag");
    EXPECT_EQ(frame.bounds().width, sizes.at(name).first);
    EXPECT_EQ(frame.bounds().height, sizes.at(name).second);
    // Only the bootstrap screen has nothing to tab to.
    EXPECT_EQ(screen->focus_ring().empty(), name == "bootstrap");
  }
  EXPECT_FALSE(ui::HasInterstitialScreen());
}

TEST_F(LayoutLint, IdsTheControllerUsesExistWithTheirKinds) {
  // Written by hand: an id that the controller starts to use is checked only once it is listed
  // here with its kind.
  const std::map<std::string, std::vector<std::pair<std::string, int>>> ids = {
      {"bootstrap", {{"bootstrap_text", ui::kKindLabel}, {"bootstrap_progress", ui::kKindProgress}}},
      {"language", {{"panel", ui::kKindRadioButtonPanel}, {"select_language_button", ui::kKindButton}}},
      {"splash",
       {{"tsln_install_location", ui::kKindStatus},
        {"tsln_install_space", ui::kKindStatus},
        {"install_form_error", ui::kKindLabel},
        {"game_required_space_description", ui::kKindLabel},
        {"uninstall_instructions_header", ui::kKindLabel},
        {"uninstall_instructions_description", ui::kKindLabel},
        {"tsln_runonstartup_checkbox", ui::kKindCheckbox},
        {"install_button", ui::kKindButton}}},
      {"install",
       {{"install_progress", ui::kKindProgress},
        {"install_progress_text", ui::kKindLabel},
        {"install_zone_text", ui::kKindLabel}}},
      {"error", {{"error_text", ui::kKindLabel}, {"error_link", ui::kKindLink}}},
  };
  for (const auto& [name, wanted] : ids) {
    auto screen = ui::Screen::Load(name);
    for (const auto& [id, kind] : wanted) {
      const ui::Layer* w = screen->Find(id);
      // An assertion, because the next check reads through w; the first missing id therefore ends
      // the test.
      ASSERT_NE(w, nullptr) << name << ": " << id;
      EXPECT_EQ(w->Kind(), kind) << name << ": " << id;
    }
  }
  // Labels whose text the program sets carry no text key (a re-translation would undo it).
  auto splash = ui::Screen::Load("splash");
  for (const char* id :
       {"tsln_install_location", "tsln_install_space", "uninstall_instructions_description", "install_form_error"}) {
    // The two status widgets are found as labels too, since Status derives from Label.
    EXPECT_TRUE(splash->FindAs<ui::Label>(id)->text_key().empty()) << id;
  }
  EXPECT_TRUE(ui::Screen::Load("bootstrap")->FindAs<ui::Label>("bootstrap_text")->text_key().empty());
  EXPECT_TRUE(ui::Screen::Load("error")->FindAs<ui::Label>("error_text")->text_key().empty());
  // The hidden-at-start widgets of the install form.
  EXPECT_FALSE(splash->Find("install_form_error")->visible());
  EXPECT_FALSE(splash->Find("uninstall_instructions_header")->visible());
  EXPECT_FALSE(splash->Find("uninstall_instructions_description")->visible());
  EXPECT_TRUE(splash->FindAs<ui::Checkbox>("tsln_runonstartup_checkbox")->selected());
}

TEST_F(LayoutLint, NoIdIsGivenTwice) {
  for (const std::string& name : ScreenNames()) {
    auto screen = ui::Screen::Load(name);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(screen->duplicate_ids().empty()) << name << ": " << screen->duplicate_ids().front();
  }
}

TEST_F(LayoutLint, EveryActionIsOneTheControllerBinds) {
  // Action, and the kinds it is bound on.
  const std::map<std::string, std::set<std::string>> bound = {
      {"drag", {"frame"}},
      {"exit", {"button"}},
      {"minimize", {"button"}},
      {"install", {"button"}},
      {"change_tsln", {"link"}},
      {"selected_language", {"button"}},
      {"click_error_link", {"link"}},
  };
  for (const std::string& name : ScreenNames()) {
    const json::Object layout = Layout(name);
    std::vector<Entry> entries;
    Entries(layout, entries);
    std::set<std::string> actions;
    for (const Entry& e : entries) {
      std::string action;
      // Most kinds of entry need no action, so an entry without one is passed over.
      if (!JsonReadString(*e.keys, "action", action)) continue;
      actions.insert(action);
      auto it = bound.find(action);
      // An assertion, because the next check reads the kinds through the iterator.
      ASSERT_NE(it, bound.end()) << name << ": unbound action " << action;
      EXPECT_TRUE(it->second.count(e.kind)) << name << ": " << action << " on a " << e.kind;
    }
    // Every screen can be closed, minimised and dragged.
    EXPECT_TRUE(actions.count("exit") && actions.count("minimize") && actions.count("drag")) << name;
  }
}

// Each image a widget names exists and is at least as large as the box it is drawn into (the
// image is never scaled: a smaller one would draw nothing).
TEST_F(LayoutLint, EveryImageResolvesAndCoversItsBox) {
  for (const std::string& name : ScreenNames()) {
    const json::Object layout = Layout(name);
    std::vector<Entry> entries;
    Entries(layout, entries);
    for (const Entry& e : entries) {
      ui::Rect bounds, box;
      ui::ReadRect(*e.keys, "bounds", bounds);
      for (const auto& member : *e.keys) {
        // The prefix also matches image_bounds and image_box, which are read as rectangles below.
        // The string test on the next line keeps them from being looked up as images.
        const bool is_image = member.name == "asset" || member.name == "image" || member.name.rfind("image_", 0) == 0;
        if (!is_image || !member.element.IsString()) continue;
        // An asset name may be a text key, so it goes through the string table first. The locale
        // here is the enUS of SetUp, so it is the enUS image that is measured.
        const std::string asset = Wickstart::TranslateText(member.element.GetString());
        const ui::Bitmap* image = ui::LoadPngResource(asset);
        ASSERT_NE(image, nullptr) << name << ": " << member.name << " " << asset;
        // The box the image fills.
        ui::Rect fill = bounds;
        // Which key gives the box depends on the kind of widget, and for the lead image of a
        // progress bar on the image as well. Whatever is not named here fills the widget's own
        // bounds.
        if (e.kind == "checkbox" || e.kind == "radiobutton" || e.kind == "listitem") {
          ui::ReadRect(*e.keys, "image_bounds", fill);
        } else if (e.kind == "status" || e.kind == "link") {
          ui::ReadRect(*e.keys, "image_box", fill);
        } else if (member.name == "image_progress_lead") {
          ui::ReadRect(*e.keys, "lead_box", fill);
        }
        // The cast drops the fraction, so a box 24.5 wide accepts an image of 24 pixels.
        EXPECT_GE(image->width(), static_cast<int>(fill.width)) << name << ": " << asset;
        EXPECT_GE(image->height(), static_cast<int>(fill.height)) << name << ": " << asset;
      }
    }
  }
}

TEST_F(LayoutLint, EveryTextKeyResolvesInEveryLocale) {
  for (const std::string& name : ScreenNames()) {
    const json::Object layout = Layout(name);
    std::vector<Entry> entries;
    Entries(layout, entries);
    for (const Entry& e : entries) {
      for (const char* key : {"text", "url"}) {
        std::string text;
        // A text key is written in braces, so it has at least 3 characters and starts with '{'.
        // Literal text is the same in every locale and is passed over.
        if (!JsonReadString(*e.keys, key, text) || text.size() < 3 || text.front() != '{') continue;
        for (const std::string& locale : Locales()) {
          SelectLocale(locale);
          const std::string shown = Wickstart::TranslateText(text);
          // A text that still starts with a brace counts as unresolved, so no translation may
          // begin with one.
          EXPECT_FALSE(shown.empty() || shown.front() == '{') << name << " " << locale << ": " << text;
        }
      }
    }
  }
}

// Text with CJK ideographs or kana breaks between them, which is how it wraps.
bool HasIdeograph(const std::string& text) {
  // Decodes UTF-8 by the first byte of each character. E3 81 82 gives 3 << 12 | 1 << 6 | 2 =
  // U+3042, a kana. A stray byte or a character cut off at the end moves on by one byte with a
  // value below 0x100, which is in none of the ranges, so the loop always ends.
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    char32_t u = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      // A char may be negative; masking with 0x3F removes the extended sign bits before the shift.
      u = (c & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      u = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      // Two bytes reach only U+07FF, below every range, so the value is not worked out.
      n = 2;
      u = 0;
    }
    // Hangul syllables, U+AC00 to U+D7A3, lie between these ranges, so a Korean word has to fit on
    // a line whole. Valid four-byte characters start at U+10000, above the ranges, and do not
    // count either.
    if ((u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF)) return true;
    i += n;
  }
  return false;
}

// Whether a text fits a box: one line within the width (and height), or wrapped lines within
// the height without a word broken for want of width.
struct Fit {
  bool ok;
  // The measured size of the whole text, for the failure message. When a single word is too wide
  // these can lie within the box although ok is false.
  int width, height;
};

Fit Measure(const std::string& text, float size, const std::string& face, int weight, unsigned flags, float box_width,
            float box_height) {
  // Nothing is drawn on this target; it only supplies the context that measuring needs.
  ui::HeadlessTarget scratch(1, 1);
  // MeasureText takes the box in w and h and leaves the size of the text there. Fractions are
  // dropped here and in the comparison alike, so a box 100.9 wide counts as 100.
  int w = static_cast<int>(box_width), h = static_cast<int>(box_height);
  ui::MeasureText(scratch.context(), text, size, face, weight, flags, &w, &h);
  Fit fit{w <= static_cast<int>(box_width) && h <= static_cast<int>(box_height), w, h};
  // Only wrapped text needs the second pass: the width of a single line has already been compared.
  if (fit.ok && !(flags & ui::kTextSingleLine)) {
    std::istringstream words(text);
    for (std::string word; words >> word;) {
      // Far larger than any box, so the word comes out at its natural width and not at the width
      // it was wrapped to.
      int ww = 100000, wh = 100000;
      ui::MeasureText(scratch.context(), word, size, face, weight, ui::kTextSingleLine, &ww, &wh);
      // A word with ideographs can break inside, so its full width does not matter.
      if (ww > static_cast<int>(box_width) && !HasIdeograph(word)) fit.ok = false;
    }
  }
  return fit;
}

TEST_F(LayoutLint, EveryTextFitsItsBoxInEveryLocale) {
  // Misfits are collected and reported at the end, so one run lists them for all locales and
  // screens.
  std::vector<std::string> failures;
  auto check = [&](const std::string& where, const std::string& text, float size, const std::string& face, int weight,
                   unsigned flags, float w, float h) {
    if (text.empty()) return;
    const Fit fit = Measure(text, size, face, weight, flags, w, h);
    if (!fit.ok) {
      failures.push_back(where + ": \"" + text + "\" is " + std::to_string(fit.width) + "x" +
                         std::to_string(fit.height) + " in " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    }
  };
  // The last argument is the width that something else in the widget, such as an icon, takes from
  // the text.
  auto check_label = [&](const std::string& where, const ui::Label& label, const std::string& text,
                         float narrower = 0) {
    unsigned flags = label.LayoutFlags();
    if (flags & ui::kTextPathEllipsis) return;  // shortened to fit by design
    check(where, text, label.size(), label.face(), label.weight(), flags, label.bounds().width - narrower,
          label.bounds().height);
  };
  for (const std::string& locale : Locales()) {
    // Comes before the screens are loaded, so that each is built with the texts of this locale.
    SelectLocale(locale);
    for (const std::string& name : ScreenNames()) {
      auto screen = LoadSampleScreen(name);
      for (const auto& layer : screen->layers()) {
        const std::string where = locale + " " + name + " " + layer->id();
        // Texts the program sets while it runs are not in the layout, so they are measured in the
        // same box as the widget's own text.
        std::vector<std::string> texts = ProgramTexts(name, layer->id());
        // Link and Status derive from Label, so they have to be tried before it; as plain labels
        // they would be measured without room for their icons.
        if (auto* link = dynamic_cast<ui::Link*>(layer.get())) {
          // The icon follows the text, so its offset and its width are both taken from the room.
          // An icon at 6 with a width of 16 leaves the text 22 less.
          const float icon = link->icon() ? link->icon_box().x + link->icon_box().width : 0;
          texts.push_back(link->Text());
          for (const std::string& t : texts) check_label(where, *link, t, icon);
        } else if (auto* status = dynamic_cast<ui::Status*>(layer.get())) {
          texts.push_back(status->Text());
          for (const std::string& t : texts) {
            check_label(where, *status, t);
            // The alternate state shows an icon, so each text is measured again with that much
            // less room; an icon 20 wide takes 27.
            check_label(where + " (alternate)", *status, t, status->icon_box().width + 7);
          }
        } else if (auto* label = dynamic_cast<ui::Label*>(layer.get())) {
          texts.push_back(label->Text());
          for (const std::string& t : texts) check_label(where, *label, t);
        } else if (auto* button = dynamic_cast<ui::Button*>(layer.get())) {
          // Room on both sides of the centred text.
          check(where, button->Text(), button->size(), button->face(), button->weight(), ui::kTextSingleLine,
                button->bounds().width - 24, button->bounds().height);
        } else if (auto* selectable = dynamic_cast<ui::Selectable*>(layer.get())) {
          // The box is that of the label itself, not of the widget that holds it.
          if (selectable->label()) check_label(where, *selectable->label(), selectable->label()->Text());
        } else if (auto* panel = dynamic_cast<ui::RadioButtonPanel*>(layer.get())) {
          if (panel->label()) check_label(where, *panel->label(), panel->label()->Text());
        }
      }
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// WCAG 2 contrast of the text colour against the background under every glyph pixel, with the
// art and states as rendered: at least 4.5:1, 3:1 for large text.
double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Takes channels from 0 to 1. The weights add up to 1, so white gives 1 and black 0.
double Luminance(double r, double g, double b) { return 0.2126 * Linear(r) + 0.7152 * Linear(g) + 0.0722 * Linear(b); }

// The highest possible ratio is 1.05 / 0.05 = 21, so a starting value of 100 gives way to the
// first pixel measured. It means something only when pixels is not 0.
struct Contrast {
  double worst = 100;
  int pixels = 0;
};

// The frame with and without one widget's text: the glyphs are where they differ.
// A link draws its icon and focus frame where its text ends: without the text they stand
// elsewhere, so for links only pixels that the link leaves alone without text are looked at.
Contrast MeasureContrast(ui::Screen& screen, ui::Layer& widget, const std::function<void(bool)>& show_text,
                         const ui::Color& color) {
  // The text is off for the background and for the frame without the link, and is switched on
  // again for the last frame. The widget thus ends as it began, visible and with its text.
  show_text(false);
  auto background = Render(screen);
  std::unique_ptr<ui::HeadlessTarget> without;
  if (widget.Kind() == ui::kKindLink) {
    widget.set_visible(false);
    without = Render(screen);
    widget.set_visible(true);
  }
  show_text(true);
  auto with_text = Render(screen);
  Contrast c;
  const ui::Bitmap& b = background->frame();
  const ui::Bitmap& t = with_text->frame();
  for (int y = 0; y < b.height(); ++y) {
    for (int x = 0; x < b.width(); ++x) {
      // Four bytes a pixel, blue first: index 2 is read as red and index 0 as blue.
      const uint8_t* p = b.row(y) + x * 4;
      const uint8_t* q = t.row(y) + x * 4;
      // Here the link without its text changed the frame, by an icon or a focus frame, so the
      // pixel says nothing about glyphs.
      if (without && std::memcmp(p, without->frame().row(y) + x * 4, 4) != 0) continue;
      const double br = p[2] / 255.0, bg = p[1] / 255.0, bb = p[0] / 255.0;
      // Where the text is drawn at full coverage the pixel is the colour over the background.
      const double a = color.alpha;
      // A translucent colour is judged as it is seen: white at alpha 0.8 over black counts as 0.8
      // in each channel.
      const double tr = color.red * a + br * (1 - a), tg = color.green * a + bg * (1 - a),
                   tb = color.blue * a + bb * (1 - a);
      // How far a pixel wholly covered by the text would move from the background, summed over the
      // channels, to compare with how far this one did move.
      const double full = std::abs(tr - br) + std::abs(tg - bg) + std::abs(tb - bb);
      const double seen = (std::abs(q[2] - p[2]) + std::abs(q[1] - p[1]) + std::abs(q[0] - p[0])) / 255.0;
      // White on black has a full change of 3, so a pixel needs 1.8 to count, which leaves out the
      // smoothed edges. Text almost the colour of its background counts nowhere, and the caller
      // treats a count of 0 as a failure.
      if (full < 0.05 || seen < 0.6 * full) continue;  // not a glyph's core
      const double lt = Luminance(tr, tg, tb), lb = Luminance(br, bg, bb);
      // The lighter of the two is always on top, so light text on dark and dark text on light are
      // judged alike.
      const double ratio = (std::max(lt, lb) + 0.05) / (std::min(lt, lb) + 0.05);
      c.worst = std::min(c.worst, ratio);
      ++c.pixels;
    }
  }
  return c;
}

TEST_F(LayoutLint, TextContrastMeetsAAInEveryState) {
  std::vector<std::string> failures;
  for (const char* locale : {"enUS", "jaJP"}) {
    SelectLocale(locale);
    for (const std::string& name : ScreenNames()) {
      for (const Variant& variant : Variants(name)) {
        // Loaded anew for each variant, so the state set by one does not carry over into the next.
        auto screen = LoadSampleScreen(name);
        variant.apply(*screen);
        for (const auto& layer : screen->layers()) {
          // A widget hidden at the start is measured in the variants that show it.
          if (!layer->visible()) continue;
          ui::Label* label = dynamic_cast<ui::Label*>(layer.get());
          // For a widget that holds a label, the label supplies the text and the colour. It stays
          // null when there is none, and the widget is then skipped below.
          if (!label) {
            if (auto* s = dynamic_cast<ui::Selectable*>(layer.get())) label = s->label();
            if (auto* p = dynamic_cast<ui::RadioButtonPanel*>(layer.get())) label = p->label();
          }
          auto* button = dynamic_cast<ui::Button*>(layer.get());
          if (!label && !(button && !button->Text().empty())) continue;
          if (label && label->Text().empty()) continue;
          ui::Color color;
          float size;
          int weight;
          std::function<void(bool)> show;
          // A copy, because show empties the widget's text and later puts this back.
          const std::string text = label ? label->Text() : button->Text();
          if (button) {
            // The colour of the look the variant has put the button in, so each state is judged by
            // its own colour.
            color = button->text_color(button->CurrentLook());
            size = button->size();
            weight = button->weight();
            show = [button, text](bool on) { button->set_text(on ? text : ""); };
          } else {
            color = label->color();
            // A link and an alternate status are not drawn in the label's plain colour, so the
            // colour now in use replaces it.
            if (auto* link = dynamic_cast<ui::Link*>(label)) color = link->CurrentColor();
            if (auto* status = dynamic_cast<ui::Status*>(label); status && status->alternate()) {
              color = status->alternate_color();
            }
            size = label->size();
            weight = label->weight();
            show = [label, text](bool on) { label->set_text(on ? text : ""); };
          }
          const Contrast c = MeasureContrast(*screen, *layer, show, color);
          // WCAG's large text is 18 point, or 14 point when bold, which at 4/3 pixels a point is
          // 24 and about 18.66. Size 20 therefore needs 4.5 at weight 400 but only 3 at weight
          // 700.
          const bool large = size >= 24 || (size >= 18.66f && weight >= 700);
          const double needed = large ? 3.0 : 4.5;
          // Without the test for 0 pixels, text that was never seen would pass on the starting
          // value of 100.
          if (c.pixels == 0 || c.worst < needed) {
            std::ostringstream f;
            f << locale << " " << name << (variant.suffix.empty() ? "" : "-" + variant.suffix) << " " << layer->id()
              << ": contrast " << c.worst << " over " << c.pixels << " pixels, needs " << needed;
            failures.push_back(f.str());
          }
        }
      }
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace render_screens
