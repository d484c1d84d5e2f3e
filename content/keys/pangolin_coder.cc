/*
 * Keeps its own copy of the user key and XORs buffers with the Salsa20 key stream made from it.
 * Apply needs a key unless there are no bytes to code. Reset, which the destructor also calls,
 * wipes the copy.
 */
#include "content/keys/pangolin_coder.h"

#include <cstring>

#include "content/crypto/stream_ciphers.h"
#include "net/base/diag_log.h"

namespace quarn {

PangolinCoder::PangolinCoder(const void* key, size_t size) {
  if (!TZL_CHECK(size == 0 || size == 16 || size == 32)) return;
  if (size != 0) std::memcpy(m_userKey.bytes, key, size);
  m_userKey.size = static_cast<uint32_t>(size);
}

PangolinCoder::~PangolinCoder() { Reset(); }

PangolinCoder::PangolinCoder(const PangolinCoder& other) : m_userKey(other.m_userKey) {}

PangolinCoder& PangolinCoder::operator=(const PangolinCoder& other) {
  // All 32 bytes are copied, so a 16-byte key that replaces a 32-byte one leaves none of the old
  // bytes behind.
  if (this != &other) m_userKey = other.m_userKey;
  return *this;
}

void PangolinCoder::Reset() {
  SecureWipe(m_userKey.bytes, sizeof m_userKey.bytes);
  m_userKey.size = 0;
}

void PangolinCoder::Apply(void* buffer, const Key& fileKey, uint64_t offset, uint32_t size) const {
  if (size == 0) return;
  if (!TZL_CHECK(fileKey.size() >= 8) || !TZL_CHECK(m_userKey.size != 0)) return;
  Salsa20XorAt(m_userKey.bytes, m_userKey.size, fileKey.data() + fileKey.size() - 8, offset,
               static_cast<uint8_t*>(buffer), size);
}

}  // namespace quarn
