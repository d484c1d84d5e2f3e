/*
 * Hands out archives by id through a fixed table of slots and keeps each alive by a count in its
 * slot. PlaceArchive fills a slot, GetArchivePtr turns an id back into a pointer, and the Release
 * that gives up the last reference destroys the archive and frees the slot. ArchiveRef wraps
 * lookup and release in a scope, with the archive's lock if asked. The member accessors work on
 * either the packed tables or the plain vectors.
 */
#include "archive/zfile/archive.h"

#include <algorithm>
#include <cstring>

#include "archive/common/archive_error.h"
#include "archive/format/archive_flags.h"
#include "archive/hash/lookup3.h"
#include "archive/module_options.h"
#include "archive/zfile/listfile.h"
#include "base/strings/string_util.h"

namespace Zendra {
namespace {

constexpr int kErrorInvalidHandle = 6;

// Starts at 1 so that even slot 0 gets a nonzero id (1 << 8 | 0 = 256); 0 means no archive.
std::atomic<uint64_t> g_generation{1};

ArchiveSlot& SlotOf(uint64_t id) { return GetArchiveSlots()[id & 0xFF]; }

void InvalidHandle() { SetArchiveError(kErrorInvalidHandle, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE"); }

bool CopyOut(char* buffer, size_t length, const std::string& text) {
  if (!buffer || length == 0) return false;
  return Halvorn::String::Copy(buffer, text.c_str(), length) == text.size();
}

}  // namespace

// Defined here, where listfile.h is included, because the header only declares Listfile and
// unique_ptr needs the full type to delete it.
Archive::Archive() = default;
Archive::~Archive() = default;

Archive* GetArchivePtr(bool addRef, uint64_t id) {
  if (id == 0) return nullptr;
  ArchiveSlot& slot = SlotOf(id);
  if (slot.id.load() != id) {
    InvalidHandle();
    return nullptr;
  }
  // No reference is taken, so the pointer is good only while something else keeps the archive
  // alive.
  if (!addRef) return slot.archive.load();
  const int32_t now = slot.count.fetch_add(1) + 1;
  if (now >= 0) {
    // The slot may have been freed or refilled between the first check and the increment, so the
    // id is compared again and the count put back.
    if (slot.id.load() != id) {
      slot.count.fetch_sub(1);
      InvalidHandle();
      return nullptr;
    }
    return slot.archive.load();
  }
  // Being destroyed: only the destroying thread may still reach it.
  if (Halvorn::Zendra::ThreadFlag() != 0) return slot.archive.load();
  InvalidHandle();
  return nullptr;
}

bool PlaceArchive(Archive* archive) {
  platform::CriticalSectionGuard guard(GetModuleLock());
  ArchiveSlot* slots = GetArchiveSlots();
  // Slot 0 would give ids whose low byte is 0; it is used last.
  for (int k = 1; k <= kArchiveSlotCount; ++k) {
    const int n = k % kArchiveSlotCount;
    ArchiveSlot& slot = slots[n];
    if (slot.id.load() != 0 || slot.archive.load() != nullptr) continue;
    // Generation 5 in slot 3 gives 5 << 8 | 3 = 1283, and 1283 & 0xFF leads back to slot 3.
    const uint64_t id = g_generation.fetch_add(1) << 8 | static_cast<uint64_t>(n);
    archive->id = id;
    slot.archive.store(archive);
    slot.count.store(1);
    slot.extra = 0;
    // Stored last: lookups compare the id first, so none gets through before the pointer and count
    // are set.
    slot.id.store(id);
    return true;
  }
  return false;
}

void Archive::AddRef() { SlotOf(id).count.fetch_add(1); }

bool Archive::Release() {
  ArchiveSlot& slot = SlotOf(id);
  int32_t& flag = Halvorn::Zendra::ThreadFlag();
  for (;;) {
    int32_t c = slot.count.load();
    // While the count is negative, the destroying thread can still take and drop references; these
    // only move the count and must not start a second destruction.
    if (c < 0 && flag != 0) {
      slot.count.fetch_sub(1);
      return true;
    }
    if (c > 1) {
      if (slot.count.compare_exchange_weak(c, c - 1)) return true;
      continue;
    }
    if (slot.count.compare_exchange_weak(c, kDestructionMark)) break;
  }
  // Lets the close hook reach this archive by id on this thread. It is a counter because releasing
  // the parent below may destroy that one too.
  ++flag;
  bool result = true;
  if (closeHook && !closeHook(this)) result = false;
  if (attachedBuffers) {
    for (auto& b : attachedBuffers->buffers) std::fill(b.begin(), b.end(), 0);
    attachedBuffers.reset();
    result = false;
  }
  if (parentId != 0) {
    Archive* parent = GetArchivePtr(false, parentId);
    result = parent ? parent->Release() : false;
  }
  --flag;
  slot.archive.store(nullptr);
  file.Release();
  // From here on only locals and the slot, which lies outside the object, may be used.
  delete this;
  slot.extra = 0;
  slot.id.store(0);
  slot.count.store(0);
  return result;
}

bool Archive::GetMemberEntry(uint32_t index, MemberEntry* entry) const {
  if (packedBlocks) {
    if (!packedBlocks->GetEntry(index, entry)) return false;
    if ((flags & ARCHIVE_KEEP_CRC) && index < packedBlocks->crcs.size()) entry->crc32 = packedBlocks->crcs[index];
    if ((flags & ARCHIVE_KEEP_MD5) && index < packedBlocks->md5s.size()) {
      std::memcpy(entry->md5, packedBlocks->md5s[index].data(), 16);
    }
    if ((flags & ARCHIVE_KEEP_TIME) && index < packedBlocks->times.size()) entry->fileTime = packedBlocks->times[index];
    if ((flags & ARCHIVE_KEEP_DELTA) && index / 8 < packedBlocks->deltaFlags.size()) {
      // Flags are stored from the high bit down: index 10 is in byte 1, shifted right by 7 - 2 =
      // 5.
      entry->deltaFlag = (packedBlocks->deltaFlags[index / 8] >> (7 - index % 8)) & 1;
    }
    return true;
  }
  if (index >= members.size()) return false;
  *entry = members[index];
  return true;
}

void Archive::SetMemberFileTime(uint32_t index, uint64_t time) {
  if (packedBlocks) {
    if ((flags & ARCHIVE_KEEP_TIME) && index < packedBlocks->times.size()) packedBlocks->times[index] = time;
  } else if (index < members.size()) {
    members[index].fileTime = time;
  }
}

void Archive::ClearVerifyMark(uint32_t index) {
  if (packedBlocks) {
    if ((flags & ARCHIVE_KEEP_VERIFY) && (packedBlocks->flags & ARCHIVE_KEEP_VERIFY) && packedBlocks->verifyBits &&
        packedBlocks->verifyBits->Fits(index, 1)) {
      packedBlocks->verifyBits->Set(index, 1, 0);
    }
  } else if (index < members.size()) {
    members[index].verify = 0;
  }
}

// The plain hash table uses only the name and the packed one only the hash, so a caller that may
// meet packed tables must pass the right hash.
int64_t Archive::FindMemberIndex(const char* memberName, uint64_t nameHash) {
  if (hashEntries.empty()) {
    if (!packedHashes || !packedBlocks) return -1;
    return packedHashes->Find(nameHash, *packedBlocks);
  }
  const int64_t slot =
      FindHashSlot(hashEntries.data(), static_cast<uint32_t>(hashEntries.size()), memberName, locale, platform, true);
  return slot < 0 ? -1 : static_cast<int64_t>(hashEntries[slot].memberIndex);
}

uint64_t Archive::FindMemberPosition(const char* memberName) {
  const int64_t index = FindMemberIndex(memberName, NameHash64(memberName));
  MemberEntry e;
  if (index < 0 || !GetMemberEntry(static_cast<uint32_t>(index), &e)) return kAbsentPosition;
  return e.position;
}

// An absent member yields kAbsentPosition, the largest signed 64-bit value, so it never wins the
// minimum; with none present, that value is returned.
uint64_t Archive::LowestSpecialPosition() {
  uint64_t lowest = kAbsentPosition;
  for (const char* special : {"(attributes)", "(listfile)", "(signature)"}) {
    lowest = std::min(lowest, FindMemberPosition(special));
  }
  return lowest;
}

ArchiveRef::ArchiveRef(uint64_t id, bool locked) : m_locked(locked) {
  m_archive = GetArchivePtr(true, id);
  if (m_archive && m_locked) m_archive->lock.Enter();
}

ArchiveRef::~ArchiveRef() { Drop(); }

void ArchiveRef::Drop() {
  if (!m_archive) return;
  // The lock is a member of the archive, so it must be left before Release, which may delete both.
  if (m_locked) m_archive->lock.Leave();
  Archive* a = m_archive;
  m_archive = nullptr;
  a->Release();
}

void ArchiveRef::Rebind(uint64_t id) {
  // The new reference is taken before the old one is dropped, so rebinding to the same id cannot
  // destroy the archive.
  Archive* next = GetArchivePtr(true, id);
  if (next && m_locked) next->lock.Enter();
  Drop();
  m_archive = next;
}

bool GetArchiveName(char* buffer, size_t length, uint64_t id) {
  ArchiveRef ref(id);
  return ref && CopyOut(buffer, length, ref->name);
}

bool GetArchiveDisplayName(char* buffer, size_t length, uint64_t id) {
  ArchiveRef ref(id);
  if (!ref) return false;
  if (!ref->name.empty() && !ref->prefix.empty()) return CopyOut(buffer, length, ref->name + "#" + ref->prefix);
  return CopyOut(buffer, length, ref->prefix.empty() ? ref->name : ref->prefix);
}

int ListOpenArchives(uint64_t* ids, int capacity) {
  std::vector<uint64_t> found;
  ArchiveSlot* slots = GetArchiveSlots();
  for (int i = 0; i < kArchiveSlotCount; ++i) {
    if (const uint64_t id = slots[i].id.load()) found.push_back(id);
  }
  std::sort(found.begin(), found.end(), std::greater<uint64_t>());
  const int n = std::min<int>(static_cast<int>(found.size()), capacity);
  for (int i = 0; i < n; ++i) ids[i] = found[i];
  // Returns the number found, not the number written: with 10 open and a capacity of 4, the four
  // highest ids are stored and 10 is returned.
  return static_cast<int>(found.size());
}

}  // namespace Zendra
