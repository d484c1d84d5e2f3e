/*
 * Converts a PartialImage to and from its two serialized forms, and moves whole files between disk
 * and memory. Both forms store the same chunk bitfield, whose length is never written: writers and
 * readers derive it from size and chunkSize through ChunkCountOf, so the two sides must round
 * alike. The readers parse into a local image and assign it to the output only once the checks
 * have passed, so a false result leaves the caller's image unchanged.
 */
#include "testing/archive-fixtures/partial_writer.h"

#include <fstream>
#include <iterator>

namespace archivefixtures {
namespace {

void Le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 would
// not fit in a signed int.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// Reads (chunks + 7) / 8 bytes from p without a bound of its own; both callers first compare the
// file size with that length.
void BitsFrom(const uint8_t* p, uint64_t chunks, PartialImage* out) {
  out->present.assign(chunks, false);
  for (uint64_t i = 0; i < chunks; ++i) out->present[i] = (p[i / 8] >> (i % 8)) & 1;
}

}  // namespace

// Rounds up so that a short last chunk counts: 40000 bytes in chunks of 16384 give 3. A chunk size
// of 0 gives 0 chunks instead of a division by zero.
uint64_t ChunkCountOf(uint64_t size, uint32_t chunkSize) { return chunkSize ? (size + chunkSize - 1) / chunkSize : 0; }

Bytes BitfieldBytes(const PartialImage& image) {
  const uint64_t chunks = ChunkCountOf(image.size, image.chunkSize);
  // Sized from the image's size fields, not from present: surplus entries are dropped, missing
  // ones stay 0, and unused bits of the last byte are 0.
  Bytes bits((chunks + 7) / 8, 0);
  for (uint64_t i = 0; i < chunks && i < image.present.size(); ++i) {
    if (image.present[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bits;
}

// The field order fixes the offsets ReadOnePartFile uses: magic 0, version 4, tag 8, size 12,
// chunk size 20.
Bytes Trailer(const PartialImage& image) {
  Bytes t;
  Le32(t, image.magic);
  Le32(t, image.version);
  Le32(t, static_cast<uint32_t>(image.tag));
  Le64(t, image.size);
  Le32(t, image.chunkSize);
  return t;
}

Bytes OnePartFile(const PartialImage& image, const Bytes& data) {
  Bytes out = data;
  const Bytes bits = BitfieldBytes(image);
  out.insert(out.end(), bits.begin(), bits.end());
  const Bytes t = Trailer(image);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Here the size comes before the tag, the reverse of the trailer, and there is no version field.
Bytes MetaFile(const PartialImage& image) {
  Bytes out = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
  Le64(out, image.size);
  Le32(out, static_cast<uint32_t>(image.tag));
  Le32(out, image.chunkSize);
  const Bytes bits = BitfieldBytes(image);
  out.insert(out.end(), bits.begin(), bits.end());
  return out;
}

bool ReadOnePartFile(const Bytes& file, PartialImage* out) {
  if (file.size() < 24) return false;
  const uint8_t* t = file.data() + file.size() - 24;
  PartialImage image;
  image.magic = Get32(t);
  image.version = Get32(t + 4);
  image.tag = static_cast<int32_t>(Get32(t + 8));
  image.size = Get64(t + 12);
  image.chunkSize = Get32(t + 20);
  if (image.magic != 0x33767470 || image.chunkSize == 0) return false;
  const uint64_t chunks = ChunkCountOf(image.size, image.chunkSize);
  // The lengths must match exactly, since the bitfield is located by image.size alone. For 40000
  // bytes in 3 chunks, the file must have 40000 + 1 + 24 = 40025 bytes. The version is read but
  // not checked.
  if (image.size + (chunks + 7) / 8 + 24 != file.size()) return false;
  BitsFrom(file.data() + image.size, chunks, &image);
  *out = image;
  return true;
}

bool ReadMetaFile(const Bytes& file, PartialImage* out) {
  // The length test has to come first, as the prefix comparison reads 8 bytes.
  if (file.size() < 24 || std::string(file.begin(), file.begin() + 8) != "PARTIAL1") return false;
  PartialImage image;
  image.size = Get64(file.data() + 8);
  image.tag = static_cast<int32_t>(Get32(file.data() + 16));
  image.chunkSize = Get32(file.data() + 20);
  if (image.chunkSize == 0) return false;
  const uint64_t chunks = ChunkCountOf(image.size, image.chunkSize);
  if (24 + (chunks + 7) / 8 != file.size()) return false;
  BitsFrom(file.data() + 24, chunks, &image);
  *out = image;
  return true;
}

bool ReadWholeFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteWholeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed open needs no separate test: write does nothing on a failed stream, and the state
  // returned is still false.
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace archivefixtures
