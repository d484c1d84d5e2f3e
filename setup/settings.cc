/*
 * Turns the product's JSON document into one record that is fixed once loaded, and expands texts
 * in braces through it. The first Get loads the embedded resource; the keys go into a local
 * record, which is moved into loaded_ before the release store on initialized_, so a thread that
 * sees the flag also sees the whole record. A failed load publishes nothing, and the next Get
 * tries again. Translate asks the record's resource map first and the string table last.
 */
#include "setup/settings.h"

#include <string_view>

#include "base/json/elements.h"
#include "base/json/reader.h"
#include "platform/resources/resource_file.h"
#include "setup/main_log.h"
#include "setup/string_table.h"
#include "ui/screens/resource_data.h"

namespace Wickstart {
namespace {

// A present member must be of the kind asked for: Get throws "Bad cast" otherwise.
void ReadOptionalBool(const json::Object& object, const char* key, bool& out) {
  auto it = object.Find(key);
  if (it != object.end()) out = it->element.GetBoolean();
}

void ReadOptionalText(const json::Object& object, const char* key, std::string& out) {
  auto it = object.Find(key);
  if (it != object.end()) out = it->element.GetString();
}

bool ReadRequiredText(const json::Object& object, const char* key, std::string& out) {
  auto it = object.Find(key);
  if (it == object.end()) {
    MainLog(2, std::string("Missing Setting: ") + key);
    return false;
  }
  out = it->element.GetString();
  return true;
}

// Keys are translated again through the map; a map whose values lead back to their own keys
// would never end, so the chain is cut after this many steps.
constexpr int kMaxTranslationDepth = 16;

std::string Translate(const std::string& text, Settings& settings, int depth) {
  // "{}" has only two characters and stays as it is; "{x}" is the shortest text taken as a key.
  if (text.size() < 3 || text.front() != '{' || text.back() != '}') return text;
  const std::string key = text.substr(1, text.size() - 2);
  std::string mapped;
  if (depth < kMaxTranslationDepth && settings.LookupResource(key, mapped)) {
    return Translate(mapped, settings, depth + 1);
  }
  // Reached for a key outside the map or a chain that was cut. An unknown key comes back in its
  // braces.
  return LookupString(key);
}

}  // namespace

Settings& Settings::Instance() {
  // Never deleted, so threads still running at exit keep a valid object.
  static Settings* settings = new Settings();
  return *settings;
}

Settings::Settings() { loaded_.resource_map.reserve(8); }

const SettingsRecord& Settings::Get() {
  if (!initialized_.load(std::memory_order_acquire)) Initialize();
  // The flag is read again because Initialize may have failed; the caller then gets the empty
  // defaults.
  return initialized_.load(std::memory_order_acquire) ? loaded_ : defaults_;
}

void Settings::Initialize() {
  std::string_view data;
  const std::string text =
      platform::resources::OwnResource("JSON", "SETTINGS.JSON", &data) ? std::string(data) : std::string();
  InitializeFromText(text);
}

void Settings::InitializeFromText(const std::string& text) {
  std::lock_guard<std::mutex> lock(load_mutex_);
  // Checked again under the lock: a thread that waited for another's load must not write loaded_,
  // which readers use unlocked.
  if (initialized_.load(std::memory_order_acquire)) return;
  MainLog(2, "Initializing settings");
  SettingsRecord record;
  bool ok = false;
  try {
    json::Object object;
    json::Reader::Read(text, object);
    ok = ReadKeys(object, record);
  } catch (const json::Exception&) {
    ok = false;
  }
  if (!ok) {
    MainLog(4, "Failed to parse settings");
    return;
  }
  record.initialized = true;
  loaded_ = std::move(record);
  initialized_.store(true, std::memory_order_release);
  MainLog(2, "Successfully initialized settings");
}

bool Settings::ReadKeys(const json::Object& object, SettingsRecord& record) {
  ReadOptionalBool(object, "HasLocaleSpecificUid", record.has_locale_specific_uid);
  ReadOptionalBool(object, "IsPyrelleTool", record.is_tool);
  ReadOptionalBool(object, "IsLauncher", record.is_launcher);
  ReadOptionalText(object, "DefaultLocale", record.default_locale);
  ReadOptionalText(object, "DefaultRegion", record.default_region);
  bool ok = true;
  // The &= reads every required key even after one is missing, so the log names them all.
  ok &= ReadRequiredText(object, "BaseSetupName", record.base_setup_name);
  ok &= ReadRequiredText(object, "ProductUid", record.product_uid);
  ok &= ReadRequiredText(object, "ClientProductCode", record.client_product_code);
  ok &= ReadRequiredText(object, "ProductCode", record.product_code);
  auto map = object.Find("resource_map");
  if (map != object.end()) {
    for (const json::Object::Member& member : map->element.GetObject()) {
      // A value that is no string throws here, and the whole record is dropped, not just this
      // entry.
      record.resource_map[member.name] = member.element.GetString();
    }
  }
  // Comes from the screens' data, not from the document.
  record.has_interstitial_screen = ui::HasInterstitialScreen();
  return ok;
}

std::string Settings::GetProductCode() { return Get().product_code; }

bool Settings::LookupResource(const std::string& key, std::string& value) {
  const SettingsRecord& record = Get();
  auto it = record.resource_map.find(key);
  if (it == record.resource_map.end()) return false;
  value = it->second;
  return true;
}

std::string TranslateText(const std::string& text) { return Translate(text, Settings::Instance(), 0); }

std::string TranslateText(const std::string& text, Settings& settings) { return Translate(text, settings, 0); }

}  // namespace Wickstart
