/*
 * Reduces path text to one plain form and joins a relative text to a base without letting it climb
 * out. NormalizeInPlace edits a string copy in passes, with ResolveDotDot taking out one ".." per
 * pass, until a pass changes nothing. Normalize runs it twice in the caller's buffer, first on the
 * base, then on the appended part alone. Refused texts are logged and give null.
 */
#include "content/core/path_ops.h"

#include <cstring>
#include <string>

#include "net/base/diag_log.h"

namespace quarn {

namespace {

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// One ".." resolution; returns 1 when one was resolved, 0 when none was found, -1 on failure.
int ResolveDotDot(std::string& t, bool allowLeading, bool* stop) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != 0 && t[i - 1] != '/') continue;
    // Only a whole component counts: "..." has a third character where the end or a '/' must be,
    // so it stays a name.
    if (t.compare(i, 2, "..") != 0 || (i + 2 < t.size() && t[i + 2] != '/')) continue;
    // The component before: it ends at the '/' before this one and is not the leading '/'.
    if (i >= 2) {
      size_t end = i - 1;  // the '/' between them
      size_t begin = t.rfind('/', end - 1);
      begin = begin == std::string::npos ? 0 : begin + 1;
      if (begin < end) {
        // The '/' after the ".." stays for now: "/a/../b" becomes "//b", and the next pass makes
        // it "/b".
        size_t eraseEnd = i + 2;
        // A relative text keeps being relative: "a/../b" gives "b", not "/b".
        if (begin == 0 && eraseEnd < t.size()) ++eraseEnd;
        t.erase(begin, eraseEnd - begin);
        return 1;
      }
    }
    // No name is left to remove here. In "/.." the ".." sits at index 1, so it fails even with
    // allowLeading.
    if (allowLeading && i == 0) {
      *stop = true;
      return 0;
    }
    return -1;
  }
  return 0;
}

}  // namespace

char* PathOps::NormalizeInPlace(char* text, bool allowLeadingDotDot) {
  if (!text || !*text) return text;
  std::string t(text);
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  // One removal can expose another: "a/b/c/../../d" goes to "a/b//../d", then "a//d", then "a/d".
  bool changed = true;
  bool failed = false;
  while (changed && !failed) {
    changed = false;
    if (t.size() > 1 && t.back() == '/') {
      t.pop_back();
      changed = true;
    }
    if (t.size() > 2 && EndsWith(t, "/.")) {
      t.resize(t.size() - 2);
      changed = true;
    }
    for (size_t p; (p = t.find("//")) != std::string::npos;) {
      size_t e = p;
      while (e < t.size() && t[e] == '/') ++e;
      t.erase(p + 1, e - p - 1);
      changed = true;
    }
    for (size_t p; (p = t.find("/./")) != std::string::npos;) {
      t.erase(p + 1, 2);
      changed = true;
    }
    bool stop = false;
    int r = ResolveDotDot(t, allowLeadingDotDot, &stop);
    if (r < 0) {
      failed = true;
      break;
    }
    if (r > 0) changed = true;
    if (t.compare(0, 2, "./") == 0) {
      t.erase(0, 2);
      changed = true;
    }
    if (t == ".") {
      t.clear();
      break;
    }
    if (t == "/.") {
      t = "/";
      break;
    }
  }
  if (failed) {
    TZL_LOG(tzl::DIAG_ERROR, "PathOps", ".. is the leading path component: %s", t);
    return nullptr;
  }
  // No step lengthens the text, so the result and its NUL fit where the input was.
  std::memcpy(text, t.c_str(), t.size() + 1);
  return text;
}

char* PathOps::Normalize(const char* base, char* output, const char* relative) {
  if (!base) base = "";
  if (!relative) relative = "";
  const size_t baseLength = std::strlen(base);
  const size_t relLength = std::strlen(relative);
  size_t needed = baseLength + relLength + 1;
  if (baseLength && base[baseLength - 1] != '/') ++needed;
  // Counts the raw lengths before anything is copied, so a text that normalising would shorten is
  // refused too.
  if (needed > MAX_PATH_LENGTH) {
    TZL_LOG(tzl::DIAG_ERROR, "PathOps", "Maximum path length exceeded: %d > %d", needed, MAX_PATH_LENGTH);
    return nullptr;
  }
  if (relative[0] == '/' || relative[0] == '\\' ||
      (relLength > 2 && relative[1] == ':' && (relative[2] == '/' || relative[2] == '\\'))) {
    TZL_LOG(tzl::DIAG_ERROR, "PathOps", "relative path expected: %s", relative);
    return nullptr;
  }
  std::memcpy(output, base, baseLength + 1);
  if (!NormalizeInPlace(output, true)) {
    TZL_LOG(tzl::DIAG_ERROR, "PathOps", "basepath normalization failed: %s", base);
    return nullptr;
  }
  if (relLength == 0) return output;
  size_t length = std::strlen(output);
  const size_t appended = length;
  if (length != 0 && std::strcmp(output, "/") != 0) output[length++] = '/';
  std::memcpy(output + length, relative, relLength + 1);
  // Starts at the joining '/', so the ".." in "/../x" finds no base folder to remove; over the
  // whole text, "/opt/game/../x" would become "/opt/x".
  if (!NormalizeInPlace(output + appended, false)) {
    TZL_LOG(tzl::DIAG_ERROR, "PathOps", "path normalization failed: %s", output + appended);
    return nullptr;
  }
  length = std::strlen(output);
  // A relative "." leaves just the joining '/', as in "/opt/game/"; the length check spares a bare
  // "/".
  if (length > 1 && output[length - 1] == '/') output[length - 1] = '\0';
  return output;
}

}  // namespace quarn
