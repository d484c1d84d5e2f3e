/*
 * Serializes encoding tables, archive indexes and patch manifests, and makes reproducible
 * instances of them. The three Serialize methods share a scheme: encode the records, group them
 * into pages or blocks, and list these in a table with a key and an MD5 so that a reader can find
 * and check one alone. Records are written in the order given. The generators draw keys into a
 * std::set, so theirs come out sorted and without duplicates; a caller filling the structs by hand
 * has to see to the order itself.
 */
#include "testing/content-fixtures/table_writers.h"

#include <algorithm>
#include <set>

namespace fixtures {

// Highest byte first: 0x1234 in 4 bytes is 00 00 12 34. Bytes above width are dropped, and width
// must not exceed 8, as a shift by 64 or more is undefined.
void PutBE(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

namespace {

// The key cut or zero-padded to the width the file gives keys.
void PutKey(Bytes& out, const Bytes& key, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(i < key.size() ? key[i] : 0);
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Packs entries into pages of pageSize bytes; each page is zero-padded. Returns false when an
// entry does not fit a page.
bool Paginate(const std::vector<Bytes>& entries, size_t pageSize, const Bytes& terminator, std::vector<Bytes>* pages,
              std::vector<size_t>* firstEntry) {
  Bytes page;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Bytes& e = entries[i];
    if (e.size() > pageSize) return false;
    // An entry is never split. With 1024-byte pages and 25-byte entries, 40 fit (1000 bytes) and
    // the next opens a new page.
    if (!page.empty() && page.size() + e.size() > pageSize) {
      // The terminator goes in where it fits. In the 25-byte example 24 bytes are left, so that
      // page ends in plain zeros.
      if (page.size() + terminator.size() <= pageSize) Append(page, terminator);
      page.resize(pageSize, 0);
      pages->push_back(page);
      page.clear();
    }
    // Recorded as a page opens, so firstEntry runs parallel to pages and the caller can look up
    // each page's first key.
    if (page.empty()) firstEntry->push_back(i);
    Append(page, e);
  }
  // Flushes the last page. Without entries there is none, and the result is still true.
  if (!page.empty()) {
    if (page.size() + terminator.size() <= pageSize) Append(page, terminator);
    page.resize(pageSize, 0);
    pages->push_back(page);
  }
  return true;
}

Bytes RandomKey(uint32_t seed, size_t size) { return PseudoRandomBytes(seed, size); }

}  // namespace

// Returns empty bytes, with layout untouched, when a page size is 0 or an entry is larger than its
// page.
Bytes EncodingTableFile::Serialize(EncodingLayout* layout) const {
  const size_t cPageSize = size_t{cPageKiB} * 1024, ePageSize = size_t{ePageKiB} * 1024;
  std::vector<Bytes> cRaw, eRaw;
  for (const auto& c : cEntries) {
    Bytes e;
    // The count leads the entry because its length depends on it: with 16-byte keys, 6 encoded
    // keys make 1 + 5 + 16 + 96 = 118 bytes.
    e.push_back(static_cast<uint8_t>(c.ekeys.size()));
    PutBE(e, c.csize, 5);
    PutKey(e, c.ckey, cKeySize);
    for (const auto& k : c.ekeys) PutKey(e, k, eKeySize);
    cRaw.push_back(e);
  }
  for (const auto& x : eEntries) {
    Bytes e;
    PutKey(e, x.ekey, eKeySize);
    PutBE(e, x.especIndex, 4);
    PutBE(e, x.esize, 5);
    eRaw.push_back(e);
  }
  // A C page ends at a zero count; an E page at an entry whose ESpec index has all bits set.
  Bytes eEnd(eKeySize, 0);
  PutBE(eEnd, 0xFFFFFFFFu, 4);
  PutBE(eEnd, 0, 5);
  std::vector<Bytes> cPages, ePages;
  std::vector<size_t> cFirst, eFirst;
  if (cPageSize == 0 || ePageSize == 0) return {};
  if (!Paginate(cRaw, cPageSize, Bytes{0}, &cPages, &cFirst)) return {};
  if (!Paginate(eRaw, ePageSize, eEnd, &ePages, &eFirst)) return {};

  Bytes especTable;
  for (const auto& s : especs) {
    // Each string ends in a zero byte, and an entry's especIndex counts strings in this list, not
    // bytes.
    especTable.insert(especTable.end(), s.begin(), s.end());
    especTable.push_back(0);
  }
  // The fixed header comes to 22 bytes, so the ESpec strings start at offset 22.
  Bytes out = {'E', 'N', version, cKeySize, eKeySize};
  PutBE(out, cPageKiB, 2);
  PutBE(out, ePageKiB, 2);
  PutBE(out, cPages.size(), 4);
  PutBE(out, ePages.size(), 4);
  out.push_back(reserved);
  PutBE(out, especTable.size(), 4);
  Append(out, especTable);
  EncodingLayout l;
  // The offsets are taken from out as it grows, so each has to be read just before its section is
  // appended.
  l.cTableOffset = out.size();
  for (size_t i = 0; i < cPages.size(); ++i) {
    PutKey(out, cEntries[cFirst[i]].ckey, cKeySize);
    // The MD5 covers the whole page, terminator and padding included.
    Append(out, Md5(cPages[i]));
  }
  l.cPagesOffset = out.size();
  for (const auto& p : cPages) Append(out, p);
  l.eTableOffset = out.size();
  for (size_t i = 0; i < ePages.size(); ++i) {
    PutKey(out, eEntries[eFirst[i]].ekey, eKeySize);
    Append(out, Md5(ePages[i]));
  }
  l.ePagesOffset = out.size();
  for (const auto& p : ePages) Append(out, p);
  // This last string has no length or terminator; it runs to the end of the file.
  l.ownESpecOffset = out.size();
  out.insert(out.end(), ownESpec.begin(), ownESpec.end());
  l.cPageSize = cPageSize;
  l.cPageCount = cPages.size();
  l.ePageSize = ePageSize;
  l.ePageCount = ePages.size();
  if (layout) *layout = l;
  return out;
}

EncodingTableFile RandomEncodingTable(uint32_t seed, size_t count, uint8_t cKeySize, uint8_t eKeySize) {
  EncodingTableFile t;
  t.cKeySize = cKeySize;
  t.eKeySize = eKeySize;
  t.especs = {"n", "z", "b:{16K*=z,*=n}", "b:{256K*=z:9,*=n}"};
  // count must not exceed the number of distinct keys of the given width (256 for one byte), or
  // the loop that fills the set would not end.
  std::set<Bytes> ckeys;
  std::set<Bytes> ekeysSeen;
  // One running seed for the whole function, so each draw gets a new one.
  uint32_t s = seed * 7919u + 1;
  while (ckeys.size() < count) ckeys.insert(RandomKey(s++, cKeySize));
  for (const auto& ck : ckeys) {
    EncodingCEntry c;
    c.ckey = ck;
    const Bytes r = PseudoRandomBytes(s++, 6);
    c.csize = (uint64_t{r[0]} << 32 | uint64_t{r[1]} << 24 | uint64_t{r[2]} << 16 | r[3]) & 0xFFFFFFFFFFull;
    const size_t n = 1 + r[4] % 6;
    for (size_t i = 0; i < n; ++i) {
      Bytes ek;
      // Draws again until the key is unseen, so an encoded key belongs to a single content key.
      do ek = RandomKey(s++, eKeySize);
      while (!ekeysSeen.insert(ek).second);
      c.ekeys.push_back(ek);
    }
    t.cEntries.push_back(c);
  }
  uint32_t i = 0;
  // One E entry for each encoded key handed out above, in key order, with the ESpec index cycling
  // through 0, 1, 2, 3.
  for (const auto& ek : ekeysSeen) {
    const Bytes r = PseudoRandomBytes(s++, 5);
    t.eEntries.push_back({ek, i++ % static_cast<uint32_t>(t.especs.size()),
                          uint64_t{r[0]} << 24 | uint64_t{r[1]} << 16 | uint64_t{r[2]} << 8 | r[3]});
  }
  return t;
}

size_t ArchiveIndexFile::EntriesPerBlock() const {
  const size_t entry = size_t{keySize} + sizeBytes + offsetBytes;
  // 16 + 4 + 4 bytes per entry give 4096 / 24 = 170 in a 4 KiB block. Zero-width entries yield 0
  // instead of a division by zero.
  return entry ? size_t{blockKiB} * 1024 / entry : 0;
}

Bytes ArchiveIndexFile::Serialize(Bytes* archiveKey) const {
  const size_t blockSize = size_t{blockKiB} * 1024;
  const size_t perBlock = EntriesPerBlock();
  Bytes blocks, tocKeys, tocHashes;
  // With 0 per block the loop below would never advance.
  if (perBlock == 0 && !entries.empty()) return {};
  for (size_t first = 0; first < entries.size(); first += perBlock) {
    Bytes block;
    const size_t last = std::min(entries.size(), first + perBlock) - 1;
    for (size_t i = first; i <= last; ++i) {
      PutKey(block, entries[i].key, keySize);
      PutBE(block, entries[i].size, sizeBytes);
      PutBE(block, entries[i].offset, offsetBytes);
    }
    block.resize(blockSize, 0);
    // The table of contents lists the last key of a block, where the encoding table lists the
    // first of a page.
    PutKey(tocKeys, entries[last].key, keySize);
    const Bytes h = Md5(block);
    // The block hash is taken after padding and cut to checksumSize, at most the 16 bytes an MD5
    // has.
    tocHashes.insert(tocHashes.end(), h.begin(), h.begin() + std::min<size_t>(checksumSize, 16));
    Append(blocks, block);
  }
  Bytes toc = tocKeys;
  Append(toc, tocHashes);
  const Bytes tocMd5 = Md5(toc);
  const Bytes tocHash(tocMd5.begin(), tocMd5.begin() + std::min<size_t>(checksumSize, 16));
  Bytes footer = {version, 0, 0, blockKiB, offsetBytes, sizeBytes, keySize, checksumSize};
  const uint32_t count = static_cast<uint32_t>(entries.size());
  // The count is little-endian, unlike the numbers in the entries: 300 is 2C 01 00 00.
  for (int i = 0; i < 4; ++i) footer.push_back(static_cast<uint8_t>(count >> (8 * i)));
  // Bytes 12 to 19 hold the footer's own checksum. They have to be zero while the footer is
  // hashed, and the first 8 bytes of the MD5 go in afterwards.
  footer.resize(20, 0);
  const Bytes footerMd5 = Md5(footer);
  std::copy(footerMd5.begin(), footerMd5.begin() + 8, footer.begin() + 12);
  Bytes out = blocks;
  Append(out, toc);
  Append(out, tocHash);
  Append(out, footer);
  if (archiveKey) {
    // The key covers the hash of the table of contents and the footer, 28 bytes with an 8-byte
    // checksum. The blocks count through the hashes in that table.
    Bytes tail = tocHash;
    Append(tail, footer);
    *archiveKey = Md5(tail);
  }
  return out;
}

ArchiveIndexFile RandomArchiveIndex(uint32_t seed, size_t count, uint8_t keySize, uint8_t sizeBytes,
                                    uint8_t offsetBytes, uint8_t checksumSize, uint8_t blockKiB) {
  ArchiveIndexFile f;
  f.keySize = keySize;
  f.sizeBytes = sizeBytes;
  f.offsetBytes = offsetBytes;
  f.checksumSize = checksumSize;
  f.blockKiB = blockKiB;
  std::set<Bytes> keys;
  uint32_t s = seed * 104729u + 3;
  while (keys.size() < count) keys.insert(RandomKey(s++, keySize));
  // Limits a value to its field. Eight bytes are a case apart because a 64-bit shift is undefined;
  // 4 gives 0xFFFFFFFF.
  const auto mask = [](uint8_t width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; };
  for (const auto& k : keys) {
    const Bytes r = PseudoRandomBytes(s++, 16);
    // Size and offset come from separate halves of the random bytes, so offsets do not follow from
    // the sizes before them.
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
      a = a << 8 | r[i];
      b = b << 8 | r[8 + i];
    }
    f.entries.push_back({k, a & mask(sizeBytes), b & mask(offsetBytes)});
  }
  return f;
}

size_t PatchManifestFile::HeaderSize() const {
  size_t e = 0;
  // The 9 is two 4-byte numbers and the text length. With 16-byte keys and the text "sample" this
  // makes 16 + 16 + 9 + 6 = 47, and 57 with the fixed part.
  if (extended) e = size_t{cKeySize} + oKeySize + 9 + extended->text.size();
  return 10 + e;  // the block table follows
}

Bytes PatchManifestFile::Serialize(Bytes* key, std::vector<size_t>* blockOffsets) const {
  const size_t blockSize = size_t{1} << blockSizeBits;
  std::vector<Bytes> blocks;
  std::vector<Bytes> firstKeys;
  Bytes block;
  for (size_t i = 0; i < records.size(); ++i) {
    const PatchManifestRecord& r = records[i];
    Bytes e;
    e.push_back(static_cast<uint8_t>(r.patches.size()));
    PutKey(e, r.targetKey, cKeySize);
    PutBE(e, r.targetSize, 5);
    for (const auto& p : r.patches) {
      PutKey(e, p.sourceKey, cKeySize);
      PutBE(e, p.sourceSize, 5);
      PutKey(e, p.patchKey, patchKeySize);
      PutBE(e, p.patchSize, 4);
      e.push_back(p.ordinal);
    }
    const bool forced = std::find(blockBreaks.begin(), blockBreaks.end(), i) != blockBreaks.end();
    // A record larger than a block is not split but gets an oversized block to itself. A forced
    // break at record 0 has no effect, as the block is still empty.
    if (!block.empty() && (forced || block.size() + e.size() > blockSize)) {
      // A zero patch count ends the block if there is room. Blocks are not padded, so their
      // lengths vary.
      if (block.size() < blockSize) block.push_back(0);
      blocks.push_back(block);
      block.clear();
    }
    if (block.empty()) {
      Bytes k;
      PutKey(k, r.targetKey, cKeySize);
      // Pushed as a block opens, so firstKeys[i] belongs to blocks[i].
      firstKeys.push_back(k);
    }
    Append(block, e);
  }
  if (!block.empty()) {
    if (block.size() < blockSize) block.push_back(0);
    blocks.push_back(block);
  }
  Bytes out = {magic0, magic1, version, cKeySize, oKeySize, patchKeySize, blockSizeBits};
  PutBE(out, blocks.size(), 2);
  out.push_back(static_cast<uint8_t>((plainData ? 1 : 0) | (extended ? 2 : 0)));
  if (extended) {
    PutKey(out, extended->ckey, cKeySize);
    PutKey(out, extended->ekey, oKeySize);
    PutBE(out, extended->first, 4);
    PutBE(out, extended->second, 4);
    // The length is a single byte, so the text may have at most 255.
    out.push_back(static_cast<uint8_t>(extended->text.size()));
    out.insert(out.end(), extended->text.begin(), extended->text.end());
  }
  // The first block starts behind the block table, whose rows take a key, a 16-byte MD5 and a
  // 4-byte offset. Its length has to be known before the first row is written.
  size_t offset = out.size() + blocks.size() * (size_t{cKeySize} + 20);
  std::vector<size_t> offsets;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Append(out, firstKeys[i]);
    Append(out, Md5(blocks[i]));
    PutBE(out, offset, 4);
    offsets.push_back(offset);
    offset += blocks[i].size();
  }
  // Must come before the blocks are appended: the key covers the header and block table, and the
  // blocks through their MD5s there.
  if (key) *key = Md5(out);
  for (const auto& b : blocks) Append(out, b);
  if (blockOffsets) *blockOffsets = offsets;
  return out;
}

PatchManifestFile SamplePatchManifest() {
  PatchManifestFile m;
  m.extended = PatchManifestExtended{PseudoRandomBytes(300, 16), PseudoRandomBytes(301, 16), 7, 9, "sample"};
  std::set<Bytes> targets;
  for (uint32_t i = 0; targets.size() < 12; ++i) targets.insert(PseudoRandomBytes(310 + i, 16));
  uint32_t s = 400;
  for (const auto& t : targets) {
    PatchManifestRecord r{t, 1000 + s, {}};
    // s starts at 400, so the records get 2, 3 and 1 patches in turn.
    for (int k = 0; k < 1 + static_cast<int>(s % 3); ++k) {
      r.patches.push_back(
          {PseudoRandomBytes(s * 3, 16), 900 + s, PseudoRandomBytes(s * 3 + 1, 16), 50 + s, static_cast<uint8_t>(k)});
    }
    m.records.push_back(r);
    ++s;
  }
  // Breaks before the seventh record, so the sample has at least two blocks however large a block
  // may be.
  m.blockBreaks = {6};
  return m;
}

}  // namespace fixtures
