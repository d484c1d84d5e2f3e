// archive-fixtures implode [--coded] [--dictionary 4|5|6] IN OUT
//   writes IN imploded (the payload of a compressed block of type 0x08) to OUT
// archive-fixtures patch --legacy|--chunked --bsdp|--bsd0|--copy OLD NEW OUT [--seed N]
//   writes a patch from OLD to NEW
// archive-fixtures corpus zero_run|explode|zcomp|legacy_patch|chunked_patch|bsdiff|archive_open|member_read|
//                         partial_file|cache_backup DIR
//   writes the seed files of the archive library's fuzz targets
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "testing/archive-fixtures/archive_writer.h"
#include "testing/archive-fixtures/implode_writer.h"
#include "testing/archive-fixtures/partial_writer.h"
#include "testing/archive-fixtures/patch_writer.h"
#include "testing/archive-fixtures/zero_run_writer.h"

namespace {

using archivefixtures::Bytes;

bool ReadFile(const std::string& path, Bytes* out) { return archivefixtures::ReadWholeFile(path, out); }
bool WriteFile(const std::string& path, const Bytes& data) { return archivefixtures::WriteWholeFile(path, data); }

// Returns 2, so callers can tell bad arguments or an unreadable input from a failed write, which
// gives 1.
int Usage() {
  std::fprintf(
      stderr,
      "usage: archive-fixtures implode [--coded] [--dictionary 4|5|6] IN OUT\n"
      "       archive-fixtures patch --legacy|--chunked --bsdp|--bsd0|--copy OLD NEW OUT [--seed N]\n"
      "       archive-fixtures corpus zero_run|explode|zcomp|legacy_patch|chunked_patch|bsdiff|archive_open|member_read|\n"
      "                               partial_file|cache_backup DIR\n");
  return 2;
}

// The old data every patch fuzz target applies to (the targets define the same bytes).
Bytes FuzzOldData() {
  Bytes old(1024);
  // The shifted term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 7936 +
  // 8, which truncates to 8. A change here must be made in the fuzz targets too, or the patches no
  // longer match their old data.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 31 + (i >> 5));
  return old;
}

// The fixed generator seed makes the samples the same on every run. The zeros and the noise draw
// from one generator in turn, so reordering them or adding a draw changes the later bytes. All
// sizes stay below 65536, as the 16-bit length prefix needs.
std::vector<Bytes> SampleInputs() {
  std::mt19937 rng(7);
  std::vector<Bytes> samples;
  const std::string text = "the quick brown fox jumps over the lazy dog; the quick brown fox again. ";
  // Whole copies of the 72-character text are appended until 3000 is reached, so the prose ends up
  // as 42 copies, 3024 bytes.
  Bytes prose;
  while (prose.size() < 3000) prose.insert(prose.end(), text.begin(), text.end());
  samples.push_back(prose);
  Bytes zeros(4096, 0);
  // Puts a random byte at 43 positions, 0 to 4074, which leaves runs of 96 zeros between them.
  for (size_t i = 0; i < zeros.size(); i += 97) zeros[i] = static_cast<uint8_t>(rng());
  samples.push_back(zeros);
  Bytes noise(700);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  samples.push_back(noise);
  samples.push_back(Bytes{1, 2, 3});
  return samples;
}

// Puts the length in front, low byte first: 3024 (0x0BD0) becomes D0 0B. Bits above the sixteenth
// are dropped.
Bytes WithLength16(uint32_t length, const Bytes& data) {
  return archivefixtures::Concat({Bytes{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)}, data});
}

Bytes ZlibStream(const Bytes& data) {
  // compressBound gives the worst-case size, so the output always fits. compress2 then overwrites
  // n with the length it really used, and the resize below cuts the buffer to that.
  uLongf n = compressBound(data.size());
  Bytes out(n);
  compress2(out.data(), &n, data.data(), data.size(), 6);
  out.resize(n);
  return out;
}

// Builds one patch in either container. The seed matters only to the two bsdiff transforms, and
// any name other than "copy" or "bsdp" is handled as BSD0.
Bytes MakePatch(bool legacy, const std::string& transform, const Bytes& oldData, const Bytes& newData, uint32_t seed) {
  using namespace archivefixtures;
  const uint32_t target = static_cast<uint32_t>(newData.size());
  // The two containers differ here: the legacy patch carries the new data whole as its payload,
  // while the chunked COPY has an empty payload and names the old data as its own result, so
  // newData goes unused.
  if (transform == "copy") {
    return legacy ? LegacyPatchBlob(1, oldData, target, newData) : ChunkedPatchBlob(oldData, oldData, "COPY", {});
  }
  const Bytes diff = MakeBsdiff(oldData, newData, seed);
  if (transform == "bsdp")
    return legacy ? LegacyPatchBlob(2, oldData, target, diff) : ChunkedPatchBlob(oldData, newData, "BSDP", diff);
  // The legacy flag goes to the packer as well as choosing the container, so the packed form and
  // the blob around it must be switched together.
  const Bytes packed = PackBsd0(diff, legacy);
  return legacy ? LegacyPatchBlob(4, oldData, target, packed) : ChunkedPatchBlob(oldData, newData, "BSD0", packed);
}

// Collects every seed in memory first and writes them at the end, so an unknown kind returns the
// usage error before any file is made.
int WriteCorpus(const std::string& kind, const std::string& dir) {
  using namespace archivefixtures;
  std::vector<std::pair<std::string, Bytes>> seeds;
  const std::vector<Bytes> samples = SampleInputs();
  const Bytes old = FuzzOldData();
  Bytes edited = old;
  // Gives the patches both kinds of change: 60 bytes altered in place, then 77 bytes inserted at
  // 500, which shifts the rest and makes the new data 1101 bytes against 1024.
  for (size_t i = 100; i < 160; ++i) edited[i] ^= 0x5A;
  edited.insert(edited.begin() + 500, 77, 0x33);
  if (kind == "zero_run") {
    for (size_t i = 0; i < samples.size(); ++i)
      seeds.push_back({"sample" + std::to_string(i), WithLength16(samples[i].size(), ZeroRunData(samples[i]))});
    seeds.push_back({"clamped_tail", WithLength16(2, Bytes{0, 0, 0, 2, 0x7F})});
  } else if (kind == "explode") {
    // Braced initialisers are evaluated left to right, so n++ in the name happens before n % 5 is
    // taken: stream0 starts with byte 1 and stream4 with byte 0. Four samples, two codings and
    // dictionaries 4 and 6 give 16 streams.
    int n = 0;
    for (const Bytes& s : samples)
      for (int coded = 0; coded <= 1; ++coded)
        for (int dict = 4; dict <= 6; dict += 2)
          seeds.push_back(
              {"stream" + std::to_string(n++), Concat({Bytes{static_cast<uint8_t>(n % 5)}, Implode(s, coded, dict)})});
  } else if (kind == "zcomp") {
    for (size_t i = 0; i < samples.size(); ++i) {
      const Bytes& s = samples[i];
      const uint32_t n = static_cast<uint32_t>(s.size());
      const std::string id = std::to_string(i);
      // The length in front is that of the unpacked sample in all five forms. Here it equals the
      // payload's length and no type byte follows it; the other four put one before their data.
      seeds.push_back({"stored" + id, WithLength16(n, s)});
      seeds.push_back({"zlib" + id, WithLength16(n, Concat({Bytes{0x02}, ZlibStream(s)}))});
      seeds.push_back({"zero_run" + id, WithLength16(n, Concat({Bytes{0x20}, ZeroRunData(s)}))});
      // Type 0x22 combines 0x20 and 0x02. Zero runs are encoded first and zlib wraps the result,
      // so a reader has to undo zlib first.
      seeds.push_back({"zero_run_zlib" + id, WithLength16(n, Concat({Bytes{0x22}, ZlibStream(ZeroRunData(s))}))});
      seeds.push_back({"implode" + id, WithLength16(n, Concat({Bytes{0x08}, Implode(s, 1, 6)}))});
    }
  } else if (kind == "legacy_patch" || kind == "chunked_patch") {
    const bool legacy = kind == "legacy_patch";
    for (const char* t : {"copy", "bsdp", "bsd0"}) seeds.push_back({t, MakePatch(legacy, t, old, edited, 3)});
    if (legacy) {
      seeds.push_back({"cpog", LegacyPatchBlob(16, old, 8, Bytes(8, 0x41))});
      seeds.push_back({"coup", LegacyPatchBlob(32, old, 8, Bytes(8, 0x41))});
    } else {
      seeds.push_back({"coup", ChunkedPatchBlob(old, old, "COUP", {})});
      // The ABCD chunk stands before a complete BSDP patch, so a reader meets the unrelated chunk
      // first.
      seeds.push_back(
          {"extra_chunk", Concat({Chunk("ABCD", 12, Bytes{1, 2, 3, 4}), MakePatch(false, "bsdp", old, edited, 4)})});
    }
  } else if (kind == "bsdiff") {
    const Bytes diff = MakeBsdiff(old, edited, 5);
    // The leading byte tells the forms apart: 0 for a plain diff, 1 for a packed one, 3 for one
    // packed the legacy way.
    seeds.push_back({"bsdiff40", Concat({Bytes{0}, diff})});
    seeds.push_back({"bsd0", Concat({Bytes{1}, PackBsd0(diff, false)})});
    seeds.push_back({"bsd0_legacy", Concat({Bytes{3}, PackBsd0(diff, true)})});
    // The new data is the edited data twice, 2202 bytes, more than double the old 1024.
    seeds.push_back({"grown", Concat({Bytes{0}, MakeBsdiff(old, Concat({edited, edited}), 6)})});
  } else if (kind == "archive_open" || kind == "member_read") {
    // Small archives of every version, and single members of every storage.
    const struct {
      const char* label;
      Storage storage;
      uint8_t type;
      bool cipher;
      bool older;
    } storages[] = {
        {"plain", Storage::Plain, 0, false, false},        {"zlib", Storage::Sectors, 0x02, true, false},
        {"zero_run", Storage::Sectors, 0x20, false, true}, {"runs_zlib", Storage::Sectors, 0x22, false, false},
        {"implode", Storage::Sectors, 0x08, true, false},  {"exploded", Storage::Exploded, 0, false, false},
        {"single", Storage::SingleUnit, 0x02, true, false}};
    std::vector<MemberSpec> members;
    for (const auto& st : storages) {
      // members.size() is still the row's own index here, so the four samples are dealt out in
      // turn: "plain" gets the prose, "zlib" the zeros, and "implode", the fifth row, the prose
      // again.
      MemberSpec m{std::string("dir\\") + st.label, samples[members.size() % samples.size()]};
      m.storage = st.storage;
      m.blockType = st.type;
      m.encipher = st.cipher;
      // Only enciphered members stored in sectors get the adjusted key, here "zlib" and "implode";
      // "single" is enciphered without it.
      m.adjustKey = st.cipher && st.storage == Storage::Sectors;
      m.olderTable = st.older;
      members.push_back(m);
    }
    if (kind == "archive_open") {
      // The options are spread over the versions instead of combined: packed tables in 2 and 3,
      // compressed tables in 1 and 3, the extended table in 1 alone, raw chunks in 3 alone.
      for (int version = 0; version <= 3; ++version) {
        ArchiveSpec spec;
        spec.version = version;
        spec.packedTables = version >= 2;
        spec.compressTables = version % 2 == 1;
        spec.rawChunkSize = version == 3 ? 1024 : 0;
        spec.extendedTable = version == 1;
        spec.attributes = version == 2 ? 15 : 5;
        seeds.push_back({"v" + std::to_string(version), BuildArchive(spec, members)});
      }
    } else {
      for (const MemberSpec& m : members) {
        uint32_t flags = 0;
        // StoredMember reports the member's flags through the pointer, so it has to run before the
        // control bytes are filled.
        const Bytes stored = StoredMember(m, 0, 0, &flags);
        // Control layout: flags in bytes 0 to 3, byte 4 left zero, unpacked size in bytes 5 to 8,
        // both numbers low byte first. A size of 700 is stored as BC 02 00 00.
        Bytes control(9);
        for (int i = 0; i < 4; ++i) control[i] = static_cast<uint8_t>(flags >> (8 * i));
        const uint32_t n = static_cast<uint32_t>(m.data.size());
        for (int i = 0; i < 4; ++i) control[5 + i] = static_cast<uint8_t>(n >> (8 * i));
        // Drops the four characters of "dir\", so the seed file is named by the label alone, such
        // as "zlib".
        seeds.push_back({m.name.substr(4), Concat({control, stored})});
      }
      // Delta members (flag 0x00100000), stored plainly: the 28-byte header (its length, the
      // flags word 0x80000000, the patch's size and MD5), then a chunked patch; and one whose
      // stored bytes end inside the header.
      const Bytes result = FuzzOldData();
      // Old and new are the same data here, so the patch needs no payload and its result has the
      // base's size.
      const Bytes patch = ChunkedPatchBlob(result, result, "COPY", {});
      Bytes header(12);
      const uint32_t words[] = {28, 0x80000000u, static_cast<uint32_t>(patch.size())};
      for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i) header[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
      // The three words take 12 bytes and the MD5 takes 16, which makes up the 28 that the first
      // word announces. The digest covers the patch only.
      const Bytes delta = Concat({header, Md5Of(patch), patch});
      // Same nine-byte layout as the control built for the plain members above; the two have to
      // change together.
      auto controlOf = [](uint32_t flags, uint32_t fileSize) {
        Bytes c(9);
        for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(flags >> (8 * i));
        for (int i = 0; i < 4; ++i) c[5 + i] = static_cast<uint8_t>(fileSize >> (8 * i));
        return c;
      };
      // This is the size of the patched result, 1024, not of the patch or of the stored bytes.
      const uint32_t n = static_cast<uint32_t>(result.size());
      seeds.push_back({"delta", Concat({controlOf(0x00100000u, n), delta})});
      // Twenty bytes keep the three words and the first 8 bytes of the MD5.
      seeds.push_back({"delta_short", Concat({controlOf(0x00100000u, n), Bytes(delta.begin(), delta.begin() + 20)})});
    }
  } else if (kind == "partial_file") {
    // [form: 0 one-file, 1 split][size, 16-bit][tag][the data file, or the .meta]
    auto seed = [](int form, uint64_t size, int8_t tag, const Bytes& image) {
      return Concat({Bytes{static_cast<uint8_t>(form), static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                           static_cast<uint8_t>(tag)},
                     image});
    };
    int n = 0;
    // Covers an empty file, one shorter than a chunk, and one of 16389 bytes, five past a
    // 16384-byte chunk. All fit the 16-bit size field; the last is stored as 05 40.
    for (uint64_t size : {0ull, 100ull, 16384ull + 5}) {
      PartialImage image;
      image.size = size;
      image.tag = 3;
      // Marks every second chunk as present, beginning with the first.
      for (uint64_t i = 0; i < ChunkCountOf(size, 16384); ++i) image.present.push_back(i % 2 == 0);
      const Bytes data(size, 0x5A);
      const std::string k = std::to_string(n++);
      seeds.push_back({"one_part" + k, seed(0, size, 3, OnePartFile(image, data))});
      // Only the seed's own tag byte is negated, to FD; the image inside still carries 3.
      seeds.push_back({"negated_tag" + k, seed(0, size, -3, OnePartFile(image, data))});
      // The bare data with no partial-file structure around it, as a completed download would
      // look.
      seeds.push_back({"finished" + k, seed(0, size, 3, data)});
      seeds.push_back({"meta" + k, seed(1, size, 3, MetaFile(image))});
      PartialImage small = image;
      small.chunkSize = 512;
      // The presence list holds one flag per chunk, so it is rebuilt for the smaller chunk size,
      // this time with every chunk present.
      small.present.assign(ChunkCountOf(size, 512), true);
      seeds.push_back({"meta_512_" + k, seed(1, size, 3, MetaFile(small))});
      PartialImage wide = image;
      wide.chunkSize = 65536;
      seeds.push_back({"wide_chunks" + k, seed(0, size, 3, OnePartFile(wide, data))});
    }
  } else if (kind == "cache_backup") {
    // Backups of the three header lengths, with tails and without; one whose digest is wrong.
    for (const uint32_t h : {32u, 44u, 208u}) {
      Bytes header(h, 0x5A);
      seeds.push_back({"header" + std::to_string(h), CacheBackupFile(0, header, 4096, samples[h % samples.size()])});
    }
    seeds.push_back({"no_tail", CacheBackupFile(512, Bytes(44, 1), 700, {})});
    Bytes bad = CacheBackupFile(0, Bytes(32, 2), 100, Bytes(10, 3));
    // Flipping one bit after the file is built leaves its length and everything before the last
    // byte unchanged.
    bad.back() ^= 1;
    seeds.push_back({"bad_digest", bad});
  } else {
    return Usage();
  }
  // Stops at the first failed write and returns 1; seeds already written stay in the folder.
  for (const auto& [name, data] : seeds) {
    if (!WriteFile(dir + "/" + name, data)) {
      std::fprintf(stderr, "archive-fixtures: cannot write %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "implode") {
    int coded = 0, dictionary = 6;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--coded")
        coded = 1;
      else if (a == "--dictionary" && i + 1 < argc)
        dictionary = std::atoi(argv[++i]);
      else
        files.push_back(a);
    }
    Bytes in;
    // The count is tested first, so files[0] is read only when it exists. A dictionary value that
    // is not a number becomes 0 through atoi and fails the range check.
    if (files.size() != 2 || dictionary < 4 || dictionary > 6 || !ReadFile(files[0], &in)) return Usage();
    return WriteFile(files[1], archivefixtures::Implode(in, coded, dictionary)) ? 0 : 1;
  }
  if (command == "patch") {
    // Without options the patch is chunked, BSDP, with seed 1. If options conflict, the last one
    // wins.
    bool legacy = false;
    std::string transform = "bsdp";
    uint32_t seed = 1;
    std::vector<std::string> files;
    // For a transform option, substr(2) strips the dashes, and what remains must be spelled as
    // MakePatch compares it: "--copy" becomes "copy".
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--legacy" || a == "--chunked")
        legacy = a == "--legacy";
      else if (a == "--bsdp" || a == "--bsd0" || a == "--copy")
        transform = a.substr(2);
      else if (a == "--seed" && i + 1 < argc)
        seed = static_cast<uint32_t>(std::atoi(argv[++i]));
      else
        files.push_back(a);
    }
    Bytes oldData, newData;
    if (files.size() != 3 || !ReadFile(files[0], &oldData) || !ReadFile(files[1], &newData)) return Usage();
    return WriteFile(files[2], MakePatch(legacy, transform, oldData, newData, seed)) ? 0 : 1;
  }
  // Requires exactly a kind and a folder, so both arguments exist when they are read; any other
  // count ends in the usage text.
  if (command == "corpus" && argc == 4) return WriteCorpus(argv[2], argv[3]);
  return Usage();
}
