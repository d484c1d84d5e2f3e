// Keys of the content network (content keys, encoded keys and the keys of configurations,
// archives, indices and manifests), their non-owning view, and byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>

namespace tzl {
class DiagFormatter;
}

namespace quarn {

class Key;

// A view of key bytes owned elsewhere (at most Key::MAX_SIZE of them).
class KeyRef {
 public:
  KeyRef() = default;
  KeyRef(const void* data, size_t size);
  KeyRef(const Key& key);  // NOLINT: a key is viewed implicitly

  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

  friend bool operator==(KeyRef a, KeyRef b) {
    return a.m_size == b.m_size && (a.m_size == 0 || std::memcmp(a.m_data, b.m_data, a.m_size) == 0);
  }
  // Byte-wise unsigned over the shorter size; on a tie the shorter key is less.
  friend bool operator<(KeyRef a, KeyRef b);

 private:
  const uint8_t* m_data = nullptr;
  uint8_t m_size = 0;
};

// A key value of up to 23 bytes: a size byte followed by the bytes, 24 bytes in all. An empty
// key means that no key is given.
class Key {
 public:
  static constexpr size_t MAX_SIZE = 23;
  // Characters of the longest hex form with its terminator, rounded up as callers use it.
  static constexpr size_t HEX_BUFFER_SIZE = 48;

  Key() = default;
  Key(const void* data, size_t size);
  explicit Key(KeyRef ref) : Key(ref.data(), ref.size()) {}

  // Writes a size byte and the bytes into a 24-byte key slot of another record; bytes of the
  // slot beyond size are left as they were.
  static void StoreRaw(void* slot, const void* data, size_t size);

  // Decodes the leading hex digits of text (at most length characters); returns how many were
  // consumed, 0 when there are none, an odd count or more than 46 (the key is then unchanged).
  // What follows the digits is not looked at.
  unsigned FromHex(const char* text, size_t length);
  bool FromHex(const std::string& text) { return FromHex(text.data(), text.size()) == text.size() && !text.empty(); }

  // Lower-case hex and a terminator into buffer (2 * size + 1 bytes); returns buffer.
  char* ToHex(char* buffer) const;
  std::string ToHex() const;

  // "xx/yy/" followed by the whole hex form, cut to the capacity; returns 2 * size + 6, the
  // length of the complete text.
  unsigned ToCdnPath(char* buffer, size_t capacity) const;

  const uint8_t* data() const { return m_bytes; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  void Clear() { *this = Key(); }

  friend bool operator==(const Key& a, const Key& b) { return KeyRef(a) == KeyRef(b); }
  friend bool operator==(const Key& a, KeyRef b) { return KeyRef(a) == b; }
  friend bool operator<(const Key& a, const Key& b) { return KeyRef(a) < KeyRef(b); }

 private:
  uint8_t m_size = 0;
  uint8_t m_bytes[MAX_SIZE] = {};
};
static_assert(sizeof(Key) == 24, "a key is 24 bytes, size first");

// Writes the lower-case hex form to a stream.
std::ostream& PrintKey(std::ostream& out, const Key& key);
std::ostream& operator<<(std::ostream& out, const Key& key);

// Appends the lower-case hex form as the record's next string argument.
tzl::DiagFormatter& AppendKey(tzl::DiagFormatter& record, KeyRef key);
inline void DiagAppend(tzl::DiagFormatter& record, const Key& key) { AppendKey(record, key); }
inline void DiagAppend(tzl::DiagFormatter& record, KeyRef key) { AppendKey(record, key); }

// A byte range; {0, all ones} stands for the whole data.
struct Span {
  uint64_t offset = 0;
  uint64_t size = 0;

  static constexpr Span Whole() { return Span{0, ~uint64_t{0}}; }
  bool IsWhole() const { return offset == 0 && size == ~uint64_t{0}; }
  // The part of the span that lies below limit.
  Span ClampBelow(uint64_t limit) const;
  friend bool operator==(const Span& a, const Span& b) { return a.offset == b.offset && a.size == b.size; }
};

// Appends "{offset=%d,size=%d}" with both 64-bit values as the record's next string argument.
tzl::DiagFormatter& FormatSpan(tzl::DiagFormatter& record, const Span& span);
inline void DiagAppend(tzl::DiagFormatter& record, const Span& span) { FormatSpan(record, span); }

}  // namespace quarn

template <>
struct std::hash<quarn::Key> {
  size_t operator()(const quarn::Key& key) const noexcept;
};
