/*
 * Turns raw process arguments into option values and back. Splitting trims the texts, and parsing
 * matches each one against a shared pattern and hands its value to the formatter registered under
 * that name, which writes into storage owned by the option set. Arguments that name no known
 * option are kept aside in order. Serializing then walks the given options and appends those
 * extras, so that a relaunched program can be handed the same arguments.
 */
#include "setup/command_line.h"

// This has to be defined before the header is included, because it selects the 8-bit form of the
// PCRE2 types and functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

#include "setup/main_log.h"

namespace Wickstart {
namespace {

constexpr std::string_view kTrimSet = " \f\n\r\t\v\"";
constexpr char kSeparator = '=';

void TrimSet(std::string& text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  // A character outside the set was found above, so this search cannot come back empty.
  const size_t last = text.find_last_not_of(set);
  text = text.substr(first, last - first + 1);
}

// One argument: trimmed as a whole, or name and value trimmed apart around the first "=".
std::string NormaliseArgument(const std::string& argument) {
  // Only the first "=" separates, so a value may contain more of them. Spaces and quotes around it
  // go: --locale = "enUS" becomes --locale=enUS.
  const size_t eq = argument.find(kSeparator);
  if (eq == std::string::npos) {
    std::string all = argument;
    TrimArgument(all);
    return all;
  }
  std::string name = argument.substr(0, eq);
  std::string value = argument.substr(eq + 1);
  TrimArgument(name);
  TrimArgument(value);
  return name + kSeparator + value;
}

// The pattern every option argument matches; compiled once, shared by all threads (matching
// uses per-call match data).
class OptionPattern {
 public:
  OptionPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Names consist of lower-case letters, "_" and "-", so --Locale does not match. Without
    // PCRE2_DOLLAR_ENDONLY the "$" would also accept a newline at the very end.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^--([a-z_-]+)(?:=(.*))?$"), PCRE2_ZERO_TERMINATED,
                          PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  }
  ~OptionPattern() { pcre2_code_free(code_); }
  OptionPattern(const OptionPattern&) = delete;
  OptionPattern& operator=(const OptionPattern&) = delete;

  bool ok() const { return code_ != nullptr; }

  // True with the name and the value (empty when there was no "=") when the argument matches.
  bool Match(const std::string& argument, std::string& name, std::string& value) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) return false;
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(argument.data()), argument.size(), 0, 0, data, nullptr);
    bool matched = false;
    if (rc > 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      name.assign(argument, ov[2], ov[3] - ov[2]);
      // For --elevated the value group takes no part and rc is 2. For --locale= it matches an
      // empty text and rc is 3. Both give an empty value.
      if (rc > 2 && ov[4] != PCRE2_UNSET) {
        value.assign(argument, ov[4], ov[5] - ov[4]);
      } else {
        value.clear();
      }
      matched = true;
    }
    pcre2_match_data_free(data);
    return matched;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const OptionPattern& GetOptionPattern() {
  // The pattern is compiled on first use, and the language guarantees that this happens once even
  // when several threads arrive together.
  static const OptionPattern pattern;
  return pattern;
}

}  // namespace

std::string ArgumentFormatterBase::TrimQuotes(const std::string& value) {
  std::string out = value;
  TrimSet(out, "\"");
  return out;
}

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value) {
  std::string text = TrimQuotes(value);
  // An empty text is refused, so --locale= or a pair of bare quotes leaves the earlier value in
  // place.
  if (text.empty()) return false;
  *storage_ = std::move(text);
  return true;
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& out) const {
  out = "--" + name() + "=" + *storage_;
}

template <>
bool ArgumentFormatter<int32_t>::Parse(const std::string& value) {
  const std::string text = TrimQuotes(value);
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Refuses an empty value as well as a sign with no digits behind it.
  if (pos == text.size()) return false;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t result = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return false;
    // For "42" the result goes from 0 to -4 to -42 and is negated at the end.
    result = result * 10 - (c - '0');
    // Checking after each digit keeps the 64-bit result far from overflow, however long the text
    // is.
    if (result < static_cast<int64_t>(std::numeric_limits<int32_t>::min())) return false;
  }
  if (!negative) {
    result = -result;
    // 2147483648 is accepted with a minus sign but refused here without one.
    if (result > std::numeric_limits<int32_t>::max()) return false;
  }
  *storage_ = static_cast<int32_t>(result);
  return true;
}

template <>
void ArgumentFormatter<int32_t>::Format(std::string& out) const {
  out = "--" + name() + "=" + std::to_string(*storage_);
}

template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value) {
  // A switch takes no value: --elevated=true is refused, while empty quotes count as nothing.
  if (!TrimQuotes(value).empty()) return false;
  *storage_ = true;
  return true;
}

template <>
void ArgumentFormatter<bool>::Format(std::string& out) const {
  if (*storage_) {
    out = "--" + name();
  } else {
    // A switch that is off has no argument form, and SerializeCommandLine leaves out an empty
    // text.
    out.clear();
  }
}

bool CommandLine::SetOption(const std::string& name, const std::string& value) {
  auto it = registered_.find(name);
  if (it == registered_.end() || !it->second->Parse(value)) return false;
  // Recorded only after Parse accepted the value. Giving an option again overwrites its value and
  // keeps one entry.
  given_[name] = it->second;
  return true;
}

void CommandLine::CopyRecordFrom(const CommandLine& other) {
  given_.clear();
  for (const auto& [name, formatter] : other.given_) {
    // The other set's formatters write into the other set's storage, so the entry is bound to the
    // formatter of the same name here. Names not registered here are dropped, and the values
    // themselves are not copied by this method.
    auto own = registered_.find(name);
    if (own != registered_.end()) given_[name] = own->second;
  }
  extra_ = other.extra_;
}

void TrimArgument(std::string& text) { TrimSet(text, kTrimSet); }

void SplitCommandLineArguments(const std::vector<std::string>& process_arguments, std::vector<std::string>& out) {
  out.clear();
  if (process_arguments.size() == 2 && process_arguments[1].rfind("--elevated --", 0) == 0) {
    // An elevated relaunch may arrive as one joined argument: split it at every "--".
    const std::string& joined = process_arguments[1];
    size_t start = 0;
    while (start < joined.size()) {
      // Searching from start + 1 steps past the "--" that opens the current piece. "--elevated
      // --locale=enUS" yields --elevated and --locale=enUS.
      const size_t next = joined.find("--", start + 1);
      const size_t end = next == std::string::npos ? joined.size() : next;
      std::string piece = NormaliseArgument(joined.substr(start, end - start));
      // A piece of two characters or fewer is a bare "--" and names no option.
      if (piece.size() > 2) out.push_back(std::move(piece));
      start = end;
    }
    return;
  }
  // Starts at 1 to leave out the program path.
  for (size_t i = 1; i < process_arguments.size(); ++i) {
    out.push_back(NormaliseArgument(process_arguments[i]));
  }
}

void SplitCommandLineArguments(std::vector<std::string>& out) {
  // The kernel's copy of this process's argument vector: NUL-separated texts, program first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // The last text may lack its closing NUL, and then it runs to the end of the data.
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  SplitCommandLineArguments(arguments, out);
}

void ParseCommandLine(CommandLine& options, const std::vector<std::string>& arguments) {
  const OptionPattern& pattern = GetOptionPattern();
  if (!pattern.ok()) {
    MainLog(4, "Failed to compile command line argument regex!");
    // Without the pattern nothing is sorted, so neither the given options nor the extra arguments
    // are filled.
    return;
  }
  std::string name;
  std::string value;
  for (const std::string& argument : arguments) {
    if (!pattern.Match(argument, name, value)) {
      options.extra_.push_back(argument);
      continue;
    }
    auto it = options.registered_.find(name);
    if (it == options.registered_.end()) {
      options.extra_.push_back(argument);
      continue;
    }
    MainLog(1, "Found known command line argument: " + name);
    if (it->second->Parse(value)) {
      options.given_[name] = it->second;
    } else {
      // A known option with a refused value is only logged. It joins neither the given options nor
      // the extras, so it is not passed on.
      MainLog(3, "Failed to parse command line argument \"" + name + "\" with value \"" + value + "\"");
    }
  }
}

void SerializeCommandLine(const CommandLine& options, std::vector<std::string>& out) {
  out.clear();
  std::string argument;
  for (const auto& [name, formatter] : options.given()) {
    argument.clear();
    formatter->Format(argument);
    if (!argument.empty()) out.push_back(argument);
  }
  for (const std::string& extra : options.extra_arguments()) out.push_back(extra);
}

std::string FormatArgumentList(const std::vector<std::string>& arguments) {
  std::string text = "{";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i) text += ", ";
    text += "[" + std::to_string(i) + "]=" + arguments[i];
  }
  return text + "}";
}

}  // namespace Wickstart
