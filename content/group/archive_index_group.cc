/*
 * Builds and opens one index over many archives by merging their sorted indices into a single
 * sorted run of blocks, followed by a table of keys and checksums and a footer. Create tries Load
 * first; if that fails, Merge writes the index through a MergeOutput, to memory or to a temporary
 * file that is then renamed, and Load opens the result. Each merged offset carries its archive
 * number in the top bytes, which Find splits off again. The group's key is a digest of the index's
 * own tail, so it is known only once everything is written.
 */
#include "content/group/archive_index_group.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "content/core/byte_order.h"
#include "content/core/path_ops.h"
#include "content/io/write_all.h"
#include "content/repair/repair_marker.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"
#include "net/base/md5.h"

namespace quarn {

namespace {

constexpr const char* kChannel = "StaticArchiveIndexGroup";
constexpr uint32_t kBlockSize = StaticArchiveIndexGroup::BLOCK_KIB * 1024;
constexpr uint32_t kChecksum = StaticArchiveIndexGroup::CHECKSUM_SIZE;
constexpr size_t kFooterSize = StaticArchiveIndex::FOOTER_SIZE;

// Joined to the process id in a temporary file's name, so two merges in one process do not write
// to the same file.
std::atomic<uint32_t> g_tempCounter{0};

// Writes the low width bytes of value, most significant first: 0x1234 in 3 bytes becomes 00 12 34.
// Higher bytes are dropped without notice, so the width must hold the value.
void StoreBE(uint8_t* p, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) p[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

// One member's place in the merge: the entries of its current block.
struct Cursor {
  StaticArchiveIndex* index = nullptr;
  uint32_t number = 0;  // the archive number
  uint32_t block = 0;
  uint32_t position = 0;
  uint32_t count = 0;
  // Keys and spans run in parallel; both are sized once for a full block and refilled by each
  // load.
  std::vector<Key> keys;
  std::vector<Span> spans;
};

}  // namespace

// Where the merged index goes: the group's buffer (memory mode) or a file (directory mode).
class MergeOutput {
 public:
  virtual ~MergeOutput() = default;
  // Called once, before the first Write, with the total size of the index; the writes then follow
  // in file order.
  virtual Result Begin(uint64_t size) = 0;
  virtual Result Write(const uint8_t* data, size_t size) = 0;
};

namespace {

class MemoryOutput : public MergeOutput {
 public:
  ~MemoryOutput() override { tzl::Free(m_buffer); }
  Result Begin(uint64_t size) override {
    m_buffer = static_cast<uint8_t*>(tzl::Allocate(std::max<uint64_t>(size, 1)));
    m_size = size;
    return E_SUCCESS;
  }
  Result Write(const uint8_t* data, size_t size) override {
    // Begin fixed the room, so a write past it means that the size computed in WriteMerged and the
    // bytes it produced disagree.
    if (!TZL_CHECK(m_written + size <= m_size)) return E_INTERNAL_DATA_ERROR;
    // An index without entries has an empty table whose data pointer may be null, and memcpy must
    // not get null even for 0 bytes.
    if (size) std::memcpy(m_buffer + m_written, data, size);
    m_written += size;
    return E_SUCCESS;
  }
  // Passes ownership to the caller; the null left behind keeps the destructor from freeing the
  // same buffer.
  uint8_t* Release() { return std::exchange(m_buffer, nullptr); }
  uint64_t size() const { return m_size; }

 private:
  uint8_t* m_buffer = nullptr;
  uint64_t m_size = 0;
  uint64_t m_written = 0;
};

class FileOutput : public MergeOutput {
 public:
  FileOutput(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  ~FileOutput() override { Close(); }
  Result Begin(uint64_t) override { return E_SUCCESS; }
  Result Write(const uint8_t* data, size_t size) override {
    if (m_fd < 0) return E_IO_ERROR;
    if (const int err = WriteAll(m_fd, data, size)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: error writing to the merged index file '%s': %s", m_path,
              tzl::DiagSystemError{err});
      // The descriptor leaves m_fd before it is handed on, so the destructor does not close it
      // again and a later Write fails at once.
      return CloseAfterFailedWrite(std::exchange(m_fd, -1), err);
    }
    return E_SUCCESS;
  }
  // Closes the file; a failed close (the last data did not reach the disk) is a failed write.
  Result Close() {
    // A repeated call, or one after a failed write, reports success, so the caller must keep the
    // earlier error itself.
    if (m_fd < 0) return E_SUCCESS;
    if (close(std::exchange(m_fd, -1)) != 0) {
      const int err = errno;
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: error writing to the merged index file '%s': %s", m_path,
              tzl::DiagSystemError{err});
      return err == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
    }
    return E_SUCCESS;
  }

 private:
  int m_fd;
  std::string m_path;
};

}  // namespace

StaticArchiveIndexGroup::~StaticArchiveIndexGroup() { tzl::Free(m_buffer); }

// Passing memberIndices selects memory mode and moves the indices out of the caller's vector, even
// if the merge fails later. The group pointer is set only on success.
Result StaticArchiveIndexGroup::Create(StaticArchiveIndexGroupPtr* group, KeyRef groupKey, const Key* archiveKeys,
                                       uint32_t archiveCount, std::vector<StaticArchiveIndexPtr>* memberIndices,
                                       const std::string& directory) {
  group->reset();
  if (!archiveKeys || archiveCount == 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid argument in 'Create()'");
    return E_INVALID_ARGUMENT;
  }
  for (uint32_t i = 0; i < archiveCount; ++i) {
    if (archiveKeys[i].empty() || archiveKeys[i].size() > 16) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid index key; indexKeys[%d] = %s", i, archiveKeys[i]);
      return E_INVALID_ARGUMENT;
    }
  }
  // Unlike an archive key, the group key may be empty; the merge then adopts the key it computes.
  if (groupKey.size() > 16) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid group key '%s'", groupKey);
    return E_INVALID_ARGUMENT;
  }
  // The archive number of an entry has two bytes at most; every archive needs its open index.
  if (archiveCount > MAX_ARCHIVES) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid argument in 'Create()': %d archives, at most %d", archiveCount,
            MAX_ARCHIVES);
    return E_INVALID_ARGUMENT;
  }
  if (memberIndices && (memberIndices->size() != archiveCount ||
                        std::any_of(memberIndices->begin(), memberIndices->end(),
                                    [](const StaticArchiveIndexPtr& p) { return !p || !p->isOpen(); }))) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid argument in 'Create()': %d archives need as many open indices",
            archiveCount);
    return E_INVALID_ARGUMENT;
  }

  StaticArchiveIndexGroupPtr made(new StaticArchiveIndexGroup());
  made->m_directory = directory.empty() ? "." : directory;
  made->m_groupKey = Key(groupKey);
  made->m_archiveKeys.assign(archiveKeys, archiveKeys + archiveCount);
  made->m_memoryMode = memberIndices != nullptr;
  if (memberIndices) made->m_members = std::move(*memberIndices);

  // In memory mode this first Load finds no buffer, and with an empty group key in directory mode
  // it fails too; both lead to Merge, which supplies what the second Load needs.
  Result r = made->Load();
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_INFO, kChannel, "failed to load group index '%s', re-merging indices", made->m_groupKey);
    r = made->Merge();
    if (r == E_SUCCESS) r = made->Load();
  }
  if (r != E_SUCCESS) return r;
  // The merged index holds everything the members did.
  made->m_members.clear();
  *group = std::move(made);
  return E_SUCCESS;
}

std::string StaticArchiveIndexGroup::IndexPath(const Key& key) const {
  char path[PathOps::MAX_PATH_LENGTH];
  const std::string name = key.ToHex() + ".index";
  if (!PathOps::Normalize(m_directory.c_str(), path, name.c_str())) return std::string();
  return path;
}

// Leaves m_groupIndex null on every failure, so Find refuses to work, and on success sets the
// offset width that Find needs to split its results.
Result StaticArchiveIndexGroup::Load() {
  m_groupIndex.reset();
  Result r;
  if (m_memoryMode) {
    // Nothing is stored in memory mode until the merge made the index (and its key).
    if (!m_buffer) {
      TZL_LOG(tzl::DIAG_INFO, kChannel, "failed to load group index '%s': %s", m_groupKey, ResultName(E_NOT_FOUND));
      return E_NOT_FOUND;
    }
    StaticArchiveIndexPtr index(new StaticArchiveIndex());
    // The buffer is given up in the same step, so the group no longer frees it; another Load
    // without a new merge would report E_NOT_FOUND.
    r = index->OpenFromMemory(std::exchange(m_buffer, nullptr), m_bufferSize, m_groupKey);
    if (r == E_SUCCESS) m_groupIndex = index;
  } else {
    if (m_groupKey.empty()) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "empty group key");
      return E_FAILURE;
    }
    const std::string path = IndexPath(m_groupKey);
    if (path.empty()) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to generate index path for group key '%s'", m_groupKey);
      return E_FAILURE;
    }
    StaticArchiveIndexPtr index(new StaticArchiveIndex());
    r = index->Open(m_directory.c_str(), m_groupKey);
    if (r == E_SUCCESS) {
      m_groupIndex = index;
    } else if (r != E_NOT_FOUND) {
      // A file that is there but does not open is removed, to make way for the one the merge
      // writes.
      tzl_unlink(path.c_str());
    }
  }
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_INFO, kChannel, "failed to load group index '%s': %s", m_groupKey, ResultName(r));
    return r;
  }
  const uint32_t b = m_groupIndex->offsetBytes();
  // Must use the same limit as WriteMerged: 256 archives are numbered 0 to 255 and fit one byte,
  // 257 need two. With 300 archives and a 6-byte field, 4 bytes remain for the offset.
  const uint32_t numberBytes = archiveCount() > 256 ? 2 : 1;
  if (b <= numberBytes) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel,
            numberBytes == 1 ? "offset bytes size is invalid %d < 2" : "offset bytes size is invalid %d < 3", b);
    m_groupIndex.reset();
    return E_DATA_ERROR;
  }
  m_archiveOffsetBytes = b - numberBytes;
  return E_SUCCESS;
}

// Goes on after a missing or damaged index, so one pass removes each damaged file. On failure the
// list also holds indices that did not open, so it is usable only after E_SUCCESS.
Result StaticArchiveIndexGroup::OpenMembers(std::vector<StaticArchiveIndexPtr>* members) {
  Result outcome = E_SUCCESS;
  for (const Key& key : m_archiveKeys) {
    const std::string path = IndexPath(key);
    if (path.empty()) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: failed to generate index path for index '%s'", key);
      return E_FAILURE;
    }
    StaticArchiveIndexPtr index(new StaticArchiveIndex());
    const Result r = index->Open(m_directory.c_str(), key);
    if (r == E_NOT_FOUND) {
      TZL_LOG(tzl::DIAG_DEBUG, kChannel, "merge: index '%s' not found in '%s': %s", key, m_directory, ResultName(r));
      // Damage outranks absence: a missing index does not replace an earlier E_DATA_ERROR, while a
      // damaged one replaces E_NOT_FOUND.
      if (outcome == E_SUCCESS) outcome = E_NOT_FOUND;
    } else if (r != E_SUCCESS) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: base index '%s' in '%s': %s", key, m_directory, ResultName(r));
      tzl_unlink(path.c_str());
      outcome = E_DATA_ERROR;
    }
    members->push_back(index);
  }
  return outcome;
}

// Merges all members in one pass, holding one block of entries per member. The output is the data
// blocks, the last key of each block, the block checksums, the checksum of that table, and the
// footer. Equal keys from different members are all kept.
Result StaticArchiveIndexGroup::WriteMerged(const std::vector<StaticArchiveIndexPtr>& members, MergeOutput& out,
                                            Key* key) {
  const uint32_t keySize = members.front()->keySize();
  uint32_t sizeBytes = 0, memberOffsetBytes = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < members.size(); ++i) {
    if (members[i]->keySize() != keySize) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: key size mismatch for index '%s'", m_archiveKeys[i]);
      return E_DATA_ERROR;
    }
    sizeBytes = std::max(sizeBytes, members[i]->sizeBytes());
    memberOffsetBytes = std::max(memberOffsetBytes, members[i]->offsetBytes());
    total += members[i]->elementCount();
  }
  // The fields take the widest member's width, so no value is cut, and the archive number goes on
  // top: offsets of 4 and 5 bytes in 300 members give 5 + 2 = 7 bytes.
  const uint32_t offsetBytes = memberOffsetBytes + (members.size() > 256 ? 2 : 1);
  // The offset field is read into 64 bits and the entry count is a 32-bit field.
  if (offsetBytes > 8 || total > UINT32_MAX) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: the indices do not fit one group index (offset bytes %d, %d entries)",
            offsetBytes, total);
    return E_DATA_ERROR;
  }
  const uint32_t entrySize = keySize + sizeBytes + offsetBytes;
  const uint32_t perBlock = kBlockSize / entrySize;
  // Entries do not cross blocks, and the count is rounded up: with 163 entries per block, 164
  // entries need (164 + 162) / 163 = 2 blocks. No entries give no blocks.
  const uint64_t blockCount = (total + perBlock - 1) / perBlock;
  const uint64_t tocSize = blockCount * (keySize + kChecksum);
  if (Result r = out.Begin(blockCount * kBlockSize + tocSize + kChecksum + kFooterSize)) return r;

  std::vector<Cursor> cursors(members.size());
  // Fetches the cursor's current block and rewinds to its first entry. A block without entries
  // counts as a read error, and in directory mode the member's file is then removed.
  auto load = [&](Cursor& c) {
    c.count = c.index->GetBlockEntries(c.block, c.spans.data(), c.keys.data());
    c.position = 0;
    if (c.count != 0) return true;
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: error reading entry from index '%s' (%s)", m_archiveKeys[c.number],
            ResultName(E_DATA_ERROR));
    if (!m_memoryMode) tzl_unlink(IndexPath(m_archiveKeys[c.number]).c_str());
    return false;
  };
  // A min-heap of the cursors by key, then archive number; each item keeps the first 8 bytes
  // of its cursor's current key, which decide nearly every comparison.
  struct Item {
    uint64_t prefix;
    uint32_t cursor;
  };
  const uint32_t prefixBytes = std::min<uint32_t>(keySize, 8);
  // Packs the bytes most significant first, so comparing the integers orders keys as memcmp would.
  // A 2-byte key 0A 0B becomes 0x0A0B000000000000; the zero padding decides nothing, since all
  // keys have one length.
  auto prefixOf = [&](const Cursor& c) {
    uint64_t v = 0;
    const uint8_t* k = c.keys[c.position].data();
    for (uint32_t i = 0; i < 8; ++i) v = v << 8 | (i < prefixBytes ? k[i] : 0);
    return v;
  };
  auto less = [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const Cursor& x = cursors[a.cursor];
    const Cursor& y = cursors[b.cursor];
    const int c = std::memcmp(x.keys[x.position].data(), y.keys[y.position].data(), keySize);
    // The archive number breaks ties, so equal keys come out in archive order and the same members
    // in the same order give the same bytes.
    return c != 0 ? c < 0 : x.number < y.number;
  };
  std::vector<Item> heap;
  // Moves smaller children up until the item fits. Both subtrees below i must already be heaps.
  auto siftDown = [&](size_t i) {
    const size_t n = heap.size();
    const Item item = heap[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && less(heap[child + 1], heap[child])) ++child;
      if (!less(heap[child], item)) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = item;
  };
  for (uint32_t i = 0; i < members.size(); ++i) {
    Cursor& c = cursors[i];
    c.index = members[i].get();
    c.number = i;
    // An empty member stays out of the heap; loading its block 0 would be taken for a read error.
    if (c.index->blockCount() == 0) continue;
    c.keys.resize(c.index->entriesPerBlock());
    c.spans.resize(c.index->entriesPerBlock());
    if (!load(c)) return E_DATA_ERROR;
    heap.push_back({prefixOf(c), i});
  }
  // Starts at the last item that has a child and works back to the root: with 5 items, at 1 and
  // then 0.
  for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);

  std::vector<uint8_t> toc(tocSize);
  std::vector<uint8_t> block(kBlockSize);
  uint8_t digest[16];
  uint64_t written = 0;
  for (uint64_t b = 0; b < blockCount; ++b) {
    // The buffer is reused, so it is cleared to keep the previous block's entries out of the
    // unused end, which the checksum covers too.
    std::fill(block.begin(), block.end(), 0);
    const uint64_t inBlock = std::min<uint64_t>(perBlock, total - written);
    uint8_t* entry = block.data();
    for (uint64_t e = 0; e < inBlock; ++e, entry += entrySize) {
      // The heap running dry here means the members' element counts promised more entries than
      // their blocks held.
      if (!TZL_CHECK(!heap.empty())) return E_INTERNAL_DATA_ERROR;
      Cursor& c = cursors[heap.front().cursor];
      std::memcpy(entry, c.keys[c.position].data(), keySize);
      StoreBE(entry + keySize, c.spans[c.position].size, sizeBytes);
      // Archive 3 with 4-byte offsets and offset 0x10 gives 0x300000010, stored as 03 00 00 00 10.
      // The limit of 8 offset bytes above keeps the number from being shifted out.
      const uint64_t field = uint64_t{c.number} << (8 * memberOffsetBytes) | c.spans[c.position].offset;
      StoreBE(entry + keySize + sizeBytes, field, offsetBytes);
      if (++c.position == c.count) {
        if (++c.block < c.index->blockCount()) {
          if (!load(c)) return E_DATA_ERROR;
        } else {
          // The member is used up, so the last item takes the root's place. The continue is needed
          // because the cursor now has no current key from which to refresh a prefix.
          heap.front() = heap.back();
          heap.pop_back();
          if (!heap.empty()) siftDown(0);
          continue;
        }
      }
      // The cursor moved on, so its cached prefix must be renewed before the heap compares it.
      heap.front().prefix = prefixOf(c);
      siftDown(0);
    }
    written += inBlock;
    // The loop left entry just past the last one written, so one step back is the block's highest
    // key. Rounding up the block count ensures each block has at least one entry.
    std::memcpy(toc.data() + b * keySize, entry - entrySize, keySize);
    tzl::MD5(digest, block.data(), block.size());
    std::memcpy(toc.data() + blockCount * keySize + b * kChecksum, digest, kChecksum);
    if (Result r = out.Write(block.data(), block.size())) return r;
  }

  // Zeroed because the footer bytes not set below must be 0, and its checksum field must be 0
  // while the footer is hashed.
  uint8_t tail[kChecksum + kFooterSize] = {};
  tzl::MD5(digest, toc.data(), toc.size());
  std::memcpy(tail, digest, kChecksum);
  uint8_t* footer = tail + kChecksum;
  footer[0] = 1;
  footer[3] = static_cast<uint8_t>(BLOCK_KIB);
  footer[4] = static_cast<uint8_t>(offsetBytes);
  footer[5] = static_cast<uint8_t>(sizeBytes);
  footer[6] = static_cast<uint8_t>(keySize);
  footer[7] = static_cast<uint8_t>(kChecksum);
  StoreLE32(footer + 8, static_cast<uint32_t>(total));
  // Hash first, store second: the digest covers the footer with its own 8 checksum bytes still
  // zero.
  tzl::MD5(digest, footer, kFooterSize);
  std::memcpy(footer + 12, digest, 8);
  if (Result r = out.Write(toc.data(), toc.size())) return r;
  if (Result r = out.Write(tail, sizeof tail)) return r;
  // The tail holds the table's checksum, and the table holds the block checksums, so the key
  // depends on the whole content.
  tzl::MD5(digest, tail, sizeof tail);
  *key = Key(digest, 16);
  return E_SUCCESS;
}

Result StaticArchiveIndexGroup::Merge() {
  std::vector<StaticArchiveIndexPtr> opened;
  if (!m_memoryMode) {
    // One missing or damaged member stops the merge; no partial group index is written.
    if (Result r = OpenMembers(&opened)) return r;
  }
  const std::vector<StaticArchiveIndexPtr>& members = m_memoryMode ? m_members : opened;
  if (!TZL_CHECK(!members.empty())) return E_INVALID_ARGUMENT;
  if (!m_memoryMode) return MergeToFile(members);

  MemoryOutput out;
  Key key;
  if (Result r = WriteMerged(members, out, &key)) return r;
  // Only as many bytes as the given key has are compared, so a 9-byte group key must match the
  // first 9 of the 16 computed bytes.
  if (!m_groupKey.empty() && std::memcmp(key.data(), m_groupKey.data(), m_groupKey.size()) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: group index key mismatch (actual = '%s', expected = '%s')", key,
            m_groupKey);
    return E_DATA_ERROR;
  }
  if (m_groupKey.empty()) m_groupKey = key;
  tzl::Free(m_buffer);
  m_bufferSize = out.size();
  m_buffer = out.Release();
  return E_SUCCESS;
}

// Writes under a temporary name in the target's own directory and renames only a finished, checked
// file, so a reader of the final name does not meet a half-written index.
Result StaticArchiveIndexGroup::MergeToFile(const std::vector<StaticArchiveIndexPtr>& members) {
  const std::string name =
      "index_group." + std::to_string(getpid()) + "." + std::to_string(g_tempCounter.fetch_add(1) + 1);
  char tempPath[PathOps::MAX_PATH_LENGTH];
  if (!PathOps::Normalize(m_directory.c_str(), tempPath, name.c_str())) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: failed to generate index path for group key '%s'", m_groupKey);
    return E_FAILURE;
  }
  const int fd = tzl_open(tempPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: error opening merged index file '%s': %s", tempPath,
            tzl::DiagSystemError{errno});
    return E_IO_ERROR;
  }
  FileOutput out(fd, tempPath);
  Key key;
  Result r = WriteMerged(members, out, &key);
  // Closed before the rename because a write error may show up only at close.
  if (r == E_SUCCESS) r = out.Close();
  if (r == E_SUCCESS && !m_groupKey.empty() && std::memcmp(key.data(), m_groupKey.data(), m_groupKey.size()) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: group index key mismatch (actual = '%s', expected = '%s')", key,
            m_groupKey);
    r = E_DATA_ERROR;
  }
  if (r != E_SUCCESS) {
    // Does nothing if the file is already closed; after a failed merge it releases the descriptor
    // before the file is removed.
    out.Close();
    tzl_unlink(tempPath);
    return r;
  }
  if (m_groupKey.empty()) m_groupKey = key;
  const std::string target = IndexPath(m_groupKey);
  if (target.empty() || tzl_rename(tempPath, target.c_str()) != 0) {
    // Saved at once, since the calls below may change errno before it is logged.
    const int err = errno;
    tzl_unlink(tempPath);
    tzl_stat_t st;
    // Another process that merged the same indices wrote the same file.
    if (!target.empty() && tzl_stat(target.c_str(), &st) == 0) return E_SUCCESS;
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "merge: failed to rename group index file '%s' -> '%s': %s", tempPath, target,
            tzl::DiagSystemError{err});
    return E_FAILURE;
  }
  return E_SUCCESS;
}

// Returns E_FAILURE until a Load has succeeded; archiveKey and span are written only when the key
// is found.
Result StaticArchiveIndexGroup::Find(KeyRef key, Key* archiveKey, Span* span) {
  if (!m_groupIndex) return E_FAILURE;
  Span found;
  const Result r = m_groupIndex->Find(key, &found);
  if (r == E_SUCCESS) {
    // Reverses the packing in WriteMerged: with 4 offset bytes, 0x300000010 splits into archive 3
    // and offset 0x10.
    const uint32_t shift = 8 * m_archiveOffsetBytes;
    const uint64_t number = found.offset >> shift;
    // The number comes from the index's data, so it is checked before it selects an archive key.
    if (number >= archiveCount()) return E_DATA_ERROR;
    *archiveKey = m_archiveKeys[number];
    span->offset = found.offset & ((uint64_t{1} << shift) - 1);
    span->size = found.size;
    return E_SUCCESS;
  }
  if (r == E_IO_ERROR || r == E_DATA_ERROR) {
    // A damaged group file asks for a repair of the product's data. A memory-mode group has no
    // files (its directory is only the process's current one): nothing on disk to repair.
    if (!m_memoryMode) {
      const size_t slash = m_directory.find_last_of('/');
      // The marker goes to the parent of the index directory, so "game/data" yields "game"; a path
      // without a slash is used as it is.
      WriteRepairMarker(slash == std::string::npos ? m_directory : m_directory.substr(0, slash), 2);
    }
  }
  return r;
}

}  // namespace quarn
