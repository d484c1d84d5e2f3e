// Random identifiers: version-4 UUIDs from the system's random source, where the system the
// program was made for has its RPC UUID generator.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kUuidBytes = 16;
inline constexpr size_t kUuidTextLength = 36;

// Sixteen random bytes with the version (4) and variant (10xx) bits set. False when the random
// source cannot be read (nothing is written then).
bool CreateUuid(uint8_t out[kUuidBytes]);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper-case hexadecimal.
std::string FormatUuid(const uint8_t uuid[kUuidBytes]);

// A new UUID as text; empty when none can be made.
std::string CreateUuidText();

}  // namespace platform
