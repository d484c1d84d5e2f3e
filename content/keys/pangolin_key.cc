/*
 * Holds a user key and loads it from a .pk file, checking length and checksum before the caller's
 * object is touched. Load builds the path, reads up to 64 bytes, and assigns out once both checks
 * have passed. It wipes its read buffer on each return after the read, and the destructor wipes
 * the key itself.
 */
#include "content/keys/pangolin_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "net/base/diag_log.h"
#include "net/base/file_functions.h"
#include "net/base/md5.h"

namespace quarn {

namespace {
void Wipe(void* p, size_t n) {
  // Stores through a volatile pointer may not be dropped by the compiler, as a plain memset of
  // memory about to go away could be.
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}
}  // namespace

PangolinKey::PangolinKey(const uint8_t* bytes, uint32_t size) {
  if (!TZL_CHECK(IsValidSize(size))) return;
  if (size) std::memcpy(m_bytes, bytes, size);
  m_size = size;
}

PangolinKey& PangolinKey::operator=(const PangolinKey& other) {
  if (this != &other) {
    std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    m_size = other.m_size;
  }
  return *this;
}

PangolinKey::~PangolinKey() { Wipe(m_bytes, sizeof m_bytes); }

Result PangolinKey::Load(const std::string& fileName, const std::string& directory, PangolinKey* out) {
  if (fileName.empty()) {
    *out = PangolinKey();
    return E_SUCCESS;
  }
  std::string path = directory;
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  path += fileName;
  path += ".pk";
  const char* C = "PangolinKey";
  int fd = tzl_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    TZL_LOG(tzl::DIAG_ERROR, C, "Failed to open Pangolin Key - %s", path);
    return E_INVALID_PANGOLINKEY;
  }
  // Larger than the 36 bytes of the longest valid file, so a file that is too long shows a wrong
  // length instead of being cut to a valid one.
  uint8_t data[64];
  size_t length = 0;
  while (length < sizeof data) {
    ssize_t n = ::read(fd, data + length, sizeof data - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  if (length != 20 && length != 36) {
    TZL_LOG(tzl::DIAG_ERROR, C, "Unsupported Pangolin Key - %s: length %d", path, static_cast<int>(length));
    Wipe(data, sizeof data);
    return E_INVALID_PANGOLINKEY;
  }
  // A 20-byte file holds a 16-byte key and a 36-byte file a 32-byte one; the last 4 bytes are the
  // checksum.
  const uint32_t size = static_cast<uint32_t>(length - 4);
  uint8_t digest[16];
  tzl::MD5(digest, data, size);
  if (std::memcmp(digest, data + size, 4) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, C, "Broken Pangolin Key - %s", path);
    Wipe(data, sizeof data);
    return E_INVALID_PANGOLINKEY;
  }
  *out = PangolinKey(data, size);
  Wipe(data, sizeof data);
  return E_SUCCESS;
}

}  // namespace quarn
