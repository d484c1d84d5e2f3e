/*
 * Builds archive images in memory from specs of the archive and its members. BuildArchive adds the
 * listfile and attributes members, then appends everything front to back behind a blank header:
 * member data, packed tables, hash and block tables, extended table. Positions become known only
 * as bytes are appended, so the header is filled in a separate buffer and copied over its reserved
 * space last. The name hashes, the cipher and the table keys all draw on one set of generated
 * constants, which the inspector reaches through the Fixture functions.
 */
#include "testing/archive-fixtures/archive_writer.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "testing/archive-fixtures/implode_writer.h"
#include "testing/archive-fixtures/zero_run_writer.h"

namespace archivefixtures {
namespace {

// The generator of FORMAT.md: SplitMix64 from an 8-letter label; a word is the upper half.
class Generator {
 public:
  // Packs the label with its first letter in the lowest byte. It reads indexes 0 to 7, so a label
  // needs eight characters.
  explicit Generator(const char* label) {
    for (int i = 7; i >= 0; --i) m_state = m_state << 8 | static_cast<uint8_t>(label[i]);
  }
  // Every call moves the state on, so a value depends on how many words were drawn before it.
  uint32_t Word() {
    m_state += 0x9E3779B97F4A7C15ull;
    uint64_t z = m_state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }

 private:
  uint64_t m_state = 0;
};

// The constants behind the hashes and the cipher. Rows 0 to 3 of the table serve the name hash
// types used here, and row 4 serves the cipher.
struct Format {
  std::array<std::array<uint32_t, 256>, 5> table;
  uint32_t a0, k1, m1, k2, h0, s0, m2, k3, hashKey, blockKey;
  Format() {
    Generator t("ZNDTABLE");
    for (auto& row : table)
      for (uint32_t& w : row) w = t.Word();
    Generator c("ZNDCONST");
    // The order of the draws is part of the format: moving one gives other values to the names
    // after it. The `| 1` makes the multipliers odd, so that multiplying by them modulo 2^32 loses
    // no information.
    a0 = c.Word(), k1 = c.Word(), m1 = c.Word() | 1, k2 = c.Word();
    h0 = c.Word(), s0 = c.Word(), m2 = c.Word() | 1, k3 = c.Word();
    hashKey = c.Word(), blockKey = c.Word();
  }
};

const Format& F() {
  // Built on the first call and shared from then on; initialisation of a local static is
  // thread-safe in C++11 and later.
  static const Format f;
  return f;
}

// `n` must be from 1 to 31, as a shift by 32 is undefined.
uint32_t Rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

// The Put functions overwrite bytes in place, low byte first, and need the room to exist already;
// Append32 makes its own.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
void Append32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  Put32(b, b.size() - 4, v);
}

void Md5(const uint8_t* data, size_t n, uint8_t out[16]) {
  unsigned int len = 16;
  EVP_Digest(data, n, out, &len, EVP_md5(), nullptr);
}

Bytes Zlib(const Bytes& data) {
  // The worst-case size, so that compress2 has room for data that does not shrink. The call then
  // replaces `n` with the real length, to which the buffer is cut.
  uLongf n = compressBound(data.size());
  Bytes out(n);
  compress2(out.data(), &n, data.data(), data.size(), 6);
  out.resize(n);
  return out;
}

// A compressed block of the type, or the data itself when the block would not be shorter.
Bytes Block(uint8_t type, const Bytes& data) {
  if (type == 0 || data.size() < 2) return data;
  Bytes payload;
  if (type == 0x02) payload = Zlib(data);
  if (type == 0x20) payload = ZeroRunData(data);
  if (type == 0x22) {
    // The zero-run stage must fit in the block's own length, as the decoder's chain has no more.
    const Bytes runs = ZeroRunData(data);
    if (runs.size() > data.size()) return data;
    payload = Zlib(runs);
  }
  if (type == 0x08) payload = Implode(data, 1, 6);
  // The 1 is the type byte. A block of equal length must be given up too, because DecodeBlock
  // takes equal length to mean plain data: for 100 bytes of data, a payload of 98 is the longest
  // one kept.
  if (payload.size() + 1 >= data.size()) return data;
  Bytes block{type};
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

// A checksum over a sector's stored bytes, started from 0. A result of 0 is replaced, because the
// inspector skips sectors whose recorded checksum is 0.
uint32_t Adler0(const Bytes& data) {
  const uint32_t v = static_cast<uint32_t>(adler32(0, data.data(), static_cast<uInt>(data.size())));
  return v == 0 ? 0xFFFFFFFF : v;
}

// The text after the last slash of either kind, or the whole name when there is none. The pointer
// goes into `name` and is valid only as long as that string.
const char* FilePart(const std::string& name) {
  const size_t at = name.find_last_of("/\\");
  return name.c_str() + (at == std::string::npos ? 0 : at + 1);
}

// The number of bits needed to hold `v`: 0 needs none, 4 needs three.
uint32_t BitLength(uint64_t v) {
  uint32_t n = 0;
  while (v) ++n, v >>= 1;
  return n;
}

// Writes the low bits first and clears as well as sets, since the index array starts out as all
// ones. Value 1011 in binary at bit 6 with width 4 puts two ones on top of byte 0, then a 0 and a
// 1 at the bottom of byte 1.
void SetBitsLsb(Bytes& bits, uint64_t at, uint32_t width, uint64_t value) {
  for (uint32_t k = 0; k < width; ++k) {
    const uint64_t bit = at + k;
    if ((value >> k) & 1)
      bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    else
      bits[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
  }
}

uint32_t Lookup3Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// lookup3's hashlittle2, byte by byte (the result does not depend on alignment).
void HashLittle2(const uint8_t* k, size_t length, uint32_t* pc, uint32_t* pb) {
  uint32_t a, b, c;
  // Both pointers carry seeds in and results out, so callers must set them before the call.
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + *pc;
  c += *pb;
  auto word = [](const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
  };
  // A last block of exactly 12 bytes stays out of the loop, because it has to go through the final
  // mixing below.
  while (length > 12) {
    a += word(k, 4), b += word(k + 4, 4), c += word(k + 8, 4);
    a -= c, a ^= Lookup3Rot(c, 4), c += b;
    b -= a, b ^= Lookup3Rot(a, 6), a += c;
    c -= b, c ^= Lookup3Rot(b, 8), b += a;
    a -= c, a ^= Lookup3Rot(c, 16), c += b;
    b -= a, b ^= Lookup3Rot(a, 19), a += c;
    c -= b, c ^= Lookup3Rot(b, 4), b += a;
    length -= 12, k += 12;
  }
  // True only for empty input: the loop leaves 1 to 12 bytes of any other.
  if (length == 0) {
    *pc = c, *pb = b;
    return;
  }
  // Bytes missing from the last block count as zeros.
  a += word(k, std::min<size_t>(length, 4));
  if (length > 4) b += word(k + 4, std::min<size_t>(length - 4, 4));
  if (length > 8) c += word(k + 8, length - 8);
  c ^= b, c -= Lookup3Rot(b, 14);
  a ^= c, a -= Lookup3Rot(c, 11);
  b ^= a, b -= Lookup3Rot(a, 25);
  c ^= b, c -= Lookup3Rot(b, 16);
  a ^= c, a -= Lookup3Rot(c, 4);
  b ^= a, b -= Lookup3Rot(a, 14);
  c ^= b, c -= Lookup3Rot(b, 24);
  *pc = c, *pb = b;
}

// A member after storing: its block table fields and its bytes. The position is relative to the
// archive start, and `storedSize` leaves out any chunk digests.
struct Placed {
  uint64_t position = 0;
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  Bytes stored;
};

// A member's stored bytes and entry flags at its position (relative to the archive start).
Placed StoreMember(const MemberSpec& m, uint64_t position, uint32_t sectorSize) {
  Placed p;
  p.position = position;
  p.fileSize = m.data.size();
  p.flags = 0x80000000u | (m.deletionMarker ? 0x02000000u : 0);
  Storage storage = m.storage;
  // Empty data has no sectors or block, so it is stored plainly whatever was asked. Plain storage
  // also returns before the encipher step.
  if (m.data.empty()) storage = Storage::Plain;
  if (storage == Storage::Plain) {
    p.stored = m.data;
    p.storedSize = p.stored.size();
    return p;
  }
  uint32_t key = 0;
  if (m.encipher) {
    // Only the file part goes into the key, so the directory has no influence on it.
    key = FixtureNameHash(FilePart(m.name), 3);
    // Ties the key to position and size: bytes stored this way can be read only at the position
    // they were made for.
    if (m.adjustKey) key = (key + static_cast<uint32_t>(position)) ^ static_cast<uint32_t>(m.data.size());
    p.flags |= m.adjustKey ? 0x30000u : 0x10000u;
  }
  if (storage == Storage::SingleUnit) {
    p.flags |= 0x01000000u | 0x0200u;
    p.stored = Block(m.blockType, m.data);
    // The cipher works on whole 4-byte words, so the length is rounded down: of 10 bytes, 8 are
    // enciphered and 2 stay as they are.
    if (m.encipher) FixtureEncipher(p.stored.data(), p.stored.size() & ~size_t{3}, key);
    p.storedSize = p.stored.size();
    return p;
  }
  p.flags |= storage == Storage::Exploded ? 0x0800u : 0x0200u;
  const size_t n = (m.data.size() + sectorSize - 1) / sectorSize;
  std::vector<Bytes> sectors;
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i * sectorSize, to = std::min(m.data.size(), from + sectorSize);
    const Bytes chunk(m.data.begin() + from, m.data.begin() + to);
    if (storage == Storage::Exploded) {
      Bytes stream = Implode(chunk, 1, 6);
      // A stream that does not shrink gives way to the plain chunk, which a reader can tell by its
      // full length.
      sectors.push_back(stream.size() >= chunk.size() ? chunk : stream);
    } else {
      sectors.push_back(Block(m.blockType, chunk));
    }
  }
  // The older table has no word for the end of a checksum block, so such members get no checksums.
  const bool checksumBlock = m.checksums && !m.olderTable;
  Bytes sums;
  if (checksumBlock) {
    Bytes plain;
    // Taken after compression and before enciphering, so a reader must decipher a sector before
    // comparing its checksum.
    for (const Bytes& s : sectors) Append32(plain, Adler0(s));
    sums = Block(0x20, plain);
  }
  const size_t words = m.olderTable ? n + 1 : n + 2;
  std::vector<uint32_t> table(words);
  // Offsets count from the start of the stored bytes, so the first sector begins right behind the
  // table. Two sectors of 100 and 50 bytes with the n + 2 layout give 16, 116, 166, then 166 plus
  // the size of the checksum block.
  uint32_t at = static_cast<uint32_t>(words * 4);
  for (size_t i = 0; i < n; ++i) table[i] = at, at += static_cast<uint32_t>(sectors[i].size());
  table[n] = at;
  if (!m.olderTable) table[n + 1] = at + static_cast<uint32_t>(sums.size());
  Bytes tableBytes(words * 4);
  for (size_t i = 0; i < words; ++i) Put32(tableBytes, 4 * i, table[i]);
  if (m.encipher) {
    // The table takes the key minus 1 and sector i the key plus i, so a sector can be deciphered
    // without the others. The checksum block is left unenciphered.
    FixtureEncipher(tableBytes.data(), tableBytes.size(), key - 1);
    for (size_t i = 0; i < n; ++i) {
      FixtureEncipher(sectors[i].data(), sectors[i].size() & ~size_t{3}, key + static_cast<uint32_t>(i));
    }
  }
  p.stored = tableBytes;
  for (const Bytes& s : sectors) p.stored.insert(p.stored.end(), s.begin(), s.end());
  p.stored.insert(p.stored.end(), sums.begin(), sums.end());
  p.storedSize = p.stored.size();
  return p;
}

// One 16-byte digest per started chunk, the last over what remains; empty data gives none. `chunk`
// must be positive, or the loop would not advance.
Bytes ChunkDigests(const Bytes& data, int32_t chunk) {
  Bytes out;
  for (size_t at = 0; at < data.size(); at += chunk) {
    uint8_t d[16];
    Md5(data.data() + at, std::min<size_t>(chunk, data.size() - at), d);
    out.insert(out.end(), d, d + 16);
  }
  return out;
}

// Compressed (zlib block) when asked and shorter, then enciphered.
Bytes StoreTable(const Bytes& plain, uint32_t key, bool compress) {
  // Nothing records whether the block was compressed: a reader sees it from the stored length
  // being shorter than the rows.
  Bytes stored = compress ? Block(0x02, plain) : plain;
  FixtureEncipher(stored.data(), stored.size(), key);
  return stored;
}

Bytes Wrapped(uint32_t magic, const Bytes& body, uint32_t key, bool compress) {
  Bytes out(12);
  Put32(out, 0, magic);
  Put32(out, 4, 1);
  // The size before compression, so a reader can tell from the length whether the body was
  // compressed. These 12 bytes stay in clear; only the body is enciphered.
  Put32(out, 8, static_cast<uint32_t>(body.size()));
  const Bytes stored = StoreTable(body, key, compress);
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

struct PackedBodies {
  Bytes het, bet;
};

// `names[i]` must belong to `placed[i]`. Entries are packed bit by bit with fields just wide
// enough for the largest value in this archive, so the widths have to be settled in a first pass
// over all members.
PackedBodies PackedTables(const std::vector<Placed>& placed, const std::vector<std::string>& names) {
  const uint32_t m = static_cast<uint32_t>(placed.size());
  uint64_t maxPos = 0, maxFile = 0, maxStored = 0;
  std::vector<uint32_t> flagValues;
  for (const Placed& p : placed) {
    maxPos = std::max(maxPos, p.position), maxFile = std::max(maxFile, p.fileSize);
    maxStored = std::max(maxStored, p.storedSize);
    if (std::find(flagValues.begin(), flagValues.end(), p.flags) == flagValues.end()) flagValues.push_back(p.flags);
  }
  // With a single distinct flag value the index is always 0, so that field gets no bits at all.
  uint32_t width[5] = {BitLength(maxPos), BitLength(maxFile), BitLength(maxStored),
                       flagValues.size() >= 2 ? BitLength(flagValues.size()) : 0, 0};
  uint32_t pos[5] = {0, 0, 0, 0, 0}, total = 0;
  // Each field starts where the one before ends: widths 10, 8, 7, 2, 0 give positions 0, 10, 18,
  // 25, 27 and a total of 27 bits per entry.
  for (int i = 0; i < 5; ++i) pos[i] = i ? pos[i - 1] + width[i - 1] : 0, total += width[i];
  const uint32_t hashWidth = 56;
  // Entries follow each other without padding, and only the whole array is rounded up to bytes: 3
  // entries of 27 bits are 81 bits, so 11 bytes.
  Bytes entryBits((uint64_t{m} * total + 7) / 8, 0), hashBits((uint64_t{m} * hashWidth + 7) / 8, 0);
  for (uint32_t i = 0; i < m; ++i) {
    const uint64_t base = uint64_t{i} * total;
    SetBitsLsb(entryBits, base + pos[0], width[0], placed[i].position);
    SetBitsLsb(entryBits, base + pos[1], width[1], placed[i].fileSize);
    SetBitsLsb(entryBits, base + pos[2], width[2], placed[i].storedSize);
    const uint32_t fi =
        static_cast<uint32_t>(std::find(flagValues.begin(), flagValues.end(), placed[i].flags) - flagValues.begin());
    SetBitsLsb(entryBits, base + pos[3], width[3], fi);
  }
  // The name table: 64-bit hashes with the top bit set.
  const uint32_t tableSize = m * 100 / 75, indexWidth = BitLength(m);
  Bytes nameBytes(tableSize, 0), indexBits((uint64_t{tableSize} * indexWidth + 7) / 8, 0xFF);
  for (uint32_t i = 0; i < m; ++i) {
    // With the top bit set, the top byte is at least 0x80 and cannot be 0, the value that marks a
    // free slot.
    const uint64_t h = FixtureNameHash64(names[i].c_str()) | (uint64_t{1} << 63);
    uint64_t slot = h % tableSize;
    while (nameBytes[slot] != 0) slot = (slot + 1) % tableSize;
    // The hash is split: its top 8 bits go into the name table by slot, and the lower 56 into
    // `hashBits` by member number, so the two halves are joined through the index stored for the
    // slot.
    nameBytes[slot] = static_cast<uint8_t>(h >> 56);
    SetBitsLsb(indexBits, slot * indexWidth, indexWidth, i);
    SetBitsLsb(hashBits, uint64_t{i} * hashWidth, hashWidth, h & ((uint64_t{1} << 56) - 1));
  }
  PackedBodies out;
  Bytes& bet = out.bet;
  bet.resize(76);
  Put32(bet, 4, m);
  Put32(bet, 8, 0);
  Put32(bet, 12, total);
  for (int i = 0; i < 5; ++i) Put32(bet, 16 + 4 * i, pos[i]), Put32(bet, 36 + 4 * i, width[i]);
  Put32(bet, 56, hashWidth), Put32(bet, 60, 0), Put32(bet, 64, hashWidth);
  Put32(bet, 68, static_cast<uint32_t>(hashBits.size()));
  Put32(bet, 72, static_cast<uint32_t>(flagValues.size()));
  for (uint32_t v : flagValues) Append32(bet, v);
  bet.insert(bet.end(), entryBits.begin(), entryBits.end());
  bet.insert(bet.end(), hashBits.begin(), hashBits.end());
  // Written last because it counts the whole body, these 76 leading bytes included.
  Put32(bet, 0, static_cast<uint32_t>(bet.size()));
  Bytes& het = out.het;
  het.resize(32);
  Put32(het, 4, m), Put32(het, 8, tableSize), Put32(het, 12, 64);
  Put32(het, 16, indexWidth), Put32(het, 20, 0), Put32(het, 24, indexWidth);
  Put32(het, 28, static_cast<uint32_t>(indexBits.size()));
  het.insert(het.end(), nameBytes.begin(), nameBytes.end());
  het.insert(het.end(), indexBits.begin(), indexBits.end());
  Put32(het, 0, static_cast<uint32_t>(het.size()));
  return out;
}

}  // namespace

// Letters are folded to upper case and slashes turned to backslashes, so "a/b" and "A\B" hash
// alike. `type` selects the table row, which gives independent hashes of one name. A null name
// hashes like an empty one.
uint32_t FixtureNameHash(const char* name, int type) {
  const Format& f = F();
  uint32_t h = f.h0, s = f.s0;
  for (const char* p = name; p && *p; ++p) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c == '/') c = '\\';
    h = (h + s) ^ f.table[type][c];
    // Uses the `h` just computed on the line above, so the two updates cannot be swapped.
    s = s * f.m2 + c + h + f.k3;
  }
  return h;
}

// Folds to lower case, the other way round from FixtureNameHash, and takes at most the first 259
// bytes; what follows has no effect on the hash.
uint64_t FixtureNameHash64(const char* name) {
  uint8_t folded[259];
  size_t n = 0;
  for (; name && name[n] && n < sizeof folded; ++n) {
    uint8_t c = static_cast<uint8_t>(name[n]);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    if (c == '/') c = '\\';
    folded[n] = c;
  }
  // Seeds going in, the two halves of the hash coming out.
  uint32_t primary = 2, secondary = 1;
  HashLittle2(folded, n, &primary, &secondary);
  return uint64_t{secondary} << 32 | primary;
}

namespace {

// The table cipher both ways: the accumulator mixes in the plain word.
void Cipher(uint8_t* data, size_t length, uint32_t key, bool decipher) {
  const Format& f = F();
  uint32_t acc = f.a0;
  // One to three bytes at the end that fill no word are left unchanged.
  for (size_t i = 0; i + 4 <= length; i += 4) {
    const uint32_t in = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
    acc += f.table[4][key & 0xFF];
    const uint32_t out = in ^ (key + acc);
    for (int k = 0; k < 4; ++k) data[i + k] = static_cast<uint8_t>(out >> (8 * k));
    key = Rotl(key, 9) + f.k1;
    // The plain word is the output when deciphering and the input when enciphering. Feeding the
    // same one both ways keeps the key stream identical, which is why one routine can undo itself.
    acc = acc * f.m1 + (decipher ? out : in) + f.k2;
  }
}

}  // namespace

void FixtureEncipher(uint8_t* data, size_t length, uint32_t key) { Cipher(data, length, key, false); }
void FixtureDecipher(uint8_t* data, size_t length, uint32_t key) { Cipher(data, length, key, true); }

// Gives the bytes of one member as they would stand at `position`, without chunk digests. `flags`
// may be null.
Bytes StoredMember(const MemberSpec& member, uint64_t position, int sectorShift, uint32_t* flags) {
  Placed p = StoreMember(member, position, 512u << sectorShift);
  if (flags) *flags = p.flags;
  return p.stored;
}

Bytes CacheBackupFile(uint64_t start, const Bytes& header, uint64_t tail, const Bytes& tailBytes) {
  Bytes out(32);
  Put64(out, 0, start);
  Put32(out, 8, static_cast<uint32_t>(header.size()));
  Put64(out, 16, tail);
  Put32(out, 24, static_cast<uint32_t>(tailBytes.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), tailBytes.begin(), tailBytes.end());
  uint8_t digest[16];
  // The digest covers the 32-byte head and both parts, so it is taken before it is appended
  // itself.
  Md5(out.data(), out.size(), digest);
  out.insert(out.end(), digest, digest + 16);
  return out;
}

uint32_t FixtureHashTableKey() { return F().hashKey; }
uint32_t FixtureBlockTableKey() { return F().blockKey; }

// `spec.version` indexes the header sizes and must be from 0 to 3. Positions written to the
// archive count from `regionOffset`, not from the start of the returned bytes.
Bytes BuildArchive(const ArchiveSpec& spec, const std::vector<MemberSpec>& input) {
  static const uint32_t kHeaderSizes[4] = {32, 44, 68, 208};
  const uint32_t headerSize = kHeaderSizes[spec.version];
  const uint32_t sectorSize = 512u << spec.sectorShift;
  std::vector<MemberSpec> members = input;
  if (spec.listfile) {
    MemberSpec l;
    l.name = "(listfile)";
    std::string text;
    // Lists only the caller's members, not the listfile or attributes themselves.
    for (const MemberSpec& m : input) text += m.name + "\r\n";
    l.data.assign(text.begin(), text.end());
    l.storage = Storage::Sectors;
    members.push_back(l);
  }
  const bool attributes = spec.attributes != 0;
  if (attributes) {
    MemberSpec a;
    a.name = "(attributes)";
    a.storage = Storage::Plain;
    // Must come last: its data describes the members before it, and the loops below tell its own
    // row by being the final one.
    members.push_back(a);
  }
  const uint32_t m = static_cast<uint32_t>(members.size());
  if (attributes) {
    Bytes& at = members.back().data;
    at.assign(8, 0);
    Put32(at, 0, 100);
    Put32(at, 4, spec.attributes);
    if (spec.attributes & 1) {
      // The row of the attributes member itself is 0, as it could not hold a checksum of data that
      // contains that checksum.
      for (uint32_t j = 0; j < m; ++j)
        Append32(at, j + 1 < m ? static_cast<uint32_t>(crc32(0, members[j].data.data(), members[j].data.size())) : 0);
    }
    if (spec.attributes & 2) {
      for (uint32_t j = 0; j < m; ++j) {
        at.resize(at.size() + 8);
        Put64(at, at.size() - 8, j + 1 < m ? members[j].fileTime : 0);
      }
    }
    if (spec.attributes & 4) {
      for (uint32_t j = 0; j < m; ++j) {
        uint8_t d[16] = {};
        if (j + 1 < m) Md5(members[j].data.data(), members[j].data.size(), d);
        at.insert(at.end(), d, d + 16);
      }
    }
    if (spec.attributes & 8) {
      // One bit for each member but the attributes, highest bit first: member 0 is 0x80 in byte 0,
      // member 9 is 0x40 in byte 1.
      Bytes bits((m - 1 + 7) / 8, 0);
      for (uint32_t j = 0; j + 1 < m; ++j)
        if (members[j].deltaFlag) bits[j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
      at.insert(at.end(), bits.begin(), bits.end());
    }
  }

  Bytes out(spec.regionOffset, 0xEE);
  out.resize(spec.regionOffset + headerSize, 0);
  std::vector<Placed> placed;
  std::vector<std::string> names;
  for (const MemberSpec& member : members) {
    // Fixed before the member is stored, because an adjusted key depends on it.
    const uint64_t position = out.size() - spec.regionOffset;
    Placed p = StoreMember(member, position, sectorSize);
    out.insert(out.end(), p.stored.begin(), p.stored.end());
    if (spec.version == 3 && spec.rawChunkSize > 0) {
      const Bytes d = ChunkDigests(p.stored, spec.rawChunkSize);
      out.insert(out.end(), d.begin(), d.end());
    }
    names.push_back(member.name);
    placed.push_back(std::move(p));
  }
  auto relative = [&] { return static_cast<uint64_t>(out.size() - spec.regionOffset); };
  // Always the largest size, so fields of later versions can be set without asking for the
  // version; only `headerSize` bytes are copied out at the end.
  Bytes header(208, 0);
  Put32(header, 0, 0x1A444E5A);
  Put32(header, 4, headerSize);
  Put16(header, 12, static_cast<uint16_t>(spec.version));
  Put16(header, 14, static_cast<uint16_t>(spec.sectorShift));
  uint8_t digest[16];
  // These tables go ahead of the classic ones. Version 2 records no sizes for them, so the
  // inspector measures each up to the start of the next table.
  if (spec.packedTables && spec.version >= 2) {
    const PackedBodies bodies = PackedTables(placed, names);
    const Bytes het = Wrapped(0x1A544548, bodies.het, FixtureHashTableKey(), spec.compressTables);
    Put64(header, 60, relative());
    Put64(header, 92, het.size());
    Md5(het.data(), het.size(), digest);
    std::memcpy(&header[176], digest, 16);
    out.insert(out.end(), het.begin(), het.end());
    if (spec.rawChunkSize > 0) {
      const Bytes d = ChunkDigests(het, spec.rawChunkSize);
      out.insert(out.end(), d.begin(), d.end());
    }
    const Bytes bet = Wrapped(0x1A544542, bodies.bet, FixtureBlockTableKey(), spec.compressTables);
    Put64(header, 52, relative());
    Put64(header, 100, bet.size());
    Md5(bet.data(), bet.size(), digest);
    std::memcpy(&header[160], digest, 16);
    out.insert(out.end(), bet.begin(), bet.end());
    if (spec.rawChunkSize > 0) {
      const Bytes d = ChunkDigests(bet, spec.rawChunkSize);
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  uint32_t hashCount = spec.hashTableSize;
  if (hashCount == 0) {
    // The smallest power of two from 4 up that holds twice the members: 3 members get 8 slots. A
    // size given in the spec must also be a power of two with room for all members, or the masked
    // probing would not work.
    hashCount = 4;
    while (hashCount < 2 * m) hashCount <<= 1;
  }
  Bytes hashRows(uint64_t{hashCount} * 16, 0xFF);
  for (uint32_t i = 0; i < m; ++i) {
    const char* name = members[i].name.c_str();
    // A free row has 0xFF throughout. The top index byte is tested as well as the lowest, because
    // member 255 is stored as FF 00 00 00 and would look free by its lowest byte alone.
    uint32_t slot = FixtureNameHash(name, 0) & (hashCount - 1);
    while (hashRows[slot * 16 + 12] != 0xFF || hashRows[slot * 16 + 15] != 0xFF) slot = (slot + 1) & (hashCount - 1);
    Put32(hashRows, slot * 16, FixtureNameHash(name, 1));
    Put32(hashRows, slot * 16 + 4, FixtureNameHash(name, 2));
    Put16(hashRows, slot * 16 + 8, members[i].locale);
    hashRows[slot * 16 + 10] = members[i].platform;
    hashRows[slot * 16 + 11] = 0;
    Put32(hashRows, slot * 16 + 12, i);
  }
  Bytes blockRows(uint64_t{m} * 16, 0);
  for (uint32_t i = 0; i < m; ++i) {
    // Only the lower 32 bits fit here; the upper ones go into the extended table.
    Put32(blockRows, i * 16, static_cast<uint32_t>(placed[i].position));
    Put32(blockRows, i * 16 + 4, static_cast<uint32_t>(placed[i].storedSize));
    Put32(blockRows, i * 16 + 8, static_cast<uint32_t>(placed[i].fileSize));
    Put32(blockRows, i * 16 + 12, placed[i].flags);
  }
  const Bytes hashStored = StoreTable(hashRows, FixtureHashTableKey(), spec.compressTables);
  const Bytes blockStored = StoreTable(blockRows, FixtureBlockTableKey(), spec.compressTables);
  const uint64_t hashPos = relative();
  out.insert(out.end(), hashStored.begin(), hashStored.end());
  const uint64_t blockPos = relative();
  out.insert(out.end(), blockStored.begin(), blockStored.end());
  Put32(header, 16, static_cast<uint32_t>(hashPos));
  Put32(header, 20, static_cast<uint32_t>(blockPos));
  Put32(header, 24, hashCount);
  Put32(header, 28, m);
  // Over the enciphered bytes, as the inspector compares digests before it deciphers.
  Md5(hashStored.data(), hashStored.size(), digest);
  std::memcpy(&header[128], digest, 16);
  Md5(blockStored.data(), blockStored.size(), digest);
  std::memcpy(&header[112], digest, 16);
  Put64(header, 68, hashStored.size());
  Put64(header, 76, blockStored.size());
  if (spec.version >= 1) {
    Put16(header, 40, static_cast<uint16_t>(hashPos >> 32));
    Put16(header, 42, static_cast<uint16_t>(blockPos >> 32));
    // When this table is absent its header position stays 0, and the block table then runs to the
    // end of the archive.
    if (spec.extendedTable) {
      Put64(header, 32, relative());
      Bytes high(uint64_t{m} * 2, 0);
      for (uint32_t i = 0; i < m; ++i) Put16(high, 2 * i, static_cast<uint16_t>(placed[i].position >> 32));
      Md5(high.data(), high.size(), digest);
      std::memcpy(&header[144], digest, 16);
      Put64(header, 84, high.size());
      out.insert(out.end(), high.begin(), high.end());
    }
  }
  // Taken after the last append, so it covers every table.
  const uint64_t size = relative();
  Put32(header, 8, static_cast<uint32_t>(size));
  if (spec.version >= 2) Put64(header, 44, size);
  if (spec.version >= 3) {
    Put32(header, 108, static_cast<uint32_t>(spec.rawChunkSize));
    // Covers the 192 bytes before it, so any header field set after this point would make it
    // wrong.
    Md5(header.data(), 192, digest);
    std::memcpy(&header[192], digest, 16);
  }
  // Replaces the blank space reserved at the start, cut to the length of this version's header so
  // that the first member is not overwritten.
  std::copy(header.begin(), header.begin() + headerSize, out.begin() + spec.regionOffset);
  return out;
}

}  // namespace archivefixtures
