/*
 * Implements fixed-capacity binary keys and byte spans: construction from raw bytes or hex,
 * ordering, hashing and text forms for paths, streams and log records. Sizes handed in from
 * outside pass through one clamp before they are narrowed to the size byte, so the copies stay
 * inside the key's array. Comparison, hashing and output use the first size bytes and ignore what
 * lies behind them.
 */
#include "content/core/key.h"

#include <algorithm>
#include <ostream>

#include "net/base/diag_log.h"
#include "net/base/util.h"

namespace quarn {

namespace {

// If the check yields false, an oversized value is cut to 23, which fits both the uint8_t casts
// and the 23-byte arrays.
size_t CheckedSize(size_t size) {
  if (!TZL_CHECK(size <= Key::MAX_SIZE)) return Key::MAX_SIZE;
  return size;
}

}  // namespace

KeyRef::KeyRef(const void* data, size_t size)
    : m_data(static_cast<const uint8_t*>(data)), m_size(static_cast<uint8_t>(CheckedSize(size))) {}

KeyRef::KeyRef(const Key& key) : m_data(key.data()), m_size(static_cast<uint8_t>(key.size())) {}

bool operator<(KeyRef a, KeyRef b) {
  size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

Key::Key(const void* data, size_t size) {
  m_size = static_cast<uint8_t>(CheckedSize(size));
  if (m_size) std::memcpy(m_bytes, data, m_size);
}

void Key::StoreRaw(void* slot, const void* data, size_t size) {
  size = CheckedSize(size);
  auto* out = static_cast<uint8_t*>(slot);
  out[0] = static_cast<uint8_t>(size);
  if (size) std::memcpy(out + 1, data, size);
}

unsigned Key::FromHex(const char* text, size_t length) {
  size_t count = 0;
  while (count < length && tzl::HexDigitValue(static_cast<unsigned char>(text[count])) >= 0) ++count;
  // Judging the digit count before the first write is what leaves the key unchanged on a refusal.
  if (count == 0 || count % 2 != 0 || count > 2 * MAX_SIZE) return 0;
  for (size_t i = 0; i < count / 2; ++i) {
    m_bytes[i] = static_cast<uint8_t>(tzl::HexDigitValue(static_cast<unsigned char>(text[2 * i])) << 4 |
                                      tzl::HexDigitValue(static_cast<unsigned char>(text[2 * i + 1])));
  }
  m_size = static_cast<uint8_t>(count / 2);
  return static_cast<unsigned>(count);
}

char* Key::ToHex(char* buffer) const {
  buffer[tzl::HexEncode(m_bytes, m_size, buffer)] = '\0';
  return buffer;
}

std::string Key::ToHex() const {
  char buffer[HEX_BUFFER_SIZE];
  return ToHex(buffer);
}

unsigned Key::ToCdnPath(char* buffer, size_t capacity) const {
  const unsigned needed = 2 * m_size + 6;
  if (capacity < 7) {
    if (capacity != 0) buffer[0] = '\0';
    return needed;
  }
  // Whole bytes that fit after the six prefix characters and the terminator: capacity 11 leaves 4
  // characters, so 2 bytes.
  size_t n = std::min<size_t>(capacity - 7, 2 * m_size) / 2;
  buffer[6 + tzl::HexEncode(m_bytes, n, buffer + 6)] = '\0';
  buffer[0] = m_size >= 1 ? tzl::HexDigit(m_bytes[0] >> 4) : '0';
  // The whole byte is passed, so this relies on HexDigit using the low four bits. Positions
  // without a key byte show as '0'.
  buffer[1] = m_size >= 1 ? tzl::HexDigit(m_bytes[0]) : '0';
  buffer[2] = '/';
  buffer[3] = m_size >= 2 ? tzl::HexDigit(m_bytes[1] >> 4) : '0';
  buffer[4] = m_size >= 2 ? tzl::HexDigit(m_bytes[1]) : '0';
  buffer[5] = '/';
  return needed;
}

std::ostream& PrintKey(std::ostream& out, const Key& key) {
  char buffer[Key::HEX_BUFFER_SIZE];
  return out << key.ToHex(buffer);
}

std::ostream& operator<<(std::ostream& out, const Key& key) { return PrintKey(out, key); }

tzl::DiagFormatter& AppendKey(tzl::DiagFormatter& record, KeyRef key) {
  char buffer[Key::HEX_BUFFER_SIZE];
  Key(key).ToHex(buffer);
  record.AppendString(buffer);
  return record;
}

Span Span::ClampBelow(uint64_t limit) const {
  if (offset > limit) return Span{offset, 0};
  // Subtracting from limit cannot wrap after the test above, while offset + size could for a whole
  // span. For {10, 100} and limit 50 this gives min(40, 100) = 40.
  return Span{offset, std::min(limit - offset, size)};
}

tzl::DiagFormatter& FormatSpan(tzl::DiagFormatter& record, const Span& span) {
  char text[64];
  // Formatted apart so that the span fills one argument of record. Two 20-digit numbers and the 15
  // fixed characters need 56 bytes with the terminator.
  tzl::DiagFormatter f(text, sizeof text, "{offset=%d,size=%d}");
  f.AppendUInt64(span.offset);
  f.AppendUInt64(span.size);
  record.AppendString(f.Finish());
  return record;
}

}  // namespace quarn

size_t std::hash<quarn::Key>::operator()(const quarn::Key& key) const noexcept {
  // FNV-1a over the size and the bytes in use.
  uint64_t h = 0xcbf29ce484222325ull;
  // Mixing in the size first makes "ab" and "ab00" diverge before their bytes are read.
  h = (h ^ key.size()) * 0x100000001b3ull;
  for (size_t i = 0; i < key.size(); ++i) h = (h ^ key.data()[i]) * 0x100000001b3ull;
  return static_cast<size_t>(h);
}
