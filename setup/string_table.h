#pragma once

// The localized string table "STRINGS.BIN": keys, one block of texts per locale, locale aliases,
// the language identifiers that choose a default locale, and fallback font faces.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace Wickstart {

struct StringTableLocale {
  std::string name;    // four letters, such as "enUS"
  std::string region;  // "CN" for zhCN, else empty
  bool decimal_comma = false;
  std::vector<uint16_t> lang_ids;
  std::string native_name;
  std::string english_name;
  uint32_t block_offset = 0;
};

// One argument of a formatted text: a text for %s, an integer for %d.
using FormatArgument = std::variant<std::string, int64_t>;

// A loaded table. All lookups are safe to call from any thread.
class StringTable {
 public:
  StringTable() = default;
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // Indexes the table's bytes (copied). A missing or malformed table leaves the table empty
  // (every lookup answers "{key}"). Answers whether the bytes were a valid table.
  bool Load(std::string bytes);

  // Sets the default locale from a user language identifier and makes it current.
  void SelectDefaultLocale(uint16_t user_lang_id);

  // The locale for a user language identifier: an exact identifier first, else the last locale
  // whose identifier below 0x400 is the identifier's primary language; empty when none.
  std::string ChooseLocaleFromLangId(uint16_t user_lang_id) const;

  // The locale's record, else its alias target's, else the default locale's (enUS when no
  // default is set); null when even that is missing.
  const StringTableLocale* FindLocale(const std::string& locale) const;
  void SelectLocale(const std::string& locale);

  std::string CurrentLocaleName() const;
  bool CurrentDecimalComma() const;
  std::string default_locale() const;

  // The current locale's text; "{key}" for a key the table does not hold.
  std::string Lookup(const std::string& key) const;

  // The current locale's text used as a format: %s takes a text argument, %d an integer, %%
  // gives "%". A text whose conversions do not fit the arguments is returned unformatted.
  // At most 1023 bytes (cut at a character boundary).
  std::string Format(const std::string& key, const std::vector<FormatArgument>& arguments) const;

  // The count as "%.2f" after dividing by 1000 up to four times, shortened, in the text of
  // "Bytes" to "Terabytes"; with a decimal comma in locales that use one.
  std::string FormatByteSize(uint64_t count) const;

  // The locale's fallback font faces in order (empty when it has none), and the first of them
  // that `installed` accepts (empty when none).
  std::vector<std::string> FallbackFonts(const std::string& locale) const;
  std::string FallbackFont(const std::string& locale, const std::function<bool(const std::string&)>& installed) const;

  // The locales in record order, and the alias map.
  std::vector<std::string> LocaleNames() const;
  std::map<std::string, std::string> Aliases() const;
  size_t lang_id_count() const;
  std::vector<std::string> Keys() const;

 private:
  std::string TextAt(const StringTableLocale& locale, size_t index) const;
  std::string LookupLocked(const std::string& key) const;
  const StringTableLocale* FindLocaleLocked(const std::string& locale) const;

  mutable std::mutex mutex_;
  std::string bytes_;
  std::map<std::string, size_t> key_index_;
  std::vector<std::string> keys_;
  std::vector<StringTableLocale> locales_;  // record order
  std::map<std::string, size_t> locale_index_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, std::vector<std::string>> fonts_;
  size_t lang_id_count_ = 0;
  std::string default_locale_;
  const StringTableLocale* current_ = nullptr;
};

// Formats a text with %s, %d and %% against the arguments; false when a conversion is not one
// of those, does not fit its argument's kind, or the counts differ.
bool FormatChecked(const std::string& format, const std::vector<FormatArgument>& arguments, std::string& out);

// The process-wide table, loaded from the program's "STRINGS.BIN" resource on first use.
StringTable& GetStringTable();

// The user's language identifier, from the POSIX locale of messages (LC_ALL, LC_MESSAGES,
// LANG); 0 when it names no known language.
uint16_t GetUserDefaultLangId();
// The language identifier of a POSIX locale name such as "de_AT.UTF-8"; 0 when unknown.
uint16_t LangIdFromPosixLocale(const std::string& posix_locale);

// The operations the program calls, over the process-wide table.
void LoadStringTable();
std::string LookupString(const std::string& key);
template <typename... Args>
std::string GetFormattedString(const std::string& key, const Args&... args) {
  return GetStringTable().Format(key, {FormatArgument(args)...});
}
void SelectStringTableLocale(const std::string& locale);
const StringTableLocale* FindStringTableLocale(const std::string& locale);
std::string ChooseLocaleFromLangId();
std::string FormatByteSize(uint64_t count);
std::string GetLocaleFallbackFont(const std::string& locale, const std::function<bool(const std::string&)>& installed);
// The first face of the locale's list that the drawing layer can find (ui::FontFamilyExists).
std::string GetLocaleFallbackFont(const std::string& locale);

}  // namespace Wickstart
