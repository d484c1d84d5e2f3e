// Tag sets: groups of tags, one bitmap per tag over the entries of a manifest, the implied
// tags of groups an entry does not mention, and tag queries ("Windows enUS", alternatives
// separated by ':', "a?b" for the first known of several, a trailing '?' for an optional tag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

class PSVHeader;

enum TagGroupType : uint32_t {
  TG_NONE = 0,
  TG_INCLUSION = 1,
  TG_EXCLUSION = 2,
};

constexpr uint32_t c_tagInclusionMax = 0x3FFF;
constexpr uint32_t c_tagExclusionMax = 0x7FFF;

TagGroupType TagGroupIdToType(uint32_t id);
// Not empty; a letter or '_' first; then letters, digits, '-', '.' or '_'.
bool IsValidTagName(std::string_view name);

class TagGroup {
 public:
  TagGroup(TagGroupType type, std::string name) : m_type(type), m_name(std::move(name)) {}

  // false when a name is not valid (nothing is added then); else merged, sorted, unique.
  bool AddTags(const std::vector<std::string>& names);
  bool SetTags(const std::vector<std::string>& names) { return AddTags(names); }

  TagGroupType type() const { return m_type; }
  const std::string& name() const { return m_name; }
  const std::vector<std::string>& tagNames() const { return m_tagNames; }
  const std::vector<uint32_t>& tagIds() const { return m_tagIds; }
  uint32_t groupId() const { return m_groupId; }

 private:
  friend class TagSet;
  TagGroupType m_type;
  std::string m_name;
  std::vector<std::string> m_tagNames;
  std::vector<uint32_t> m_tagIds;
  uint32_t m_groupId = 0;
};

class Tag {
 public:
  bool Test(uint32_t ordinal) const;
  void Set(uint32_t ordinal);

  const std::string& name() const { return m_name; }
  uint32_t id() const { return m_id; }
  uint32_t group() const { return m_group; }  // index in the set's groups
  uint32_t numEntries() const { return m_numEntries; }
  const std::vector<uint8_t>& bitmap() const { return m_bitmap; }

 private:
  friend class TagSet;
  std::string m_name;
  uint32_t m_id = 0;
  uint32_t m_group = 0;
  uint32_t m_numEntries = 0;
  std::vector<uint8_t> m_bitmap;  // entry n is bit 0x80 >> (n % 8) of byte n / 8
};

// Alternatives, each a sorted list of distinct tag ids.
struct TagQuery {
  std::vector<std::vector<uint32_t>> alternatives;
};

class TagSet {
 public:
  // From the header's "tag-<type>-<group>" attributes and "num-entries".
  bool InitFromHeader(const PSVHeader& header);
  // From binary tag records: returns the bytes consumed, 0 on failure (also for no tags).
  // offset: where data stands in the whole input, for the messages of a refusal.
  size_t ParseBinary(const uint8_t* data, size_t length, uint32_t tagCount, uint32_t entryCount, size_t offset = 0);

  TagGroup* AddGroup(TagGroupType type, const std::string& name);
  bool AllocateTagIds();
  void SetNumEntries(uint32_t count);

  uint32_t GetEntryTags(uint32_t ordinal, uint32_t* destination, uint32_t capacity) const;
  uint32_t AddImpliedTags(const uint32_t* ids, uint32_t count, uint32_t* destination) const;
  uint32_t RemoveImpliedTags(uint32_t* ids, uint32_t count) const;

  bool ParseQuery(std::string_view text, TagQuery* query) const;
  // Writes (entryCount + 7) / 8 bytes.
  void Evaluate(const TagQuery& query, uint8_t* destination, uint32_t entryCount) const;

  // The tag of that exact name, or none.
  const Tag* FindTag(std::string_view name) const;
  Tag* tag(uint32_t id) { return &m_tags[id]; }

  const std::vector<TagGroup>& groups() const { return m_groups; }
  const std::vector<Tag>& tags() const { return m_tags; }
  uint32_t numTags() const { return static_cast<uint32_t>(m_tags.size()); }
  uint32_t numEntries() const { return m_numEntries; }
  bool initialized() const { return m_initialized; }

 private:
  std::vector<TagGroup> m_groups;
  std::vector<Tag> m_tags;
  uint32_t m_numEntries = 0;
  bool m_initialized = false;
};

// The first value of "num-entries" as a decimal u32.
bool ReadNumEntries(const PSVHeader& header, uint32_t* count);

}  // namespace quarn
