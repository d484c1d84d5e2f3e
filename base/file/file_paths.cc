// Path rules and conversions of the file layer.
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file/file_internal.h"
#include "platform/win32_error.h"

namespace Halvorn::File {
namespace {
// 30 years of 365 days plus 7 leap days are 10,957 days, times 86,400 seconds.
constexpr int64_t kUnixTo2000 = 946684800;  // seconds from 1970-01-01 to 2000-01-01
bool IsSep(char c) { return c == '/' || c == '\\'; }
}  // namespace

uint32_t Win32FromErrno(int err, bool creating_file) {
  return platform::Win32ErrorFromErrno(
      err, creating_file ? platform::ErrorContext::kCreateFile : platform::ErrorContext::kGeneral);
}

Timestamp TimestampFromUnix(int64_t seconds, int64_t nanoseconds) {
  // Signed 64-bit nanoseconds reach only about 292 years either side of 2000, so the product is
  // formed in 128 bits and clamped to the nearest limit instead of overflowing.
  __int128 v = (static_cast<__int128>(seconds) - kUnixTo2000) * 1000000000 + nanoseconds;
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<Timestamp>(v);
}

void UnixFromTimestamp(Timestamp t, time_t* seconds, long* nanoseconds) {
  int64_t s = t / 1000000000, ns = t % 1000000000;
  // Division truncates toward zero, but the nanoseconds must be 0 to 999,999,999. For t = -1, s =
  // 0 and ns = -1 become -1 and 999,999,999, one nanosecond before 2000.
  if (ns < 0) {
    ns += 1000000000;
    --s;
  }
  *seconds = static_cast<time_t>(s + kUnixTo2000);
  *nanoseconds = static_cast<long>(ns);
}

int RootLength(const char* path) {
  if (!path || !IsSep(path[0])) return 0;
  // The tests run left to right and stop at the terminator, so short paths are not read past their
  // end. "//" and "///a" fail here and have a root of 1.
  if (IsSep(path[1]) && path[2] && !IsSep(path[2])) {
    // "//server/share/": up to and including the separator after the share.
    size_t n = std::strlen(path);
    size_t i = 2;
    while (i < n && !IsSep(path[i])) ++i;  // server
    if (i >= n) return static_cast<int>(n);
    ++i;
    while (i < n && !IsSep(path[i])) ++i;  // share
    // "//srv/share/x" gives 12, while "//srv/share" has no closing separator and gives its whole
    // length, 11.
    return static_cast<int>(i < n ? i + 1 : n);
  }
  return 1;
}

bool IsAbsolute(const char* path) { return path && IsSep(path[0]); }

// Works on the text alone: cwd "/a/b" with "../c/" joins to "/a/b/../c/" and yields "/a/c/".
// Backslashes also separate, but the result uses only '/'.
std::string NormalizePath(const std::string& cwd, const std::string& path) {
  std::string joined = (!path.empty() && IsSep(path[0])) ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < joined.size()) {
    while (i < joined.size() && IsSep(joined[i])) ++i;
    size_t j = i;
    while (j < joined.size() && !IsSep(joined[j])) ++j;
    std::string part = joined.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so the result never climbs above "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) {
    out.push_back('/');
    out.append(p);
  }
  bool trailing = !path.empty() && IsSep(path.back());
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

}  // namespace Halvorn::File
