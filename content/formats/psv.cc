/*
 * Parses pipe-separated tables line by line and converts single cells to and from text. The
 * reader's ParseLine gives a line to PSVHeader while no header line is known, or when it starts
 * with '#'; any other line it cuts into m_spans, one trimmed cell per column. The header then
 * supplies each column's encoding and width, by which the ReadPSV functions judge a cell. Those
 * return false on bad text and leave their output untouched. PSVHeader only keeps its refusal
 * text, and ParseLine logs it with source and line number.
 */
#include "content/formats/psv.h"

#include <algorithm>
#include <cstring>

#include "content/formats/refusal.h"
#include "net/base/util.h"

namespace quarn {

namespace {
constexpr const char* kChannel = "PSVReaderWriter";

// Folds only A to Z, so the result does not depend on the locale. The lengths are compared first
// because a view has no terminator to stop at.
bool EqualsNoCase(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    char y = b[i];
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

const char* PSVEncodingName(PSVEncoding encoding) {
  switch (encoding) {
    case PSV_COLUMN_STRING:
      return "STRING";
    case PSV_COLUMN_DEC:
      return "DEC";
    case PSV_COLUMN_HEX:
      return "HEX";
  }
  return "?";
}

void PSVHeader::Clear() {
  // Attributes are not dropped here, so those read before a refused header line remain.
  m_columns.clear();
  m_line.clear();
  m_hasLine = false;
}

const PSVHeader::Attribute* PSVHeader::FindAttribute(std::string_view name) const {
  for (const auto& a : m_attributes) {
    // Repeated names are all stored, and the first one wins.
    if (a.name == name) return &a;
  }
  return nullptr;
}

uint32_t PSVHeader::GetTagAttributes(const Attribute** destination, uint32_t capacity) const {
  uint32_t count = 0;
  for (const auto& a : m_attributes) {
    if (a.name.size() > 3 && a.name.compare(0, 4, "tag-") == 0) {
      // Counting goes on past capacity. With five tags and room for two, two pointers are written
      // and 5 is returned, so a caller must compare the result with capacity before reading the
      // array.
      if (count < capacity) destination[count] = &a;
      ++count;
    }
  }
  return count;
}

bool PSVHeader::ParseLine(std::string_view line) {
  if (!line.empty() && line[0] == '#') {
    // A single '#' starts a comment, which is accepted and ignored; "##" starts an attribute.
    if (line.size() < 2 || line[1] != '#') return true;
    return ParseAttribute(line);
  }
  // The reader sends later plain lines to the data path, so this catches a second header line
  // given to PSVHeader directly.
  if (m_hasLine) {
    m_error = Refusal("").Field("header line").Must("stand only once").Text();
    return false;
  }
  m_line = std::string(line);
  m_hasLine = true;
  if (!ParseColumns()) {
    // Forgets the refused line, so that the next plain line is again taken as the header. m_error
    // is kept for the caller.
    Clear();
    return false;
  }
  return true;
}

bool PSVHeader::ParseAttribute(std::string_view line) {
  std::string_view rest = line.substr(2);
  size_t i = 0;
  while (i < rest.size() && internal::IsPSVBlank(rest[i])) ++i;
  rest = rest.substr(i);
  // A bare "##" is allowed and stores nothing.
  if (rest.empty()) return true;
  // Only the first '=' divides, so values may contain more of them. "## tag-x = a b=c" gives the
  // name "tag-x" and the values "a" and "b=c".
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) {
    m_error = Refusal("").Field("attribute").Value(rest).Must("be '## name = values'").Text();
    return false;
  }
  std::string_view name = rest.substr(0, eq);
  while (!name.empty() && internal::IsPSVBlank(name.back())) name.remove_suffix(1);
  Attribute a;
  a.name = std::string(name);
  internal::SplitPSVWords(rest.substr(eq + 1), &a.values);
  m_attributes.push_back(std::move(a));
  return true;
}

bool PSVHeader::ParseColumns() {
  std::string_view text = m_line;
  // Filled locally and moved into m_columns only after the last column is accepted, so a failure
  // never leaves part of a header there.
  std::vector<PSVColumn> columns;
  size_t pos = 0;
  // Each round consumes one NAME!TYPE:WIDTH and the bar after it. In
  // "Region!STRING:0|BuildId!DEC:4" the first round finds '!' at 6, ':' at 13 and the bar at 15,
  // and the next starts at 16.
  for (int32_t index = 0;; ++index) {
    // Returns false so that a refusal is a single return statement. The offset counts bytes from
    // the start of the header line.
    auto refuse = [&](const char* part, std::string_view value, size_t at, const char* rule) {
      m_error = Refusal("").Field("column " + std::to_string(index) + part).Value(value).AtOffset(at).Must(rule).Text();
      return false;
    };
    while (pos < text.size() && internal::IsPSVBlank(text[pos])) ++pos;
    size_t bang = text.find('!', pos);
    // An empty header line ends here too, so a header has at least one column.
    if (bang == std::string_view::npos) return refuse("", text.substr(pos), pos, "be NAME!TYPE:WIDTH");
    std::string_view name = text.substr(pos, bang - pos);
    while (!name.empty() && internal::IsPSVBlank(name.back())) name.remove_suffix(1);
    // The search for '!' may run past a bar into the next column. "A|B!DEC:4" yields the name
    // "A|B", which this test refuses.
    if (name.empty() || name.find_first_of(":|") != std::string_view::npos)
      return refuse(" name", name, pos, "be a name without ':' or '|'");
    // This search can cross a bar as well. "A!DEC|B!HEX:4" yields the type "DEC|B!HEX", which
    // matches none of the three words.
    size_t colon = text.find(':', bang + 1);
    if (colon == std::string_view::npos) return refuse("", text.substr(pos), pos, "be NAME!TYPE:WIDTH");
    std::string_view enc = text.substr(bang + 1, colon - bang - 1);
    PSVColumn c;
    if (EqualsNoCase(enc, "STRING")) {
      c.encoding = PSV_COLUMN_STRING;
    } else if (EqualsNoCase(enc, "DEC")) {
      c.encoding = PSV_COLUMN_DEC;
    } else if (EqualsNoCase(enc, "HEX")) {
      c.encoding = PSV_COLUMN_HEX;
    } else {
      return refuse(" type", enc, bang + 1, "be STRING, DEC or HEX");
    }
    pos = colon + 1;
    const size_t widthStart = pos;
    uint64_t width = 0;
    size_t digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      width = width * 10 + static_cast<uint64_t>(text[pos] - '0');
      // Tested after each digit, so width stays far below the 64-bit limit and cannot wrap before
      // it is narrowed to 32 bits.
      if (width > 0xFFFFFFFFull)
        return refuse(" width", text.substr(widthStart, pos + 1 - widthStart), widthStart, "be at most 4294967295");
      ++pos;
      ++digits;
    }
    // Without a further bar, find returns npos. Less widthStart that is still a huge count, which
    // substr cuts at the end of the text.
    if (digits == 0)
      return refuse(" width", text.substr(widthStart, text.find('|', widthStart) - widthStart), widthStart,
                    "be a decimal number");
    while (pos < text.size() && internal::IsPSVBlank(text[pos])) ++pos;
    c.name = std::string(name);
    c.index = index;
    c.width = static_cast<uint32_t>(width);
    columns.push_back(std::move(c));
    // The line may end only after a width. A trailing bar starts another round, which fails for
    // want of a '!'.
    if (pos == text.size()) break;
    if (text[pos] != '|') return refuse(" end", text.substr(pos), pos, "be '|' or the end of the line");
    ++pos;
  }
  m_columns = std::move(columns);
  return true;
}

namespace internal {

// The range 9 to 13 covers tab, line feed, vertical tab, form feed and carriage return, so the
// '\r' of a Windows line ending is trimmed like a space.
bool IsPSVBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string_view TrimPSV(std::string_view text) {
  while (!text.empty() && IsPSVBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsPSVBlank(text.back())) text.remove_suffix(1);
  return text;
}

void SplitPSVWords(std::string_view text, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsPSVBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsPSVBlank(text[i])) ++i;
    // Trailing blanks leave start at the end of the text; without this test they would add an
    // empty word.
    if (i > start) out->emplace_back(text.substr(start, i - start));
  }
}

bool ReadPSVBool(std::string_view text, const PSVColumn& column, bool* out) {
  // A DEC column takes exactly "0" or "1". The words below apply to STRING columns only, and HEX
  // is refused.
  if (column.encoding == PSV_COLUMN_DEC) {
    if (text == "0") {
      *out = false;
      return true;
    }
    if (text == "1") {
      *out = true;
      return true;
    }
    return false;
  }
  if (column.encoding != PSV_COLUMN_STRING) return false;
  static const char* const kTrue[] = {"true", "t", "1", "yes", "y", "enable", "enabled", "on"};
  static const char* const kFalse[] = {"false", "f", "0", "no", "n", "disable", "disabled", "off"};
  auto prefixOf = [&](const char* word) {
    size_t n = std::strlen(word);
    if (text.size() > n) return false;
    // The word is cut to the length of text, so abbreviations match in either case: "EN" is
    // compared with "en" from "enable".
    return EqualsNoCase(text, std::string(word, text.size()).c_str());
  };
  // The order matters for ambiguous prefixes: "o" begins both "on" and "off" and reads as true
  // because these words come first.
  for (const char* w : kTrue) {
    if (prefixOf(w)) {
      *out = true;
      return true;
    }
  }
  for (const char* w : kFalse) {
    if (prefixOf(w)) {
      *out = false;
      return true;
    }
  }
  return false;
}

bool ReadPSVUnsigned(std::string_view text, const PSVColumn& column, uint32_t maxBytes, uint64_t* out) {
  // Shifting a 64-bit value by 64 is undefined, so eight bytes or more get their own branch. For
  // maxBytes 4 the limit is 4294967295.
  const uint64_t limit = maxBytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * maxBytes)) - 1;
  if (column.encoding == PSV_COLUMN_DEC) {
    uint64_t v = 0;
    for (char c : text) {
      if (!IsDigit(c)) return false;
      // The test below runs before the multiplication, so v cannot wrap. With a limit of 255 and v
      // at 25, the digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 24 and is refused.
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Values beyond the member's range are refused rather than wrapped.
      if (v > (limit - d) / 10) return false;
      v = v * 10 + d;
    }
    *out = v;
    return true;
  }
  if (column.encoding == PSV_COLUMN_HEX) {
    // Only whole bytes are accepted, and at most eight, so the shifts below lose no digit. The
    // column width counts bytes, not digits.
    if (text.size() % 2 != 0 || text.size() / 2 > column.width || text.size() / 2 > 8) return false;
    uint64_t v = 0;
    for (char c : text) {
      int d = tzl::HexDigitValue(static_cast<unsigned char>(c));
      if (d < 0) return false;
      v = v << 4 | static_cast<uint64_t>(d);
    }
    if (v > limit) return false;
    *out = v;
    return true;
  }
  return false;
}

bool ReadPSVKey(std::string_view text, const PSVColumn& column, Key* out) {
  // An odd length is rounded down here; comparing the consumed length below has to catch it.
  if (text.size() / 2 > column.width) return false;
  Key k;
  if (k.FromHex(text.data(), text.size()) != text.size()) return false;
  *out = k;
  return true;
}

std::string WritePSVUnsigned(uint64_t value, const PSVColumn& column) {
  // The largest 64-bit value has 20 decimal digits, or 16 in hex.
  char buffer[24];
  size_t n = column.encoding == PSV_COLUMN_HEX ? tzl::FormatHex(buffer, buffer + sizeof buffer, value)
                                               : tzl::FormatDecimal(buffer, buffer + sizeof buffer, value);
  // The padding below matters for reading back: 0xABC has three digits, and ReadPSVUnsigned
  // refuses an odd count.
  std::string text(buffer, n);
  // A hex value is read in whole bytes.
  if (column.encoding == PSV_COLUMN_HEX && text.size() % 2) text.insert(text.begin(), '0');
  return text;
}

// The format comes from the caller, so its placeholders must match the arguments passed here in
// number and order. The same holds for the report functions that follow.
void ReportPSV(tzl::DiagLevel level, const char* format, const std::string& source) {
  TZL_LOG(level, kChannel, format, source);
}
void ReportPSVField(tzl::DiagLevel level, const char* format, const std::string& name) {
  TZL_LOG(level, kChannel, format, name);
}
void ReportPSVLine(const char* format, const std::string& source, uint32_t line) {
  TZL_LOG(tzl::DIAG_ERROR, kChannel, format, source, line);
}
void ReportPSVColumn(const char* format, const std::string& source, const std::string& column) {
  TZL_LOG(tzl::DIAG_ERROR, kChannel, format, source, column);
}
void ReportPSVData(const char* format, const std::string& source, uint32_t line, const std::string& column,
                   int32_t index) {
  TZL_LOG(tzl::DIAG_ERROR, kChannel, format, source, line, column, index);
}

void ReportPSVBadValue(const std::string& source, uint32_t line, const PSVColumn& column, std::string_view value) {
  Refusal("in PSV file '" + source + "', line " + std::to_string(line) + ": bad data for column '" + column.name +
          "' (index " + std::to_string(column.index) + ")")
      .Field("value")
      .Value(value)
      .Must(std::string("fit the column's type ") + PSVEncodingName(column.encoding) + ":" +
            std::to_string(column.width))
      .Log(kChannel);
}

int PSVReaderWriterBase::ParseLine(std::string_view line) {
  // Counted before any other step, so comments and refused lines are included and messages give
  // the line's place in the file.
  ++m_line;
  // Lines starting with '#' go to the header even between data rows, so a row whose first cell
  // begins with '#' cannot be read as data.
  if (!m_header.HasHeaderLine() || (!line.empty() && line[0] == '#')) {
    if (!m_header.ParseLine(line)) {
      Refusal("in PSV file '" + m_source + "', line " + std::to_string(m_line) + ": invalid header line")
          .Field(m_header.error())
          .Log(kChannel);
      return PSV_LINE_ERROR;
    }
    // Runs after every line the header accepts, comments included, so BindColumns must bear being
    // called repeatedly and before any column is known.
    return BindColumns() ? PSV_LINE_HANDLED : PSV_LINE_ERROR;
  }
  size_t pos = 0;
  while (pos < line.size() && IsPSVBlank(line[pos])) ++pos;
  const size_t numColumns = m_header.GetNumColumns();
  auto ReportColumnCount = [&](const char* what) {
    // Cells are one more than bars: "a|b|c" has two bars and three cells.
    const size_t found = static_cast<size_t>(std::count(line.begin(), line.end(), '|')) + 1;
    Refusal(std::string(what) + " in PSV file '" + m_source + "', line " + std::to_string(m_line))
        .Field("columns")
        .Number(found)
        .Must("be the header's " + std::to_string(numColumns))
        .Log(kChannel);
  };
  // With no columns, the first write to m_spans below would be out of range.
  if (numColumns == 0) {
    ReportPSVLine("too many columns in PSV file '%s', line %d", m_source, m_line);
    return PSV_LINE_ERROR;
  }
  m_spans.resize(numColumns);
  for (size_t i = 0;; ++i) {
    size_t bar = line.find('|', pos);
    size_t end = bar == std::string_view::npos ? line.size() : bar;
    std::string_view value = line.substr(pos, end - pos);
    while (!value.empty() && IsPSVBlank(value.back())) value.remove_suffix(1);
    // Empty cells keep their place: "us||x" gives three spans with the middle one empty. Whether a
    // column may be empty is not decided here.
    m_spans[i] = value;
    if (bar == std::string_view::npos) {
      // Reached at the last cell of the line. The check further down keeps i below numColumns, so
      // this holds only when the counts are equal.
      if (i + 1 >= numColumns) return PSV_LINE_DATA;
      ReportColumnCount("missing columns");
      return PSV_LINE_ERROR;
    }
    // A bar after the last expected cell means one cell too many, even if nothing follows it:
    // "a|b|" is refused for two columns. Stopping here also keeps the next write inside m_spans.
    if (i + 1 == numColumns) {
      ReportColumnCount("too many columns");
      return PSV_LINE_ERROR;
    }
    pos = bar + 1;
    while (pos < line.size() && IsPSVBlank(line[pos])) ++pos;
  }
}

}  // namespace internal
}  // namespace quarn
