// Test-only builder of whole archives (format versions 0 to 3), written from the layouts and
// archive/FORMAT.md alone: it shares no code with the library's reader (its constants, cipher,
// name hashes, lookup3, tables and sector layout are written again here), so that a fault both
// sides could share does not hide itself. Digests come from OpenSSL, zlib streams from zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archivefixtures {

using Bytes = std::vector<uint8_t>;

// How a member's data is stored.
enum class Storage {
  Plain,       // one uncompressed run, no sector table
  Sectors,     // sectors behind a sector table (entry compression byte 2: each a compressed block)
  Exploded,    // sectors behind a sector table, each an imploded stream (compression byte 8)
  SingleUnit,  // one compressed block for the whole file, no table (flag 0x01000000)
};

struct MemberSpec {
  std::string name;
  Bytes data;
  Storage storage = Storage::Sectors;
  // The block type each sector gets when it saves bytes: 0x02 zlib, 0x20 zero-run, 0x22 zero-run
  // then zlib, 0x08 implode; 0 stores every sector raw.
  uint8_t blockType = 0x02;
  bool encipher = false;
  bool adjustKey = false;   // flag 0x20000: the key also depends on position and size
  bool checksums = true;    // a checksum block after the sectors
  bool olderTable = false;  // n + 1 table entries, no checksum block
  uint16_t locale = 0;
  uint8_t platform = 0;
  bool deletionMarker = false;
  uint64_t fileTime = 0;
  bool deltaFlag = false;
};

struct ArchiveSpec {
  int version = 1;
  int sectorShift = 0;  // sector size 512 << shift
  bool compressTables = false;
  bool packedTables = false;  // versions 2 and 3: "HET" and "BET" tables besides the classic ones
  bool listfile = true;
  // "(attributes)" kinds: 1 CRC-32, 2 file time, 4 MD5, 8 delta bits; 0 writes no attributes.
  uint32_t attributes = 1 | 4;
  int32_t rawChunkSize = 0;    // version 3: table digests in the header, digest trailers
  bool extendedTable = false;  // versions 1-3: an extended block table (high position bits 0)
  uint32_t hashTableSize = 0;  // 0: the smallest power of two ≥ 2 × members, at least 4
  uint64_t regionOffset = 0;   // bytes before the archive's start (filled with 0xEE)
};

// The archive file's bytes; the listfile and attributes members are added when asked for.
Bytes BuildArchive(const ArchiveSpec& spec, const std::vector<MemberSpec>& members);

// One member's stored bytes and entry flags at a position (relative to the archive start), as
// the builder places it.
Bytes StoredMember(const MemberSpec& member, uint64_t position, int sectorShift, uint32_t* flags);

// A ".writeCacheBackup" file: the 32-byte record (header offset, header length, tail offset,
// tail length), the header copy, the tail copy, and the MD5 of all of it.
Bytes CacheBackupFile(uint64_t start, const Bytes& header, uint64_t tail, const Bytes& tailBytes);

// The values of the format, computed here from FORMAT.md (exposed for the builder's own test).
uint32_t FixtureNameHash(const char* name, int type);
uint64_t FixtureNameHash64(const char* name);
void FixtureEncipher(uint8_t* data, size_t length, uint32_t key);
void FixtureDecipher(uint8_t* data, size_t length, uint32_t key);
uint32_t FixtureHashTableKey();
uint32_t FixtureBlockTableKey();

// Offsets of a built archive's header fields, for tests that damage them.
namespace header_offsets {
inline constexpr size_t kHeaderSize = 4, kVersion = 12, kSectorShift = 14, kHashPos = 16, kBlockPos = 20,
                        kHashCount = 24, kBlockCount = 28, kExtPos = 32, kBetPos = 52, kHetPos = 60;
}

}  // namespace archivefixtures
