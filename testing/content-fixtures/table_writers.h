// Writers of the content network's paged binary formats: the encoding table ("EN"), archive
// indices and patch manifests ("PA"). Written from the layouts alone, independent of the
// readers; they write what they are given (unsorted or inconsistent input included), so tests
// can also make broken files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/content-fixtures/fixtures.h"

namespace fixtures {

// Encoding table. C entries map a content key to its encoded keys; E entries map an encoded
// key to an index into the ESpec table and its encoded size. Entries are written in the order
// given (sort them by key for a valid table), packed into pages as they fit.
struct EncodingCEntry {
  Bytes ckey;
  uint64_t csize = 0;
  std::vector<Bytes> ekeys;
};
struct EncodingEEntry {
  Bytes ekey;
  uint32_t especIndex = 0;
  uint64_t esize = 0;
};
// Where the writer put things (byte offsets in the file), for tests that damage a page.
struct EncodingLayout {
  size_t cTableOffset = 0;
  size_t cPagesOffset = 0;
  size_t cPageSize = 0;
  size_t cPageCount = 0;
  size_t eTableOffset = 0;
  size_t ePagesOffset = 0;
  size_t ePageSize = 0;
  size_t ePageCount = 0;
  size_t ownESpecOffset = 0;
};
struct EncodingTableFile {
  uint8_t version = 1;
  uint8_t cKeySize = 16;
  uint8_t eKeySize = 16;
  uint16_t cPageKiB = 4;
  uint16_t ePageKiB = 4;
  uint8_t reserved = 0;
  std::vector<std::string> especs = {"z"};
  std::vector<EncodingCEntry> cEntries;
  std::vector<EncodingEEntry> eEntries;
  std::string ownESpec = "b:{22=n,*=z}";

  // Empty when an entry is larger than a page.
  Bytes Serialize(EncodingLayout* layout = nullptr) const;
};
// count random content keys, each with 1 to 6 encoded keys and an E entry per encoded key
// (ESpec index cycling through the ESpecs), sorted; keys of the sizes given.
EncodingTableFile RandomEncodingTable(uint32_t seed, size_t count, uint8_t cKeySize = 16, uint8_t eKeySize = 16);

// Archive index: fixed-size blocks of entries, the table of contents and the 20-byte footer.
struct ArchiveIndexEntry {
  Bytes key;
  uint64_t size = 0;
  uint64_t offset = 0;
};
struct ArchiveIndexFile {
  uint8_t version = 1;
  uint8_t blockKiB = 4;
  uint8_t offsetBytes = 4;
  uint8_t sizeBytes = 4;
  uint8_t keySize = 16;
  uint8_t checksumSize = 8;
  std::vector<ArchiveIndexEntry> entries;  // written in this order

  // archiveKey receives the MD5 of the TOC hash followed by the footer.
  Bytes Serialize(Bytes* archiveKey = nullptr) const;
  size_t EntriesPerBlock() const;
};
// count entries with random keys (sorted), sizes and offsets that fit the widths.
ArchiveIndexFile RandomArchiveIndex(uint32_t seed, size_t count, uint8_t keySize, uint8_t sizeBytes,
                                    uint8_t offsetBytes, uint8_t checksumSize, uint8_t blockKiB);

// Patch manifest: a header with an optional extended header and the block table, then blocks
// of records. Records are packed in the order given; a block not filled exactly ends with a
// zero byte. The block table names each block by its first record's target key.
struct PatchManifestPatch {
  Bytes sourceKey;
  uint64_t sourceSize = 0;
  Bytes patchKey;
  uint32_t patchSize = 0;
  uint8_t ordinal = 0;
};
struct PatchManifestRecord {
  Bytes targetKey;
  uint64_t targetSize = 0;
  std::vector<PatchManifestPatch> patches;
};
struct PatchManifestExtended {
  Bytes ckey;
  Bytes ekey;
  uint32_t first = 0;
  uint32_t second = 0;
  std::string text;
};
struct PatchManifestFile {
  uint8_t magic0 = 'P';
  uint8_t magic1 = 'A';
  uint8_t version = 1;
  uint8_t cKeySize = 16;
  uint8_t oKeySize = 16;
  uint8_t patchKeySize = 16;
  uint8_t blockSizeBits = 12;
  bool plainData = false;
  std::optional<PatchManifestExtended> extended;
  std::vector<PatchManifestRecord> records;
  // Records that start a new block even when they would fit the current one.
  std::vector<size_t> blockBreaks;

  // key receives the MD5 of the header; blockOffsets the file offset of each block.
  Bytes Serialize(Bytes* key = nullptr, std::vector<size_t>* blockOffsets = nullptr) const;
  size_t HeaderSize() const;
};

// A manifest of a few records over two blocks, with an extended header.
PatchManifestFile SamplePatchManifest();

// Writes the big-endian value into width bytes.
void PutBE(Bytes& out, uint64_t value, size_t width);

}  // namespace fixtures
