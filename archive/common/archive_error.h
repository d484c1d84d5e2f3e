// How the archive library records a failure: a code and a formatted text in the calling
// thread's error record of the base file layer, with the archive library's source tag.
#pragma once

namespace Zendra {

// The source tag of the archive library's error records.
inline constexpr int kArchiveErrorSource = 4;

// Common codes.
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_TRANSFORM = 1006;

// printf-style text (the base library's formatting), cut at 1,024 bytes.
void SetArchiveError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Zendra
