// Path text functions. Both '/' and '\\' count as separators everywhere; a function that adds a
// separator takes the kind already used in the text, '/' when it has none.
// Writers take the buffer size in bytes; a result that would not fit is refused (empty output,
// null or false), never cut.
#pragma once

#include <cstddef>

namespace Halvorn::String {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The text after the last separator ("" for null).
const char* FileNamePart(const char* path);
// The last '.' of the file name plus `offset` (1: just after the dot); the end of the text when
// the file name has no dot (a dot in a directory name does not count). "" for null.
const char* ExtensionPart(const char* path, int offset = 0);
// The directory part with its trailing separator, and the file-name part. Empty outputs for
// null; false (both outputs empty) when either does not fit.
bool SplitPath(const char* path, char* directory, size_t directory_size, char* name, size_t name_size);
// base, a separator when the base is not empty and does not end in one, then the name without
// its leading separators; then NormalizeSeparators in place. Returns the buffer, or null (and
// an empty buffer) when the result does not fit.
char* JoinPath(char* buffer, size_t size, const char* base, const char* name);
// Copies; from the first separator on, every separator takes the kind of that first one.
// Source and destination may be the same. False (empty output) when it does not fit.
bool NormalizeSeparators(const char* source, char* destination, size_t size);
// Adds a trailing separator: `separator` 0 means the kind of the first separator in the text,
// '/' when there is none. Nothing when the size is below 2 or the text already ends in that
// separator; a trailing separator of the other kind is replaced. False when it does not fit.
bool AddTrailingSeparator(char* buffer, size_t size, char separator = 0);
// Drops one trailing separator.
void RemoveTrailingSeparator(char* text);
// Bounded copies turning '\\' into '/' (or '/' into '\\'); false (empty output) when cut.
bool CopyWithForwardSlashes(const char* source, char* buffer, size_t size);
bool CopyWithBackslashes(const char* source, char* buffer, size_t size);
// The last separator within the first n characters, or null.
const char* LastSeparator(const char* text, size_t n);
// First case-insensitive occurrence of "/Apps/Tessaline/", last of "/Apps/Tessaline".
const char* FindAppsFolder(const char* path);
const char* FindLastAppsFolder(const char* path);

}  // namespace Halvorn::String
