// Building screens from their JSON layouts.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json/reader.h"
#include "base/log/log.h"
#include "ui/draw/font.h"
#include "ui/screens/resource_data.h"
#include "ui/screens/screen.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"

namespace ui {

namespace {

const tsln::log::Source kMain("Main");

// Allocated on the first call and never destroyed, so it can be locked during static
// initialisation and destruction alike. It guards the hook behind Languages().
std::mutex& SourceMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Call with SourceMutex() held: the reference leads to the shared hook itself, not to a copy.
LanguageSource& Languages() {
  static LanguageSource* source = new LanguageSource;
  return *source;
}

using Factory = std::unique_ptr<Layer> (*)();

// Gives widgets of different types one function signature, so that they fit into a single table.
template <class T>
std::unique_ptr<Layer> Make() {
  return std::make_unique<T>();
}

// The thirteen kinds of the layouts.
Factory FactoryFor(const std::string& kind) {
  static const std::map<std::string, Factory> kKinds = {
      {"layer", &Make<Layer>},       {"label", &Make<Label>},
      {"status", &Make<Status>},     {"link", &Make<Link>},
      {"image", &Make<Image>},       {"frame", &Make<Frame>},
      {"button", &Make<Button>},     {"progress", &Make<Progress>},
      {"checkbox", &Make<Checkbox>}, {"radiobutton", &Make<RadioButton>},
      {"listitem", &Make<ListItem>}, {"radiobuttonpanel", &Make<RadioButtonPanel>},
      {"selector", &Make<Selector>},
  };
  auto it = kKinds.find(kind);
  return it == kKinds.end() ? nullptr : it->second;
}

}  // namespace

// An empty function removes the hook; Load then adds no language buttons.
void SetLanguageSource(LanguageSource source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  Languages() = std::move(source);
}

bool Screen::Build(Screen& screen, const std::string& text) {
  json::Object document;
  try {
    json::Reader::Read(text, document);
  } catch (const json::Exception& e) {
    TSLN_LOG(kMain, tsln::log::LEVEL_ERROR) << "Screen layout " << screen.name() << " is not valid JSON: " << e.what();
    return false;
  }
  auto entries = document.Find("screen");
  if (entries == document.end() || !entries->element.IsArray()) {
    TSLN_LOG(kMain, tsln::log::LEVEL_ERROR) << "Screen layout " << screen.name() << " has no \"screen\" array";
    return false;
  }

  // Selectors and their possible members are gathered here and joined after the loop, so a member
  // may stand before its selector in the layout.
  std::map<std::string, Selector*> selectors;
  std::vector<Selectable*> grouped;
  size_t index = 0;
  for (const json::UnknownElement& element : entries->element.GetArray()) {
    ++index;
    // The index has already moved on, so logged entry numbers are positions in the array counted
    // from 1, skipped elements included: for [5, {}] the log names entry 2.
    if (!element.IsObject()) continue;
    const json::Object& entry = element.GetObject();
    // The first key of an entry is taken as its kind; further keys are ignored.
    if (entry.Empty() || !entry.begin()->element.IsObject()) {
      TSLN_LOG(kMain, tsln::log::LEVEL_ERROR)
          << "Screen layout " << screen.name() << ": entry " << index << " is not a kind with an object of keys";
      // Earlier entries have been added by now; clearing them keeps a half-built layout from
      // staying in the screen.
      screen.Clear();
      return false;
    }
    const std::string& kind = entry.begin()->name;
    Factory make = FactoryFor(kind);
    if (!make) {
      TSLN_LOG(kMain, tsln::log::LEVEL_WARNING)
          << "Screen layout " << screen.name() << ": entry " << index << " of unknown kind " << kind << " skipped";
      continue;
    }
    std::unique_ptr<Layer> widget = make();
    widget->ReadKeys(entry.begin()->element.GetObject());
    const std::string id = widget->id();
    // Asked before Add, because afterwards Find would return the new widget itself. The duplicate
    // is still added.
    if (!id.empty() && screen.Find(id)) {
      TSLN_LOG(kMain, tsln::log::LEVEL_WARNING) << "Screen layout " << screen.name() << ": duplicate id " << id;
    }
    Layer* added = screen.Add(std::move(widget));
    if (auto* selector = dynamic_cast<Selector*>(added)) {
      if (!id.empty()) selectors[id] = selector;
    } else if (added->Kind() == kKindCheckbox || added->Kind() == kKindRadioButton) {
      grouped.push_back(static_cast<Selectable*>(added));
    }
  }

  for (Selectable* member : grouped) {
    if (member->selector_id().empty()) continue;
    auto it = selectors.find(member->selector_id());
    if (it == selectors.end()) {
      TSLN_LOG(kMain, tsln::log::LEVEL_ERROR) << "Reference to undefined selector id: " << member->selector_id();
      continue;
    }
    member->SetSelector(it->second);
  }

  // The ring is kept in tab order, so its front is the widget where the keyboard focus starts.
  if (!screen.focus_ring().empty()) screen.focus_ring().SetInitial(screen.focus_ring().Widgets().front());
  return true;
}

std::unique_ptr<Screen> Screen::Load(const std::string& name) {
  const std::string resource = "screen." + name + ".json";
  auto screen = std::make_unique<Screen>("screen." + name);
  // A missing resource yields an empty text, which Build logs as invalid JSON; the empty screen is
  // still returned.
  Build(*screen, std::string(LoadResourceData(resource, "JSON")));
  if (name != "language") return screen;

  auto* panel = screen->FindAs<RadioButtonPanel>("panel");
  if (!panel) return screen;
  LanguageSource source;
  {
    // The hook is copied under the lock and called outside it, so a hook that itself calls
    // SetLanguageSource does not deadlock.
    std::lock_guard<std::mutex> lock(SourceMutex());
    source = Languages();
  }
  const std::vector<LanguageEntry> languages = source ? source() : std::vector<LanguageEntry>();
  auto buttons = panel->AddLanguages(languages);
  // Faces and locales are looked up by the button's index, which needs the buttons in the order of
  // the language entries.
  for (size_t i = 0; i < buttons.size(); ++i) {
    RadioButton* button = buttons[i].get();
    if (Label* label = button->label()) {
      label->set_face_key(languages[i].face.empty() ? std::string(kDefaultFace) : languages[i].face);
    }
    // buttons[i] is null after the move, so the locale id is set through the pointer that Add
    // returns.
    Layer* added = screen->Add(std::move(buttons[i]));
    screen->SetId(languages[i].locale, added);
  }
  return screen;
}

}  // namespace ui
