#pragma once

// The product record compiled into the program as the resource "SETTINGS.JSON": the codes and
// names that tie this build to its product, a few mode switches and the screens' resource map.

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace json {
class Object;
}

namespace Wickstart {

struct SettingsRecord {
  std::string default_locale;
  std::string default_region;
  std::string base_setup_name;
  std::string product_uid;
  std::string client_product_code;
  std::string product_code;
  bool has_locale_specific_uid = false;
  bool has_interstitial_screen = false;
  bool is_tool = false;
  bool is_launcher = false;
  bool initialized = false;
  std::unordered_map<std::string, std::string> resource_map;
};

class Settings {
 public:
  // The process-wide facade, created on first use.
  static Settings& Instance();

  Settings();

  // The record, loaded from the resource first when no load has succeeded yet.
  const SettingsRecord& Get();
  // Loads the resource into the record (a failed load logs and leaves initialized false).
  void Initialize();
  // The same over a given document text; what Initialize does with the resource's text.
  void InitializeFromText(const std::string& text);
  // Copies the keys into the record; false when a required key is missing. Throws
  // json::Exception "Bad cast" for a present key of the wrong type.
  static bool ReadKeys(const json::Object& object, SettingsRecord& record);

  std::string GetProductCode();
  // False when the resource map lacks the key.
  bool LookupResource(const std::string& key, std::string& value);

 private:
  // Loads are serialised: after a failed one, the UI thread and the worker may both start the
  // next. A successful load fills `loaded_` once, before `initialized_` is set, and it is never
  // written again, so readers need no lock; until then readers get the defaults.
  std::mutex load_mutex_;
  std::atomic<bool> initialized_{false};
  SettingsRecord loaded_;
  const SettingsRecord defaults_;
};

// A text of at least three characters in braces is a key: the resource map's value for it
// (translated again the same way), else the string table's text. Other texts stay as they are.
std::string TranslateText(const std::string& text);
// The same through a given settings facade.
std::string TranslateText(const std::string& text, Settings& settings);

}  // namespace Wickstart
