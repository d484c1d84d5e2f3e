/*
 * Takes apart, joins and rewrites path text without touching the file system. The searching
 * functions return pointers into the caller's text, so their results live only as long as that
 * text. SplitPath, JoinPath and the copying functions measure first and clear their output through
 * Refuse when it does not fit, while AddTrailingSeparator then leaves its text as it was.
 */
#include "base/strings/path.h"

#include <cstring>

#include "base/strings/string_util.h"

namespace Halvorn::String {

namespace {

char FirstSeparator(const char* text) {
  for (; text && *text; ++text)
    if (IsSeparator(*text)) return *text;
  return 0;
}

// Returns false so that a caller can clear and fail in one statement; null is accepted because
// either output of SplitPath may be omitted.
bool Refuse(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  return false;
}

bool CopyTranslating(const char* source, char* buffer, size_t size, char from, char to) {
  if (!buffer || size == 0) return false;
  if (!source) source = "";
  size_t len = std::strlen(source);
  if (len + 1 > size) return Refuse(buffer, size);
  for (size_t i = 0; i < len; ++i) buffer[i] = source[i] == from ? to : source[i];
  buffer[len] = '\0';
  return true;
}

}  // namespace

// A path that ends in a separator gives a pointer to its terminator, an empty name.
const char* FileNamePart(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (IsSeparator(*p)) name = p + 1;
  return name;
}

const char* ExtensionPart(const char* path, int offset) {
  if (!path) return "";
  const char* name = FileNamePart(path);
  const char* dot = std::strrchr(name, '.');
  // The offset is not applied here, since it would step past the terminator.
  if (!dot) return name + std::strlen(name);
  return dot + offset;
}

bool SplitPath(const char* path, char* directory, size_t directory_size, char* name, size_t name_size) {
  if (directory && directory_size) directory[0] = '\0';
  if (name && name_size) name[0] = '\0';
  if (!path) return true;
  const char* file = FileNamePart(path);
  // The name starts after the separator, so the difference counts it: "/x/y/z.bin" gives 5, the
  // length of "/x/y/".
  size_t dir_len = static_cast<size_t>(file - path);
  size_t name_len = std::strlen(file);
  if (directory) {
    if (dir_len + 1 > directory_size) {
      Refuse(name, name_size);
      return Refuse(directory, directory_size);
    }
    std::memcpy(directory, path, dir_len);
    directory[dir_len] = '\0';
  }
  if (name) {
    if (name_len + 1 > name_size) {
      // The directory has already been written by now and must not survive a failed split.
      Refuse(directory, directory_size);
      return Refuse(name, name_size);
    }
    std::memcpy(name, file, name_len + 1);
  }
  return true;
}

char* JoinPath(char* buffer, size_t size, const char* base, const char* name) {
  if (!buffer || size == 0) return nullptr;
  if (!base) base = "";
  if (!name) name = "";
  while (IsSeparator(*name)) ++name;
  size_t base_len = std::strlen(base);
  size_t name_len = std::strlen(name);
  bool add = base_len > 0 && !IsSeparator(base[base_len - 1]);
  size_t total = base_len + (add ? 1 : 0) + name_len;
  // Checked before anything moves, because the base may share the buffer. The name must not
  // overlap it, as it is copied with memcpy after the base.
  if (total + 1 > size) {
    Refuse(buffer, size);
    return nullptr;
  }
  // The base may live in the buffer itself.
  std::memmove(buffer, base, base_len);
  size_t n = base_len;
  if (add) {
    // Read before the separator is stored: when the base is the buffer, that store overwrites its
    // terminator.
    char sep = FirstSeparator(base);
    buffer[n++] = sep ? sep : '/';
  }
  std::memcpy(buffer + n, name, name_len);
  buffer[total] = '\0';
  // Brings the name in line with the base: "C:\Games" and "Tessaline/x" become
  // "C:\Games\Tessaline\x".
  NormalizeSeparators(buffer, buffer, size);
  return buffer;
}

bool NormalizeSeparators(const char* source, char* destination, size_t size) {
  if (!destination || size == 0) return false;
  if (!source) source = "";
  size_t len = std::strlen(source);
  if (len + 1 > size) return Refuse(destination, size);
  char kind = 0;
  // Runs through len so that the terminator is copied too. Each index is read before it is
  // written, which makes working in place possible.
  for (size_t i = 0; i <= len; ++i) {
    char c = source[i];
    if (IsSeparator(c)) {
      if (!kind) kind = c;
      c = kind;
    }
    destination[i] = c;
  }
  return true;
}

bool AddTrailingSeparator(char* buffer, size_t size, char separator) {
  if (!buffer || size < 2) return true;
  size_t len = Length(buffer);
  if (len >= size) return false;
  if (separator == 0) {
    separator = FirstSeparator(buffer);
    if (!separator) separator = '/';
  }
  if (len > 0 && buffer[len - 1] == separator) return true;
  if (len > 0 && IsSeparator(buffer[len - 1])) {
    buffer[len - 1] = separator;
    return true;
  }
  // Needs the text, the separator and the terminator: "plain" takes 7 bytes.
  if (len + 2 > size) return false;
  buffer[len] = separator;
  buffer[len + 1] = '\0';
  return true;
}

void RemoveTrailingSeparator(char* text) {
  size_t len = Length(text);
  // A lone "/" becomes empty.
  if (len > 0 && IsSeparator(text[len - 1])) text[len - 1] = '\0';
}

bool CopyWithForwardSlashes(const char* source, char* buffer, size_t size) {
  return CopyTranslating(source, buffer, size, '\\', '/');
}

bool CopyWithBackslashes(const char* source, char* buffer, size_t size) {
  return CopyTranslating(source, buffer, size, '/', '\\');
}

const char* LastSeparator(const char* text, size_t n) {
  if (!text) return nullptr;
  const char* found = nullptr;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (IsSeparator(text[i])) found = text + i;
  return found;
}

const char* FindAppsFolder(const char* path) {
  // The closing slash is part of the match, so a path that ends in "/Apps/Tessaline" is not found
  // here but is by FindLastAppsFolder. Only letter case is ignored: backslashes do not match.
  static const char kApps[] = "/Apps/Tessaline/";
  if (!path) return nullptr;
  size_t n = sizeof(kApps) - 1;
  for (const char* p = path; *p; ++p)
    if (EqualNoCaseN(p, kApps, n)) return p;
  return nullptr;
}

const char* FindLastAppsFolder(const char* path) {
  static const char kApps[] = "/Apps/Tessaline";
  if (!path) return nullptr;
  size_t n = sizeof(kApps) - 1;
  const char* found = nullptr;
  for (const char* p = path; *p; ++p)
    if (EqualNoCaseN(p, kApps, n)) found = p;
  return found;
}

}  // namespace Halvorn::String
