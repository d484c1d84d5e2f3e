// Text-level normalisation of local paths and the joining of a base folder with a relative
// path under the 260-character limit. Every local file name the library builds from outside
// text goes through Normalize, which refuses absolute relatives and climbing out of the base.
#pragma once

#include <cstddef>

namespace quarn {

class PathOps {
 public:
  static constexpr size_t MAX_PATH_LENGTH = 260;  // with the terminating NUL

  // Normalises text in place ('\' to '/', repeated separators, "." and ".." components);
  // returns text, or none when a ".." would climb above the start (a leading ".." is kept
  // when allowLeadingDotDot is set).
  static char* NormalizeInPlace(char* text, bool allowLeadingDotDot);

  // base + '/' + relative, normalised, into output (at least MAX_PATH_LENGTH bytes); returns
  // output, or none after logging when the result would be too long, relative is absolute,
  // or relative climbs out of base.
  static char* Normalize(const char* base, char* output, const char* relative);
};

}  // namespace quarn
