// The screens as the program shows them, filled with sample data, for looking at and for the
// layout checks: the program's translation hooks, the language list from the string table,
// what the controller does to a screen before it shows it, and the texts it sets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/draw/headless_target.h"
#include "ui/screens/screen.h"

namespace render_screens {

// The five screens of the resources.
const std::vector<std::string>& ScreenNames();

// Installs the translation hooks (the program's TranslateText), the language list of the
// string table and the embedded fonts. Once per process.
void InstallProgramHooks();

// The languages of the language screen from the string table: native name shown, English name
// for accessibility, the locale's fallback face.
std::vector<ui::LanguageEntry> ProgramLanguages();

// Makes the locale current for texts, error messages and the UI face.
void SelectLocale(const std::string& locale);

// A screen loaded from the resources and prepared as the controller shows it in the current
// locale: the current language selected, the splash screen's notes, texts translated, then the
// sample texts and values the program sets (status text, install form, progress, error).
std::unique_ptr<ui::Screen> LoadSampleScreen(const std::string& name);

// The screen painted into a frame of its size.
std::unique_ptr<ui::HeadlessTarget> Render(const ui::Screen& screen);

// One look of a screen: its name suffix and what to do to the prepared screen.
struct Variant {
  std::string suffix;
  std::function<void(ui::Screen&)> apply;
};
// The widget states worth looking at for a screen (the install form's and the install
// screen's states in full; the others' buttons and focus).
std::vector<Variant> Variants(const std::string& name);

// Program-set texts a widget can hold in the current locale (for the fit checks), empty for
// widgets whose text comes from the layout.
std::vector<std::string> ProgramTexts(const std::string& screen, const std::string& id);

// The install form's verdicts on a location status (what the controller shows for it).
void ApplyLocationStatus(ui::Screen& splash, int status);

}  // namespace render_screens
