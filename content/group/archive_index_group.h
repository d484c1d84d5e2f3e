// The archive index group: the indices of all archives of a CDN configuration merged into one
// index of the same format, whose entries also say which archive holds each key, so that one
// lookup gives the archive, the offset and the size. The update builds one group of the data
// archives and one of the patch archives.
//
// Group index entry: key, size, offset field = (archive number << 8 x the member offset width)
// | offset in that archive. The merge writes by one fixed rule: entries sorted by key, equal
// keys by archive number (lower first); 4 KiB blocks, zero-filled; 8-byte checksums; version 1;
// key size = the members' common key size; size width = the largest member size width;
// offset width = the largest member offset width + 1, or + 2 above 256 archives; the two
// reserved footer bytes 0.
//
// The group key is the key of that merged index: the MD5 of its last 28 bytes (TOC hash and
// footer), like the key of any archive index. A group key that is given (the CDN
// configuration's "archive-group") is checked against the merged index in both modes, and a
// group without one takes the key of its merge, so a configuration without "archive-group"
// still works. Anyone who writes a group index for a content network must write it by this
// rule.
//
// Modes: in memory mode the caller hands over the open member indices and the group index is
// built and kept in memory (the update always uses it); in directory mode the member indices
// and the group index are files "<key hex>.index" in the group's directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/formats/archive_index.h"
#include "net/base/util.h"

namespace quarn {

class StaticArchiveIndexGroup;
class MergeOutput;
using StaticArchiveIndexGroupPtr = tzl::RefPtr<StaticArchiveIndexGroup>;

class StaticArchiveIndexGroup : public tzl::RefCountBase<StaticArchiveIndexGroup> {
 public:
  static constexpr uint32_t BLOCK_KIB = 4;
  static constexpr uint32_t CHECKSUM_SIZE = 8;
  // Archive numbers take at most two bytes.
  static constexpr uint32_t MAX_ARCHIVES = 65536;

  // Makes a ready group: archiveKeys (1 to 16 bytes each) name the archives in configuration
  // order; memberIndices (one open index per archive, taken over) selects memory mode, none
  // directory mode over directory. E_INVALID_ARGUMENT for bad keys or counts; any failure of
  // the load or merge leaves *group empty.
  static Result Create(StaticArchiveIndexGroupPtr* group, KeyRef groupKey, const Key* archiveKeys,
                       uint32_t archiveCount, std::vector<StaticArchiveIndexPtr>* memberIndices,
                       const std::string& directory = ".");

  ~StaticArchiveIndexGroup() override;
  StaticArchiveIndexGroup(const StaticArchiveIndexGroup&) = delete;
  StaticArchiveIndexGroup& operator=(const StaticArchiveIndexGroup&) = delete;

  // The archive that holds key, and the object's offset and size inside it. E_NOT_FOUND when
  // no archive holds it; E_IO_ERROR or E_DATA_ERROR for damaged group data (a directory-mode
  // group then writes a repair request for its directory's parent).
  Result Find(KeyRef key, Key* archiveKey, Span* span);

  // Opens the group index (from the merged buffer, or the file in the directory) and checks
  // its offset width.
  Result Load();
  // Merges the member indices into the group index.
  Result Merge();

  const Key& groupKey() const { return m_groupKey; }
  uint32_t archiveCount() const { return static_cast<uint32_t>(m_archiveKeys.size()); }
  const Key& archiveKey(uint32_t number) const { return m_archiveKeys[number]; }
  bool memoryMode() const { return m_memoryMode; }
  // The loaded group index, or none.
  StaticArchiveIndex* groupIndex() const { return m_groupIndex.get(); }
  // Width of the offset inside an archive in the group index's offset field.
  uint32_t archiveOffsetBytes() const { return m_archiveOffsetBytes; }

 private:
  StaticArchiveIndexGroup() = default;

  // Opens the member indices of directory mode (memory mode has them already).
  Result OpenMembers(std::vector<StaticArchiveIndexPtr>* members);
  // Writes the merged index to out (blocks first, then the TOC, its hash and the footer);
  // *key receives the index's key.
  Result WriteMerged(const std::vector<StaticArchiveIndexPtr>& members, MergeOutput& out, Key* key);
  Result MergeToFile(const std::vector<StaticArchiveIndexPtr>& members);
  std::string IndexPath(const Key& key) const;

  std::string m_directory = ".";
  Key m_groupKey;
  std::vector<Key> m_archiveKeys;
  bool m_memoryMode = false;
  std::vector<StaticArchiveIndexPtr> m_members;
  StaticArchiveIndexPtr m_groupIndex;
  // The merged index of memory mode until the group index takes it over.
  uint8_t* m_buffer = nullptr;
  uint64_t m_bufferSize = 0;
  uint32_t m_archiveOffsetBytes = 0;
};

}  // namespace quarn
