/*
 * Fills a temporary file with objects until it reaches the size limit, then stores it and its
 * index under the key computed from the index. For each object the caller takes position(), writes
 * through sink(), then calls Keep to list the bytes or Drop to cut them off again. Finish closes
 * the last archive and hands over the list, which GroupIndexBytes merges into one index.
 */
#include "testing/content-network/archives.h"

#include <algorithm>
#include <stdexcept>

#include "testing/content-fixtures/table_writers.h"

namespace contentnetwork {

namespace {

constexpr uint64_t kMaxField = 0xFFFFFFFFull;  // what 4-byte offsets and sizes can hold

bool KeyLess(const Bytes& a, const Bytes& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

ArchiveWriter::ArchiveWriter(std::string tree, uint64_t limit, const Sealer& sealer,
                             std::function<std::string(const Bytes& key, const std::string& suffix)> objectFile)
    : tree_(std::move(tree)), limit_(limit), sealer_(sealer), objectFile_(std::move(objectFile)) {}

ObjectSink& ArchiveWriter::sink() {
  if (!current_) current_ = std::make_unique<TempFile>(tree_);
  return *current_;
}

uint64_t ArchiveWriter::position() { return sink().position(); }

// Reads the size off the sink's position, so it must be called right after the object's last byte
// and before anything else is written.
size_t ArchiveWriter::Keep(const Bytes& key, uint64_t offset) {
  const uint64_t size = current_->position() - offset;
  if (offset > kMaxField || size > kMaxField) {
    throw std::runtime_error("an object of " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                             " does not fit an archive index (4-byte offsets and sizes): make it loose or lower "
                             "the archive size");
  }
  entries_.push_back({key, size, offset});
  // Taken before Close, which appends to done_ and would make the number one too high.
  const size_t number = done_.size();
  if (current_->position() >= limit_) Close();
  return number;
}

void ArchiveWriter::Drop(uint64_t offset) { current_->Truncate(offset); }

void ArchiveWriter::Close() {
  if (!current_) return;
  // position() alone opens a file, so an archive can be open without members; it is discarded and
  // takes no number.
  if (entries_.empty()) {
    current_.reset();
    return;
  }
  ArchiveInfo info;
  info.dataSize = current_->position();
  // Sorts entries_ in place, so the list moved into info is in key order too. The key must be
  // computed before Apply changes the index bytes.
  Bytes index = ArchiveIndexBytes(entries_, &info.key);
  info.indexSize = index.size();
  info.entries = std::move(entries_);
  entries_.clear();
  sealer_.Apply(index, info.key);
  WriteFileAtomic(objectFile_(info.key, ".index"), index);
  current_->Commit(objectFile_(info.key, ""), sealer_, info.key);
  current_.reset();
  done_.push_back(std::move(info));
}

std::vector<ArchiveInfo> ArchiveWriter::Finish() {
  Close();
  return std::move(done_);
}

Bytes ArchiveIndexBytes(std::vector<IndexEntry>& entries, Bytes* key) {
  std::sort(entries.begin(), entries.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return KeyLess(a.key, b.key); });
  fixtures::ArchiveIndexFile file;
  file.blockKiB = kIndexBlockKiB;
  file.offsetBytes = kIndexOffsetBytes;
  file.sizeBytes = kIndexSizeBytes;
  file.keySize = 16;
  file.checksumSize = kIndexChecksumSize;
  file.entries = entries;
  return file.Serialize(key);
}

Bytes GroupIndexBytes(const std::vector<ArchiveInfo>& archives, Bytes* key) {
  // The member offsets keep their width; the archive number takes one byte above them, two
  // when there are more than 256 archives.
  const unsigned numberBytes = archives.size() > 256 ? 2 : 1;
  struct Merged {
    const IndexEntry* entry;
    uint64_t archive;
  };
  std::vector<Merged> merged;
  for (size_t a = 0; a < archives.size(); ++a) {
    for (const IndexEntry& e : archives[a].entries) merged.push_back({&e, a});
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Merged& x, const Merged& y) {
    if (KeyLess(x.entry->key, y.entry->key)) return true;
    if (KeyLess(y.entry->key, x.entry->key)) return false;
    return x.archive < y.archive;
  });
  fixtures::ArchiveIndexFile file;
  file.blockKiB = 4;
  file.offsetBytes = static_cast<uint8_t>(kIndexOffsetBytes + numberBytes);
  file.sizeBytes = kIndexSizeBytes;
  file.keySize = 16;
  file.checksumSize = 8;
  for (const Merged& m : merged) {
    // The archive number sits above the 32 offset bits: archive 2 with offset 0x10 gives
    // 0x200000010.
    file.entries.push_back({m.entry->key, m.entry->size, m.archive << (8 * kIndexOffsetBytes) | m.entry->offset});
  }
  return file.Serialize(key);
}

}  // namespace contentnetwork
