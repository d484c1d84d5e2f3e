#pragma once

// The session hash that names a run in analytics: taken from the command line or the download
// data, or made new from a UUID. It travels on the update agent's command line, so only plain
// letters and digits are taken from outside; and it identifies a web session, so log lines show
// it masked.

#include <cstddef>
#include <string>

namespace Wickstart {

inline constexpr size_t kMaxSessionHashLength = 31;

// One to 31 ASCII letters and digits.
bool IsValidSessionHash(const std::string& hash);

// The upper-case FNV-1a 64-bit hash of a new UUID text, in decimal ("%llu"), into the buffer
// (at most 31 characters and the terminator; nothing for a size below 21).
void NewSessionHash(char* buffer, size_t size);
std::string NewSessionHash();

// The text for a log line: its first four characters, then one '*' for every other character
// (all of it masked when it is four characters or shorter).
std::string MaskForLog(const std::string& secret);

struct SessionHash {
  std::string hash;
  bool generated = false;
};

// In setup mode the download data's session, when it is a valid hash; otherwise (and always in
// launcher mode) a new one. Logged masked.
SessionHash ResolveSessionHash(const std::string& stamp_session, bool setup_mode);

// The "session" option when it is a valid hash (it then counts as not generated), else
// ResolveSessionHash. Logged masked.
SessionHash TakeSessionHash(const std::string& session_option, const std::string& stamp_session, bool setup_mode);

}  // namespace Wickstart
