// Values under the current user's key of the maker, and the per-user identifier that error
// reports carry ("UserUUID" under "Software\Halvorn\Halvorn Error").
//
// Failures return false with the Win32 error as the thread's last error
// (platform::GetLastError): 2 not found, 5 access denied, 234 the buffer is too small.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Halvorn::Registry {

inline constexpr size_t kKeyPathSize = 260;
inline constexpr size_t kUuidBufferSize = 8192;

// "Software\Halvorn\" followed by the subkey, into a buffer of 260 bytes. False (and an empty
// buffer) when the path would not fit.
bool BuildKeyPath(const char* subkey, char* out);

// Reads a value of HKCU "Software\Halvorn\<subkey>". *type starts as REG_DWORD and gets the
// value's type; *size gets the value's exact byte count (also when the buffer is too small:
// false with 234). Never creates the key.
bool ReadUserValue(const char* subkey, const char* value_name, uint32_t* type, void* buffer, uint32_t buffer_size,
                   uint32_t* size);

// Writes "UserUUID" as REG_SZ with exactly `byte_count` bytes of UTF-16 data, creating the key.
bool WriteUserUuid(const char16_t* data, uint32_t byte_count);
// The UTF-8 text as UTF-16, twice its length in bytes (no terminator).
bool StoreUserUuid(const char* text);
// "UserUUID" into `out` as UTF-8: a REG_SZ ended by its size, a REG_DWORD printed with "%u".
// False when the value is missing, has another type, or does not fit into `size` bytes.
bool ReadUserUuid(char* out, size_t size);

}  // namespace Halvorn::Registry
