/*
 * Loads a patch manifest's header through a query handler, verifies it against the manifest's key,
 * and then walks its records one block at a time. Parse makes one read and hands the bytes to
 * ParseHeader, which fills the block table and key sizes that the iterator later relies on. The
 * iterator loads a block, steps through its records, and checks the block's MD5 before it moves to
 * the next one. A read error, bad hash or malformed record ends the walk at the same place as the
 * normal end, so callers see a shorter walk and the log tells why.
 */
#include "content/formats/patch_manifest.h"

#include <algorithm>
#include <cstring>

#include "content/core/byte_order.h"
#include "net/base/diag_log.h"
#include "net/base/md5.h"

namespace quarn {

namespace {

constexpr const char* kChannel = "ClientPatchManifest";

}  // namespace

tzl::RefPtr<ClientPatchManifest> ClientPatchManifest::Parse(IQueryHandler* handler, KeyRef key) {
  const std::string name = Key(key).ToHex();
  if (!handler) return nullptr;
  // The header's length is known only from its own fields, so the largest permitted header is read
  // at once; a smaller file just transfers less.
  tzl::Buffer buffer(MAX_HEADER_SIZE);
  QueryParams q;
  q.kind = QUERY_READ | QUERY_SIZE;
  q.key = Key(key);
  q.span = Span{0, MAX_HEADER_SIZE};
  q.buffer = buffer.data();
  const QueryResult r = handler->Execute(q);
  if (r.result != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "error fetching patch manifest '%s': %s", name, ResultName(r.result));
    return nullptr;
  }
  tzl::RefPtr<ClientPatchManifest> m(new ClientPatchManifest);
  // Blocks are read through this plain pointer later, so the handler must outlive the manifest and
  // its iterators.
  m->m_handler = handler;
  // Must be set before ParseHeader, which compares the header's hash with it.
  m->m_key = Key(key);
  if (m->ParseHeader(buffer.data(), std::min<uint64_t>(r.transferred, MAX_HEADER_SIZE), name)) return m;
  // A bad copy is not to be served again.
  QueryParams invalidate;
  invalidate.kind = QUERY_WRITE;
  invalidate.key = Key(key);
  // Covers the full size reported by the first read, not just the part that was transferred.
  invalidate.span = Span{0, r.totalSize};
  invalidate.hints = OPTIONS_INVALIDATE;
  const QueryResult i = handler->Execute(invalidate);
  if (i.result != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "error invalidating patch manifest '%s': %s", name, ResultName(i.result));
  }
  return nullptr;
}

bool ClientPatchManifest::ParseHeader(const uint8_t* data, uint64_t length, const std::string& name) {
  // The fixed fields take bytes 0 to 9, so the reads up to data[9] need no further check.
  if (length < 10) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "short read on patch manifest '%s'", name);
    return false;
  }
  if (data[0] != 0x50 || data[1] != 0x41) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "not a patch manifest: '%s'", name);
    return false;
  }
  m_version = data[2];
  if (m_version != 1 && m_version != 2) {
    TZL_LOG(tzl::DIAG_WARNING, kChannel, "unsupported patch manifest version %d for '%s'", m_version, name);
    return false;
  }
  const uint32_t cKeySize = data[3], oKeySize = data[4], patchKeySize = data[5], bits = data[6];
  if (cKeySize < 1 || cKeySize > 16) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid C-key size %d for patch manifest '%s'", cKeySize, name);
    return false;
  }
  if (oKeySize < 1 || oKeySize > 16) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid O-key size %d for patch manifest '%s'", oKeySize, name);
    return false;
  }
  if (patchKeySize < 1 || patchKeySize > 16) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid patch key size %d for patch manifest '%s'", patchKeySize, name);
    return false;
  }
  // Bounds both the shift below and the iterator's buffer: 4096 bytes to 16 MiB.
  if (bits < 12 || bits > 24) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid block size for patch manifest '%s'", name);
    return false;
  }
  const uint32_t blockCount = LoadBE16(data + 7);
  if (blockCount == 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid empty patch manifest '%s'", name);
    return false;
  }
  const uint8_t flags = data[9];
  if (flags & 1) {
    TZL_LOG(tzl::DIAG_INFO, kChannel, "plain-data mode patch manifest '%s'", name);
    m_plainData = true;
  }
  uint64_t pos = 10;
  if (flags & 2) {
    // Two keys, two 32-bit values and the text's length byte. With 16-byte keys that is 41, and
    // the length byte is at 10 + 41 - 1 = 50. The first test below must come first, as the second
    // reads that byte.
    const uint64_t fixed = uint64_t{cKeySize} + oKeySize + 9;
    if (length < pos + fixed || length < pos + fixed + data[pos + fixed - 1]) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid extended header in patch manifest '%s'", name);
      return false;
    }
    const uint8_t* e = data + pos;
    m_hasExtended = true;
    m_extendedCKey = Key(e, cKeySize);
    m_extendedEKey = Key(e + cKeySize, oKeySize);
    m_extendedFirst = LoadBE32(e + cKeySize + oKeySize);
    m_extendedSecond = LoadBE32(e + cKeySize + oKeySize + 4);
    const uint32_t textLength = e[fixed - 1];
    m_extendedText.assign(reinterpret_cast<const char*>(e + fixed), textLength);
    pos += fixed + textLength;
  }
  // A key, a 16-byte MD5 and a 4-byte offset. With 16-byte keys an entry takes 36 bytes, so at
  // most 1820 blocks fit in the 64 KiB header.
  const uint64_t entrySize = cKeySize + 20;
  const uint64_t headerSize = pos + uint64_t{blockCount} * entrySize;
  // Tested before the length, since no more than MAX_HEADER_SIZE bytes were read and an oversized
  // header would otherwise be reported as truncated.
  if (headerSize > MAX_HEADER_SIZE) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "header too large in patch manifest '%s'", name);
    return false;
  }
  if (length < headerSize) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "truncated patch manifest '%s'", name);
    return false;
  }
  uint8_t digest[16];
  tzl::MD5(digest, data, headerSize);
  // A key shorter than 16 bytes is matched against the start of the digest. An empty key would
  // match anything, and a longer one would read past the digest.
  if (m_key.empty() || m_key.size() > 16 || std::memcmp(digest, m_key.data(), m_key.size()) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "key mismatch for patch manifest '%s' (header hash '%s')", name,
            Key(digest, 16));
    return false;
  }
  m_blocks.resize(blockCount);
  for (uint32_t i = 0; i < blockCount; ++i) {
    const uint8_t* e = data + pos + i * entrySize;
    BlockInfo& b = m_blocks[i];
    b.cKey = Key(e, cKeySize);
    std::memcpy(b.md5, e + cKeySize, 16);
    b.offset = LoadBE32(e + cKeySize + 16);
    // Ascending; equal neighbours are allowed.
    if (i > 0 && b.cKey < m_blocks[i - 1].cKey) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "block table not sorted for patch manifest '%s'", name);
      m_blocks.clear();
      return false;
    }
  }
  m_cKeySize = cKeySize;
  m_patchKeySize = patchKeySize;
  m_blockSize = uint32_t{1} << bits;
  return true;
}

// A new iterator has no block loaded; the increment reads one and puts it on the first record. A
// block at or past the count gives End() without a read.
ClientPatchManifest::RecordIterator ClientPatchManifest::Begin(uint32_t block) const {
  RecordIterator it(this, block);
  ++it;
  return it;
}

ClientPatchManifest::RecordIterator ClientPatchManifest::End() const { return RecordIterator(this, blockCount()); }

// Walks from block 0 on each call, reading blocks through the handler. A matching target without
// the source does not end the search, since a later record may repeat the target. False can also
// mean that the walk stopped early; patch may be null and is written only on a match.
bool ClientPatchManifest::FindPatch(KeyRef target, KeyRef source, PatchEntry* patch) const {
  for (RecordIterator it = Begin(); !it.AtEnd(); ++it) {
    if (!(it.targetKey() == target)) continue;
    for (uint32_t i = 0; i < it.patchCount(); ++i) {
      const PatchEntry p = it.patch(i);
      if (p.sourceKey == source) {
        if (patch) *patch = p;
        return true;
      }
    }
  }
  return false;
}

ClientPatchManifest::RecordIterator::RecordIterator(const ClientPatchManifest* manifest, uint32_t block)
    : m_manifest(manifest), m_block(std::min(block, manifest->blockCount())) {}

// Clears the position too, because equality compares block and position and End() stands at
// position 0.
void ClientPatchManifest::RecordIterator::Stop() {
  m_block = m_manifest ? m_manifest->blockCount() : 0;
  m_position = 0;
  m_next = 0;
  m_loaded = false;
  m_valid = 0;
}

bool ClientPatchManifest::RecordIterator::LoadBlock() {
  const ClientPatchManifest& m = *m_manifest;
  if (m_buffer.empty()) m_buffer = tzl::Buffer(m.m_blockSize);
  m_data = m_buffer.data();
  QueryParams q;
  q.kind = QUERY_READ;
  q.key = m.m_key;
  // Asks for a full block even where the block is shorter, so the buffer may also hold bytes of
  // what follows it. The terminating zero byte keeps the walk out of them, and m_valid marks the
  // end of a short read.
  q.span = Span{m.m_blocks[m_block].offset, m.m_blockSize};
  q.buffer = m_buffer.data();
  const QueryResult r = m.m_handler->Execute(q);
  if (r.result != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_WARNING, kChannel, "failed to read block %d of patch manifest '%s': %s; its records are skipped",
            m_block, m.m_key, ResultName(r.result));
    return false;
  }
  m_valid = static_cast<uint32_t>(std::min<uint64_t>(r.transferred, m.m_blockSize));
  m_position = m_next = 0;
  m_loaded = true;
  return true;
}

bool ClientPatchManifest::RecordIterator::ReadRecord() {
  const ClientPatchManifest& m = *m_manifest;
  const uint32_t count = m_data[m_position];
  // Count byte, target key and 5-byte size, then per patch two keys and 10 bytes of sizes and
  // ordinal. With 16-byte keys that is 22 + 42 per patch. Checking the whole size here lets the
  // accessors read without bounds checks.
  const uint64_t size = 1 + uint64_t{m.m_cKeySize} + 5 + uint64_t{count} * (m.m_cKeySize + m.m_patchKeySize + 10);
  if (count > MAX_PATCHES_PER_RECORD || m_position + size > m_valid) {
    TZL_LOG(tzl::DIAG_WARNING, kChannel,
            "malformed record at %d in block %d of patch manifest '%s'; the rest of the manifest is skipped",
            m_position, m_block, m.m_key);
    return false;
  }
  m_next = m_position + static_cast<uint32_t>(size);
  return true;
}

ClientPatchManifest::RecordIterator& ClientPatchManifest::RecordIterator::operator++() {
  if (AtEnd()) return *this;
  const ClientPatchManifest& m = *m_manifest;
  if (!m_loaded) {
    if (!LoadBlock()) {
      Stop();
      return *this;
    }
  } else {
    m_position = m_next;
  }
  for (;;) {
    // A full block has no zero byte, so the position can reach the block size and go straight to
    // the hash. A block with no bytes read also gets there and is hashed as empty.
    if (m_position < m.m_blockSize && m_position < m_valid) {
      if (m_data[m_position] != 0) {
        if (!ReadRecord()) Stop();
        return *this;
      }
      ++m_position;  // the zero byte ends the block and is part of its hash
    }
    uint8_t digest[16];
    // The block's length is known only now, at its end, so its records have been returned before
    // this check.
    tzl::MD5(digest, m_data, m_position);
    if (std::memcmp(digest, m.m_blocks[m_block].md5, 16) != 0) {
      // Patches behind a damaged block are not offered; the files are then fetched whole.
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "bad hash of block %d in patch manifest '%s'; the rest is skipped", m_block,
              m.m_key);
      Stop();
      return *this;
    }
    // Advances first, as LoadBlock reads the block m_block names. The loop then also passes over a
    // block that holds just its zero byte.
    if (++m_block >= m.blockCount()) {
      Stop();
      return *this;
    }
    if (!LoadBlock()) {
      Stop();
      return *this;
    }
  }
}

uint64_t ClientPatchManifest::RecordIterator::targetSize() const {
  return LoadBE40(m_data + m_position + 1 + m_manifest->cKeySize());
}

PatchEntry ClientPatchManifest::RecordIterator::patch(uint32_t i) const {
  const uint32_t ck = m_manifest->cKeySize(), pk = m_manifest->patchKeySize();
  // The index must be below patchCount(). With 16-byte keys a patch has its source size at 16,
  // patch key at 21, patch size at 37 and ordinal at 41.
  const uint8_t* p = m_data + m_position + 1 + ck + 5 + size_t{i} * (ck + pk + 10);
  PatchEntry e;
  e.sourceKey = Key(p, ck);
  e.sourceSize = LoadBE40(p + ck);
  e.patchKey = Key(p + ck + 5, pk);
  e.patchSize = LoadBE32(p + ck + 5 + pk);
  e.ordinal = p[ck + 5 + pk + 4];
  return e;
}

}  // namespace quarn
