/*
 * Serves localized error messages from compiled byte catalogues. A table's constructor checks
 * every offset once, so later lookups read the bytes without bounds checks: a code gives a
 * position, and the position picks a text in the current locale's block. A process-wide map holds
 * one table per category behind a mutex, and it must be filled by an Init call before a message
 * can be found. Texts are copied out under the lock, and their placeholders are replaced after it
 * is released.
 */
#include "setup/error_catalogue.h"

#include <cstring>
#include <mutex>

#include "setup/string_table.h"

namespace Wickstart {

// The compiled catalogues (generated at build time from the readable sources).
extern const uint8_t kAgtCatalogue[];
extern const size_t kAgtCatalogue_size;
extern const uint8_t kWksCatalogue[];
extern const size_t kWksCatalogue_size;

namespace {

constexpr size_t kRecordSize = 8;

// Assembles the value lowest byte first, so host byte order and alignment do not matter: 10 02 00
// 00 gives 0x210. The casts precede the shifts because a promoted int would overflow at 0x80 <<
// 24.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct Catalogues {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<LocalizedStringTable>> by_category;
  std::string locale;
};

// The object is never deleted, so the mutex and map stay usable while other static objects are
// destroyed at exit.
Catalogues& GetCatalogues() {
  static Catalogues* catalogues = new Catalogues();
  return *catalogues;
}

// Matches "{" + key + one of "}", ":bytes}", ":bps}" at the position of the brace; the length
// of the whole placeholder, or 0.
size_t PlaceholderLength(const std::string& text, size_t brace, const std::string& key) {
  // For "{size:bytes}" and key "size" with the brace at 0, after is 5, the suffix has 7 characters
  // and the result is 12.
  const size_t after = brace + 1 + key.size();
  if (after >= text.size() || text.compare(brace + 1, key.size(), key) != 0) return 0;
  if (text[after] == '}') return after + 1 - brace;
  if (text[after] == ':') {
    for (const char* suffix : {":bytes}", ":bps}"}) {
      const size_t n = std::strlen(suffix);
      if (text.compare(after, n, suffix) == 0) return after + n - brace;
    }
  }
  return 0;
}

}  // namespace

// Layout: category in bytes 0 to 2, a zero, record count, code count, the codes, then 8-byte
// records of a four-character name and a block offset. An early return leaves valid_ false, though
// codes_ may be filled by then.
LocalizedStringTable::LocalizedStringTable(const uint8_t* data, size_t size) : data_(data), size_(size) {
  if (data_ == nullptr || size_ < 12 || data_[3] != 0) return;
  const size_t records = ReadU32(data_ + 4);
  const size_t count = ReadU32(data_ + 8);
  // Dividing instead of multiplying keeps huge counts from wrapping, and the first test must pass
  // before the second may subtract. With 40 bytes and 2 codes, (40 - 12 - 8) / 8 allows 2 records.
  if (count > (size_ - 12) / 4 || records > (size_ - 12 - 4 * count) / kRecordSize) return;
  category_.assign(reinterpret_cast<const char*>(data_), strnlen(reinterpret_cast<const char*>(data_), 3));
  codes_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    codes_[i] = ReadU32(data_ + 12 + 4 * i);
    code_index_[codes_[i]] = i;  // a repeated code: the later position wins
  }
  records_at_ = 12 + 4 * count;
  record_count_ = records;
  // Every block a record names must hold its offsets and zero-terminated texts.
  for (size_t r = 0; r < records; ++r) {
    const size_t block = ReadU32(data_ + records_at_ + kRecordSize * r + 4);
    if (block > size_ || count > (size_ - block) / 4) return;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = block + ReadU32(data_ + block + 4 * i);
      // Text offsets count from the block's start. at < block catches a sum that wrapped, and the
      // terminator search is what lets TextAt read a plain C string.
      if (at < block || at >= size_ || std::memchr(data_ + at, 0, size_ - at) == nullptr) return;
    }
  }
  valid_ = true;
  // Has to follow valid_ = true, since FindRecord refuses an invalid table. Without an enUS record
  // no block is current yet.
  SetLocale("enUS");
}

std::vector<std::string> LocalizedStringTable::record_names() const {
  std::vector<std::string> names;
  if (!valid_) return names;
  for (size_t r = 0; r < record_count_; ++r) {
    names.emplace_back(reinterpret_cast<const char*>(data_ + records_at_ + kRecordSize * r), 4);
  }
  return names;
}

bool LocalizedStringTable::FindRecord(const std::string& locale, size_t& block) const {
  if (!valid_ || locale.size() < 4) return false;
  for (size_t r = 0; r < record_count_; ++r) {
    const uint8_t* record = data_ + records_at_ + kRecordSize * r;
    if (std::memcmp(record, locale.data(), 4) == 0) {
      block = ReadU32(record + 4);
      return true;
    }
  }
  return false;
}

bool LocalizedStringTable::SetLocale(const std::string& locale) {
  size_t block = 0;
  if (!FindRecord(locale, block)) return false;
  block_ = block;
  has_block_ = true;
  return true;
}

bool LocalizedStringTable::TextAt(size_t block, size_t index, std::string& out) const {
  out.assign(reinterpret_cast<const char*>(data_ + block + ReadU32(data_ + block + 4 * index)));
  return true;
}

bool LocalizedStringTable::Text(int32_t code, std::string& out) const {
  auto it = code_index_.find(static_cast<uint32_t>(code));
  if (!has_block_ || it == code_index_.end()) return false;
  return TextAt(block_, it->second, out);
}

bool LocalizedStringTable::TextIn(const std::string& locale, int32_t code, std::string& out) const {
  size_t block = 0;
  auto it = code_index_.find(static_cast<uint32_t>(code));
  if (it == code_index_.end() || !FindRecord(locale, block)) return false;
  return TextAt(block, it->second, out);
}

std::vector<CatalogueEntry> BuiltInErrorCatalogues() {
  return {{"AGT", kAgtCatalogue, kAgtCatalogue_size}, {"WKS", kWksCatalogue, kWksCatalogue_size}};
}

void InitErrorCatalogues() { InitErrorCatalogues(BuiltInErrorCatalogues(), GetStringTable().CurrentLocaleName()); }

void InitErrorCatalogues(const std::vector<CatalogueEntry>& catalogues, const std::string& locale) {
  Catalogues& c = GetCatalogues();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.locale = locale;
  for (const CatalogueEntry& entry : catalogues) {
    auto table = std::make_unique<LocalizedStringTable>(entry.data, entry.size);
    // A failed change is no error: the table keeps the enUS block its constructor chose.
    table->SetLocale(c.locale);
    c.by_category[entry.category] = std::move(table);
  }
}

void FreeErrorCatalogues() {
  Catalogues& c = GetCatalogues();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.by_category.clear();
}

void SetErrorCatalogueLocale(const std::string& locale) {
  Catalogues& c = GetCatalogues();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A table without the locale keeps its block, so two categories can differ in language.
  for (auto& [category, table] : c.by_category) table->SetLocale(locale);
}

namespace {

// The current text of the code in the category's table; false without one.
bool CatalogueText(const char* category, int32_t code, std::string& out) {
  Catalogues& c = GetCatalogues();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.by_category.find(category);
  return it != c.by_category.end() && it->second->Text(code, out);
}

bool HasCatalogue(const char* category) {
  Catalogues& c = GetCatalogues();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.by_category.count(category) != 0;
}

}  // namespace

std::string GetWickstartErrorMessage(int32_t code, const ErrorDetails& details) {
  std::string text;
  if (!CatalogueText("WKS", code, text)) return std::string();
  SubstituteDetails(text, details);
  return text;
}

std::string GetErrorMessage(int32_t agent_code, const ErrorDetails& details) {
  if (!HasCatalogue("AGT")) return std::string();
  std::string text;
  // The mutex is not recursive; each helper has released it before the fallback locks it again.
  // The fallback passes on only the agent code, not the caller's details.
  if (!CatalogueText("AGT", agent_code, text)) {
    return GetWickstartErrorMessage(WKS_ERROR_AGENT_UNKNOWN, {{"error_code", std::to_string(agent_code)}});
  }
  SubstituteDetails(text, details);
  return text;
}

ErrorScreenTexts MakeErrorScreenTexts(const WickstartException& exception) {
  if (exception.code() == kAgentExceptionCode && exception.agent_code() != 0) {
    return {FormatAgentErrorCode(exception.agent_code()), GetErrorMessage(exception.agent_code(), exception.details())};
  }
  return {FormatWickstartErrorCode(exception.code()), GetWickstartErrorMessage(exception.code(), exception.details())};
}

bool SubstitutePlaceholders(std::string& text, const std::string& key, const std::string& value) {
  SubstituteDetails(text, {{key, value}});
  return true;
}

void SubstituteDetails(std::string& text, const ErrorDetails& details) {
  if (details.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t brace = text.find('{', pos);
    if (brace == std::string::npos) break;
    out.append(text, pos, brace - pos);
    size_t length = 0;
    const std::string* value = nullptr;
    // Key "file" cannot match "{filename}", because the character after the key must close the
    // placeholder or start a suffix.
    for (const auto& [key, v] : details) {
      length = PlaceholderLength(text, brace, key);
      if (length != 0) {
        value = &v;
        break;
      }
    }
    if (value != nullptr) {
      out += *value;
      pos = brace + length;
    } else {
      // Only the brace is copied, so the search resumes right behind it: "{{a}}" with a = x gives
      // "{x}".
      out += '{';
      pos = brace + 1;
    }
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace Wickstart
