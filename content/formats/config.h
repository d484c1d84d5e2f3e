// Configuration texts of the content network: lines "name = word word ...". The build
// configuration names a build's manifests and encoding table; the CDN configuration lists its
// archives and indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/core/key.h"

namespace quarn {

// Readers over one configuration text (no terminating NUL needed). Names are NUL-terminated
// and matched exactly; the first line of a name counts.
struct Config {
  // 1 found, 0 not found, -1 a malformed line came first. With no name, checks every line.
  static int FindValue(const char* text, size_t length, const char* name, const char** value, size_t* valueLength);
  // Words of the value; 0 when absent, malformed first, or empty.
  static uint32_t CountValues(const char* text, size_t length, const char* name);
  // Fills the first count keys from the first count words: 1, 0 (not found) or -1.
  static int ReadKeys(const char* text, size_t length, const char* name, Key* keys, uint32_t count);
  static int ReadKey(const char* text, size_t length, const char* name, Key* key) {
    return ReadKeys(text, length, name, key, 1);
  }
  // Copies the first count words, each NUL-terminated, into buffer: 1, 0 or -1.
  static int ReadWords(const char* text, size_t length, const char* name, const char** words, uint32_t count,
                       char* buffer, size_t bufferSize);
  // One key per word (empty when absent); false after "bad '%s' keys in <configuration>" with
  // the word and line refused.
  static bool GetKeys(const char* text, size_t length, const char* name, std::vector<Key>* keys,
                      std::string_view configuration = "build configuration");
  // One number per word; false after "bad '%s' in <configuration>" or "invalid field ..." with
  // the word and line refused.
  static bool GetSizes(const char* text, size_t length, const char* name, std::vector<uint64_t>* sizes,
                       std::string_view configuration = "build configuration");
  // How messages name a configuration: "CDN configuration '<key>'", the kind alone without a key.
  static std::string Name(const char* kind, const Key& key);
};

struct BuildConfig {
  Key ownKey;
  Key rootKey;
  Key patchKeys[2];
  Key patchConfigKey;
  Key downloadKeys[2];
  Key partialPriorityKey;
  Key installKeys[2];
  Key encodingKeys[2];  // the encoding table's content key, then its encoded key
  Key vfsRootKeys[2];
  // Sizes keep all 64 bits: a table of 4 GiB or more is not silently cut to a wrong size.
  uint64_t encodingSizes[2] = {0, 0};
  uint64_t patchSizes[2] = {0, 0};
  uint64_t downloadSizes[2] = {0, 0};
  uint64_t installSizes[2] = {0, 0};
  uint64_t vfsRootSizes[2] = {0, 0};
  bool plainData = false;  // the build has no encoding table

  // Resets the record, then parses; meaningful only after true.
  bool Parse(const char* text, size_t length, const Key& key);
};

struct CdnConfig {
  Key ownKey;  // set by the owner before parsing; named in the messages
  std::vector<Key> archives;
  std::vector<uint64_t> archiveIndexSizes;  // empty when the text gives none
  std::vector<Key> patchArchives;
  std::vector<uint64_t> patchArchiveIndexSizes;
  Key archiveGroup;
  Key patchArchiveGroup;
  uint64_t archiveGroupIndexSize = 0;
  uint64_t patchArchiveGroupIndexSize = 0;
  Key fileIndex;
  uint64_t fileIndexSize = 0;
  Key patchFileIndex;
  uint64_t patchFileIndexSize = 0;

  uint32_t archiveCount() const { return static_cast<uint32_t>(archives.size()); }
  uint32_t patchArchiveCount() const { return static_cast<uint32_t>(patchArchives.size()); }

  // Fields are filled as the rules pass; after false the record may be partly filled.
  bool Parse(const char* text, size_t length);
  // Stores one archive list; count 0 clears it. sizes may be none.
  void SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patch);
};

}  // namespace quarn
