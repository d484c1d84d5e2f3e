/*
 * Builds the program's screens without its controller, puts them into chosen widget states and
 * paints them off screen. InstallProgramHooks has to run first, then SelectLocale, because loading
 * a screen and composing its texts read the string table's current locale. LoadSampleScreen yields
 * a prepared screen, a Variant's function may then change it, and Render paints the result.
 * ApplyLocationStatus serves both the plain splash screen and its warning variants, so they share
 * one set of rules. ProgramTexts uses the same samples and translation helpers to list texts
 * without loading a screen.
 */
#include "testing/render-screens/screen_samples.h"

#include <cstdint>

#include "setup/error_catalogue.h"
#include "setup/error_codes.h"
#include "setup/program/setup_services.h"
#include "setup/settings.h"
#include "setup/string_table.h"
#include "ui/draw/font.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"

namespace render_screens {

namespace {

// TranslateText expects keys in braces inside a text, so "Launching_Client" is passed as
// "{Launching_Client}".
std::string Translate(const std::string& key) { return Wickstart::TranslateText("{" + key + "}"); }

template <class T>
T* Get(ui::Screen& screen, const char* id) {
  return screen.FindAs<T>(id);
}

// Does nothing when the screen has no label of that id, so callers need not test for it first.
void SetText(ui::Screen& screen, const char* id, const std::string& text) {
  if (auto* label = Get<ui::Label>(screen, id)) label->set_text(text);
}

void SetVisible(ui::Screen& screen, const char* id, bool visible) {
  if (ui::Layer* w = screen.Find(id)) w->set_visible(visible);
}

// Sample sizes for the install form: the widest texts FormatByteSize makes.
constexpr uint64_t kRequired = 12'345'678'901;
constexpr uint64_t kAvailable = 456'789'012'345;
constexpr const char* kSampleLocation = "/home/player/Games/Tessaline";
constexpr const char* kSampleFile = "Tessaline Update Agent.exe";

// The required size is the first argument of the format and the available size the second;
// swapping them would still give a plausible but false text.
std::string SpaceText(uint64_t required, uint64_t available) {
  return Wickstart::GetFormattedString("Install_Space_Requirements", Wickstart::FormatByteSize(required),
                                       Wickstart::FormatByteSize(available));
}

// Takes the bare key, unlike Translate, which wraps it in braces for TranslateText.
std::string ZoneText(const char* key) { return Wickstart::LookupString(key); }

// The status keys of the progress zones, as the controller shows them.
const char* const kStatusKeys[] = {"Checking_Version", "Downloading_Setup", "Updating_Agent",
                                   "Updating_Client",  "Installing_Client", "Launching_Client",
                                   "Close_Waiting",    "Updating_Wait",     "Initializing"};

// Writes x and y only when the layer exists, so callers must test the result before they use them.
// Example: a layer at x 100 with width 40 gives 120.
ui::Layer* Centre(ui::Screen& screen, const char* id, float* x, float* y) {
  ui::Layer* w = screen.Find(id);
  if (!w) return nullptr;
  *x = w->bounds().x + w->bounds().width / 2;
  *y = w->bounds().y + w->bounds().height / 2;
  return w;
}

void Hover(ui::Screen& screen, const char* id) {
  float x, y;
  if (Centre(screen, id, &x, &y)) screen.MouseMove(x, y);
}

// The pointer is moved onto the widget before the button goes down, and no release follows, so the
// screen is left in its pressed look.
void Press(ui::Screen& screen, const char* id) {
  float x, y;
  if (Centre(screen, id, &x, &y)) {
    screen.MouseMove(x, y);
    screen.MouseDown(x, y);
  }
}

// An id that is not found passes null to the focus ring, the same argument the cancel-unfocused
// variant uses to leave nothing focused.
void Focus(ui::Screen& screen, const char* id) { screen.focus_ring().Focus(screen.Find(id)); }

}  // namespace

// These names are passed to Screen::Load and compared in Variants and ProgramTexts, so a new
// screen needs its branches there too. The static list lives as long as the process, which keeps
// the returned reference valid.
const std::vector<std::string>& ScreenNames() {
  static const std::vector<std::string> names = {"bootstrap", "language", "splash", "install", "error"};
  return names;
}

void InstallProgramHooks() {
  // The initialiser of a local static runs once, even with several threads, so later calls skip
  // the whole setup. The string table is loaded before the hooks that translate through it are
  // set.
  static const bool done = [] {
    Wickstart::LoadStringTable();
    Wickstart::InitErrorCatalogues();
    ui::LoadEmbeddedFonts();
    ui::SetTextHook([](const std::string& text) { return Wickstart::TranslateText(text); });
    ui::SetAssetHook([](const std::string& text) { return Wickstart::TranslateText(text); });
    ui::SetLanguageSource(ProgramLanguages);
    return true;
  }();
  (void)done;
}

// The qualified name matters: without it the function would call itself.
std::vector<ui::LanguageEntry> ProgramLanguages() { return Wickstart::ProgramLanguages(); }

// The three settings are kept in step; changing only some would mix languages or draw a text with
// another locale's fallback font.
void SelectLocale(const std::string& locale) {
  Wickstart::SelectStringTableLocale(locale);
  Wickstart::SetErrorCatalogueLocale(locale);
  ui::SelectLocaleFont(Wickstart::GetLocaleFallbackFont(locale));
}

// Reduces the status to a verdict: 0 accepted, 1 too little space, 2 bad folder, 3 anything else.
// Example: 805 lies in 804 to 806, so the verdict is 2, the location gets its alternate look, the
// error text shows and the install button is disabled.
void ApplyLocationStatus(ui::Screen& splash, int status) {
  // Kept for a status not listed below, such as 802: no error text and no alternate look, but the
  // button is still disabled.
  int verdict = 3;
  if (status == 0) {
    verdict = 0;
  } else if (status == 800 || (status >= 804 && status <= 806)) {
    verdict = 2;
    SetText(splash, "install_form_error", Translate("Notice_InvalidInstallFolder"));
  } else if (status == 801) {
    verdict = 1;
    SetText(splash, "install_form_error", Translate("Notice_InsufficientSpace"));
  } else if (status == 808) {
    verdict = 2;
    SetText(splash, "install_form_error", Translate("Notice_InvalidFolderName"));
  }
  // Both widgets are set on every call, so a mark left by an earlier status is cleared when the
  // verdict changes.
  if (auto* s = Get<ui::Status>(splash, "tsln_install_space")) s->set_alternate(verdict == 1);
  if (auto* s = Get<ui::Status>(splash, "tsln_install_location")) s->set_alternate(verdict == 2);
  SetVisible(splash, "install_form_error", verdict == 1 || verdict == 2);
  const bool setup_mode = !Wickstart::Settings::Instance().Get().is_launcher;
  // The description needs an accepted location and settings that are neither tool nor launcher, so
  // every warning hides it.
  SetVisible(splash, "game_required_space_description",
             !Wickstart::Settings::Instance().Get().is_tool && verdict == 0 && setup_mode);
  if (auto* b = Get<ui::Button>(splash, "install_button")) {
    if (verdict != 0) {
      // Only a disabled button goes back to normal. Any other state is kept, so an accepted status
      // does not wipe out a hover or pressed look.
      b->set_state(ui::Button::kDisabled);
    } else if (b->state() == ui::Button::kDisabled) {
      b->set_state(ui::Button::kNormal);
    }
  }
}

// Works in two stages: what depends on the locale comes first, then the sample values. Each call
// loads a new screen, so changes made by one variant do not reach the next.
std::unique_ptr<ui::Screen> LoadSampleScreen(const std::string& name) {
  std::unique_ptr<ui::Screen> screen = ui::Screen::Load(name);
  ui::Screen& s = *screen;
  const std::string locale = Wickstart::GetStringTable().CurrentLocaleName();

  // What the controller does before it shows a screen.
  if (name == "language") {
    // The language radios use locale names as their ids, so the current locale finds its own
    // radio; a locale without one selects nothing.
    if (auto* radio = Get<ui::Selectable>(s, locale.c_str())) radio->SetSelected(true);
  }
  if (name == "splash") {
    const bool korean = locale == "koKR";
    // Both notes are set for each locale, shown for koKR and hidden otherwise.
    SetVisible(s, "uninstall_instructions_header", korean);
    SetVisible(s, "uninstall_instructions_description", korean);
    if (korean) SetText(s, "uninstall_instructions_description", Translate("Uninstall_Description_Win"));
  }
  // Runs for all screens; SetVisible skips those without these buttons.
  SetVisible(s, "mac_close_button", false);
  SetVisible(s, "mac_minimize_button", false);
  // Comes before the sample texts below, so those are set last.
  s.RefreshText();

  // What the program sets while the screen is up.
  if (name == "bootstrap") {
    SetText(s, "bootstrap_text", ZoneText("Updating_Agent") + "...");
    // Progress values are fractions: 0.35 is 35 percent, and the progress-100 variant sets 1.
    if (auto* p = Get<ui::Progress>(s, "bootstrap_progress")) p->SetValue(0.35);
  } else if (name == "splash") {
    SetText(s, "tsln_install_location", kSampleLocation);
    SetText(s, "tsln_install_space", SpaceText(kRequired, kAvailable));
    // Starts the form as accepted; the warning variants apply their own status on top of this.
    ApplyLocationStatus(s, 0);
  } else if (name == "install") {
    if (auto* p = Get<ui::Progress>(s, "install_progress")) p->SetValue(0.42);
    SetText(s, "install_zone_text", ZoneText("Installing_Client"));
    // The 42 matches the 0.42 of the bar above; change both together.
    SetText(s, "install_progress_text", Wickstart::GetFormattedString("Installing_App", int64_t{42}));
  } else if (name == "error") {
    // The message and code come from one exception through the program's own function, so the text
    // and the code in the link belong together.
    const Wickstart::ErrorScreenTexts texts = Wickstart::MakeErrorScreenTexts(
        Wickstart::WickstartException(Wickstart::WKS_ERROR_FILE_IN_USE, {{"filename", kSampleFile}}));
    SetText(s, "error_text", texts.message);
    SetText(s, "error_link", Translate("Error_Link_Label") + ": " + texts.code);
  }
  return screen;
}

// The casts drop fractions, so a width of 640.5 gives 640 pixels. A target that failed is returned
// unpainted, and callers must check ok() before they use its pixels.
std::unique_ptr<ui::HeadlessTarget> Render(const ui::Screen& screen) {
  const ui::Rect frame = screen.FrameBounds();
  auto target = std::make_unique<ui::HeadlessTarget>(static_cast<int>(frame.width), static_cast<int>(frame.height));
  if (target->ok()) screen.Paint(target->context());
  return target;
}

// Each entry expects a freshly prepared screen, since its function changes the screen and nothing
// undoes it. Suffixes become part of file names and are looked up by the golden tests, so renaming
// one affects both.
std::vector<Variant> Variants(const std::string& name) {
  std::vector<Variant> v;
  auto add = [&](std::string suffix, std::function<void(ui::Screen&)> apply) {
    v.push_back({std::move(suffix), std::move(apply)});
  };
  // The empty suffix stands for the plain look and changes nothing.
  add("", [](ui::Screen&) {});
  add("close-hover", [](ui::Screen& s) { Hover(s, "close_button"); });
  add("minimize-hover", [](ui::Screen& s) { Hover(s, "minimize_button"); });
  if (name == "bootstrap") {
    add("progress-0", [](ui::Screen& s) { Get<ui::Progress>(s, "bootstrap_progress")->SetValue(0); });
    add("progress-100", [](ui::Screen& s) { Get<ui::Progress>(s, "bootstrap_progress")->SetValue(1); });
  } else if (name == "language") {
    add("continue-hover", [](ui::Screen& s) { Hover(s, "select_language_button"); });
    add("continue-pressed", [](ui::Screen& s) { Press(s, "select_language_button"); });
    add("panel-focused", [](ui::Screen& s) { Focus(s, "panel"); });
    // Shows an unselected radio under the pointer, except in frFR, where this radio is the
    // selected one.
    add("radio-hover", [](ui::Screen& s) { Hover(s, "frFR"); });
  } else if (name == "splash") {
    add("install-hover", [](ui::Screen& s) { Hover(s, "install_button"); });
    add("install-pressed", [](ui::Screen& s) { Press(s, "install_button"); });
    // Focus goes to the link so that the install button is drawn without it.
    add("install-unfocused", [](ui::Screen& s) { Focus(s, "change_link"); });
    add("link-hover", [](ui::Screen& s) { Hover(s, "change_link"); });
    add("link-pressed", [](ui::Screen& s) { Press(s, "change_link"); });
    add("checkbox-focused", [](ui::Screen& s) { Focus(s, "tsln_runonstartup_checkbox"); });
    add("checkbox-hover-unchecked", [](ui::Screen& s) {
      // Cleared first, so the hover look is drawn on an empty box.
      Get<ui::Checkbox>(s, "tsln_runonstartup_checkbox")->SetSelected(false);
      Hover(s, "tsln_runonstartup_checkbox");
    });
    add("insufficient-space", [](ui::Screen& s) { ApplyLocationStatus(s, 801); });
    add("insufficient-space-unfocused", [](ui::Screen& s) {
      ApplyLocationStatus(s, 801);
      Focus(s, "change_link");
    });
    add("invalid-folder", [](ui::Screen& s) { ApplyLocationStatus(s, 800); });
    add("invalid-folder-name", [](ui::Screen& s) { ApplyLocationStatus(s, 808); });
  } else if (name == "install") {
    add("progress-0", [](ui::Screen& s) { Get<ui::Progress>(s, "install_progress")->SetValue(0); });
    add("progress-3", [](ui::Screen& s) { Get<ui::Progress>(s, "install_progress")->SetValue(0.03); });
    add("progress-100", [](ui::Screen& s) { Get<ui::Progress>(s, "install_progress")->SetValue(1); });
    // Clears the zone text and hides the bar, leaving the launch message in the progress text as
    // the only status.
    add("launching", [](ui::Screen& s) {
      SetText(s, "install_zone_text", "");
      SetVisible(s, "install_progress", false);
      SetText(s, "install_progress_text", Translate("Launching_Client"));
    });
    // Changes the zone text only; the bar and the progress text keep their 42 percent sample.
    add("waiting", [](ui::Screen& s) { SetText(s, "install_zone_text", ZoneText("Updating_Wait")); });
    add("cancel-hover", [](ui::Screen& s) { Hover(s, "cancel_button"); });
    add("cancel-pressed", [](ui::Screen& s) { Press(s, "cancel_button"); });
    add("cancel-unfocused", [](ui::Screen& s) { s.focus_ring().Focus(nullptr); });
  } else if (name == "error") {
    add("link-focused", [](ui::Screen& s) { Focus(s, "error_link"); });
    add("link-hover", [](ui::Screen& s) { Hover(s, "error_link"); });
    add("close-button-hover", [](ui::Screen& s) { Hover(s, "close_error_button"); });
  }
  return v;
}

// The texts follow the locale selected at the time of the call, so call it again after
// SelectLocale. An unlisted pair of screen and id gives an empty list.
std::vector<std::string> ProgramTexts(const std::string& screen, const std::string& id) {
  std::vector<std::string> texts;
  // The tail is whatever the screen puts after a status: "..." on the bootstrap screen, nothing on
  // the install screen.
  auto statuses = [&](const char* tail) {
    for (const char* key : kStatusKeys) texts.push_back(ZoneText(key) + tail);
  };
  if (screen == "bootstrap" && id == "bootstrap_text") {
    statuses("...");
  } else if (screen == "splash" && id == "tsln_install_space") {
    texts.push_back(SpaceText(kRequired, kAvailable));
    // Twelve nines on both sides check a second, larger pair of sizes.
    texts.push_back(SpaceText(999'999'999'999, 999'999'999'999));
  } else if (screen == "splash" && id == "install_form_error") {
    for (const char* key : {"Notice_InsufficientSpace", "Notice_InvalidFolderName", "Notice_InvalidInstallFolder"})
      texts.push_back(Translate(key));
  } else if (screen == "splash" && id == "uninstall_instructions_description") {
    texts.push_back(Translate("Uninstall_Description_Win"));
  } else if (screen == "install" && id == "install_progress_text") {
    // 100 has the most digits a percentage up to 100 can have, so it stands for the smaller ones.
    texts.push_back(Wickstart::GetFormattedString("Installing_App", int64_t{100}));
    texts.push_back(Translate("Launching_Client"));
  } else if (screen == "install" && id == "install_zone_text") {
    statuses("");
  } else if (screen == "error" && id == "error_link") {
    texts.push_back(Translate("Error_Link_Label") + ": HVZTSLAGT000003E8");
  } else if (screen == "error" && id == "error_text") {
    // Every message of both catalogues with its details filled with long sample values; the
    // two characters "\n" of some agent texts stand for a line break.
    const Wickstart::ErrorDetails details = {
        {"filename", kSampleFile}, {"game_name", "Corvale"},           {"current_spec", "4 GB"},
        {"min_spec", "16 GB"},     {"error_message", "Access denied"}, {"error_code", "1234"},
        {"file", kSampleFile},     {"directory", kSampleLocation},     {"message", "Access denied"}};
    for (const Wickstart::CatalogueEntry& catalogue : Wickstart::BuiltInErrorCatalogues()) {
      // The table is read only for its codes; the message texts come from the lookup functions
      // below.
      Wickstart::LocalizedStringTable table(catalogue.data, catalogue.size);
      // The category decides which lookup function a code goes to, as each catalogue has its own.
      const bool agent = std::string(catalogue.category) == "AGT";
      for (uint32_t code : table.codes()) {
        std::string message = agent ? Wickstart::GetErrorMessage(static_cast<int32_t>(code), details)
                                    : Wickstart::GetWickstartErrorMessage(static_cast<int32_t>(code), details);
        std::string broken;
        for (size_t i = 0; i < message.size(); ++i) {
          // The length test keeps a backslash at the very end as it is and avoids reading past the
          // text. Example: the four characters a, \, n, b become three: a, a line break, b.
          const bool escape = message[i] == '\\' && i + 1 < message.size() && message[i + 1] == 'n';
          broken += escape ? '\n' : message[i];
          // Skips the n, which the line break has already replaced.
          if (escape) ++i;
        }
        texts.push_back(broken);
      }
    }
  }
  return texts;
}

}  // namespace render_screens
