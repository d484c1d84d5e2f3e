/*
 * Reads and writes values under the current user's Software\Halvorn key and turns store failures
 * into a false return plus the thread's last error. The identifier is converted from UTF-8 to
 * UTF-16 on its way in and back on its way out. It is stored without a terminator, so its length
 * is known only from the value's byte count, which both directions must carry along.
 */
#include "base/registry/registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry_store/registry_store.h"
#include "platform/win32_error.h"

namespace Halvorn::Registry {

namespace {

namespace store = platform::registry;

constexpr char kRoot[] = "Software\\Halvorn\\";
constexpr char kErrorSubkey[] = "Halvorn Error";
constexpr char kUuidValue[] = "UserUUID";

bool Fail(uint32_t code) {
  platform::SetLastError(code);
  return false;
}

}  // namespace

bool BuildKeyPath(const char* subkey, char* out) {
  // Emptied first, so a refused path leaves a valid empty string. The root takes 17 characters and
  // the terminator one, so a subkey may have at most 242.
  out[0] = '\0';
  const std::string path = std::string(kRoot) + (subkey ? subkey : "");
  if (path.size() >= kKeyPathSize) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

bool ReadUserValue(const char* subkey, const char* value_name, uint32_t* type, void* buffer, uint32_t buffer_size,
                   uint32_t* size) {
  char key[kKeyPathSize];
  if (!BuildKeyPath(subkey, key)) return Fail(platform::kErrorInvalidParameter);
  if (type) *type = store::kRegDword;
  uint32_t code =
      store::QueryValue(store::Hive::kCurrentUser, key, value_name ? value_name : "", type, buffer, buffer_size, size);
  return code == 0 ? true : Fail(code);
}

bool WriteUserUuid(const char16_t* data, uint32_t byte_count) {
  char key[kKeyPathSize];
  // The result needs no check: 17 characters of root and 13 of subkey are far below the limit.
  BuildKeyPath(kErrorSubkey, key);
  uint32_t code = store::CreateKey(store::Hive::kCurrentUser, key);
  if (code == 0) code = store::SetValue(store::Hive::kCurrentUser, key, kUuidValue, store::kRegSz, data, byte_count);
  return code == 0 ? true : Fail(code);
}

bool StoreUserUuid(const char* text) {
  const std::string bytes = store::Utf8ToUtf16Le(text ? text : "");
  // The extra unit keeps the vector non-empty for an empty text and is left out of the byte count:
  // "short" gives 10 bytes in 6 units.
  std::vector<char16_t> units(bytes.size() / 2 + 1);
  std::memcpy(units.data(), bytes.data(), bytes.size());
  return WriteUserUuid(units.data(), static_cast<uint32_t>(bytes.size()));
}

bool ReadUserUuid(char* out, size_t size) {
  if (out == nullptr || size == 0) return Fail(platform::kErrorInvalidParameter);
  out[0] = '\0';
  std::vector<unsigned char> buffer(kUuidBufferSize);
  uint32_t type = 0, got = 0;
  if (!ReadUserValue(kErrorSubkey, kUuidValue, &type, buffer.data(), kUuidBufferSize, &got)) return false;
  std::string text;
  if (type == store::kRegSz) {
    // Ended by the value's size: the stored text carries no terminator.
    text = store::Utf16LeToUtf8(std::string(reinterpret_cast<const char*>(buffer.data()), got));
  } else if (type == store::kRegDword && got == 4) {
    // Little-endian: 00 28 6B EE gives 0xEE6B2800, which is 4000000000. The top byte is cast
    // before the shift because 0xEE shifted by 24 does not fit a signed int.
    const uint32_t v = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<uint32_t>(buffer[3]) << 24);
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%u", v);
    text = digits;
  } else {
    return Fail(platform::kErrorInvalidParameter);
  }
  // Equality is refused too, since the terminator needs a byte; out then still holds the empty
  // string.
  if (text.size() >= size) return Fail(platform::kErrorMoreData);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace Halvorn::Registry
