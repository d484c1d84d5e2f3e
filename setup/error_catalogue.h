#pragma once

// The two error catalogues ("WKS" for the setup core's codes, "AGT" for the update agent's):
// constant data in the program with one block of texts per locale, and the localized error
// messages made from them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "setup/error_codes.h"

namespace Wickstart {

// One catalogue over its bytes (not owned; they must outlive the table).
class LocalizedStringTable {
 public:
  LocalizedStringTable(const uint8_t* data, size_t size);

  // False for bytes that are not a well-formed catalogue; such a table has no texts.
  bool valid() const { return valid_; }
  std::string category() const { return category_; }
  const std::vector<uint32_t>& codes() const { return codes_; }
  std::vector<std::string> record_names() const;

  // Makes the block of the first record whose name equals the locale's first four characters
  // current; false (the current block stays) when there is none.
  bool SetLocale(const std::string& locale);
  // The current block's text for the code; false when no block is current or the code is not
  // in the catalogue.
  bool Text(int32_t code, std::string& out) const;
  // The text of the code in the block of a given record, for checks over every locale.
  bool TextIn(const std::string& locale, int32_t code, std::string& out) const;

 private:
  bool FindRecord(const std::string& locale, size_t& block) const;
  bool TextAt(size_t block, size_t index, std::string& out) const;

  const uint8_t* data_;
  size_t size_;
  bool valid_ = false;
  std::string category_;
  std::vector<uint32_t> codes_;
  std::map<uint32_t, size_t> code_index_;
  size_t records_at_ = 0;
  size_t record_count_ = 0;
  bool has_block_ = false;
  size_t block_ = 0;
};

struct CatalogueEntry {
  const char* category;
  const uint8_t* data;
  size_t size;
};

// The program's catalogue list: "AGT", then "WKS".
std::vector<CatalogueEntry> BuiltInErrorCatalogues();

// Builds the category map from the catalogues (the program's own by default) with the string
// table's current locale; FreeErrorCatalogues empties it again.
void InitErrorCatalogues();
void InitErrorCatalogues(const std::vector<CatalogueEntry>& catalogues, const std::string& locale);
void FreeErrorCatalogues();
void SetErrorCatalogueLocale(const std::string& locale);

// The localized message of a setup code, or of an agent code (a code the agent catalogue lacks
// gives the setup code 1001 message with "error_code"); empty when there is none.
std::string GetWickstartErrorMessage(int32_t code, const ErrorDetails& details);
std::string GetErrorMessage(int32_t agent_code, const ErrorDetails& details);

// The two texts of the error screen for an exception: the code string and the localized
// message (of the agent code for an agent error, else of the setup code).
struct ErrorScreenTexts {
  std::string code;
  std::string message;
};
ErrorScreenTexts MakeErrorScreenTexts(const WickstartException& exception);

// Replaces "{key}", "{key:bytes}" and "{key:bps}" with the value, left to right; inserted
// values are not searched again. Always true.
bool SubstitutePlaceholders(std::string& text, const std::string& key, const std::string& value);
// The same for every detail at once, in a single pass over the text, so that a value that
// holds another detail's placeholder is shown as it is.
void SubstituteDetails(std::string& text, const ErrorDetails& details);

}  // namespace Wickstart
