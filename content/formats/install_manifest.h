// The install manifest: every file a build may install with its content key, size and tags.
// Read in its binary form ("IN", version 1, big-endian) or in PSV form with the tags defined
// in the header; entries are selected by a tag query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/core/key.h"
#include "content/formats/psv.h"
#include "content/formats/tags.h"

namespace quarn {

struct InstallEntry {
  uint32_t ordinal = ~uint32_t{0};  // all ones until placed
  Key CKey;
  uint64_t CSize = 0;
  Key EKey;  // filled from the encoding table by the update engine
  uint64_t ESize = 0;
  std::string Install;
};

class TaggedManifestBase {
 public:
  virtual ~TaggedManifestBase() = default;
  virtual void SetNumEntries(uint32_t count) = 0;

  // The "Tags" column's setter and getter for the entry of that ordinal.
  bool SetEntryTags(uint32_t ordinal, std::string_view text);
  std::string GetEntryTagsText(uint32_t ordinal) const;
  // Writes the selected entries' bitmap ((entry count + 7) / 8 bytes, first entry in the top bit).
  bool SelectEntries(uint8_t* destination, std::string_view query) const;
  bool SelectEntries(std::vector<uint8_t>* destination, std::string_view query) const;
  // The post-header hook of the PSV form.
  bool OnHeader(const PSVHeader& header);

  const TagSet& tags() const { return m_tags; }
  uint32_t numEntries() const { return m_numEntries; }

 protected:
  TagSet m_tags;
  uint32_t m_numEntries = 0;
};

template <class Entry>
class TaggedManifest : public TaggedManifestBase {
 public:
  void SetNumEntries(uint32_t count) override {
    if (!TZL_CHECK(m_entries.empty())) return;
    m_entries.resize(count);
    for (uint32_t i = 0; i < count; ++i) m_entries[i].ordinal = i;
    m_tags.SetNumEntries(count);
    m_numEntries = count;
  }
  const std::vector<Entry>& entries() const { return m_entries; }
  std::vector<Entry>& entries() { return m_entries; }

 protected:
  std::vector<Entry> m_entries;
};

class InstallManifest : public TaggedManifest<InstallEntry> {
 public:
  InstallManifest();

  // The bytes consumed (data after them is not the manifest's), 0 when the data is not a
  // valid binary manifest, after an error on the diagnostics log that says why. After 0 the
  // manifest is empty.
  size_t ParseBinary(const uint8_t* data, size_t length);
  // The PSV form: the header's tag groups and "num-entries", then one row per entry. After
  // false the manifest is empty.
  bool ReadPSV(std::string_view text);

  const PSVReaderWriter<InstallEntry>& psv() const { return m_psv; }

 private:
  size_t ReadBinary(const uint8_t* data, size_t length);
  bool ReadPSVRows(std::string_view text);
  void Reset();

  PSVReaderWriter<InstallEntry> m_psv;
};

}  // namespace quarn
