#include "archive/zfile/space.h"

#include <algorithm>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/zfile/archive.h"

namespace Zendra {
namespace {

constexpr uint64_t kUnplaced = ~uint64_t{0};

// Both locks, in their order.
class SpaceGuard {
 public:
  explicit SpaceGuard(Archive* a) : m_archive(a) {
    m_archive->lock.Enter();
    m_archive->spaceLock.Enter();
  }
  ~SpaceGuard() {
    m_archive->spaceLock.Leave();
    m_archive->lock.Leave();
  }
  SpaceGuard(const SpaceGuard&) = delete;
  SpaceGuard& operator=(const SpaceGuard&) = delete;

 private:
  Archive* m_archive;
};

uint64_t WithTrailer(const Archive* a, uint64_t size) { return SizeWithChunkDigests(a->rawChunkSize(), size); }

bool IsFreeRegion(const MemberEntry& e) {
  return !(e.flags & MEMBER_EXISTS) && e.storedSize > 0 && e.position != kUnplaced;
}

void InsertFree(Archive* a, uint32_t index) {
  a->freeList.emplace(WithTrailer(a, a->members[index].storedSize), index);
}

void EraseFree(Archive* a, uint32_t index) {
  for (auto it = a->freeList.begin(); it != a->freeList.end(); ++it) {
    if (it->second == index) {
      a->freeList.erase(it);
      return;
    }
  }
}

// A free region's stored size for a total with trailer; false when no stored size gives it.
bool StoredFor(const Archive* a, uint64_t total, uint64_t* stored) {
  bool valid = false;
  const uint64_t digests = SplitChunkDigests(total, a->rawChunkSize(), &valid);
  *stored = total - digests;
  return valid && *stored > 0;
}

// A free region of its own. Room below the write floor belonged to the archive as stored, so it
// is reused only after the archive was written (the free list is rebuilt then).
void AppendFreeRegion(Archive* a, uint64_t position, uint64_t stored) {
  MemberEntry e;
  e.position = position;
  e.storedSize = stored;
  a->members.push_back(e);
  if (position >= a->writeFloor) InsertFree(a, static_cast<uint32_t>(a->members.size() - 1));
}

// Free regions that end the data give their room back to it, as long as they lie above the
// write floor.
void AbsorbTrailingFree(Archive* a) {
  for (bool moved = true; moved;) {
    moved = false;
    for (uint32_t i = 0; i < a->members.size(); ++i) {
      MemberEntry& e = a->members[i];
      if (!IsFreeRegion(e) || e.position < a->writeFloor) continue;
      if (e.position + WithTrailer(a, e.storedSize) != a->dataEnd) continue;
      EraseFree(a, i);
      a->dataEnd = e.position;
      e.storedSize = 0;
      e.fileSize = 0;
      moved = true;
    }
  }
}

void ReleaseExtentLocked(Archive* a, uint64_t position, uint64_t length) {
  if (length == 0) return;
  if (position + length == a->dataEnd && position >= a->writeFloor) {
    a->dataEnd = position;
    AbsorbTrailingFree(a);
    return;
  }
  uint64_t stored;
  if (StoredFor(a, length, &stored)) {
    AppendFreeRegion(a, position, stored);
    return;
  }
  // A length no stored size gives (it lies just past a chunk's digest): a 32-byte region of 16
  // stored bytes takes its tail, as the free list's merging does.
  if (length > 32 && StoredFor(a, length - 32, &stored)) {
    AppendFreeRegion(a, position, stored);
    AppendFreeRegion(a, position + length - 32, 16);
  }
  // Anything smaller stays unused until the archive is rebuilt.
}

}  // namespace

int64_t GetFreeSpace(Archive* a) {
  SpaceGuard guard(a);
  if (a->packedBlocks) return -1;
  const int64_t limit = a->header.version == 0 ? (int64_t{1} << 32) - 1 : (int64_t{1} << 48) - 1;
  const uint64_t end = a->dataEnd == kUnknownDataEnd ? 0 : a->dataEnd;
  return limit - 262 * static_cast<int64_t>(a->nameList.size()) - 16 * static_cast<int64_t>(a->hashEntries.size()) -
         58 * static_cast<int64_t>(a->members.size()) - static_cast<int64_t>(a->reserved) - static_cast<int64_t>(end) -
         65536;
}

bool ReserveSpace(Archive* a, uint64_t size) {
  SpaceGuard guard(a);
  const uint64_t need = WithTrailer(a, size);
  if (need > (uint64_t{1} << 62) || GetFreeSpace(a) < static_cast<int64_t>(need)) return false;
  a->reserved += need;
  return true;
}

void ReleaseReservation(Archive* a, uint64_t size) {
  SpaceGuard guard(a);
  a->reserved -= std::min(a->reserved, WithTrailer(a, size));
}

uint64_t AllocateSpace(Archive* a, uint64_t size, bool useFreeList, bool final) {
  SpaceGuard guard(a);
  const uint64_t need = final ? size : WithTrailer(a, size);
  if (useFreeList && need > 0) {
    for (auto it = a->freeList.lower_bound(need); it != a->freeList.end(); ++it) {
      const uint32_t index = it->second;
      MemberEntry& e = a->members[index];
      const uint64_t total = WithTrailer(a, e.storedSize);
      if (total == need) {
        a->freeList.erase(it);
        e.storedSize = 0;
        return e.position;
      }
      uint64_t rest;
      if (total < need || !StoredFor(a, total - need, &rest)) continue;
      a->freeList.erase(it);
      const uint64_t position = e.position;
      e.position += need;
      e.storedSize = rest;
      InsertFree(a, index);
      return position;
    }
  }
  const uint64_t position = a->dataEnd;
  a->dataEnd += need;
  return position;
}

void AdjustDataEnd(Archive* a, uint64_t position, uint64_t oldSize, uint64_t newSize, bool final) {
  SpaceGuard guard(a);
  const uint64_t oldEnd = position + (final ? oldSize : WithTrailer(a, oldSize));
  const uint64_t newEnd = position + (final ? newSize : WithTrailer(a, newSize));
  if (oldEnd != a->dataEnd || newEnd < a->writeFloor) return;
  a->dataEnd = newEnd;
  if (newEnd < oldEnd) AbsorbTrailingFree(a);
}

void CommitReservation(Archive* a, uint64_t position, uint64_t claimed, uint64_t written, uint64_t reservedSize) {
  SpaceGuard guard(a);
  a->reserved -= std::min(a->reserved, WithTrailer(a, reservedSize));
  const uint64_t used = WithTrailer(a, written), given = WithTrailer(a, claimed);
  if (given > used) ReleaseExtentLocked(a, position + used, given - used);
}

void ReleaseExtent(Archive* a, uint64_t position, uint64_t length) {
  SpaceGuard guard(a);
  ReleaseExtentLocked(a, position, length);
}

void InitDataEnd(Archive* a, uint32_t headerSize) {
  SpaceGuard guard(a);
  if (a->dataEnd != kUnknownDataEnd) return;
  a->dataEnd = headerSize;
  a->reserved = 0;
  // Free regions count too: room after the last member that an earlier writer left free must
  // not be handed out twice, from the free list and from the data end.
  for (uint32_t i = 0; i < a->memberCount(); ++i) {
    MemberEntry e;
    if (!a->GetMemberEntry(i, &e) || e.position == kUnplaced) continue;
    if (!(e.flags & MEMBER_EXISTS) && e.storedSize == 0) continue;
    a->dataEnd = std::max(a->dataEnd, e.position + WithTrailer(a, e.storedSize));
  }
  RebuildFreeList(a);
}

void RebuildFreeList(Archive* a) {
  SpaceGuard guard(a);
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(a->members.size());
  for (uint32_t i = 0; i < a->members.size(); ++i) {
    const MemberEntry& e = a->members[i];
    if (e.position == kUnplaced || (!(e.flags & MEMBER_EXISTS) && e.storedSize == 0)) continue;
    order.emplace_back(e.position, i);
  }
  std::sort(order.begin(), order.end());
  a->freeList.clear();
  for (size_t k = 0; k < order.size();) {
    const uint32_t first = order[k].second;
    if (a->members[first].flags & MEMBER_EXISTS) {
      ++k;
      continue;
    }
    // A run of free regions that touch one another (a gap ends it: merging across one would
    // claim bytes no entry holds).
    const uint64_t start = a->members[first].position;
    uint64_t total = WithTrailer(a, a->members[first].storedSize);
    size_t next = k + 1;
    for (; next < order.size(); ++next) {
      const MemberEntry& e = a->members[order[next].second];
      if ((e.flags & MEMBER_EXISTS) || e.position != start + total) break;
      total += WithTrailer(a, e.storedSize);
    }
    uint64_t stored = 0;
    size_t rest = k + 1;
    if (!StoredFor(a, total, &stored)) {
      // The merged total lies just past a chunk's digest: the second region keeps 32 bytes (16
      // stored and their digest) of its own.
      total -= 32;
      MemberEntry& second = a->members[order[k + 1].second];
      second.position = start + total;
      second.storedSize = 16;
      InsertFree(a, order[k + 1].second);
      rest = k + 2;
      if (!StoredFor(a, total, &stored)) stored = 0;
    }
    MemberEntry& head = a->members[first];
    head.position = start;
    head.storedSize = stored;
    if (stored) InsertFree(a, first);
    for (size_t j = rest; j < next; ++j) {
      MemberEntry& e = a->members[order[j].second];
      e.position = start + total + (rest == k + 2 ? 32 : 0);
      e.storedSize = 0;
    }
    k = next;
  }
  if (a->dataEnd != kUnknownDataEnd) AbsorbTrailingFree(a);
}

}  // namespace Zendra
