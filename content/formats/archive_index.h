// The index of a content-network archive: for each EKey in the archive, where its object lies
// (offset) and how long it is (size). The file is a sequence of fixed-size blocks of entries,
// a table of contents (the last key and a hash of each block), the hash of that table and a
// 20-byte footer; the archive key is the MD5 of the TOC hash followed by the footer. Only the
// TOC stays in memory; each lookup reads and checks one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/io/file.h"
#include "net/base/util.h"

namespace quarn {

class StaticArchiveIndex : public tzl::RefCountBase<StaticArchiveIndex> {
 public:
  static constexpr size_t FOOTER_SIZE = 20;
  static constexpr size_t ARCHIVE_KEY_SIZE = 16;
  static constexpr size_t MIN_FIND_KEY_SIZE = 9;

  StaticArchiveIndex() = default;
  ~StaticArchiveIndex() override;
  StaticArchiveIndex(const StaticArchiveIndex&) = delete;
  StaticArchiveIndex& operator=(const StaticArchiveIndex&) = delete;

  // Opens "<archive key in hex>.index" in directory. A failed open leaves the index empty.
  Result Open(const char* directory, KeyRef archiveKey);
  // Takes ownership of buffer (allocated with tzl::Allocate) and reads the index from it.
  Result OpenFromMemory(void* buffer, uint64_t size, KeyRef archiveKey);

  // The object's span in the archive; fullKey (when given) receives the key as stored. A key of
  // fewer bytes than the stored ones (at least 9) matches by prefix.
  Result Find(KeyRef eKey, Span* span, Key* fullKey = nullptr);
  // Every entry of one block: spans and keys need room for entriesPerBlock(); returns the
  // number filled, 0 when the block cannot be read.
  uint32_t GetBlockEntries(uint32_t blockIndex, Span* spans, Key* keys);

  bool isOpen() const { return static_cast<bool>(m_file); }
  uint32_t blockCount() const { return m_blockCount; }
  uint32_t entriesPerBlock() const { return m_entriesPerBlock; }
  uint32_t keySize() const { return m_keySize; }
  uint32_t elementCount() const { return m_elementCount; }
  uint32_t offsetBytes() const { return m_offsetBytes; }
  uint32_t sizeBytes() const { return m_sizeBytes; }
  uint32_t checksumSize() const { return m_checksumSize; }
  uint32_t blockSizeKiB() const { return m_blockSizeKiB; }
  uint32_t blockSize() const { return m_blockSize; }

 private:
  Result OpenFile(FilePtr file, KeyRef archiveKey);
  Result ReadFooter(KeyRef archiveKey);
  // The block, read under the mutex and checked against its TOC hash.
  Result LoadBlock(uint32_t index, tzl::Buffer* block);
  const uint8_t* TocKey(uint32_t block) const { return m_toc.data() + size_t{block} * m_keySize; }
  const uint8_t* TocBlockHash(uint32_t block) const {
    return m_toc.data() + size_t{m_blockCount} * m_keySize + size_t{block} * m_checksumSize;
  }
  void Reset();

  FilePtr m_file;
  uint8_t* m_ownedBuffer = nullptr;
  uint64_t m_fileSize = 0;
  uint32_t m_offsetBytes = 0;
  uint32_t m_sizeBytes = 0;
  uint32_t m_keySize = 0;
  uint32_t m_checksumSize = 0;
  uint32_t m_blockSizeKiB = 0;
  uint32_t m_elementCount = 0;
  uint32_t m_blockSize = 0;
  uint32_t m_entrySize = 0;
  uint32_t m_entriesPerBlock = 0;
  uint32_t m_blockCount = 0;
  std::vector<uint8_t> m_toc;  // last keys, then block hashes
  std::mutex m_mutex;
};

using StaticArchiveIndexPtr = tzl::RefPtr<StaticArchiveIndex>;

// Helpers the archive index group writes its merged index with.
void StoreLE32(std::vector<uint8_t>* out, uint32_t value);
// Closes fd after a failed write: E_DISK_FULL when err is ENOSPC, else E_IO_ERROR.
Result CloseAfterFailedWrite(int fd, int err);
// A 16-byte key from four words, each written big-endian.
Key KeyFromWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace quarn
