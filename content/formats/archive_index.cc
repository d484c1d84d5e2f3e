/*
 * Opens and searches an index of keys stored in fixed-size blocks, followed by a table of contents
 * (TOC), the TOC's hash and a footer. Both ways of opening end in ReadFooter, which checks the
 * footer, the layout and the TOC in turn and fills in the layout fields only when all of them
 * hold. Lookups then use the TOC kept in memory to choose a block, and LoadBlock reads it and
 * checks its hash on each call. Blocks are not cached. The mutex covers only the file position, so
 * opening or resetting must not overlap with lookups.
 */
#include "content/formats/archive_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "content/core/byte_order.h"
#include "content/core/path_ops.h"
#include "content/formats/refusal.h"
#include "content/io/file_tree.h"
#include "net/base/diag_log.h"
#include "net/base/md5.h"

namespace quarn {

namespace {

constexpr const char* kChannel = "StaticArchiveIndex";
constexpr size_t kTailSize = 36;  // up to 16 bytes of TOC hash and the footer

// Reads exactly length bytes unless the file ends or fails first; *got receives the count.
Result ReadFully(IFile* file, uint8_t* buffer, size_t length, size_t* got) {
  *got = 0;
  // A single read may return less than asked for, so it is repeated. The end of the file is not an
  // error here, which is why callers also compare the count.
  while (*got < length) {
    size_t n = length - *got;
    const Result r = file->Read(buffer + *got, &n);
    if (r != E_SUCCESS) return r;
    if (n == 0) break;
    *got += n;
  }
  return E_SUCCESS;
}

Result SeekTo(IFile* file, uint64_t offset) {
  int64_t at = static_cast<int64_t>(offset);
  return file->Seek(&at, SEEK_SET);
}

}  // namespace

StaticArchiveIndex::~StaticArchiveIndex() {
  // The file goes first, because a memory file may still refer to the buffer freed next.
  Reset();
  tzl::Free(m_ownedBuffer);
}

// Returns the object to its unopened state, in which Find answers E_NOT_AVAILABLE. The owned
// buffer is not freed here; the next OpenFromMemory or the destructor does that.
void StaticArchiveIndex::Reset() {
  if (m_file) m_file->Close();
  m_file.reset();
  m_toc.clear();
  m_fileSize = 0;
  m_offsetBytes = m_sizeBytes = m_keySize = m_checksumSize = m_blockSizeKiB = m_elementCount = 0;
  m_blockSize = m_entrySize = m_entriesPerBlock = m_blockCount = 0;
}

Result StaticArchiveIndex::Open(const char* directory, KeyRef archiveKey) {
  // Closes the previous index at once, so a failed open leaves none instead of the old one.
  Reset();
  if (archiveKey.size() != ARCHIVE_KEY_SIZE) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to load the index file - %s", archiveKey);
    return E_INVALID_ARGUMENT;
  }
  const std::string name = Key(archiveKey).ToHex() + ".index";
  char path[PathOps::MAX_PATH_LENGTH];
  if (!PathOps::Normalize(directory ? directory : "", path, name.c_str())) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "The path concatenation failed - %s + %s", directory ? directory : "", name);
    return E_INVALID_ARGUMENT;
  }
  FileTreePtr tree(new FileTree(nullptr));
  FilePtr file;
  const Result r = tree->OpenFile(&file, path, OPEN_READ);
  // A missing file keeps its own status so that callers can tell it from one that could not be
  // read.
  if (r != E_SUCCESS) return r == E_NOT_FOUND ? E_NOT_FOUND : E_IO_ERROR;
  return OpenFile(std::move(file), archiveKey);
}

// Takes ownership of the buffer whatever the result, so the caller must not free it after a
// failure. It must come from the allocator that tzl::Free belongs to.
Result StaticArchiveIndex::OpenFromMemory(void* buffer, uint64_t size, KeyRef archiveKey) {
  Reset();
  tzl::Free(m_ownedBuffer);
  // Stored ahead of the checks, so a refused key or size does not leak it.
  m_ownedBuffer = static_cast<uint8_t*>(buffer);
  if (archiveKey.size() != ARCHIVE_KEY_SIZE) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to load the index file - %s", archiveKey);
    return E_INVALID_ARGUMENT;
  }
  // A memory file holds at most 4 GiB; no index of that size is served.
  if (size > UINT32_MAX) return E_NOT_AVAILABLE;
  return OpenFile(FilePtr(new MemoryFile(buffer, static_cast<uint32_t>(size), true, true, false)), archiveKey);
}

Result StaticArchiveIndex::OpenFile(FilePtr file, KeyRef archiveKey) {
  m_file = std::move(file);
  const Result r = ReadFooter(archiveKey);
  // A refused file is closed again, so a non-null m_file means a fully checked index.
  if (r != E_SUCCESS) Reset();
  return r;
}

namespace {
// The reason for a refused index, after which the open answers E_NOT_AVAILABLE.
Result Refuse(const char* field, uint64_t value, uint64_t offset, const std::string& rule) {
  Refusal("invalid archive index").Field(field).Number(value).AtOffset(offset).Must(rule).Log(kChannel);
  return E_NOT_AVAILABLE;
}
}  // namespace

Result StaticArchiveIndex::ReadFooter(KeyRef archiveKey) {
  uint64_t size = 0;
  if (m_file->GetSize(&size) != E_SUCCESS) return E_NOT_AVAILABLE;
  uint8_t tail[kTailSize];
  size_t have = 0;
  // The length of the TOC hash is known only from the footer, so the longest possible tail is read
  // at once. A shorter file is read whole: an index without entries and with an 8-byte checksum
  // has just 28 bytes.
  if (size >= kTailSize) {
    if (SeekTo(m_file.get(), size - kTailSize) != E_SUCCESS) return E_NOT_AVAILABLE;
    if (ReadFully(m_file.get(), tail, kTailSize, &have) != E_SUCCESS || have != kTailSize) return E_NOT_AVAILABLE;
  } else {
    if (size < 24) return Refuse("file size", size, 0, "be at least 24 bytes");
    if (SeekTo(m_file.get(), 0) != E_SUCCESS) return E_NOT_AVAILABLE;
    if (ReadFully(m_file.get(), tail, static_cast<size_t>(size), &have) != E_SUCCESS || have != size) {
      return E_NOT_AVAILABLE;
    }
  }
  const uint8_t* footer = tail + have - FOOTER_SIZE;
  // The footer's offset in the file, used to give positions in the refusal messages.
  const uint64_t at = size - FOOTER_SIZE;
  if (footer[0] != 1) return Refuse("footer version", footer[0], at, "be 1");
  uint8_t zeroed[FOOTER_SIZE];
  std::memcpy(zeroed, footer, FOOTER_SIZE);
  // The footer's hash is part of the footer, so it is computed with its own eight bytes set to
  // zero; only the first eight digest bytes are stored.
  std::memset(zeroed + 12, 0, 8);
  uint8_t digest[16];
  tzl::MD5(digest, zeroed, FOOTER_SIZE);
  if (std::memcmp(digest, footer + 12, 8) != 0) {
    return Refuse("footer hash", LoadBE64(footer + 12), at + 12, "be the MD5 of the footer " + Key(digest, 8).ToHex());
  }
  const uint32_t checksumSize = footer[7];
  // The second condition matters for short files: 28 bytes leave only 8 ahead of the footer, and a
  // larger checksum would put tocHash before the start of the tail.
  if (checksumSize > 16 || checksumSize > have - FOOTER_SIZE) {
    return Refuse("checksum size", checksumSize, at + 7,
                  "be at most " + std::to_string(std::min<size_t>(16, have - FOOTER_SIZE)));
  }
  const uint8_t* tocHash = footer - checksumSize;
  // The archive key is the MD5 of the TOC hash and the footer together. It thereby covers the TOC
  // through its hash, and the blocks through the hashes in the TOC. A shorter key is compared as a
  // prefix.
  if (!archiveKey.empty()) {
    if (archiveKey.size() > ARCHIVE_KEY_SIZE) return E_NOT_AVAILABLE;
    tzl::MD5(digest, tocHash, checksumSize + FOOTER_SIZE);
    if (std::memcmp(digest, archiveKey.data(), archiveKey.size()) != 0) {
      Refusal("invalid archive index")
          .Field("archive key")
          .Value(Key(digest, 16).ToHex())
          .AtOffset(at - checksumSize)
          .Must("be " + Key(archiveKey).ToHex())
          .Log(kChannel);
      return E_NOT_AVAILABLE;
    }
  }

  // Layouts that cannot hold an entry per block, keys longer than a key holds, and numbers
  // wider than 64 bits are refused.
  const uint32_t blockKiB = footer[3], offsetBytes = footer[4], sizeBytes = footer[5], keySize = footer[6];
  // The count is little-endian, unlike the sizes and offsets in the entries, which are big-endian.
  const uint32_t count = LoadLE32(footer + 8);
  const uint32_t blockSize = blockKiB * 1024, entrySize = keySize + sizeBytes + offsetBytes;
  if (blockKiB == 0) return Refuse("block size", 0, at + 3, "not be 0");
  if (offsetBytes > 8) return Refuse("offset bytes", offsetBytes, at + 4, "be at most 8");
  if (sizeBytes > 8) return Refuse("size bytes", sizeBytes, at + 5, "be at most 8");
  if (keySize == 0 || keySize > Key::MAX_SIZE) return Refuse("key size", keySize, at + 6, "be 1 to 23");
  // Guarantees at least one entry per block, so the division by perBlock below is never by zero.
  if (blockSize < entrySize) return Refuse("entry size", entrySize, at + 4, "fit a block");
  // A 4 KiB block with entries of 16 + 4 + 4 = 24 bytes holds 170 of them and leaves 16 bytes
  // unused.
  const uint32_t perBlock = blockSize / entrySize;
  // Rounds up: 171 entries at 170 per block need 340 / 170 = 2 blocks, and 0 entries need none.
  // The 64-bit sum cannot wrap for a large count.
  const uint64_t blockCount = (uint64_t{count} + perBlock - 1) / perBlock;
  const uint64_t tocSize = blockCount * (keySize + checksumSize);
  // Two 4 KiB blocks with 16-byte keys and 8-byte checksums give 8192 + 48 + 8 + 20 = 8268 bytes.
  // The exact match also limits the TOC allocated below to what the file holds.
  const uint64_t expected = blockCount * blockSize + tocSize + checksumSize + FOOTER_SIZE;
  if (expected != size) {
    return Refuse("file size", size, 0,
                  "be " + std::to_string(expected) + " for " + std::to_string(count) + " entries");
  }

  // The TOC and its hash are read together; the hash is trimmed off once it has been compared.
  std::vector<uint8_t> toc(tocSize + checksumSize);
  size_t got = 0;
  if (SeekTo(m_file.get(), blockCount * blockSize) != E_SUCCESS ||
      ReadFully(m_file.get(), toc.data(), toc.size(), &got) != E_SUCCESS || got != toc.size()) {
    return E_IO_ERROR;
  }
  tzl::MD5(digest, toc.data(), tocSize);
  if (std::memcmp(digest, toc.data() + tocSize, checksumSize) != 0) {
    Refusal("invalid archive index")
        .Field("TOC hash")
        .AtOffset(blockCount * blockSize + tocSize)
        .Must("be the MD5 of the TOC " + Key(digest, checksumSize).ToHex())
        .Log(kChannel);
    return E_NOT_AVAILABLE;
  }
  toc.resize(tocSize);
  // Nothing was stored in the object's layout fields before this point, so no error return leaves
  // them half set.
  m_fileSize = size;
  m_offsetBytes = offsetBytes;
  m_sizeBytes = sizeBytes;
  m_keySize = keySize;
  m_checksumSize = checksumSize;
  m_blockSizeKiB = blockKiB;
  m_elementCount = count;
  m_blockSize = blockSize;
  m_entrySize = entrySize;
  m_entriesPerBlock = perBlock;
  m_blockCount = static_cast<uint32_t>(blockCount);
  m_toc = std::move(toc);
  return E_SUCCESS;
}

// Needs an open index and an index below m_blockCount; both callers check this first. Each call
// fills a buffer of its own, so parallel lookups share only the file.
Result StaticArchiveIndex::LoadBlock(uint32_t index, tzl::Buffer* block) {
  *block = tzl::Buffer(m_blockSize);
  const uint64_t offset = uint64_t{index} * m_blockSize;
  {
    // Seek and read must stay together, or another thread could move the file position between
    // them. Hashing is done outside the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    Result r = SeekTo(m_file.get(), offset);
    if (r != E_SUCCESS) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "LoadBlock: Seek failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d",
              m_file->Path(), ResultName(r), m_fileSize, offset, index, m_blockSize);
      return E_IO_ERROR;
    }
    size_t got = 0;
    r = ReadFully(m_file.get(), block->data(), m_blockSize, &got);
    if (r != E_SUCCESS || got != m_blockSize) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "LoadBlock: Read failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d, rs:%d",
              m_file->Path(), ResultName(r), m_fileSize, offset, index, m_blockSize, got);
      return E_IO_ERROR;
    }
  }
  uint8_t digest[16];
  tzl::MD5(digest, block->data(), m_blockSize);
  // The hash covers the whole block including its unused end. A mismatch is E_DATA_ERROR, which
  // keeps damaged content apart from a failed read.
  if (std::memcmp(digest, TocBlockHash(index), m_checksumSize) != 0) return E_DATA_ERROR;
  return E_SUCCESS;
}

// Accepts a prefix of a key, from MIN_FIND_KEY_SIZE bytes up, and can return the full key through
// fullKey. If several entries share the prefix, the result is the first match in the chosen block,
// not necessarily the first in the index.
Result StaticArchiveIndex::Find(KeyRef eKey, Span* span, Key* fullKey) {
  if (eKey.size() < MIN_FIND_KEY_SIZE) return E_INVALID_KEY_FORMAT;
  if (!m_file) return E_NOT_AVAILABLE;
  // A key longer than the stored ones is compared only as far as those reach.
  const size_t n = std::min<size_t>(eKey.size(), m_keySize);
  // The first block whose last key is not below the key.
  uint32_t lo = 0, hi = m_blockCount;
  // With last keys 20, 40 and 60, a search for 30 tries 40 and lowers hi to 1, then tries 20 and
  // raises lo to 1, so block 1 is read.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(TocKey(mid), eKey.data(), n);
    if (c == 0) {
      lo = mid;
      break;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The key lies above the last key of the index, or the index has no blocks.
  if (lo >= m_blockCount) return E_NOT_FOUND;
  tzl::Buffer block;
  const Result r = LoadBlock(lo, &block);
  if (r != E_SUCCESS) return r;
  // Only the last block may be partly filled: 171 entries at 170 per block leave 1 in it. Scanning
  // further would take unused bytes for entries.
  const uint32_t entries =
      lo + 1 < m_blockCount ? m_entriesPerBlock : m_elementCount - (m_blockCount - 1) * m_entriesPerBlock;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = block.data() + size_t{i} * m_entrySize;
    if (std::memcmp(e, eKey.data(), n) != 0) continue;
    // An entry is the key, then the size, then the offset; with 16-byte keys and 4-byte numbers
    // they start at bytes 0, 16 and 20.
    span->size = LoadBE(e + m_keySize, m_sizeBytes);
    span->offset = LoadBE(e + m_keySize + m_sizeBytes, m_offsetBytes);
    if (fullKey) *fullKey = Key(e, m_keySize);
    return E_SUCCESS;
  }
  return E_NOT_FOUND;
}

// Answers 0 for a closed index, a block number out of range and a block that fails to load alike.
// Either array may be null; one that is given needs room for m_entriesPerBlock elements, as no
// capacity is passed.
uint32_t StaticArchiveIndex::GetBlockEntries(uint32_t blockIndex, Span* spans, Key* keys) {
  if (!m_file || blockIndex >= m_blockCount) return 0;
  tzl::Buffer block;
  if (LoadBlock(blockIndex, &block) != E_SUCCESS) return 0;
  const uint32_t entries =
      blockIndex + 1 < m_blockCount ? m_entriesPerBlock : m_elementCount - (m_blockCount - 1) * m_entriesPerBlock;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = block.data() + size_t{i} * m_entrySize;
    if (keys) keys[i] = Key(e, m_keySize);
    if (spans) {
      spans[i].size = LoadBE(e + m_keySize, m_sizeBytes);
      spans[i].offset = LoadBE(e + m_keySize + m_sizeBytes, m_offsetBytes);
    }
  }
  return entries;
}

void StoreLE32(std::vector<uint8_t>* out, uint32_t value) {
  // Kept as a position rather than a pointer, because resize may move the storage.
  const size_t at = out->size();
  out->resize(at + 4);
  StoreLE32(out->data() + at, value);
}

// The error number comes in as an argument because close may overwrite errno. A full disk keeps
// its own status; everything else becomes an I/O error.
Result CloseAfterFailedWrite(int fd, int err) {
  close(fd);
  return err == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
}

Key KeyFromWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint8_t bytes[16];
  const uint32_t words[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    // Each word is laid out with its highest byte first, whatever the machine's byte order:
    // 0x01020304 becomes 01 02 03 04.
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<uint8_t>(words[i] >> (24 - 8 * k));
  }
  return Key(bytes, 16);
}

}  // namespace quarn
