/*
 * Builds binary patches in memory, from the inside out. BsdiffData lays out control words,
 * difference bytes and extra bytes, MakeBsdiff derives those three from an old and a new buffer,
 * and PackBsd0 can run-length pack such a result. LegacyPatchBlob puts a fixed header before the
 * data, while ChunkedPatchBlob wraps it in three tagged chunks. Sizes and words that callers pass
 * in are mostly written as given, so a blob can contradict its own contents.
 */
#include "testing/archive-fixtures/patch_writer.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>

namespace archivefixtures {
namespace {

void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutTag(Bytes& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

}  // namespace

// The top bit is the sign and the rest the magnitude, not two's complement: -5 becomes 0x80000005.
// The magnitude must fit in 31 bits, or it runs into the sign bit.
uint32_t SignMagnitude(int64_t value) {
  return value < 0 ? 0x80000000u | static_cast<uint32_t>(-value) : static_cast<uint32_t>(value);
}

Bytes BsdiffData(const std::vector<ControlWords>& control, const Bytes& difference, const Bytes& extra,
                 uint32_t newSizeWord) {
  Bytes out;
  PutTag(out, "BSDI");
  PutTag(out, "FF40");
  // Each size takes 8 bytes, a 32-bit word and a zero upper word, so the header is 32 bytes long.
  // A control entry counts as 12 bytes, for its three words.
  PutLe32(out, SignMagnitude(static_cast<int64_t>(control.size() * 12)));
  PutLe32(out, 0);
  PutLe32(out, SignMagnitude(static_cast<int64_t>(difference.size())));
  PutLe32(out, 0);
  PutLe32(out, newSizeWord);
  PutLe32(out, 0);
  for (const ControlWords& c : control) {
    PutLe32(out, c.x);
    PutLe32(out, c.y);
    PutLe32(out, c.z);
  }
  out.insert(out.end(), difference.begin(), difference.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Bytes BsdiffData(const std::vector<ControlWords>& control, const Bytes& difference, const Bytes& extra) {
  int64_t newSize = 0;
  // Only x and y produce output bytes; z just moves the old position. The mask drops the sign bit,
  // so {10, 4, z} adds 14 whatever z is.
  for (const ControlWords& c : control) newSize += (c.x & 0x7FFFFFFF) + (c.y & 0x7FFFFFFF);
  return BsdiffData(control, difference, extra, SignMagnitude(newSize));
}

// Cuts the new data at random instead of searching for similar regions, so the patch is valid but
// not small. The same inputs and seed give the same patch as long as the order of the rng calls
// (x, y, then z) is kept.
Bytes MakeBsdiff(const Bytes& oldData, const Bytes& newData, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<ControlWords> control;
  Bytes difference, extra;
  const int64_t oldSize = static_cast<int64_t>(oldData.size());
  int64_t oldPos = 0;
  size_t newPos = 0;
  while (newPos < newData.size()) {
    const size_t left = newData.size() - newPos;
    const size_t x = std::min<size_t>(left, rng() % 300);
    // y is limited by what x left over, so a piece never passes the end of the new data. Both can
    // be 0, which yields an entry that produces nothing.
    const size_t y = std::min<size_t>(left - x, rng() % 40);
    for (size_t k = 0; k < x; ++k) {
      const int64_t at = oldPos + static_cast<int64_t>(k);
      // Old positions outside the buffer count as 0, so the difference byte is then the new byte
      // itself. The subtraction wraps modulo 256: new 3 minus old 5 is stored as 254.
      const uint8_t old = at >= 0 && at < oldSize ? oldData[static_cast<size_t>(at)] : 0;
      difference.push_back(static_cast<uint8_t>(newData[newPos + k] - old));
    }
    extra.insert(extra.end(), newData.begin() + static_cast<std::ptrdiff_t>(newPos + x),
                 newData.begin() + static_cast<std::ptrdiff_t>(newPos + x + y));
    // The next piece's old position: mostly continuing, sometimes elsewhere, now and then
    // before the start or past the end of the old data.
    int64_t z = 0;
    switch (rng() % 4) {
      case 0:
        z = static_cast<int64_t>(rng() % 64) - 32;
        break;
      case 1:
        // Solves for z so that oldPos + x + z lands between -32 and old size + 31. The added 64
        // also keeps the modulus above zero when the old data is empty.
        z = static_cast<int64_t>(rng() % (oldData.size() + 64)) - oldPos - static_cast<int64_t>(x) - 32;
        break;
      default:
        // Skipping y old bytes keeps the old and new positions advancing in step.
        z = static_cast<int64_t>(y);
        break;
    }
    control.push_back(
        {SignMagnitude(static_cast<int64_t>(x)), SignMagnitude(static_cast<int64_t>(y)), SignMagnitude(z)});
    newPos += x + y;
    oldPos += static_cast<int64_t>(x) + z;
  }
  return BsdiffData(control, difference, extra, SignMagnitude(static_cast<int64_t>(newData.size())));
}

// A control byte below 0x80 stands for that many zeros plus one; from 0x80 up, its low 7 bits plus
// one count the literal bytes that follow. So 00 00 00 05 07 packs to 02 81 05 07. Seven bits hold
// run - 1, hence the cap of 128.
Bytes PackBsd0(const Bytes& unpacked, bool legacy) {
  Bytes out;
  // The legacy form adds 24, the length of the header LegacyPatchBlob writes, so 5 bytes are
  // announced as 29.
  PutLe32(out, static_cast<uint32_t>(unpacked.size() + (legacy ? 24 : 0)));
  size_t i = 0;
  while (i < unpacked.size()) {
    size_t run = 0;
    if (unpacked[i] == 0) {
      while (i + run < unpacked.size() && run < 128 && unpacked[i + run] == 0) ++run;
      out.push_back(static_cast<uint8_t>(run - 1));
    } else {
      while (i + run < unpacked.size() && run < 128 && unpacked[i + run] != 0) ++run;
      out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      out.insert(out.end(), unpacked.begin() + static_cast<std::ptrdiff_t>(i),
                 unpacked.begin() + static_cast<std::ptrdiff_t>(i + run));
    }
    i += run;
  }
  return out;
}

Bytes LegacyPatchBlob(uint8_t flag, const Bytes& source, uint32_t targetSize, const Bytes& transformData) {
  Bytes out = {24, 0, 4, flag};
  PutLe32(out, source.empty() ? 0 : Crc32Of(source));
  PutLe32(out, static_cast<uint32_t>(source.size()));
  PutLe32(out, targetSize);
  PutLe32(out, 0);
  PutLe32(out, 0);
  out.insert(out.end(), transformData.begin(), transformData.end());
  return out;
}

// sizeField is written unchecked. The callers here count the 8 bytes of tag and size as well as
// the body: PatchChunk passes 8 + 8 = 16, and Md5Chunk 8 + 2 × 16 = 40.
Bytes Chunk(const char* tag, uint32_t sizeField, const Bytes& body) {
  Bytes out;
  PutTag(out, tag);
  PutLe32(out, sizeField);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes PatchChunk(uint32_t sourceSize, uint32_t targetSize) {
  Bytes body;
  PutLe32(body, sourceSize);
  PutLe32(body, targetSize);
  return Chunk("PTCH", 16, body);
}

Bytes Md5Chunk(const Bytes& source, const Bytes& result) {
  return Chunk("MD5_", 40, Concat({Md5Of(source), Md5Of(result)}));
}

Bytes TransformChunk(const char* type, const Bytes& data) {
  Bytes body;
  PutTag(body, type);
  body.insert(body.end(), data.begin(), data.end());
  // 12 is the tag, the size field and the type, 4 bytes each.
  return Chunk("XFRM", static_cast<uint32_t>(12 + data.size()), body);
}

Bytes ChunkedPatchBlob(const Bytes& source, const Bytes& result, const char* type, const Bytes& data) {
  return Concat({PatchChunk(static_cast<uint32_t>(source.size()), static_cast<uint32_t>(result.size())),
                 Md5Chunk(source, result), TransformChunk(type, data)});
}

Bytes Md5Of(const Bytes& bytes) {
  Bytes digest(16);
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

// crc32_z takes a size_t length, so a large buffer's size is not cut to zlib's narrower uInt.
uint32_t Crc32Of(const Bytes& bytes) { return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size())); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace archivefixtures
