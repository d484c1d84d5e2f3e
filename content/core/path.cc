/*
 * Holds a path as decoded name bytes plus one descriptor per component, giving its offset, length
 * and following separator, and converts between that form and escaped text. Parse builds both
 * arrays aside and stores them once the whole text is accepted, while Render walks them to produce
 * text again. Small paths stay in inline arrays and larger ones use vectors, so code that fills a
 * path calls Reserve first and then writes through Desc and Text. A bad input yields a path marked
 * invalid, and Join passes that state on.
 */
#include "content/core/path.h"

#include <cstring>

#include "net/base/diag_log.h"
#include "net/base/util.h"

namespace quarn {

namespace {

bool IsSeparator(char c) { return c == '/' || c == ':'; }

// The separators and '#' have a meaning in the text, so as name bytes they need escaping just like
// unprintable ones.
bool IsPlain(uint8_t b) { return b >= 0x20 && b <= 0x7e && b != ':' && b != '/' && b != '#'; }

// The bounds test comes first, so callers may pass an index at or past the end.
bool IsPair(std::string_view text, size_t i) {
  return i + 1 < text.size() && tzl::HexDigitValue(static_cast<unsigned char>(text[i])) >= 0 &&
         tzl::HexDigitValue(static_cast<unsigned char>(text[i + 1])) >= 0;
}

}  // namespace

Path::Path(const Path& other) { CopyFrom(other); }

Path::Path(Path&& other) noexcept
    : m_heapDesc(std::move(other.m_heapDesc)),
      m_heapText(std::move(other.m_heapText)),
      m_numComponents(other.m_numComponents),
      m_textLength(other.m_textLength),
      m_invalid(other.m_invalid) {
  // The inline arrays cannot be moved like the vectors, so they are copied whole whether or not
  // they are in use.
  std::memcpy(m_inlineDesc, other.m_inlineDesc, sizeof m_inlineDesc);
  std::memcpy(m_inlineText, other.m_inlineText, sizeof m_inlineText);
  // Resets the counts in the source, which would otherwise describe vectors that have just been
  // emptied.
  other.Clear();
}

Path& Path::operator=(const Path& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

Path& Path::operator=(Path&& other) noexcept {
  if (this != &other) {
    m_heapDesc = std::move(other.m_heapDesc);
    m_heapText = std::move(other.m_heapText);
    std::memcpy(m_inlineDesc, other.m_inlineDesc, sizeof m_inlineDesc);
    std::memcpy(m_inlineText, other.m_inlineText, sizeof m_inlineText);
    m_numComponents = other.m_numComponents;
    m_textLength = other.m_textLength;
    m_invalid = other.m_invalid;
    other.Clear();
  }
  return *this;
}

void Path::CopyFrom(const Path& other) {
  // Storage has to be sized before Desc and Text are used below.
  Reserve(other.m_numComponents, other.m_textLength);
  m_numComponents = other.m_numComponents;
  m_textLength = other.m_textLength;
  m_invalid = other.m_invalid;
  for (size_t i = 0; i < m_numComponents; ++i) Desc(i) = other.Desc(i);
  if (m_textLength) std::memcpy(Text(), other.Text(), m_textLength);
}

void Path::Clear() {
  m_heapDesc.clear();
  m_heapText.clear();
  m_numComponents = 0;
  m_textLength = 0;
  m_invalid = false;
}

// Descriptors and text choose inline or heap storage separately, so a long single name needs a
// vector for its text alone. Old contents are not carried across a switch; callers write the new
// ones afterwards.
void Path::Reserve(size_t components, size_t textLength) {
  if (components > kInlineComponents) {
    m_heapDesc.resize(components);
  } else {
    m_heapDesc.clear();
  }
  if (textLength > kInlineText) {
    m_heapText.resize(textLength);
  } else {
    m_heapText.clear();
  }
}

Path Path::MakeInvalid() {
  Path p;
  p.m_invalid = true;
  return p;
}

Path Path::Root() {
  Path p;
  p.m_numComponents = 1;
  // One component without bytes, followed by a slash, is how "/" is stored.
  p.m_inlineDesc[0] = Descriptor{0, 0, SEP_SLASH};
  return p;
}

void Path::Parse(std::string_view text) {
  Clear();
  if (text.empty()) return;
  // Offsets and the text length are narrowed to uint16_t further down, and those casts count on
  // this limit.
  if (text.size() > MAX_TEXT) {
    m_invalid = true;
    return;
  }
  // Decoded bytes never outnumber the text, and components never outnumber its bytes + 1.
  std::vector<Descriptor> descs;
  uint8_t bytesInline[kInlineText];
  std::vector<uint8_t> bytesHeap;
  uint8_t* bytes = bytesInline;
  if (text.size() > kInlineText) {
    bytesHeap.resize(text.size());
    bytes = bytesHeap.data();
  }
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = used;
    const size_t componentStart = i;
    bool escaped = false;
    while (i < text.size() && !IsSeparator(text[i])) {
      char c = text[i];
      if (c == '#') {
        // A mark opens an escape if two hex digits follow it. In "a#2f3a#b" the bytes 2f and 3a
        // become part of one name, a/:b, and do not act as separators; the second mark closes the
        // escape.
        if (!escaped && IsPair(text, i + 1)) {
          escaped = true;
          ++i;
          continue;
        }
        // A closing mark, or a '#' that starts nothing: dropped.
        escaped = false;
        ++i;
        continue;
      }
      if (escaped) {
        if (IsPair(text, i)) {
          bytes[used++] = static_cast<uint8_t>(tzl::HexDigitValue(static_cast<unsigned char>(text[i])) << 4 |
                                               tzl::HexDigitValue(static_cast<unsigned char>(text[i + 1])));
          i += 2;
          continue;
        }
        // Anything but a digit pair ends the escape without a closing mark, so "#41zz" decodes to
        // "Azz".
        escaped = false;
      }
      bytes[used++] = static_cast<uint8_t>(c);
      ++i;
    }
    const size_t length = used - start;
    // Only a text that starts with a separator has an empty first component; a component
    // whose text decodes to no bytes ("#") is not a name.
    const bool emptyName = length == 0 && (!descs.empty() || i != componentStart);
    // The length limit keeps the uint8_t cast of the descriptor exact. Components accepted earlier
    // are dropped as well, since one bad name makes the whole path invalid.
    if (emptyName || length > MAX_LENGTH) {
      Clear();
      m_invalid = true;
      return;
    }
    uint8_t sep = SEP_NONE;
    if (i < text.size()) {
      const char kind = text[i];
      // A run of the same separator counts once, so "a//b" equals "a/b". A different one is left
      // for the next round, where "a/:b" gives an empty second name and becomes invalid.
      sep = kind == '/' ? SEP_SLASH : SEP_COLON;
      while (i < text.size() && text[i] == kind) ++i;
    }
    descs.push_back(Descriptor{static_cast<uint16_t>(start), static_cast<uint8_t>(length), sep});
  }
  Reserve(descs.size(), used);
  m_numComponents = static_cast<uint16_t>(descs.size());
  m_textLength = static_cast<uint16_t>(used);
  for (size_t k = 0; k < descs.size(); ++k) Desc(k) = descs[k];
  if (used) std::memcpy(Text(), bytes, used);
}

// Takes the name as raw bytes: '#' is not decoded and '/' does not split it. An empty name with a
// separator gives a path such as "/", and without one gives the empty path.
void Path::SetSingle(const void* name, size_t length, Separator separator) {
  Clear();
  if (length == 0 && separator == SEP_NONE) return;
  if (length > MAX_LENGTH) {
    m_invalid = true;
    return;
  }
  Reserve(1, length);
  m_numComponents = 1;
  m_textLength = static_cast<uint16_t>(length);
  m_inlineDesc[0] = Descriptor{0, static_cast<uint8_t>(length), separator};
  if (length) std::memcpy(Text(), name, length);
}

std::string_view Path::Component(size_t i) const {
  const Descriptor& d = Desc(i);
  return std::string_view(reinterpret_cast<const char*>(Text()) + d.offset, d.length);
}

Path Path::Join(const Path& base, const Path& relative) {
  if (!base.IsValid() || !relative.IsValid()) return MakeInvalid();
  // An empty base gives the relative path as it is, and two empty paths give the root.
  if (base.m_numComponents == 0) return relative.m_numComponents ? relative : Root();
  if (relative.m_numComponents == 0) {
    Path result(base);
    Descriptor& last = result.Desc(result.m_numComponents - 1);
    // Joining with an empty path closes the base: "a" becomes "a/", while "a:" keeps its colon.
    if (last.separator == SEP_NONE) last.separator = SEP_SLASH;
    return result;
  }
  size_t skip = 0;
  uint8_t lastSep = base.Desc(base.m_numComponents - 1).separator;
  uint8_t joinSep = SEP_SLASH;
  // An empty first component means that the relative path starts with a separator. It is dropped
  // and its separator becomes the joint: "a" and ":b" give "a:b", "a/" and "/b" give "a/b", but
  // "a/" and ":b" conflict and give an invalid path.
  if (relative.Desc(0).length == 0) {
    skip = 1;
    joinSep = relative.Desc(0).separator;
    if (lastSep != SEP_NONE && lastSep != joinSep) return MakeInvalid();
  }
  const size_t count = base.m_numComponents + relative.m_numComponents - skip;
  const size_t textLength = size_t{base.m_textLength} + relative.m_textLength;
  if (count > 0xffff || textLength > MAX_TEXT) return MakeInvalid();
  Path result;
  result.Reserve(count, textLength);
  result.m_numComponents = static_cast<uint16_t>(count);
  result.m_textLength = static_cast<uint16_t>(textLength);
  for (size_t k = 0; k < base.m_numComponents; ++k) result.Desc(k) = base.Desc(k);
  Descriptor& last = result.Desc(base.m_numComponents - 1);
  if (last.separator == SEP_NONE) last.separator = joinSep;
  for (size_t k = skip; k < relative.m_numComponents; ++k) {
    Descriptor d = relative.Desc(k);
    // The relative text is placed behind the base text, so its offsets move by that length: with
    // base "ab", offset 0 becomes 2. A skipped component has no bytes, so the text can still be
    // copied whole.
    d.offset = static_cast<uint16_t>(d.offset + base.m_textLength);
    result.Desc(base.m_numComponents + k - skip) = d;
  }
  if (base.m_textLength) std::memcpy(result.Text(), base.Text(), base.m_textLength);
  if (relative.m_textLength) std::memcpy(result.Text() + base.m_textLength, relative.Text(), relative.m_textLength);
  return result;
}

// Counts the full length even when characters no longer fit, so a null buffer with capacity 0
// measures the text. A terminator is written just when the result is below the capacity. An
// invalid path renders as empty text.
size_t Path::Render(char* buffer, size_t capacity) const {
  size_t n = 0;
  auto put = [&](char c) {
    if (n < capacity) buffer[n] = c;
    ++n;
  };
  if (!m_invalid) {
    for (size_t i = 0; i < m_numComponents; ++i) {
      const Descriptor& d = Desc(i);
      const uint8_t* p = Text() + d.offset;
      bool escaped = false;
      for (size_t k = 0; k < d.length; ++k) {
        const bool plain = IsPlain(p[k]);
        // The two flags are equal exactly when the mode has to change, and a mark is written at
        // each change: the bytes 'a', 2f, 'b' become "a#2f#b".
        if (plain == escaped) {
          put('#');
          escaped = !plain;
        }
        if (plain) {
          put(static_cast<char>(p[k]));
        } else {
          put(tzl::HexDigit(p[k] >> 4));
          put(tzl::HexDigit(p[k]));
        }
      }
      if (escaped) put('#');
      if (d.separator == SEP_SLASH) put('/');
      if (d.separator == SEP_COLON) put(':');
    }
  }
  if (n < capacity) buffer[n] = '\0';
  return n;
}

std::string Path::ToString() const {
  std::string s(Render(nullptr, 0), '\0');
  // The extra one lets Render write its terminator onto the string's own, which is allowed because
  // the value is zero.
  Render(s.data(), s.size() + 1);
  return s;
}

bool Path::SystemText(std::string* out) const {
  out->clear();
  if (m_invalid) return false;
  for (size_t i = 0; i < m_numComponents; ++i) {
    std::string_view c = Component(i);
    // Names are written without escapes here, so a '/' inside one would read as a separator and a
    // zero byte would end the text early. On such a refusal out may already hold the earlier
    // components.
    if (c.find('\0') != std::string_view::npos || c.find('/') != std::string_view::npos) return false;
    out->append(c);
    const uint8_t sep = Desc(i).separator;
    if (sep == SEP_SLASH) out->push_back('/');
    if (sep == SEP_COLON) out->push_back(':');
  }
  return true;
}

// Compares decoded names and separators, not spelling or storage: "#61#" equals "a", while "a/"
// differs from "a".
bool operator==(const Path& a, const Path& b) {
  if (a.m_invalid != b.m_invalid || a.m_numComponents != b.m_numComponents) return false;
  for (size_t i = 0; i < a.m_numComponents; ++i) {
    if (a.Component(i) != b.Component(i) || a.SeparatorAfter(i) != b.SeparatorAfter(i)) return false;
  }
  return true;
}

void DiagAppend(tzl::DiagFormatter& record, const Path& path) { record.AppendString(path.ToString()); }

}  // namespace quarn
