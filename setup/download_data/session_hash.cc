/*
 * Picks a run's hash from the first source that yields a valid one: the command-line option, then
 * in setup mode the stamp, then a fresh hash. TakeSessionHash handles the option and leaves the
 * rest to ResolveSessionHash. Text from outside passes IsValidSessionHash before use, and whatever
 * is logged of a hash goes through MaskForLog.
 */
#include "setup/download_data/session_hash.h"

#include <cstdio>
#include <cstring>

#include "base/util/small_utils.h"
#include "setup/environment/environment_checks.h"
#include "setup/main_log.h"

namespace Wickstart {
namespace {

constexpr size_t kHashBufferSize = 32;
// The largest 64-bit value, 18446744073709551615, has 20 digits.
constexpr size_t kMaxDecimalDigits = 20;
constexpr size_t kVisibleCharacters = 4;

bool IsAsciiAlphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool IsValidSessionHash(const std::string& hash) {
  if (hash.empty() || hash.size() > kMaxSessionHashLength) return false;
  for (char c : hash) {
    if (!IsAsciiAlphanumeric(c)) return false;
  }
  return true;
}

void NewSessionHash(char* buffer, size_t size) {
  // Refusing a small buffer outright avoids handing back a hash cut short.
  if (buffer == nullptr || size < kMaxDecimalDigits + 1) return;
  // Zeroed first, because CreateUuidString may return without writing, and strlen needs a
  // terminator.
  char uuid[64] = {};
  CreateUuidString(uuid, sizeof uuid);
  const uint64_t hash = Fnv1a64Upper(uuid, std::strlen(uuid));
  char text[kHashBufferSize];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(hash));
  std::snprintf(buffer, size, "%s", text);
}

std::string NewSessionHash() {
  char buffer[kHashBufferSize] = {};
  NewSessionHash(buffer, sizeof buffer);
  return buffer;
}

std::string MaskForLog(const std::string& secret) {
  if (secret.size() <= kVisibleCharacters) return std::string(secret.size(), '*');
  return secret.substr(0, kVisibleCharacters) + std::string(secret.size() - kVisibleCharacters, '*');
}

SessionHash ResolveSessionHash(const std::string& stamp_session, bool setup_mode) {
  SessionHash result;
  if (setup_mode) {
    if (IsValidSessionHash(stamp_session)) {
      result.hash = stamp_session;
    } else if (!stamp_session.empty()) {
      MainLog(3, "Ignoring a malformed session hash in the download data");
    }
  }
  // Still empty when the stamp was not taken, as a valid hash has at least one character.
  if (!result.hash.empty()) {
    MainLog(2, "Session hash extracted from process. hash=" + MaskForLog(result.hash));
    return result;
  }
  result.hash = NewSessionHash();
  result.generated = true;
  MainLog(2, "Session hash generated. hash=" + MaskForLog(result.hash));
  return result;
}

SessionHash TakeSessionHash(const std::string& session_option, const std::string& stamp_session, bool setup_mode) {
  if (IsValidSessionHash(session_option)) {
    MainLog(2, "Session hash found: " + MaskForLog(session_option));
    return {session_option, false};
  }
  // An empty option just means that none was given, so it falls through without a warning.
  if (!session_option.empty()) MainLog(3, "Ignoring a malformed session hash given on the command line");
  return ResolveSessionHash(stamp_session, setup_mode);
}

}  // namespace Wickstart
