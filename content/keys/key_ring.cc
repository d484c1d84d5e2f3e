/*
 * Turns keyring text into a list of id and value pairs and answers lookups from it. Parse splits
 * the text into lines, ParseLine decodes each one, and AddKey applies the length and duplicate
 * rules before storing. GetKey searches the list first and then asks the fallback, which the ring
 * does not own and which must stay alive while it is set.
 */
#include "content/keys/key_ring.h"

#include <cstring>

#include "content/util/bit_array.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {
constexpr const char* kChannel = "KeyRing";
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsNameChar(char c) { return IsAlphaNumeric(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead just
// before the memory is released.
void Wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}
}  // namespace

KeyRing::~KeyRing() {
  // Key material does not outlive the ring in freed memory.
  if (!m_entries.empty()) Wipe(m_entries.data(), m_entries.size() * sizeof(Entry));
}

bool KeyRing::ParseLine(std::string_view line, Key* keyId, Key* keyValue, bool* hasKey) {
  *hasKey = false;
  // Tested before blanks are trimmed, so the marker counts only at the very start of the line;
  // after a leading space, "##" begins an ordinary comment.
  if (line.size() >= 2 && line[0] == '#' && line[1] == '#') line.remove_prefix(2);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return true;
  size_t n = 0;
  while (n < line.size() && IsNameChar(line[n])) ++n;
  if (n < 4 || line.compare(0, 4, "key-") != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to parse key-id field");
    return false;
  }
  // For "key-00112233 = 0a0b" the name ends at n = 12 and the value starts at v = 15. The id is
  // then read from the 8 digits after the prefix.
  size_t v = n;
  while (v < line.size() && (IsBlank(line[v]) || line[v] == '=')) ++v;
  if (v == line.size()) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to locate key-value before finding EOL");
    return false;
  }
  Key id;
  Key value;
  id.FromHex(line.data() + 4, n - 4);
  value.FromHex(line.data() + v, line.size() - v);
  if (id.empty() || value.empty()) return false;
  *keyId = id;
  *keyValue = value;
  *hasKey = true;
  return true;
}

Result KeyRing::Parse(const char* buffer, size_t length) {
  if (!TZL_CHECK(buffer != nullptr)) return E_INVALID_ARGUMENT;
  std::string_view text(buffer, length);
  size_t pos = 0;
  int lineNumber = 0;
  // The bound includes text.size() so that empty text, or the empty rest after a final LF, passes
  // once as a blank line. A CR before the LF is trimmed as a blank by ParseLine.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    ++lineNumber;
    Key id;
    Key value;
    bool hasKey = false;
    if (!ParseLine(line, &id, &value, &hasKey)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to parse keyring at line '%d'", lineNumber);
      Wipe(&value, sizeof value);
      return E_DATA_ERROR;
    }
    if (hasKey && !AddKey(id, value)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to add key to keyring");
      Wipe(&value, sizeof value);
      return E_DATA_ERROR;
    }
    Wipe(&value, sizeof value);
    if (end == text.size()) break;
    pos = end + 1;
  }
  return E_SUCCESS;
}

bool KeyRing::AddKey(const Key& keyId, const Key& keyValue) {
  if (keyId.size() < 4 || keyId.size() > 16) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load key-id, length = %d", static_cast<int>(keyId.size()));
    return false;
  }
  if (keyValue.size() > 16) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load key-value, length = %d", static_cast<int>(keyValue.size()));
    return false;
  }
  for (const Entry& e : m_entries) {
    if (e.id == keyId) {
      // Repeating a pair is harmless and succeeds without a second entry. The same id with another
      // value is refused, which makes Parse stop with E_DATA_ERROR; ids in the ring therefore stay
      // unique.
      if (e.value == keyValue) {
        TZL_LOG(tzl::DIAG_WARNING, kChannel, "duplicate key entry ignored for keyring");
        return true;
      }
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "duplicate key-id detected with diffent key-values");
      return false;
    }
  }
  if (m_entries.size() == m_entries.capacity() && !m_entries.empty()) {
    // Grow by hand so that the old block is wiped before it is freed.
    std::vector<Entry> bigger;
    // Reserving before the assign leaves room for the push_back below. Otherwise that call could
    // reallocate by itself and free a block of keys without wiping it.
    bigger.reserve(m_entries.capacity() * 2);
    bigger.assign(m_entries.begin(), m_entries.end());
    Wipe(m_entries.data(), m_entries.size() * sizeof(Entry));
    m_entries.swap(bigger);
  }
  m_entries.push_back({keyId, keyValue});
  return true;
}

uint32_t KeyRing::GetKey(const void* keyId, size_t keyIdLength, void* destination, size_t capacity, uint32_t flags) {
  if (keyIdLength < 4 || keyIdLength > 16) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid key-id requested");
    return 0;
  }
  KeyRef wanted(keyId, keyIdLength);
  for (const Entry& e : m_entries) {
    if (KeyRef(e.id) == wanted) {
      // The full value size is returned even when the copy is cut short: a 16-byte value with
      // capacity 8 copies 8 bytes and returns 16. A null destination therefore just asks for the
      // size.
      if (destination) std::memcpy(destination, e.value.data(), std::min(capacity, e.value.size()));
      return static_cast<uint32_t>(e.value.size());
    }
  }
  // Reached only for an id of valid length that the ring lacks. The flags play no part in the
  // ring's own search and are simply passed on.
  if (m_fallback) return m_fallback->GetKey(keyId, keyIdLength, destination, capacity, flags);
  return 0;
}

}  // namespace quarn
