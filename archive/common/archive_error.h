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
// The same with another source tag (the storage parts of the library record theirs: 2 lock,
// 4 storage unit, 20 streaming file system, 21 transport, 22 partial file).
void SetSourceError(int source, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace Zendra
