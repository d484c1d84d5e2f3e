/*
 * Reads an archive image held in memory and reports what it finds instead of throwing. A finding
 * that makes the rest unreadable goes to `error` and ends the run at once, while others are
 * collected in `problems`. InspectArchive works in stages that depend on each other: the header
 * gives the table positions, the tables give the members, the members' contents give the listfile
 * and attributes, and those fill in names and checksums. A last sweep sorts the byte ranges found
 * on the way and looks for gaps and overlaps.
 */
#include "testing/archive-fixtures/archive_inspector.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace archivefixtures {
namespace {

// A bounds-checked little-endian reader over the whole file. A failed read returns 0 and clears
// `ok`, which nothing sets again, so many header fields can be read in a row and checked once.
struct Reader {
  const Bytes& b;
  bool ok = true;
  uint64_t Get(uint64_t at, int n) {
    if (at + n > b.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // Goes from the highest address down, so the first byte ends up lowest: bytes 5A 4E with n = 2
    // give 0x4E5A.
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
  }
};

// The fourth byte is widened to unsigned before its shift, because a promoted int shifted by 24
// could run into the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Adds 16 digest bytes for each started chunk of `c` bytes. With c = 4096 and s = 5000 there are
// two chunks, so the result is 5032. A chunk size of 0 or less means no trailer.
uint64_t WithTrailer(int32_t c, uint64_t s) {
  if (c <= 0 || s == 0) return s;
  return s + 16 * ((s + c - 1) / c);
}

void Md5(const uint8_t* data, size_t n, uint8_t out[16]) {
  unsigned int len = 16;
  EVP_Digest(data, n, out, &len, EVP_md5(), nullptr);
}

bool SameMd5(const uint8_t* data, size_t n, const uint8_t* expected) {
  uint8_t d[16];
  Md5(data, n, d);
  return std::memcmp(d, expected, 16) == 0;
}

// A compressed block of the multiplexer: the data itself when as long as expected, else a type
// byte (0x02 zlib, 0x20 zero-run, 0x22 zero-run then zlib) and the payload.
bool DecodeBlock(const uint8_t* s, size_t length, size_t expected, Bytes* out) {
  // Equal length is the sole mark of an uncompressed block, so it is tested before the type byte:
  // a full-length block that starts with 0x02 is still plain data.
  if (length == expected) {
    out->assign(s, s + length);
    return true;
  }
  if (length < 2) return false;
  const uint8_t type = s[0];
  Bytes inflated;
  if (type == 0x02 || type == 0x22) {
    // For type 0x22 this buffer takes the zero-run stage, which therefore may not be longer than
    // the final data. The writer's Block keeps to the same limit.
    inflated.resize(expected);
    uLongf n = expected;
    if (uncompress(inflated.data(), &n, s + 1, length - 1) != Z_OK) return false;
    inflated.resize(n);
    if (type == 0x02) {
      *out = inflated;
      return out->size() == expected;
    }
    return ZeroRunDecode(inflated.data(), inflated.size(), out) && out->size() == expected;
  }
  if (type == 0x20) return ZeroRunDecode(s + 1, length - 1, out) && out->size() == expected;
  return false;
}

// One row of the hash table. In `index`, 0xFFFFFFFF ends a probe, while 0xFFFFFFFE never matches
// but lets the probe go on.
struct Slot {
  uint32_t a, b;
  uint16_t locale;
  uint32_t index;
};

// Follows the probe sequence of a name and returns the block index, or -1, which the 64-bit result
// keeps apart from every 32-bit index. The locale is not compared, so the first row with both
// hashes wins.
int64_t Lookup(const std::vector<Slot>& table, const std::string& name) {
  const uint32_t n = static_cast<uint32_t>(table.size());
  if (n == 0) return -1;
  const uint32_t a = FixtureNameHash(name.c_str(), 1), b = FixtureNameHash(name.c_str(), 2);
  // The mask stands for a modulo and needs a power-of-two table, which InspectArchive checks
  // first. With 8 slots, a hash of 0x1D starts at slot 5.
  const uint32_t start = FixtureNameHash(name.c_str(), 0) & (n - 1);
  for (uint32_t i = start;;) {
    const Slot& s = table[i];
    if (s.index == 0xFFFFFFFF) return -1;
    if (s.a == a && s.b == b && s.index != 0xFFFFFFFE) return s.index;
    i = (i + 1) & (n - 1);
    // Back at the start without meeting an empty slot: this ends the search in a full table.
    if (i == start) return -1;
  }
}

// A half-open byte range relative to the archive start, with the name that messages use for it.
struct Region {
  uint64_t start, end;
  std::string what;
};

}  // namespace

// The first four bytes give the output length, high byte first. Then a control byte with the top
// bit set copies its low bits + 1 literals, and another one writes its value + 3 zeros. So 00 00
// 00 05 81 41 42 00 gives 41 42 00 00 00. On failure `out` may hold a partial result.
bool ZeroRunDecode(const uint8_t* data, size_t length, Bytes* out) {
  out->clear();
  if (length < 4) return false;
  const uint64_t total = uint64_t{data[0]} << 24 | data[1] << 16 | data[2] << 8 | data[3];
  size_t at = 4;
  // A run may announce more than is left (a short tail is coded with one control byte): it ends
  // with the data, or with the announced length.
  while (out->size() < total) {
    if (at >= length) return false;
    const uint8_t c = data[at++];
    if (c & 0x80) {
      const size_t n = std::min<size_t>((c & 0x7F) + 1, length - at);
      out->insert(out->end(), data + at, data + at + n);
      at += n;
    } else {
      out->insert(out->end(), (c & 0x7F) + 3, 0);
    }
  }
  // The shortest run is three zeros, so the last one may overshoot: a length of 1 with control
  // byte 00 makes three zeros, cut here to one.
  out->resize(total);
  return true;
}

// The first match wins; an empty name finds the first member that has no name.
int Inspection::Find(const std::string& name) const {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

Inspection InspectArchive(const Bytes& file, uint64_t start) {
  Inspection out;
  Reader r{file};
  if (file.size() < start + 32 || r.Get(start, 4) != 0x1A444E5A) {
    out.error = "no archive header";
    return out;
  }
  const uint64_t region = file.size() - start;
  const uint8_t* base = file.data() + start;
  auto at = [&](uint64_t position) { return start + position; };
  const uint32_t headerSize = static_cast<uint32_t>(r.Get(at(4), 4));
  out.version = static_cast<int>(r.Get(at(12), 2));
  out.sectorSize = 512u << r.Get(at(14), 2);
  const uint32_t hashCount = static_cast<uint32_t>(r.Get(at(24), 4));
  const uint32_t blockCount = static_cast<uint32_t>(r.Get(at(28), 4));
  uint64_t hashPos = r.Get(at(16), 4), blockPos = r.Get(at(20), 4), extPos = 0;
  uint64_t betPos = 0, hetPos = 0, hetSize = 0, betSize = 0;
  out.archiveSize = r.Get(at(8), 4);
  // Later versions keep the earlier fields and add their own, so these blocks build on each other.
  // Here the two table positions gain bits 32 to 47.
  if (out.version >= 1) {
    extPos = r.Get(at(32), 8);
    hashPos |= r.Get(at(40), 2) << 32;
    blockPos |= r.Get(at(42), 2) << 32;
  }
  if (out.version >= 2) {
    out.archiveSize = r.Get(at(44), 8);
    betPos = r.Get(at(52), 8);
    hetPos = r.Get(at(60), 8);
  }
  if (out.version >= 3) {
    hetSize = r.Get(at(92), 8);
    betSize = r.Get(at(100), 8);
    out.rawChunkSize = static_cast<int32_t>(r.Get(at(108), 4));
  }
  const uint32_t expectedHeader[] = {32, 44, 68, 208};
  // One test of `ok` covers all reads above. The version is tested before it indexes
  // `expectedHeader`.
  if (!r.ok || out.version > 3 || headerSize != expectedHeader[out.version]) {
    out.error = "bad header";
    return out;
  }
  if (out.version == 3 && !SameMd5(base, 192, base + 192)) out.problems.push_back("header digest");
  if (out.archiveSize != region) out.problems.push_back("archive size differs from the file's");
  const uint64_t blockEnd = extPos ? extPos : region;
  // This order keeps the size subtractions below from wrapping and both tables inside the archive.
  // The last term accepts 0 and powers of two, as the mask in Lookup requires.
  if (hashPos > blockPos || blockPos > blockEnd || blockEnd > region || (hashCount & (hashCount - 1))) {
    out.error = "tables out of order";
    return out;
  }
  // The classic tables: deciphered, then decompressed when shorter than their rows.
  auto table = [&](uint64_t position, uint64_t stored, uint32_t count, uint32_t key, const uint8_t* md5, Bytes* rows) {
    Bytes bytes(base + position, base + position + stored);
    // The digest covers the bytes as stored, so it has to be compared before the deciphering in
    // place.
    if (out.version == 3 && !SameMd5(bytes.data(), bytes.size(), md5)) out.problems.push_back("table digest");
    FixtureDecipher(bytes.data(), bytes.size(), key);
    if (bytes.size() != uint64_t{count} * 16) out.tablesCompressed = true;
    return DecodeBlock(bytes.data(), bytes.size(), uint64_t{count} * 16, rows);
  };
  Bytes hashRows, blockRows;
  if (!table(hashPos, blockPos - hashPos, hashCount, FixtureHashTableKey(), base + 128, &hashRows) ||
      !table(blockPos, blockEnd - blockPos, blockCount, FixtureBlockTableKey(), base + 112, &blockRows)) {
    out.error = "tables do not decode";
    return out;
  }
  // DecodeBlock succeeds only with exactly the expected byte count, so the rows can be indexed
  // without more checks.
  std::vector<Slot> slots(hashCount);
  for (uint32_t i = 0; i < hashCount; ++i) {
    const uint8_t* p = hashRows.data() + 16 * i;
    slots[i] = {Le32(p), Le32(p + 4), static_cast<uint16_t>(p[8] | p[9] << 8), Le32(p + 12)};
  }
  out.members.resize(blockCount);
  for (uint32_t i = 0; i < blockCount; ++i) {
    const uint8_t* p = blockRows.data() + 16 * i;
    InspectedMember& m = out.members[i];
    m.position = Le32(p);
    m.storedSize = Le32(p + 4);
    m.fileSize = Le32(p + 8);
    m.flags = Le32(p + 12);
  }
  if (extPos) {
    if (extPos + uint64_t{blockCount} * 2 > region) {
      out.error = "extended table outside the archive";
      return out;
    }
    if (out.version == 3 && !SameMd5(base + extPos, blockCount * 2, base + 144)) {
      out.problems.push_back("extended table digest");
    }
    for (uint32_t i = 0; i < blockCount; ++i) {
      // Each entry holds bits 32 to 47 of a position: 1 here with 0x200 in the block table makes
      // 0x100000200.
      const uint64_t high = base[extPos + 2 * i] | base[extPos + 2 * i + 1] << 8;
      out.members[i].position |= high << 32;
    }
  }
  for (const Slot& s : slots) {
    if (s.index != 0xFFFFFFFF && s.index >= blockCount) out.problems.push_back("hash slot beyond the members");
  }
  // Every member that is stored plainly or in sectors of the multiplexer decodes.
  const int32_t c = out.rawChunkSize;
  for (size_t i = 0; i < out.members.size(); ++i) {
    InspectedMember& m = out.members[i];
    // Without the top flag bit the entry is a free region: it is not decoded, but its bytes still
    // count in the sweep at the end.
    if (!(m.flags & 0x80000000u)) continue;
    // Compared by subtraction, so a huge position cannot wrap a sum back into range.
    if (m.position > region || m.storedSize > region - m.position) {
      out.problems.push_back("member " + std::to_string(i) + " outside the archive");
      continue;
    }
    const uint8_t* stored = base + m.position;
    if (c > 0 && m.storedSize > 0) {
      const uint64_t digests = WithTrailer(c, m.storedSize) - m.storedSize;
      if (m.position + m.storedSize + digests > region) {
        out.problems.push_back("member " + std::to_string(i) + " trailer outside the archive");
      } else {
        for (uint64_t k = 0; k * c < m.storedSize; ++k) {
          const uint64_t n = std::min<uint64_t>(c, m.storedSize - k * c);
          if (!SameMd5(stored + k * c, n, stored + m.storedSize + 16 * k)) {
            out.problems.push_back("member " + std::to_string(i) + " chunk digest " + std::to_string(k));
            // One bad chunk is enough, so a member adds at most one digest problem.
            break;
          }
        }
      }
    }
    const uint32_t compression = (m.flags >> 8) & 0xFF;
    if ((m.flags & 0x000F0000u) || (m.flags & 0x00F00000u)) continue;  // enciphered, delta
    if (compression == 0) {
      if (m.storedSize != m.fileSize) continue;
      m.content.assign(stored, stored + m.fileSize);
      m.decoded = true;
      continue;
    }
    if (compression != 2) continue;
    if (m.flags & 0x01000000u) {
      m.decoded =
          m.fileSize == 0 ? (m.content.clear(), true) : DecodeBlock(stored, m.storedSize, m.fileSize, &m.content);
      if (!m.decoded) out.problems.push_back("member " + std::to_string(i) + " single unit does not decode");
      continue;
    }
    const uint64_t n = (m.fileSize + out.sectorSize - 1) / out.sectorSize;
    // The table has n + 2 offsets: the n sector starts, the end of the last sector, and the end of
    // the checksum block. A 5000-byte member in 4096-byte sectors has n = 2 and a 16-byte table.
    if ((n + 2) * 4 > m.storedSize) {
      out.problems.push_back("member " + std::to_string(i) + " sector table does not fit");
      continue;
    }
    std::vector<uint32_t> t(n + 2);
    for (uint64_t k = 0; k < n + 2; ++k) t[k] = Le32(stored + 4 * k);
    std::string why;
    // The checksum block lies between the last two offsets; when they are equal there is none and
    // `sums` stays empty.
    bool ok = t[n + 1] >= t[n] && t[n + 1] <= m.storedSize;
    if (!ok) why = "checksum block outside the member";
    std::vector<uint32_t> sums;
    if (ok && t[n + 1] > t[n]) {
      Bytes plain;
      ok = DecodeBlock(stored + t[n], t[n + 1] - t[n], n * 4, &plain);
      if (!ok) why = "checksum block does not decode";
      for (uint64_t k = 0; ok && k < n; ++k) sums.push_back(Le32(plain.data() + 4 * k));
    }
    for (uint64_t k = 0; ok && k < n; ++k) {
      // Every sector but the last is full; for 5000 bytes the second one holds 5000 - 4096 = 904.
      const uint64_t expected = k + 1 < n ? out.sectorSize : m.fileSize - k * out.sectorSize;
      // Strictly rising offsets give each sector at least one byte, which the message below reads
      // as s[0], and the upper limit keeps sectors out of the checksum block.
      ok = t[k] < t[k + 1] && t[k + 1] <= t[n];
      why = "sector " + std::to_string(k) + " of " + std::to_string(n) + " at " + std::to_string(t[k]) + ".." +
            std::to_string(t[k + 1]);
      if (!ok) break;
      const uint8_t* s = stored + t[k];
      const uint32_t length = t[k + 1] - t[k];
      if (!sums.empty() && sums[k] != 0) {
        // The checksum starts from 0, not the usual 1, and covers the stored bytes, so it is
        // compared before decoding. As a recorded 0 means unchecked, a computed 0 stands as
        // 0xFFFFFFFF.
        uint32_t v = static_cast<uint32_t>(adler32(0, s, length));
        if (v == 0) v = 0xFFFFFFFF;
        ok = v == sums[k];
        if (!ok) why += ": checksum";
        if (!ok) break;
      }
      Bytes sector;
      ok = DecodeBlock(s, length, expected, &sector);
      if (!ok) why += ": block type " + std::to_string(s[0]) + " of " + std::to_string(expected) + " bytes";
      m.content.insert(m.content.end(), sector.begin(), sector.end());
    }
    m.decoded = ok;
    if (!ok) out.problems.push_back("member " + std::to_string(i) + " sectors do not decode: " + why);
  }
  // Names from the listfile, attributes from "(attributes)".
  auto member = [&](const std::string& name) -> InspectedMember* {
    const int64_t index = Lookup(slots, name);
    // The pointer goes into `out.members`, which must not be resized while it is in use.
    return index >= 0 && index < static_cast<int64_t>(out.members.size()) ? &out.members[index] : nullptr;
  };
  if (InspectedMember* list = member("(listfile)")) {
    // BuildArchive leaves the special members out of the listfile, so their names are set by hand.
    list->name = "(listfile)";
    const std::string text(list->content.begin(), list->content.end());
    for (size_t from = 0; from < text.size();) {
      const size_t end = text.find("\r\n", from);
      if (end == std::string::npos) break;
      const std::string name = text.substr(from, end - from);
      if (InspectedMember* m = member(name)) {
        m->name = name;
      } else {
        out.problems.push_back("listfile names an unknown member " + name);
      }
      from = end + 2;
    }
  }
  if (InspectedMember* attributes = member("(attributes)")) {
    attributes->name = "(attributes)";
    const Bytes& a = attributes->content;
    const uint64_t b = blockCount;
    if (attributes->decoded && a.size() >= 8) {
      const uint32_t kinds = Le32(a.data() + 4);
      uint64_t expected = 8;
      if (kinds & 1) expected += 4 * b;
      if (kinds & 2) expected += 8 * b;
      if (kinds & 4) expected += 16 * b;
      // The bit array has one bit less than there are members, rounded up to bytes: 9 members need
      // one byte, 10 need two.
      if (kinds & 8) expected += (b + 6) / 8;
      if (a.size() != expected) {
        out.problems.push_back("attributes of the wrong length");
      } else {
        uint64_t p = 8;
        if (kinds & 1) {
          for (uint64_t j = 0; j < b; ++j) out.members[j].crc = Le32(a.data() + p + 4 * j);
          p += 4 * b;
        }
        // The arrays follow in fixed order, so an unused one must still be stepped over to reach
        // the next.
        if (kinds & 2) p += 8 * b;
        if (kinds & 4) {
          for (uint64_t j = 0; j < b; ++j) std::memcpy(out.members[j].md5, a.data() + p + 16 * j, 16);
        }
      }
    }
  }
  if (InspectedMember* sig = member("(signature)")) sig->name = "(signature)";
  // The regions: header, members and free regions with their trailers, and the tables.
  std::vector<Region> regions{{0, headerSize, "header"}};
  for (size_t i = 0; i < out.members.size(); ++i) {
    const InspectedMember& m = out.members[i];
    if (m.storedSize == 0) continue;
    regions.push_back({m.position, m.position + WithTrailer(c, m.storedSize),
                       (m.flags & 0x80000000u ? "member " : "free region ") + std::to_string(i)});
  }
  regions.push_back({hashPos, blockPos, "hash table"});
  regions.push_back({blockPos, blockEnd, "block table"});
  if (extPos) regions.push_back({extPos, extPos + uint64_t{blockCount} * 2, "extended table"});
  if (hetPos && betPos) {
    out.packedTables = true;
    if (out.version >= 3) {
      regions.push_back({hetPos, hetPos + WithTrailer(c, hetSize), "hash entry table"});
      regions.push_back({betPos, betPos + WithTrailer(c, betSize), "packed block table"});
      if (r.Get(at(hetPos), 4) != 0x1A544548 || r.Get(at(betPos), 4) != 0x1A544542) {
        out.problems.push_back("packed table wrapper");
      }
      // A table that reaches past the archive is not hashed; the sweep reports it through the
      // final end position.
      if (hetPos + hetSize <= region && !SameMd5(base + hetPos, hetSize, base + 176)) {
        out.problems.push_back("hash entry table digest");
      }
      if (betPos + betSize <= region && !SameMd5(base + betPos, betSize, base + 160)) {
        out.problems.push_back("packed block table digest");
      }
    } else {
      // Version 2 keeps no sizes: the tables run to the next one.
      regions.push_back({hetPos, betPos, "hash entry table"});
      regions.push_back({betPos, hashPos, "packed block table"});
    }
  }
  std::sort(regions.begin(), regions.end(),
            [](const Region& x, const Region& y) { return x.start != y.start ? x.start < y.start : x.end < y.end; });
  // `end` is the furthest byte covered so far, not the end of the previous region. After 0..100
  // and a nested 20..30 it stays 100, so a region starting at 100 shows no false gap.
  uint64_t end = 0;
  std::string last = "start";
  for (const Region& g : regions) {
    if (g.start < end) {
      out.problems.push_back(g.what + " overlaps " + last);
    } else if (g.start > end) {
      const uint64_t gap = g.start - end;
      out.unusedBytes += gap;
      // With chunk digests in use, gaps under 48 bytes are counted in `unusedBytes` but not
      // reported.
      if (c <= 0 || gap >= 48) out.problems.push_back(std::to_string(gap) + " unused bytes before " + g.what);
    }
    if (g.end > end) {
      end = g.end;
      last = g.what;
    }
  }
  if (end != region)
    out.problems.push_back("the regions end at " + std::to_string(end) + ", the archive at " + std::to_string(region));
  return out;
}

}  // namespace archivefixtures
