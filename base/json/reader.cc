#include "base/json/reader.h"

#include <locale.h>
#include <stdlib.h>

#include <string.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "base/strings/hex.h"

namespace json {

namespace {

// Number conversion must not depend on the process locale (a decimal comma would make
// every fractional number fail), so the fallback conversion runs in the "C" locale.
locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

// The white space of the "C" locale: blank, tab, newline, vertical tab, form feed, return.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'; }

// Converts the whole of `text` as the C library's string-to-double conversion does;
// false when the conversion stops before the end. The fast conversion answers almost every
// case; whatever it does not accept in full (out of range values included) is left to the
// C library.
bool ConvertNumber(const std::string& text, double& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
  if (ec == std::errc() && ptr == last) return true;
  char* stop = nullptr;
  out = strtod_l(first, &stop, CLocale());
  return stop == last;
}

// Text of the input quoted in a message, raw bytes as \xHH.
std::string Readable(std::string_view text) { return Halvorn::String::PrintableBytes(text); }
std::string Readable(char c) { return Readable(std::string_view(&c, 1)); }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::string EscapeText(uint32_t unit) {
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += Halvorn::String::UpperHexDigit(unit >> shift);
  return out;
}

// Members of larger objects are checked for duplicates through a set of their names
// instead of a linear search per member.
constexpr size_t kLinearDuplicateCheck = 32;

}  // namespace

void Reader::Read(const std::string& text, Object& out) {
  // Locations are int; a text too long to be located is refused as a whole.
  if (text.size() >= static_cast<size_t>(INT_MAX)) throw Exception("JSON text too large");
  Reader reader(text);
  reader.ReadDocument(out);
}

// The text is handled as if it were tokenized in full before parsing: a scan error
// anywhere in the text is the error of the read even when a parse error comes earlier, and
// it leaves the object as it was. Tokens are scanned one ahead of the parser, so a parse
// error scans the rest of the text before it is thrown, and a scan error removes the
// members the parser added.
void Reader::ReadDocument(Object& out) {
  const size_t initial_size = out.Size();
  try {
    TokenStream stream(*this);
    try {
      ParseObject(out, stream);
      if (!stream.EndOfStream()) {
        const Token& token = stream.Peek();
        throw ParseException("Expected End of token stream; found " + Readable(token.value), token.begin, token.end);
      }
    } catch (const ParseException&) {
      ScanRemainingTokens();
      throw;
    }
  } catch (const ScanException&) {
    while (out.Size() > initial_size) out.Erase(std::prev(out.end()));
    throw;
  }
}

// ---- tokenizer ----

char Reader::Consume() {
  char c = text_[pos_++];
  ++location_.offset;
  if (c == '\n') {
    ++location_.line;
    location_.column = 0;
  } else {
    ++location_.column;
  }
  return c;
}

void Reader::Advance(size_t to) {
  const char* p = text_.data() + pos_;
  const char* last = text_.data() + to;
  location_.offset += static_cast<int>(to - pos_);
  for (;;) {
    const char* newline = static_cast<const char*>(memchr(p, '\n', last - p));
    if (!newline) break;
    ++location_.line;
    location_.column = 0;
    p = newline + 1;
  }
  location_.column += static_cast<int>(last - p);
  pos_ = to;
}

void Reader::EatWhiteSpace() {
  while (!AtEnd() && IsSpace(Next())) Consume();
}

bool Reader::ScanToken(Token& token) {
  EatWhiteSpace();
  if (AtEnd()) return false;
  token.begin = location_;
  char c = Next();
  switch (c) {
    case '"':
      token.kind = TOKEN_STRING;
      ScanStringToken(token.value);
      break;
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
      token.kind = c == '{'   ? TOKEN_OBJECT_BEGIN
                   : c == '}' ? TOKEN_OBJECT_END
                   : c == '[' ? TOKEN_ARRAY_BEGIN
                   : c == ']' ? TOKEN_ARRAY_END
                   : c == ',' ? TOKEN_NEXT_ELEMENT
                              : TOKEN_MEMBER_ASSIGN;
      token.value.assign(1, Consume());
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      token.kind = TOKEN_NUMBER;
      ScanNumberToken(token.value);
      break;
    case 't':
      token.kind = TOKEN_BOOLEAN;
      MatchString("true");
      token.value = "true";
      break;
    case 'f':
      token.kind = TOKEN_BOOLEAN;
      MatchString("false");
      token.value = "false";
      break;
    case 'n':
      token.kind = TOKEN_NULL;
      MatchString("null");
      token.value = "null";
      break;
    default:
      throw ScanException("Unexpected character in stream: " + Readable(c), location_);
  }
  token.end = location_;
  return true;
}

void Reader::ScanRemainingTokens() {
  Token token;
  while (ScanToken(token)) {
  }
}

void Reader::MatchString(const char* literal) {
  for (const char* p = literal; *p; ++p) {
    if (AtEnd() || Next() != *p) throw ScanException(std::string("Expected string: ") + literal, location_);
    Consume();
  }
}

void Reader::ScanStringToken(std::string& value) {
  value.clear();
  Consume();  // the opening quote
  while (!AtEnd()) {
    // Take the run of plain bytes in one piece.
    size_t run = pos_;
    while (run < text_.size() && text_[run] != '"' && text_[run] != '\\') ++run;
    if (run > pos_) {
      value.append(text_, pos_, run - pos_);
      Advance(run);
      continue;
    }
    if (Next() == '"') break;
    Consume();  // the backslash
    if (AtEnd()) {
      // A backslash that ends the text stays a backslash; the closing quote is missing.
      value += '\\';
      break;
    }
    char escaped = Consume();
    switch (escaped) {
      case '"':
        value += '"';
        break;
      case '/':
        value += '/';
        break;
      case '\\':
        value += '\\';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u':
        AppendUtf8(value, ScanUnicodeEscape());
        break;
      default:
        throw ScanException("Unrecognized escape sequence found in string: \\" + Readable(escaped), location_);
    }
  }
  MatchString("\"");
}

uint32_t Reader::ScanFourHexDigits() {
  uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = AtEnd() ? -1 : Halvorn::String::HexDigitValue(static_cast<unsigned char>(Next()));
    if (digit < 0) throw ScanException("Expected four hexadecimal digits after \\u", location_);
    Consume();
    unit = unit << 4 | static_cast<uint32_t>(digit);
  }
  return unit;
}

uint32_t Reader::ScanUnicodeEscape() {
  const uint32_t unit = ScanFourHexDigits();
  if (IsLowSurrogate(unit))
    throw ScanException("Lone surrogate in \\u escape: " + EscapeText(unit) + " follows no high surrogate", location_);
  if (!IsHighSurrogate(unit)) return unit;
  if (text_.compare(pos_, 2, "\\u") != 0)
    throw ScanException("Lone surrogate in \\u escape: " + EscapeText(unit) + " is not followed by a low surrogate",
                        location_);
  Consume();
  Consume();
  const uint32_t low = ScanFourHexDigits();
  if (!IsLowSurrogate(low))
    throw ScanException("Lone surrogate in \\u escape: " + EscapeText(unit) + " is followed by " + EscapeText(low),
                        location_);
  return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
}

void Reader::ScanNumberToken(std::string& value) {
  size_t start = pos_;
  size_t end = pos_;
  while (end < text_.size() && IsNumberChar(text_[end])) ++end;
  Advance(end);
  value.assign(text_, start, end - start);
}

// ---- parser ----

Reader::Token& Reader::MatchExpectedToken(TokenType kind, TokenStream& tokens) {
  if (tokens.EndOfStream()) throw ParseException("Unexpected End of token stream", Location(), Location());
  Token& token = tokens.Get();
  if (token.kind != kind) throw ParseException("Unexpected token: " + Readable(token.value), token.begin, token.end);
  return token;
}

void Reader::Descend(TokenStream& tokens) {
  if (++depth_ > kMaxDepth) {
    const Token& token = tokens.Peek();
    throw ParseException("Maximum nesting depth of " + std::to_string(kMaxDepth) + " exceeded", token.begin, token.end);
  }
}

void Reader::Parse(UnknownElement& element, TokenStream& tokens) {
  if (tokens.EndOfStream()) throw ParseException("Unexpected end of token stream", Location(), Location());
  const Token& token = tokens.Peek();
  switch (token.kind) {
    case TOKEN_OBJECT_BEGIN:
      ParseObject(element.AsObject(), tokens);
      break;
    case TOKEN_ARRAY_BEGIN:
      ParseArray(element.AsArray(), tokens);
      break;
    case TOKEN_STRING:
      element = UnknownElement(std::move(tokens.Get().value));
      break;
    case TOKEN_NUMBER:
      ParseNumber(element, tokens);
      break;
    case TOKEN_BOOLEAN:
      element = UnknownElement(tokens.Get().value == "true");
      break;
    case TOKEN_NULL:
      tokens.Get();
      element = UnknownElement();
      break;
    default:
      throw ParseException("Unexpected token: " + Readable(token.value), token.begin, token.end);
  }
}

void Reader::ParseNumber(UnknownElement& element, TokenStream& tokens) {
  const Token& token = tokens.Get();
  double value = 0;
  if (!ConvertNumber(token.value, value))
    throw ParseException("Unexpected character in NUMBER token: " + token.value, token.begin, token.end);
  // A value beyond the range of a double would be kept as infinity and written back as null.
  if (std::isinf(value)) throw ParseException("Number out of range: " + token.value, token.begin, token.end);
  element = UnknownElement(value);
}

void Reader::ParseObject(Object& object, TokenStream& tokens) {
  if (!tokens.EndOfStream()) Descend(tokens);
  MatchExpectedToken(TOKEN_OBJECT_BEGIN, tokens);
  std::unordered_set<std::string_view> names;  // filled once the object grows large
  if (!tokens.EndOfStream() && tokens.Peek().kind != TOKEN_OBJECT_END) {
    for (;;) {
      Location name_begin, name_end;
      if (!tokens.EndOfStream()) {
        name_begin = tokens.Peek().begin;
        name_end = tokens.Peek().end;
      }
      Object::Member member(std::move(MatchExpectedToken(TOKEN_STRING, tokens).value));
      MatchExpectedToken(TOKEN_MEMBER_ASSIGN, tokens);
      Parse(member.element, tokens);

      bool duplicate;
      if (object.members_.size() < kLinearDuplicateCheck) {
        duplicate = object.Find(member.name) != object.end();
      } else {
        if (names.empty())
          for (const auto& m : object.members_) names.insert(m.name);
        duplicate = names.count(member.name) != 0;
      }
      if (duplicate)
        throw ParseException("Duplicate object member token: " + Readable(member.name), name_begin, name_end);
      object.members_.push_back(std::move(member));
      if (!names.empty()) names.insert(object.members_.back().name);

      if (!tokens.EndOfStream() && tokens.Peek().kind == TOKEN_NEXT_ELEMENT) {
        tokens.Get();
        continue;
      }
      break;
    }
  }
  MatchExpectedToken(TOKEN_OBJECT_END, tokens);
  --depth_;
}

void Reader::ParseArray(Array& array, TokenStream& tokens) {
  Descend(tokens);
  MatchExpectedToken(TOKEN_ARRAY_BEGIN, tokens);
  if (!tokens.EndOfStream() && tokens.Peek().kind != TOKEN_ARRAY_END) {
    for (;;) {
      UnknownElement& element = *array.Insert(UnknownElement());
      Parse(element, tokens);
      if (!tokens.EndOfStream() && tokens.Peek().kind == TOKEN_NEXT_ELEMENT) {
        tokens.Get();
        continue;
      }
      break;
    }
  }
  MatchExpectedToken(TOKEN_ARRAY_END, tokens);
  --depth_;
}

}  // namespace json
