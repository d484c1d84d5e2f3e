// The patch manifest of a build: for files of the build, binary patches that turn an older
// content into the new one. The manifest keeps its header and block table; records are read
// block by block as they are walked, each block checked against its MD5 at its end.
//
// Layout (big-endian): "PA", version (1 or 2), C-key, O-key and patch key sizes (1..16), block
// size bits (12..24), block count, flags (bit 0 plain data, bit 1 extended header), the
// extended header, the block table (CKey, MD5, file offset per block). The MD5 of the header is
// the manifest's key. A block holds records and ends with a zero byte unless it is full; a
// record is a patch count (1..16), the target CKey and 40-bit size, then per patch the source
// key and 40-bit size, the patch EKey, the 32-bit patch size and an ordinal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/io/query_handler.h"
#include "net/base/util.h"

namespace quarn {

struct PatchEntry {
  Key sourceKey;
  uint64_t sourceSize = 0;
  Key patchKey;
  uint32_t patchSize = 0;
  uint8_t ordinal = 0;
};

class ClientPatchManifest : public tzl::RefCountBase<ClientPatchManifest> {
 public:
  static constexpr size_t MAX_HEADER_SIZE = 65536;
  static constexpr uint32_t MAX_PATCHES_PER_RECORD = 16;
  // Options of the query that drops a bad copy at the handler.
  static constexpr uint32_t OPTIONS_INVALIDATE = 0x1200;

  struct BlockInfo {
    Key cKey;
    uint8_t md5[16];
    uint32_t offset;
  };

  // Walks the records of the manifest from a block on; an iterator that stops (the last block
  // passed, or a block that cannot be read, fails its hash or holds a malformed record) stands
  // at the block count and compares equal to End().
  class RecordIterator {
   public:
    RecordIterator() = default;

    // The next record (or the end).
    RecordIterator& operator++();
    friend bool operator==(const RecordIterator& a, const RecordIterator& b) {
      return a.m_block == b.m_block && a.m_position == b.m_position;
    }
    bool AtEnd() const { return !m_manifest || m_block >= m_manifest->blockCount(); }

    // The current record.
    KeyRef targetKey() const { return KeyRef(m_data + m_position + 1, m_manifest->cKeySize()); }
    uint64_t targetSize() const;
    uint32_t patchCount() const { return m_data[m_position]; }
    PatchEntry patch(uint32_t i) const;

    uint32_t blockIndex() const { return m_block; }
    uint32_t position() const { return m_position; }

   private:
    friend class ClientPatchManifest;
    RecordIterator(const ClientPatchManifest* manifest, uint32_t block);
    bool LoadBlock();
    // Reads the record at m_position; false when it is malformed.
    bool ReadRecord();
    void Stop();

    tzl::RefPtr<const ClientPatchManifest> m_manifest;
    uint32_t m_block = 0;
    tzl::Buffer m_buffer;
    const uint8_t* m_data = nullptr;
    uint32_t m_valid = 0;     // bytes of the block read
    uint32_t m_position = 0;  // start of the current record in the block
    uint32_t m_next = 0;      // end of the current record
    bool m_loaded = false;
  };

  // Reads and checks the header under key; none after a failure (the handler's copy is then
  // invalidated unless the read itself failed).
  static tzl::RefPtr<ClientPatchManifest> Parse(IQueryHandler* handler, KeyRef key);

  // The first record from block on.
  RecordIterator Begin(uint32_t block = 0) const;
  RecordIterator End() const;

  // The first patch, in manifest order, of a record for target whose source key is source.
  bool FindPatch(KeyRef target, KeyRef source, PatchEntry* patch) const;

  const Key& key() const { return m_key; }
  uint32_t blockCount() const { return static_cast<uint32_t>(m_blocks.size()); }
  const std::vector<BlockInfo>& blocks() const { return m_blocks; }
  uint32_t cKeySize() const { return m_cKeySize; }
  uint32_t patchKeySize() const { return m_patchKeySize; }
  uint32_t blockSize() const { return m_blockSize; }
  uint32_t version() const { return m_version; }
  bool plainData() const { return m_plainData; }
  bool hasExtendedHeader() const { return m_hasExtended; }
  const Key& extendedCKey() const { return m_extendedCKey; }
  const Key& extendedEKey() const { return m_extendedEKey; }
  uint32_t extendedFirst() const { return m_extendedFirst; }
  uint32_t extendedSecond() const { return m_extendedSecond; }
  const std::string& extendedText() const { return m_extendedText; }

 private:
  ClientPatchManifest() = default;
  bool ParseHeader(const uint8_t* data, uint64_t length, const std::string& name);

  IQueryHandler* m_handler = nullptr;
  Key m_key;
  uint32_t m_version = 0;
  uint32_t m_cKeySize = 0;
  uint32_t m_patchKeySize = 0;
  uint32_t m_blockSize = 0;
  bool m_plainData = false;
  bool m_hasExtended = false;
  Key m_extendedCKey;
  Key m_extendedEKey;
  uint32_t m_extendedFirst = 0;
  uint32_t m_extendedSecond = 0;
  std::string m_extendedText;
  std::vector<BlockInfo> m_blocks;
};

using ClientPatchManifestPtr = tzl::RefPtr<ClientPatchManifest>;

}  // namespace quarn
