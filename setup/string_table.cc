/*
 * Parses a binary table of localised texts, keeps one locale current and answers key lookups from
 * it. Load checks the offsets and texts before it moves anything into the members, so later
 * lookups read bytes_ without further checks, and a failed load leaves the table empty.
 * SelectDefaultLocale or SelectLocale then sets current_; while it is null, lookups give the key
 * back in braces. The mutex isn't recursive: helpers ending in Locked, and TextAt, need it held,
 * while methods that lock must be called without it. The free functions at the end share one table
 * made on first use.
 */
#include "setup/string_table.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "setup/string_table_resource.h"
#include "ui/draw/font.h"

namespace Wickstart {
namespace {

constexpr size_t kHeaderSize = 32;
constexpr size_t kRecordSize = 16;
constexpr size_t kAliasSize = 8;
constexpr size_t kMaxFormatted = 1023;

// Builds the value low byte first, whatever the machine's byte order. The casts to uint8_t keep
// bytes from 0x80 up from being sign-extended. The caller must have checked that all four bytes
// exist.
uint32_t ReadU32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

uint16_t ReadU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// A zero-terminated text at the offset; false when it runs past the end.
bool ReadText(const std::string& b, size_t at, std::string& out) {
  if (at >= b.size()) return false;
  const size_t end = b.find('\0', at);
  if (end == std::string::npos) return false;
  out.assign(b, at, end - at);
  return true;
}

// A list of zero-terminated texts in record order; the position moves past them.
bool ReadTexts(const std::string& b, size_t at, size_t count, std::vector<std::string>& out) {
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    if (!ReadText(b, at, text)) return false;
    // One more than the length, to step over the terminating zero.
    at += text.size() + 1;
    out.push_back(std::move(text));
  }
  return true;
}

bool ParseLangId(const std::string& text, uint16_t& out) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  unsigned value = 0;
  // from_chars takes no "0x" prefix in base 16, so it starts after it. The whole rest must be
  // digits and fit 16 bits: "0x409" gives 1033, while "0x409z" and "0x10000" fail.
  const char* first = text.data() + 2;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value, 16);
  if (ec != std::errc() || ptr != last || value > 0xffff) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
void CutUtf8(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  // text[cut] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back to the lead byte. With limit 3, the bytes 61 62 C3 A9 are cut to
  // 61 62.
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

}  // namespace

// Copies the format and fills in the arguments from left to right: %s takes a string, %d an
// int64_t, and %% is a plain percent sign. A wrong type, another conversion or a lone % at the end
// gives false, and out may then hold part of the text.
bool FormatChecked(const std::string& format, const std::vector<FormatArgument>& arguments, std::string& out) {
  out.clear();
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) return false;
    const char conversion = format[++i];
    if (conversion == '%') {
      out.push_back('%');
    } else if (conversion == 's') {
      if (next >= arguments.size() || !std::holds_alternative<std::string>(arguments[next])) {
        return false;
      }
      out += std::get<std::string>(arguments[next++]);
    } else if (conversion == 'd') {
      if (next >= arguments.size() || !std::holds_alternative<int64_t>(arguments[next])) {
        return false;
      }
      out += std::to_string(std::get<int64_t>(arguments[next++]));
    } else {
      return false;
    }
  }
  // Arguments left over are a mismatch too.
  return next == arguments.size();
}

bool StringTable::Load(std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Everything is cleared before the new data is looked at, so a failed load doesn't leave the
  // previous texts in use.
  bytes_.clear();
  key_index_.clear();
  keys_.clear();
  locales_.clear();
  locale_index_.clear();
  aliases_.clear();
  fonts_.clear();
  lang_id_count_ = 0;
  default_locale_.clear();
  // Points into locales_, which was just emptied.
  current_ = nullptr;

  const std::string& b = bytes;
  // The size is tested first, so that the header reads here and below stay inside the data.
  if (b.size() < kHeaderSize || std::memcmp(b.data(), "Str\0", 4) != 0 || ReadU32(b, 4) != 1) {
    return false;
  }
  const size_t lang_ids_at = ReadU32(b, 8);
  const size_t native_at = ReadU32(b, 12);
  const size_t english_at = ReadU32(b, 16);
  const size_t fonts_at = ReadU32(b, 20);
  const size_t key_count = ReadU32(b, 24);
  const size_t locale_count = ReadU16(b, 28);
  const size_t alias_count = ReadU16(b, 30);
  // The locale records follow the header, then the aliases, then two bytes per key. With 2 locales
  // and 1 alias the keys start at 32 + 32 + 8 = 72.
  const size_t keys_at = kHeaderSize + kRecordSize * locale_count + kAliasSize * alias_count;
  // The records lie before keys_at, so this also rejects locale and alias counts too large for the
  // data.
  if (key_count > 0xffff || keys_at + 2 * key_count > b.size()) return false;

  std::vector<std::string> keys;
  std::map<std::string, size_t> key_index;
  for (size_t i = 0; i < key_count; ++i) {
    std::string key;
    if (!ReadText(b, ReadU16(b, keys_at + 2 * i), key)) return false;
    // Should a key occur twice, the later index wins.
    key_index[key] = i;
    keys.push_back(std::move(key));
  }

  std::vector<StringTableLocale> locales(locale_count);
  std::vector<std::pair<size_t, size_t>> lang_id_ranges(locale_count);  // first index, count
  size_t lang_id_total = 0;
  for (size_t i = 0; i < locale_count; ++i) {
    const size_t at = kHeaderSize + kRecordSize * i;
    StringTableLocale& r = locales[i];
    r.block_offset = ReadU32(b, at);
    // Exactly four bytes without a terminating zero, such as "enUS".
    r.name.assign(b, at + 4, 4);
    const std::string region(b, at + 9, 3);
    // A region shorter than three characters ends at its first zero; without a zero, all three are
    // kept.
    r.region = region.substr(0, region.find('\0'));
    r.decimal_comma = b[at + 12] != 0;
    lang_id_ranges[i] = {static_cast<uint8_t>(b[at + 13]), static_cast<uint8_t>(b[at + 14])};
    lang_id_total += lang_id_ranges[i].second;
    // Every text of the block must lie inside the table.
    if (size_t{r.block_offset} + 2 * key_count > b.size()) return false;
    for (size_t k = 0; k < key_count; ++k) {
      std::string text;
      // Text offsets count from the start of the locale's block, unlike the key offsets, which
      // count from the start of the table: block 1000 with entry 40 reads at 1040. Checking each
      // text here lets TextAt ignore the result of ReadText.
      if (!ReadText(b, r.block_offset + size_t{ReadU16(b, r.block_offset + 2 * k)}, text)) {
        return false;
      }
    }
  }

  std::vector<std::string> lang_id_texts;
  // The language ids of all locales form one list, from which each locale takes a slice: first 3
  // and count 2 are the entries 3 and 4.
  if (!ReadTexts(b, lang_ids_at, lang_id_total, lang_id_texts)) return false;
  std::vector<uint16_t> lang_ids(lang_id_total);
  for (size_t i = 0; i < lang_id_total; ++i) {
    if (!ParseLangId(lang_id_texts[i], lang_ids[i])) return false;
  }
  for (size_t i = 0; i < locale_count; ++i) {
    const auto [first, count] = lang_id_ranges[i];
    if (first + count > lang_id_total) return false;
    locales[i].lang_ids.assign(lang_ids.begin() + first, lang_ids.begin() + first + count);
  }

  std::vector<std::string> native;
  std::vector<std::string> english;
  if (!ReadTexts(b, native_at, locale_count, native) || !ReadTexts(b, english_at, locale_count, english)) {
    return false;
  }
  for (size_t i = 0; i < locale_count; ++i) {
    locales[i].native_name = native[i];
    locales[i].english_name = english[i];
  }

  std::map<std::string, std::vector<std::string>> fonts;
  size_t at = fonts_at;
  // Each group is a locale name, its font faces and an empty text; an empty locale name ends the
  // list. Each read moves forward and fails at the end of the data, so a missing end mark can't
  // loop for ever.
  for (;;) {
    std::string locale;
    if (!ReadText(b, at, locale)) return false;
    at += locale.size() + 1;
    if (locale.empty()) break;
    std::vector<std::string>& faces = fonts[locale];
    for (;;) {
      std::string face;
      if (!ReadText(b, at, face)) return false;
      at += face.size() + 1;
      if (face.empty()) break;
      faces.push_back(std::move(face));
    }
  }

  std::map<std::string, std::string> aliases;
  for (size_t i = 0; i < alias_count; ++i) {
    const size_t a = kHeaderSize + kRecordSize * locale_count + kAliasSize * i;
    aliases[b.substr(a, 4)] = b.substr(a + 4, 4);
  }

  // Nothing below rejects the data any more. The reference b now names a moved-from string and
  // must not be read after this.
  bytes_ = std::move(bytes);
  keys_ = std::move(keys);
  key_index_ = std::move(key_index);
  locales_ = std::move(locales);
  // emplace keeps the first record when a name occurs twice.
  for (size_t i = 0; i < locales_.size(); ++i) locale_index_.emplace(locales_[i].name, i);
  aliases_ = std::move(aliases);
  fonts_ = std::move(fonts);
  lang_id_count_ = lang_id_total;
  return true;
}

std::string StringTable::ChooseLocaleFromLangId(uint16_t user_lang_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The low ten bits are the primary language: 0x0807 gives 0x007. An exact id returns at once,
  // even after a primary match was noted; among several primary matches the last one stays. No
  // match gives an empty name.
  const uint16_t primary = user_lang_id & 0x3ff;
  std::string fallback;
  for (const StringTableLocale& r : locales_) {
    for (uint16_t id : r.lang_ids) {
      if (id == user_lang_id) return r.name;
      if (id < 0x400 && id == primary) fallback = r.name;
    }
  }
  return fallback;
}

const StringTableLocale* StringTable::FindLocaleLocked(const std::string& locale) const {
  auto own = locale_index_.find(locale);
  if (own != locale_index_.end()) return &locales_[own->second];
  auto alias = aliases_.find(locale);
  if (alias != aliases_.end()) {
    auto target = locale_index_.find(alias->second);
    if (target != locale_index_.end()) return &locales_[target->second];
  }
  // An unknown locale thus gets the default's record, or that of "enUS" before a default is
  // chosen. Null means that this one is absent as well.
  auto fallback = locale_index_.find(default_locale_.empty() ? "enUS" : default_locale_);
  return fallback == locale_index_.end() ? nullptr : &locales_[fallback->second];
}

// The pointer leads into locales_ and outlives the lock, so it must not be used after another
// Load.
const StringTableLocale* StringTable::FindLocale(const std::string& locale) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocaleLocked(locale);
}

void StringTable::SelectDefaultLocale(uint16_t user_lang_id) {
  // Must come before the lock, because it takes the mutex itself. Only a name is carried over, and
  // the record is looked up again under the lock.
  const std::string chosen = ChooseLocaleFromLangId(user_lang_id);
  std::lock_guard<std::mutex> lock(mutex_);
  const StringTableLocale* record = FindLocaleLocked(chosen);
  default_locale_ = record ? record->name : std::string();
  current_ = FindLocaleLocked(default_locale_);
}

void StringTable::SelectLocale(const std::string& locale) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A name that is not found selects the fallback locale and doesn't keep the current one.
  current_ = FindLocaleLocked(locale);
}

std::string StringTable::CurrentLocaleName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ ? current_->name : std::string();
}

bool StringTable::CurrentDecimalComma() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ && current_->decimal_comma;
}

std::string StringTable::default_locale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_locale_;
}

std::string StringTable::TextAt(const StringTableLocale& locale, size_t index) const {
  std::string text;
  ReadText(bytes_, locale.block_offset + size_t{ReadU16(bytes_, locale.block_offset + 2 * index)}, text);
  return text;
}

std::string StringTable::LookupLocked(const std::string& key) const {
  auto it = key_index_.find(key);
  if (it == key_index_.end() || current_ == nullptr) return "{" + key + "}";
  return TextAt(*current_, it->second);
}

std::string StringTable::Lookup(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return LookupLocked(key);
}

std::string StringTable::Format(const std::string& key, const std::vector<FormatArgument>& arguments) const {
  const std::string format = Lookup(key);
  std::string out;
  // A mismatch shows the raw format rather than nothing; an unknown key therefore appears in its
  // braces.
  if (!FormatChecked(format, arguments, out)) out = format;
  CutUtf8(out, kMaxFormatted);
  return out;
}

std::string StringTable::FormatByteSize(uint64_t count) const {
  static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
  double value = static_cast<double>(count);
  size_t divisions = 0;
  // Steps of 1000, not 1024, stopping at the last unit.
  while (value >= 1000.0 && divisions < 4) {
    value /= 1000.0;
    ++divisions;
  }
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer) - 1, value, std::chars_format::fixed, 2);
  std::string number = ec == std::errc() ? std::string(buffer, end) : std::string();
  const size_t n = number.size();
  // Shortens by cutting, not rounding, to about three digits: "1.23" stays, "12.30" becomes
  // "12.3", and "123.00" loses its point and decimals to give "123".
  if (n == 5) {
    number.resize(4);
  } else if (n >= 6) {
    number.resize(n - 3);
  }
  if (CurrentDecimalComma()) {
    const size_t point = number.find('.');
    if (point != std::string::npos) number[point] = ',';
  }
  // The unit's name is the key of a text that takes the number as a string. No lock is held here,
  // since Format takes it.
  return Format(kUnits[divisions], {number});
}

std::vector<std::string> StringTable::FallbackFonts(const std::string& locale) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fonts_.find(locale);
  return it == fonts_.end() ? std::vector<std::string>() : it->second;
}

std::string StringTable::FallbackFont(const std::string& locale,
                                      const std::function<bool(const std::string&)>& installed) const {
  // Works on a copy of the list, so the callback runs without the mutex and may use the table
  // itself. The first installed face wins; an empty callback gives an empty name.
  for (const std::string& face : FallbackFonts(locale)) {
    if (installed && installed(face)) return face;
  }
  return std::string();
}

std::vector<std::string> StringTable::LocaleNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const StringTableLocale& r : locales_) names.push_back(r.name);
  return names;
}

std::map<std::string, std::string> StringTable::Aliases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aliases_;
}

size_t StringTable::lang_id_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lang_id_count_;
}

std::vector<std::string> StringTable::Keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

StringTable& GetStringTable() {
  static StringTable* table = [] {
    auto* t = new StringTable();
    // Loading must come before selecting, as Load resets the current locale. If it fails, the
    // table stays empty and lookups return their keys in braces.
    t->Load(LoadStringTableResource());
    t->SelectDefaultLocale(GetUserDefaultLangId());
    return t;
  }();
  return *table;
}

// Makes the table now, so that the first lookup doesn't have to.
void LoadStringTable() { GetStringTable(); }

std::string LookupString(const std::string& key) { return GetStringTable().Lookup(key); }

void SelectStringTableLocale(const std::string& locale) { GetStringTable().SelectLocale(locale); }

const StringTableLocale* FindStringTableLocale(const std::string& locale) {
  return GetStringTable().FindLocale(locale);
}

std::string ChooseLocaleFromLangId() { return GetStringTable().ChooseLocaleFromLangId(GetUserDefaultLangId()); }

std::string FormatByteSize(uint64_t count) { return GetStringTable().FormatByteSize(count); }

std::string GetLocaleFallbackFont(const std::string& locale, const std::function<bool(const std::string&)>& installed) {
  return GetStringTable().FallbackFont(locale, installed);
}

std::string GetLocaleFallbackFont(const std::string& locale) {
  return GetStringTable().FallbackFont(locale, [](const std::string& face) { return ui::FontFamilyExists(face); });
}

}  // namespace Wickstart
