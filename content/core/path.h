// The content library's path value: byte-string components, each followed by a separator,
// with a reversible text form in which awkward bytes are written as "#hh...#" escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tzl {
class DiagFormatter;
}

namespace quarn {

class Path {
 public:
  enum Separator : uint8_t { SEP_NONE = 0, SEP_SLASH = 1, SEP_COLON = 2 };
  static constexpr size_t MAX_LENGTH = 63;  // bytes of one component
  static constexpr size_t MAX_TEXT = 65535;

  Path() = default;
  explicit Path(std::string_view text) { Parse(text); }
  Path(const Path& other);
  Path(Path&& other) noexcept;
  Path& operator=(const Path& other);
  Path& operator=(Path&& other) noexcept;
  ~Path() = default;

  // Replaces the path with the parsed text. Components of 0 (other than the first) or more
  // than 63 bytes, mixed separator runs and texts above 65,535 bytes give the invalid path.
  void Parse(std::string_view text);
  // One component holding the bytes; length 0 with SEP_NONE gives the empty path.
  void SetSingle(const void* name, size_t length, Separator separator);

  static Path MakeInvalid();
  static Path Root();

  // Valid: the empty path, or a path with components.
  bool IsValid() const { return !m_invalid; }
  bool IsEmpty() const { return !m_invalid && m_numComponents == 0; }
  size_t NumComponents() const { return m_numComponents; }
  std::string_view Component(size_t i) const;
  Separator SeparatorAfter(size_t i) const { return static_cast<Separator>(Desc(i).separator); }
  bool IsAbsolute() const { return m_numComponents > 0 && Desc(0).length == 0; }

  static Path Join(const Path& base, const Path& relative);
  static Path JoinText(const Path& base, std::string_view text) { return Join(base, Path(text)); }

  // Writes the escaped text form (as much as fits, with a NUL when there is room); returns
  // its full length without the NUL. An invalid path renders as the empty text.
  size_t Render(char* buffer, size_t capacity) const;
  std::string ToString() const;

  // The text handed to the operating system: the component bytes as they are, joined by their
  // separators. False when a component holds a byte that cannot stand in a file name there
  // (NUL or '/'), or for an invalid path.
  bool SystemText(std::string* out) const;

  friend bool operator==(const Path& a, const Path& b);

 private:
  struct Descriptor {
    uint16_t offset;
    uint8_t length;
    uint8_t separator;
  };
  static constexpr size_t kInlineComponents = 8;
  static constexpr size_t kInlineText = 64;

  const Descriptor& Desc(size_t i) const {
    return m_numComponents <= kInlineComponents ? m_inlineDesc[i] : m_heapDesc[i];
  }
  Descriptor& Desc(size_t i) { return m_numComponents <= kInlineComponents ? m_inlineDesc[i] : m_heapDesc[i]; }
  const uint8_t* Text() const { return m_textLength <= kInlineText ? m_inlineText : m_heapText.data(); }
  uint8_t* Text() { return m_textLength <= kInlineText ? m_inlineText : m_heapText.data(); }
  // Sizes the stores for the given counts; contents are not kept.
  void Reserve(size_t components, size_t textLength);
  void Clear();
  void CopyFrom(const Path& other);

  Descriptor m_inlineDesc[kInlineComponents] = {};
  std::vector<Descriptor> m_heapDesc;
  uint8_t m_inlineText[kInlineText] = {};
  std::vector<uint8_t> m_heapText;
  uint16_t m_numComponents = 0;
  uint16_t m_textLength = 0;
  bool m_invalid = false;
};

void DiagAppend(tzl::DiagFormatter& record, const Path& path);

}  // namespace quarn
