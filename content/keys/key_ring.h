// The keyring: key ids and key values read from a keyring text, with an optional fallback
// service for ids the ring does not hold.
//
// Text: one "key-<id hex> = <value hex>" per line (any run of blanks and '=' between them);
// blank lines and '#' comments are skipped; a leading "##" is dropped and the rest read as a
// key line. Ids are 4 to 16 bytes, values 1 to 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "content/core/key.h"
#include "content/keys/key_service.h"

namespace quarn {

class KeyRing : public IKeyService {
 public:
  KeyRing() = default;
  ~KeyRing() override;
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  // Adds the text's keys: E_SUCCESS or E_DATA_ERROR (keys before the bad line remain).
  Result Parse(const char* buffer, size_t length);
  bool AddKey(const Key& keyId, const Key& keyValue);
  uint32_t GetKey(const void* keyId, size_t keyIdLength, void* destination, size_t capacity, uint32_t flags) override;

  void SetFallback(IKeyService* fallback) { m_fallback = fallback; }
  size_t size() const { return m_entries.size(); }

  // One line without its LF: false when refused; *hasKey tells whether it held a key.
  static bool ParseLine(std::string_view line, Key* keyId, Key* keyValue, bool* hasKey);

 private:
  struct Entry {
    Key id;
    Key value;
  };
  std::vector<Entry> m_entries;
  IKeyService* m_fallback = nullptr;
};

}  // namespace quarn
