/*
 * Reads text configurations of "name = value" lines into the fields of BuildConfig and CdnConfig.
 * Lookups scan the text from its start through FindSetting, which stops at the first match or at
 * the first malformed line; the Config readers split the value found into words, keys or sizes,
 * and the two Parse methods ask for the settings in order and check that keys and sizes agree.
 * Finders answer 1 for found, 0 for absent and -1 for malformed, but GetKeys and GetSizes return
 * true with an empty list for an absent setting, so callers must test for emptiness. Values point
 * into the caller's text and are not zero-terminated. A failed Parse can leave earlier fields
 * filled in.
 */
#include "content/formats/config.h"

#include <cstring>
#include <string>
#include <string_view>

#include "content/formats/refusal.h"
#include "content/util/bit_array.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Counting the
// carriage return as blank is what lets lines ending in CR LF parse like the others.
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
// The cast keeps bytes above 127 from being passed on as negative values where char is signed.
bool IsNameChar(char c) { return IsAlphaNumeric(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

// Splits one trimmed, non-comment line into name and value; false when malformed.
bool SplitSetting(const char* line, size_t length, const char** name, size_t* nameLength, const char** value,
                  size_t* valueLength) {
  size_t i = 0;
  while (i < length && IsNameChar(line[i])) ++i;
  // A line must start with a name, so "= x" is malformed.
  if (i == 0) return false;
  *name = line;
  *nameLength = i;
  while (i < length && IsBlank(line[i])) ++i;
  // Just blanks may stand between the name and '=', so "a b = c" is malformed. The length test
  // comes first because line[length] may lie beyond the text.
  if (i == length || line[i] != '=') return false;
  ++i;
  while (i < length && IsBlank(line[i])) ++i;
  *value = line + i;
  *valueLength = length - i;
  // For "root = ab cd" the name is 4 bytes and the value starts at byte 7 with 5 bytes. An empty
  // value, as in "root =", is accepted with length 0.
  return true;
}

// Next word of [*pos, end); false when none is left.
bool NextWord(const char** pos, const char* end, const char** word, size_t* wordLength) {
  const char* p = *pos;
  while (p < end && IsBlank(*p)) ++p;
  if (p == end) {
    *pos = p;
    // word and wordLength keep what they held before, so a caller may use them after the loop only
    // if it stopped for another reason or set them beforehand.
    return false;
  }
  const char* start = p;
  while (p < end && !IsBlank(*p)) ++p;
  *word = start;
  *wordLength = static_cast<size_t>(p - start);
  *pos = p;
  // *pos is left just behind the word, so repeated calls walk through the value.
  return true;
}

}  // namespace

namespace {

// FindValue, with the line (1-based) of the setting found or of the malformed line met.
int FindSetting(const char* text, size_t length, const char* name, const char** value, size_t* valueLength,
                uint32_t* lineNumber, std::string_view* lineText = nullptr) {
  // A null name matches no setting, which turns the search into a check of the whole text: 0 when
  // each line reads, -1 at the first that does not.
  size_t wanted = name ? std::strlen(name) : 0;
  size_t pos = 0;
  uint32_t number = 0;
  while (pos < length) {
    // The search is bounded by the length, since the text need not end in a zero byte or a
    // newline.
    const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', length - pos));
    size_t end = nl ? static_cast<size_t>(nl - text) : length;
    const char* line = text + pos;
    size_t n = end - pos;
    // On a last line without a newline this goes one past length, which ends the loop.
    pos = end + 1;
    ++number;
    while (n && IsBlank(line[0])) ++line, --n;
    while (n && IsBlank(line[n - 1])) --n;
    // '#' starts a comment only as the first non-blank character. In "root = ab # x" the value is
    // "ab # x". Skipped lines have been counted already, so reported numbers match the text.
    if (n == 0 || line[0] == '#') continue;
    const char* k;
    size_t kn;
    const char* v;
    size_t vn;
    // Set before the line is split so that it names the malformed line when -1 is returned. When 0
    // is returned it holds the last setting line passed, or is unchanged if there was none.
    if (lineNumber) *lineNumber = number;
    if (lineText) *lineText = std::string_view(line, n);
    // Settings after a malformed line cannot be found, while those ahead of it still are. A search
    // that finds its name earlier does not notice the bad line at all.
    if (!SplitSetting(line, n, &k, &kn, &v, &vn)) return -1;
    // Comparing lengths first keeps "patch" from matching "patch-size". The first setting with the
    // name wins, and later duplicates are not looked at.
    if (name && kn == wanted && std::memcmp(k, name, kn) == 0) {
      if (value) *value = v;
      if (valueLength) *valueLength = vn;
      return 1;
    }
  }
  return 0;
}

// The reason a configuration holds nothing past a malformed line, when it has one.
void AddMalformedLine(const char* text, size_t length, Refusal* refusal) {
  uint32_t number = 0;
  std::string_view line;
  // Without a malformed line the refusal is left as it was, so callers can call this
  // unconditionally.
  if (FindSetting(text, length, nullptr, nullptr, nullptr, &number, &line) != -1) return;
  refusal->Field("line").Value(line).AtLine(number).Must("be 'name = value' (nothing after it is read)");
}

// The refusal of one word of a setting's value.
bool RefuseWord(const std::string& message, std::string_view configuration, const char* name, const char* text,
                size_t length, std::string_view word, const char* rule) {
  // The readers do not carry line numbers, so the text is searched again here, on the failure path
  // alone.
  uint32_t number = 0;
  FindSetting(text, length, name, nullptr, nullptr, &number);
  return Refusal(message + " in " + std::string(configuration))
      .Field("value of '" + std::string(name) + "'")
      .Value(word)
      .AtLine(number)
      .Must(rule)
      .Log("Config");
}

// A key setting that does not read: the message (its "%s" standing for the configuration's
// name), then the value and its line.
bool RefuseKeySetting(const char* channel, std::string message, const std::string& configuration, const char* name,
                      const char* text, size_t length) {
  // The message must contain "%s": otherwise find returns npos and replace throws
  // std::out_of_range.
  message.replace(message.find("%s"), 2, configuration);
  Refusal refusal(message);
  const char* v = nullptr;
  size_t vn = 0;
  uint32_t number = 0;
  // The reader's -1 stands for either a bad key or a malformed line ahead of the setting. This
  // search tells them apart, so that the refusal points at the line really at fault.
  if (FindSetting(text, length, name, &v, &vn, &number) == -1) {
    AddMalformedLine(text, length, &refusal);
  } else {
    // The value is null when the setting is absent, and a string_view needs a valid pointer here,
    // hence the empty string.
    refusal.Field("value of '" + std::string(name) + "'")
        .Value(std::string_view(v ? v : "", vn))
        .AtLine(number)
        .Must("be a key of 2 to 46 hexadecimal digits");
  }
  return refusal.Log(channel);
}

}  // namespace

// Gives "build configuration" for an empty key, and otherwise the kind followed by the key in
// quoted hex. Log messages use it to say which configuration failed.
std::string Config::Name(const char* kind, const Key& key) {
  return key.empty() ? std::string(kind) : std::string(kind) + " '" + key.ToHex() + "'";
}

int Config::FindValue(const char* text, size_t length, const char* name, const char** value, size_t* valueLength) {
  return FindSetting(text, length, name, value, valueLength, nullptr);
}

// An absent setting, an empty value and a malformed line met first all count as 0. Callers that
// must tell them apart have to use FindValue.
uint32_t Config::CountValues(const char* text, size_t length, const char* name) {
  const char* v;
  size_t vn;
  if (FindValue(text, length, name, &v, &vn) != 1) return 0;
  uint32_t count = 0;
  const char* p = v;
  const char* w;
  size_t wn;
  while (NextWord(&p, v + vn, &w, &wn)) ++count;
  return count;
}

// Fills exactly count keys, ignoring further words and returning -1 when there are fewer. Keys
// ahead of a bad word have been written by then, so the array is not to be used after -1.
int Config::ReadKeys(const char* text, size_t length, const char* name, Key* keys, uint32_t count) {
  const char* v;
  size_t vn;
  int r = FindValue(text, length, name, &v, &vn);
  if (r != 1) return r;
  const char* p = v;
  for (uint32_t i = 0; i < count; ++i) {
    const char* w;
    size_t wn;
    if (!NextWord(&p, v + vn, &w, &wn)) return -1;
    // An odd number of digits is refused before the conversion, since two digits make one byte.
    if (wn % 2 != 0 || keys[i].FromHex(w, wn) == 0) return -1;
  }
  return 1;
}

// Copies the words one after another into buffer, each with its own terminator, and points
// words[i] at them; "12 345" takes 3 + 4 = 7 bytes. The pointers are good for as long as the
// buffer is.
int Config::ReadWords(const char* text, size_t length, const char* name, const char** words, uint32_t count,
                      char* buffer, size_t bufferSize) {
  const char* v;
  size_t vn;
  int r = FindValue(text, length, name, &v, &vn);
  if (r != 1) return r;
  const char* p = v;
  size_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* w;
    size_t wn;
    if (!NextWord(&p, v + vn, &w, &wn)) return -1;
    // The terminator counts too. This check also keeps used at or below bufferSize, so the
    // subtraction cannot wrap around.
    if (wn + 1 > bufferSize - used) return -1;
    std::memcpy(buffer + used, w, wn);
    buffer[used + wn] = '\0';
    words[i] = buffer + used;
    used += wn + 1;
  }
  return 1;
}

bool Config::GetKeys(const char* text, size_t length, const char* name, std::vector<Key>* keys,
                     std::string_view configuration) {
  // Counting first gives ReadKeys an array of the exact size, so a failure below comes from a word
  // that does not read and not from a missing one.
  uint32_t count = CountValues(text, length, name);
  keys->assign(count, Key());
  if (count == 0) return true;
  if (ReadKeys(text, length, name, keys->data(), count) == -1) {
    // Callers get no half-read list along with the failure.
    keys->clear();
    const char* v;
    size_t vn;
    FindValue(text, length, name, &v, &vn);
    const char* p = v;
    const char* w;
    size_t wn;
    Key k;
    // Walks the words again to find the one to report. The condition repeats the test in ReadKeys
    // and has to change together with it, or the wrong word would be named.
    while (NextWord(&p, v + vn, &w, &wn) && !(wn % 2 != 0 || k.FromHex(w, wn) == 0)) {
    }
    return RefuseWord("bad '" + std::string(name) + "' keys", configuration, name, text, length,
                      std::string_view(w, wn), "be a key of 2 to 46 hexadecimal digits");
  }
  return true;
}

bool Config::GetSizes(const char* text, size_t length, const char* name, std::vector<uint64_t>* sizes,
                      std::string_view configuration) {
  uint32_t count = CountValues(text, length, name);
  sizes->clear();
  if (count == 0) return true;
  const char* v;
  size_t vn;
  FindValue(text, length, name, &v, &vn);
  // 20 bytes per word hold every 64-bit decimal number and its terminator.
  std::vector<char> scratch(static_cast<size_t>(count) * 20);
  std::vector<const char*> words(count);
  if (ReadWords(text, length, name, words.data(), count, scratch.data(), scratch.size()) != 1) {
    // The words did not fit their room: name the first one longer than a 64-bit number.
    const char* p = v;
    const char* w = v;
    size_t wn = vn;
    while (NextWord(&p, v + vn, &w, &wn) && wn < 20) {
    }
    return RefuseWord("bad '" + std::string(name) + "'", configuration, name, text, length, std::string_view(w, wn),
                      "be a size of at most 20 digits");
  }
  for (const char* w : words) {
    // The loop below moves w forward, so the whole word is kept for the message.
    const std::string word = w;
    // The first character must be a digit, which refuses signs and names: "-5" and "abc" both stop
    // here.
    if (!(*w >= '0' && *w <= '9')) {
      sizes->clear();
      return RefuseWord("invalid field '" + std::string(name) + "'", configuration, name, text, length, word,
                        "be a decimal size");
    }
    uint64_t value = 0;
    for (; *w >= '0' && *w <= '9'; ++w) {
      uint64_t d = static_cast<uint64_t>(*w - '0');
      // Tests before multiplying, because value * 10 + d could wrap. The largest 64-bit number is
      // 18446744073709551615: with value 1844674407370955161, a next digit of 5 gives a limit
      // equal to value and passes, while 6 lowers the limit by one and is refused.
      if (value > (~uint64_t{0} - d) / 10) {
        // A size beyond 64 bits is not a size.
        sizes->clear();
        return RefuseWord("invalid field '" + std::string(name) + "'", configuration, name, text, length, word,
                          "fit in 64 bits");
      }
      value = value * 10 + d;
    }
    sizes->push_back(value);
  }
  return true;
}

bool BuildConfig::Parse(const char* text, size_t length, const Key& key) {
  *this = BuildConfig();
  const char* C = "BuildConfig";
  const std::string own = Config::Name("build configuration", key);
  // Checks the whole text up front. After this no lookup can meet a malformed line, so an empty
  // list from GetKeys or GetSizes means that the setting is absent or has no value.
  if (Config::FindValue(text, length, nullptr, nullptr, nullptr) == -1) {
    Refusal refusal("invalid " + own);
    AddMalformedLine(text, length, &refusal);
    return refusal.Log(C);
  }
  std::vector<Key> keys;
  std::vector<uint64_t> sizes;

  if (!Config::GetKeys(text, length, "root", &keys, own)) return false;
  // GetKeys does not treat a missing setting as a failure, so the one key that is required needs
  // its own test.
  if (keys.empty()) {
    TZL_LOG(tzl::DIAG_ERROR, C, "missing 'root' key in %s", own);
    return false;
  }
  rootKey = keys[0];

  if (!Config::GetKeys(text, length, "patch", &keys, own)) return false;
  if (!keys.empty()) {
    // Two keys at most are kept, but the comparison with the sizes below counts all of them: three
    // keys with three sizes pass, and the third pair is dropped.
    for (size_t i = 0; i < 2 && i < keys.size(); ++i) patchKeys[i] = keys[i];
    if (!Config::GetSizes(text, length, "patch-size", &sizes, own)) return false;
    // Unlike the download and install lists, patch keys may not come without sizes.
    if (sizes.empty()) {
      TZL_LOG(tzl::DIAG_ERROR, C, "missing 'patch-size' in %s", own);
      return false;
    }
    for (size_t i = 0; i < 2 && i < sizes.size(); ++i) patchSizes[i] = sizes[i];
    if (sizes.size() != keys.size()) {
      TZL_LOG(tzl::DIAG_ERROR, C, "invalid combination with 'patch' and 'patch-size' in %s", own);
      return false;
    }
    // Reuses keys, so it has to come after the count comparison above. The patch configuration is
    // looked for only when there are patch keys.
    if (!Config::GetKeys(text, length, "patch-config", &keys, own)) return false;
    if (!keys.empty()) patchConfigKey = keys[0];
  }

  // Shared by the download and install lists, where both settings are optional. Sizes that are
  // given must match the keys in number, so sizes without any keys are refused as well. message is
  // a format whose "%s" takes the configuration's name.
  auto keyedList = [&](const char* name, const char* sizeName, const char* message, Key* outKeys, uint64_t* outSizes) {
    if (!Config::GetKeys(text, length, name, &keys, own)) return false;
    for (size_t i = 0; i < 2 && i < keys.size(); ++i) outKeys[i] = keys[i];
    if (!Config::GetSizes(text, length, sizeName, &sizes, own)) return false;
    if (!sizes.empty()) {
      for (size_t i = 0; i < 2 && i < sizes.size(); ++i) outSizes[i] = sizes[i];
      if (sizes.size() != keys.size()) {
        TZL_LOG(tzl::DIAG_ERROR, C, message, own);
        return false;
      }
    }
    return true;
  };
  if (!keyedList("download", "download-size", "invalid combination with 'download' and 'download-size' in %s",
                 downloadKeys, downloadSizes)) {
    return false;
  }

  if (!Config::GetKeys(text, length, "partial-priority", &keys, own)) return false;
  if (keys.empty()) {
    TZL_LOG(tzl::DIAG_NOISE, C, "No partial-priority manifest key found in build config.");
  } else {
    partialPriorityKey = keys[0];
  }

  if (!keyedList("install", "install-size", "invalid combination with 'install' and 'install-size' in %s", installKeys,
                 installSizes)) {
    return false;
  }

  if (!Config::GetKeys(text, length, "encoding", &keys, own)) return false;
  for (size_t i = 0; i < 2 && i < keys.size(); ++i) encodingKeys[i] = keys[i];
  // No key selects plain-data mode, a single one is an error, and from two on the first two are
  // used. The vfs-root settings are read in the last case only.
  if (keys.empty()) {
    TZL_LOG(tzl::DIAG_INFO, C, "no 'encoding' key in %s, selecting plain-data mode", own);
    plainData = true;
  } else if (keys.size() == 1) {
    TZL_LOG(tzl::DIAG_ERROR, C, "unexpected number of 'encoding' keys in %s (should be exactly 2)", own);
    return false;
  } else {
    const size_t encodingKeyCount = keys.size();
    if (!Config::GetSizes(text, length, "encoding-size", &sizes, own)) return false;
    // Missing sizes are tolerated with a warning, and encodingSizes keeps its initial values.
    if (sizes.empty()) {
      TZL_LOG(tzl::DIAG_WARNING, C, "missing encoding table sizes in %s", own);
    } else {
      if (sizes.size() != encodingKeyCount) {
        TZL_LOG(tzl::DIAG_ERROR, C, "'encoding' and 'encoding-size' are mismatched in %s", own);
        return false;
      }
      // The sizes match the keys in number and there are at least two keys, so both elements
      // exist.
      encodingSizes[0] = sizes[0];
      encodingSizes[1] = sizes[1];
      if (encodingSizes[1] == 0) {
        TZL_LOG(tzl::DIAG_ERROR, C, "unexpected number of fields in 'encoding-size' in %s (should be exactly 2)", own);
        return false;
      }
    }
    // vfs-root: a value that does not read counts as absent (the reader has said why).
    std::vector<Key> vfs;
    if (Config::GetKeys(text, length, "vfs-root", &vfs, own) && !vfs.empty()) {
      // A value that reads but holds a single key fails the whole parse, unlike one that does not
      // read.
      if (vfs.size() < 2) {
        return Refusal("invalid 'vfs-root' in " + own).Field("keys").Number(vfs.size()).Must("be 2").Log(C);
      }
      // Once the keys are there, two readable sizes are required; further ones are ignored.
      if (!Config::GetSizes(text, length, "vfs-root-size", &sizes, own) || sizes.size() < 2) {
        return Refusal("invalid 'vfs-root-size' in " + own).Field("sizes").Number(sizes.size()).Must("be 2").Log(C);
      }
      // Copied after both checks, so the vfs-root keys and sizes are set together or not at all.
      vfsRootKeys[0] = vfs[0];
      vfsRootKeys[1] = vfs[1];
      vfsRootSizes[0] = sizes[0];
      vfsRootSizes[1] = sizes[1];
    }
  }
  // Set last, so after a failed parse it still has the value from the reset at the top.
  ownKey = key;
  return true;
}

// Replaces one of the two archive lists. The size list ends up either empty, when sizes is null,
// or parallel to the keys. The lists are cleared before copying, so keys and sizes must not point
// into them.
void CdnConfig::SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patch) {
  std::vector<Key>& k = patch ? patchArchives : archives;
  std::vector<uint64_t>& s = patch ? patchArchiveIndexSizes : archiveIndexSizes;
  k.clear();
  s.clear();
  if (count == 0) return;
  k.assign(keys, keys + count);
  if (sizes) s.assign(sizes, sizes + count);
}

// Does not reset the object: fields whose settings are absent keep their values, and ownKey is
// read for the messages, so it has to be set beforehand.
bool CdnConfig::Parse(const char* text, size_t length) {
  const char* C = "CdnConfig";
  const std::string own = Config::Name("CDN configuration", ownKey);
  std::vector<Key> keys;
  std::vector<uint64_t> sizes;

  if (!Config::GetKeys(text, length, "archives", &keys, own)) return false;
  if (keys.empty()) {
    Refusal refusal("no archives in " + own);
    // There is no check of the whole text ahead of this, so the list may be empty because a
    // malformed line stands before 'archives'. If so, the refusal names that line.
    AddMalformedLine(text, length, &refusal);
    return refusal.Log(C);
  }
  if (!Config::GetSizes(text, length, "archives-index-size", &sizes, own)) return false;
  // Sizes may be left out altogether, but a partial list is refused because sizes belong to
  // archives by position.
  if (!sizes.empty() && sizes.size() != keys.size()) {
    return Refusal("archive keys and sizes are mismatched in " + own)
        .Field("sizes in 'archives-index-size'")
        .Number(sizes.size())
        .Must("be one per key of 'archives' (" + std::to_string(keys.size()) + ")")
        .Log(C);
  }
  SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), static_cast<uint32_t>(keys.size()), false);

  // Reads an optional key and its optional size. An absent key leaves the field alone, and the
  // size is still read on its own; of several sizes the first counts.
  auto group = [&](const char* name, const char* sizeName, const char* message, Key* outKey, uint64_t* outSize) {
    Key k;
    int r = Config::ReadKey(text, length, name, &k);
    if (r == -1) return RefuseKeySetting(C, message, own, name, text, length);
    if (r == 1) *outKey = k;
    if (!Config::GetSizes(text, length, sizeName, &sizes, own)) return false;
    if (!sizes.empty()) *outSize = sizes[0];
    return true;
  };
  if (!group("archive-group", "archive-group-index-size", "'archive-group' key too long in %s", &archiveGroup,
             &archiveGroupIndexSize)) {
    return false;
  }

  if (!Config::GetKeys(text, length, "patch-archives", &keys, own)) return false;
  // The patch group settings are read only when patch archives are listed.
  if (!keys.empty()) {
    if (!Config::GetSizes(text, length, "patch-archives-index-size", &sizes, own)) return false;
    if (!sizes.empty() && sizes.size() != keys.size()) {
      return Refusal("patch archive keys and sizes are mismatched in " + own)
          .Field("sizes in 'patch-archives-index-size'")
          .Number(sizes.size())
          .Must("be one per key of 'patch-archives' (" + std::to_string(keys.size()) + ")")
          .Log(C);
    }
    SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), static_cast<uint32_t>(keys.size()), true);
    if (!group("patch-archive-group", "patch-archive-group-index-size", "'patch-archive-group' key too long in %s",
               &patchArchiveGroup, &patchArchiveGroupIndexSize)) {
      return false;
    }
  }

  // Stricter than the group reader: a key that is present must come with a size, and both fields
  // are written only after both have been read. Without the key the size setting is not looked at.
  auto index = [&](const char* name, const char* sizeName, const char* keyMessage, const char* sizeMessage, Key* outKey,
                   uint64_t* outSize) {
    Key k;
    int r = Config::ReadKey(text, length, name, &k);
    if (r == -1) return RefuseKeySetting(C, keyMessage, own, name, text, length);
    if (r == 0) return true;
    if (!Config::GetSizes(text, length, sizeName, &sizes, own) || sizes.empty()) {
      // For a size that does not read, this follows the refusal GetSizes has logged; for a missing
      // one it is the only message.
      TZL_LOG(tzl::DIAG_ERROR, C, sizeMessage, own);
      return false;
    }
    *outKey = k;
    *outSize = sizes[0];
    return true;
  };
  if (!index("file-index", "file-index-size", "'file-index' invalid in %s", "'file-index-size' invalid in %s",
             &fileIndex, &fileIndexSize)) {
    return false;
  }
  if (!index("patch-file-index", "patch-file-index-size", "'patch-file-index' invalid in %s",
             "'patch-file-index-size' invalid in %s", &patchFileIndex, &patchFileIndexSize)) {
    return false;
  }
  return true;
}

}  // namespace quarn
