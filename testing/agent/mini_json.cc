/*
 * Reads JSON text into a JsonValue tree by recursive descent and writes such a tree back as
 * compact text. ParseJson runs a Parser, which moves one position forward through the text and
 * gives up at the first thing it can't read; WriteJson walks a tree with Write; CanonicalJson does
 * one after the other. Strings are decoded to plain bytes while reading and escaped again by
 * JsonQuote while writing, so spellings such as "\/" and "/" come out alike.
 */
#include "testing/agent/mini_json.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace test_agent {

namespace {

// Value calls itself for each level, so this bounds the stack. The outermost value has depth 0: 65
// arrays inside each other still parse, a 66th is refused.
constexpr int kMaxDepth = 64;

// Keeps a reference to the text, which must outlive the parser. After a failed read the position
// and the output may be half done, so a parser is used for one text and its result is dropped on
// failure.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Blanks may follow the value, but nothing else: "1 2" reads the 1, stops at the 2 and fails.
  bool Document(JsonValue* out) {
    if (!Value(out, 0)) return false;
    Blanks();
    return at_ == text_.size();
  }

 private:
  void Blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Skips blanks even when the character then doesn't match. This is what allows blanks around
  // colons, commas and brackets.
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Looks only at the word's own length: of "truest" it takes "true" and leaves "st", which the
  // caller refuses as text it did not expect. The position must not be past the end, or compare
  // throws; Value checks that first.
  bool Word(const char* word) {
    size_t n = 0;
    while (word[n]) ++n;
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Splits the code point into one to four bytes, six bits in each byte after the first: 0xE9
  // becomes 0xC3 0xA9.
  static void Utf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  // Moves on only when all four digits are there: "00e9" gives 0xE9.
  bool Hex4(unsigned* code) {
    if (at_ + 4 > text_.size()) return false;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(text_[at_ + i]);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    at_ += 4;
    *code = value;
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // JSON wants control characters escaped. Without the cast, bytes from 0x80 up would be
      // negative where char is signed and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(&code)) return false;
          // Characters above 0xFFFF come as two escapes that carry ten bits each: D83D and DE00
          // give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (code >= 0xD800 && code < 0xDC00 && text_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            unsigned low = 0;
            if (!Hex4(&low) || low < 0xDC00 || low >= 0xE000) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(code, out);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  bool Number(double* out) {
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // Gathers every character that can occur in a number and leaves the grammar to strtod: "1-2"
    // is gathered whole, strtod stops after the 1, and the comparison of the end fails.
    while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.' ||
                                  text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
      ++at_;
    }
    // Value sends everything here that starts no other kind, so an empty run is how a stray
    // character is refused, and also the "]" in "[1,]".
    if (at_ == start) return false;
    const std::string number = text_.substr(start, at_ - start);
    char* end = nullptr;
    *out = std::strtod(number.c_str(), &end);
    return end == number.c_str() + number.size();
  }
  // The value passed in must be new: items and members are appended, and null and false rely on
  // the defaults of JsonValue.
  bool Value(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return false;
    Blanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      out->kind = JsonValue::kObject;
      if (Take('}')) return true;
      do {
        std::string name;
        Blanks();
        if (!String(&name) || !Take(':')) return false;
        // Checked before the member's value is read, so {"a":1,"a":2} fails at the second name.
        if (out->Find(name)) return false;
        JsonValue value;
        if (!Value(&value, depth + 1)) return false;
        out->members.emplace_back(std::move(name), std::move(value));
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++at_;
      out->kind = JsonValue::kArray;
      if (Take(']')) return true;
      do {
        JsonValue value;
        if (!Value(&value, depth + 1)) return false;
        out->items.push_back(std::move(value));
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      out->kind = JsonValue::kString;
      return String(&out->text);
    }
    if (Word("true")) {
      out->kind = JsonValue::kBool;
      out->boolean = true;
      return true;
    }
    if (Word("false")) {
      out->kind = JsonValue::kBool;
      return true;
    }
    if (Word("null")) return true;
    out->kind = JsonValue::kNumber;
    return Number(&out->number);
  }

  const std::string& text_;
  size_t at_ = 0;
};

void Write(const JsonValue& value, std::string* out) {
  switch (value.kind) {
    case JsonValue::kNull:
      *out += "null";
      break;
    case JsonValue::kBool:
      *out += value.boolean ? "true" : "false";
      break;
    case JsonValue::kNumber: {
      char text[40];
      // Whole numbers lose their fraction, so 1, 1.0 and 1e0 are all written as "1". Below 1e15 a
      // double holds each whole number exactly.
      if (std::isfinite(value.number) && value.number == std::floor(value.number) && std::fabs(value.number) < 1e15) {
        std::snprintf(text, sizeof(text), "%.0f", value.number);
      } else {
        // 17 significant digits are enough to read the same double back, at the price of 0.1
        // becoming 0.10000000000000001.
        std::snprintf(text, sizeof(text), "%.17g", value.number);
      }
      *out += text;
      break;
    }
    case JsonValue::kString:
      *out += JsonQuote(value.text);
      break;
    case JsonValue::kArray:
      out->push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i) out->push_back(',');
        Write(value.items[i], out);
      }
      out->push_back(']');
      break;
    case JsonValue::kObject:
      out->push_back('{');
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i) out->push_back(',');
        *out += JsonQuote(value.members[i].first);
        out->push_back(':');
        Write(value.members[i].second, out);
      }
      out->push_back('}');
      break;
  }
}

}  // namespace

// The pointer goes into the members vector and is good only until that vector changes or the tree
// goes away.
const JsonValue* JsonValue::Find(const std::string& name) const {
  for (const auto& [member, value] : members) {
    if (member == name) return &value;
  }
  return nullptr;
}

std::string JsonValue::String(const std::string& name, const std::string& otherwise) const {
  const JsonValue* value = Find(name);
  return value && value->kind == kString ? value->text : otherwise;
}

bool JsonValue::Bool(const std::string& name, bool otherwise) const {
  const JsonValue* value = Find(name);
  return value && value->kind == kBool ? value->boolean : otherwise;
}

std::vector<std::string> JsonValue::Strings(const std::string& name) const {
  std::vector<std::string> out;
  const JsonValue* value = Find(name);
  if (!value || value->kind != kArray) return out;
  for (const JsonValue& item : value->items) {
    if (item.kind == kString) out.push_back(item.text);
  }
  return out;
}

// Parses into a tree of its own and moves it out only on success; that keeps the caller's value
// whole when the text is bad.
bool ParseJson(const std::string& text, JsonValue* out) {
  JsonValue value;
  if (!Parser(text).Document(&value)) return false;
  *out = std::move(value);
  return true;
}

std::string WriteJson(const JsonValue& value) {
  std::string out;
  Write(value, &out);
  return out;
}

// Members keep their order, so {"a":1,"b":2} and {"b":2,"a":1} stay different texts.
std::string CanonicalJson(const std::string& text) {
  JsonValue value;
  return ParseJson(text, &value) ? WriteJson(value) : std::string();
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  // As unsigned values the bytes of UTF-8 sequences are above 0x20 and are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace test_agent
