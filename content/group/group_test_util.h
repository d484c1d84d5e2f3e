// Member indices for the tests and the benchmark of the archive index group, made with the
// independent index writer of testing/content-fixtures.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "content/formats/archive_index.h"
#include "content/group/archive_index_group.h"
#include "testing/content-fixtures/table_writers.h"

namespace quarn::testing {

// One archive index for a test in three matching forms: the entries as data, their serialized
// bytes, and the key that Serialize wrote for those bytes. OpenMember needs bytes and key as a
// pair.
struct Member {
  fixtures::ArchiveIndexFile file;
  fixtures::Bytes bytes;
  fixtures::Bytes key;
};

inline Member MakeMember(fixtures::ArchiveIndexFile file) {
  // The entries are sorted before serializing, so m.file and m.bytes list them in the same order.
  // The move into m.file comes last because Serialize still reads from file.
  std::sort(file.entries.begin(), file.entries.end(),
            [](const fixtures::ArchiveIndexEntry& a, const fixtures::ArchiveIndexEntry& b) { return a.key < b.key; });
  Member m;
  m.bytes = file.Serialize(&m.key);
  m.file = std::move(file);
  return m;
}

inline StaticArchiveIndexPtr OpenMember(const Member& m) {
  // The index opens a copy, so m.bytes stays as it was and one Member can be opened several times.
  // An empty index still asks for one byte.
  void* copy = tzl::Allocate(std::max<size_t>(m.bytes.size(), 1));
  std::memcpy(copy, m.bytes.data(), m.bytes.size());
  StaticArchiveIndexPtr index(new StaticArchiveIndex());
  if (index->OpenFromMemory(copy, m.bytes.size(), Key(m.key.data(), m.key.size())) != E_SUCCESS) return {};
  return index;
}

inline std::vector<Key> Keys(const std::vector<Member>& members) {
  std::vector<Key> keys;
  // Position matters: keys[i] belongs to members[i], and that position is the archive number in
  // the group.
  for (const Member& m : members) keys.emplace_back(m.key.data(), m.key.size());
  return keys;
}

// A memory-mode group over the members.
inline Result MakeGroup(const std::vector<Member>& members, KeyRef groupKey, StaticArchiveIndexGroupPtr* group) {
  std::vector<StaticArchiveIndexPtr> open;
  for (const Member& m : members) open.push_back(OpenMember(m));
  const std::vector<Key> keys = Keys(members);
  return StaticArchiveIndexGroup::Create(group, groupKey, keys.data(), static_cast<uint32_t>(keys.size()), &open);
}

// Where each key is expected: the lowest archive number that holds it.
struct Expected {
  uint32_t archive;
  uint64_t size;
  uint64_t offset;
};
inline std::map<fixtures::Bytes, Expected> Reference(const std::vector<Member>& members) {
  std::map<fixtures::Bytes, Expected> ref;
  for (uint32_t a = 0; a < members.size(); ++a) {
    // emplace leaves an existing key alone. As archives are visited in ascending order, a key in
    // archives 0 and 2 keeps the size and offset from archive 0.
    for (const auto& e : members[a].file.entries) ref.emplace(e.key, Expected{a, e.size, e.offset});
  }
  return ref;
}

// The group index of the members as the independent writer makes it by the group rule.
inline fixtures::Bytes ExpectedGroupIndex(const std::vector<Member>& members, fixtures::Bytes* key) {
  uint8_t sizeBytes = 0, offsetBytes = 0;
  for (const Member& m : members) {
    // The group takes the widest size and offset fields among its members, so each member's values
    // fit.
    sizeBytes = std::max(sizeBytes, m.file.sizeBytes);
    offsetBytes = std::max(offsetBytes, m.file.offsetBytes);
  }
  struct Item {
    const fixtures::ArchiveIndexEntry* e;
    uint64_t archive;
  };
  std::vector<Item> items;
  for (size_t a = 0; a < members.size(); ++a) {
    for (const auto& e : members[a].file.entries) items.push_back({&e, a});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
    // Equal keys are ordered by archive number and all of them stay in the list.
    return x.e->key != y.e->key ? x.e->key < y.e->key : x.archive < y.archive;
  });
  fixtures::ArchiveIndexFile group;
  group.blockKiB = 4;
  group.checksumSize = 8;
  // The first member supplies the key size, so members must not be empty.
  group.keySize = members.front().file.keySize;
  group.sizeBytes = sizeBytes;
  // The archive number sits above the offset: one more byte covers numbers 0 to 255, and from 257
  // members on it takes two. With 4 offset bytes, archive 2 at offset 0x10 becomes 0x200000010.
  group.offsetBytes = static_cast<uint8_t>(offsetBytes + (members.size() > 256 ? 2 : 1));
  for (const Item& i : items)
    group.entries.push_back({i.e->key, i.e->size, i.archive << (8 * offsetBytes) | i.e->offset});
  return group.Serialize(key);
}

}  // namespace quarn::testing
