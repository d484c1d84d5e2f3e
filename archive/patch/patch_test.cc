/*
 * Tests opening, applying and verifying patches in both containers, and the buffer and chunk
 * search beneath them. Blobs come from the fixture writer, and ApplyOpened takes one through
 * OpenPatch and Apply in a single step. Failure cases mostly change one field or length of a
 * working blob, so that one particular check has to refuse it. Error records are shared between
 * calls, so tests that read LastError clear them first.
 */
#include "archive/patch/patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "testing/archive-fixtures/patch_writer.h"

namespace Halvorn::Patch {
namespace {

namespace fx = archivefixtures;
using Bytes = std::vector<uint8_t>;

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Gives "code message" for the record returned, or an empty string when there is none, which is
// how the tests show that a failure was silent.
std::string LastError() {
  const Halvorn::File::ErrorRecord* e = Halvorn::File::GetErrorMessages();
  return e ? std::to_string(e->code) + " " + e->message : "";
}

// Pairs of old and new versions: identical, edited, grown, shrunk, empty on either side.
std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> Pairs() {
  // From 5,000 base bytes: edited changes 100 in place and drops 200, leaving 4,800; grown repeats
  // the first 2,500 to reach 7,500; shrunk keeps 800 from the middle.
  const Bytes base = Random(5000, 1);
  Bytes edited = base;
  for (size_t i = 1000; i < 1100; ++i) edited[i] ^= 0xA5;
  edited.erase(edited.begin() + 3000, edited.begin() + 3200);
  Bytes grown = base;
  grown.insert(grown.end(), base.begin(), base.begin() + 2500);
  // Long runs of zeros, broken by a single 1 at index 17.
  Bytes sparse(3000, 0);
  sparse[17] = 1;
  return {
      {"identical", {base, base}},
      {"edited", {base, edited}},
      {"grown", {base, grown}},
      {"shrunk", {base, Bytes(base.begin() + 100, base.begin() + 900)}},
      {"empty old", {Bytes(), base}},
      {"empty new", {base, Bytes()}},
      {"zero-heavy", {Bytes(4000, 0), sparse}},
  };
}

// False when either the open or the apply fails, so a caller can't tell which. *out is left alone
// when the open fails.
bool ApplyOpened(const Bytes& blob, const Bytes& oldData, Bytes* out, size_t destinationLength) {
  std::string reason;
  std::unique_ptr<Patch> patch = OpenPatch(blob.data(), static_cast<uint32_t>(blob.size()), &reason);
  if (!patch) return false;
  // The filler makes bytes that Apply did not write stand out from zeroed ones.
  out->assign(destinationLength, 0xEE);
  return patch->Apply(oldData.data(), static_cast<uint32_t>(oldData.size()), out->data(),
                      static_cast<uint32_t>(out->size()));
}

// Patches from the independent writer apply exactly, in both containers, unpacked and packed,
// with pieces whose old positions lie before, inside and past the old data.
TEST(Patch, GeneratedPatchesApply) {
  // Seven pairs, four seeds and four blob kinds make 112 patches to apply.
  for (const auto& [name, pair] : Pairs()) {
    const auto& [oldData, newData] = pair;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      const Bytes diff = fx::MakeBsdiff(oldData, newData, seed);
      const uint32_t target = static_cast<uint32_t>(newData.size());
      // The flag given to PackBsd0 has to match the one Apply passes on for that container: true
      // for legacy, false for chunked.
      const std::pair<const char*, Bytes> blobs[] = {
          {"legacy BSDP", fx::LegacyPatchBlob(2, oldData, target, diff)},
          {"legacy BSD0", fx::LegacyPatchBlob(4, oldData, target, fx::PackBsd0(diff, true))},
          {"chunked BSDP", fx::ChunkedPatchBlob(oldData, newData, "BSDP", diff)},
          {"chunked BSD0", fx::ChunkedPatchBlob(oldData, newData, "BSD0", fx::PackBsd0(diff, false))},
      };
      for (const auto& [kind, blob] : blobs) {
        std::unique_ptr<Patch> patch = OpenPatch(blob.data(), static_cast<uint32_t>(blob.size()));
        // An assertion, not an expectation, because the lines below dereference the pointer.
        ASSERT_TRUE(patch) << name << " " << kind;
        EXPECT_EQ(patch->SourceSize(), oldData.size());
        EXPECT_EQ(patch->TargetSize(), target);
        EXPECT_TRUE(patch->VerifySource(oldData.data(), static_cast<uint32_t>(oldData.size()), nullptr));
        // Sized to the target exactly; for the empty new version this is a destination of 0 bytes.
        Bytes out(target);
        ASSERT_TRUE(patch->Apply(oldData.data(), static_cast<uint32_t>(oldData.size()), out.data(), target))
            << name << " " << kind << " seed " << seed;
        EXPECT_EQ(out, newData) << name << " " << kind << " seed " << seed;
      }
    }
  }
}

TEST(Patch, KindsAndAccessors) {
  const Bytes oldData = Random(300, 2), newData = Random(310, 3);
  const Bytes diff = fx::MakeBsdiff(oldData, newData, 9);
  const Bytes chunked = fx::ChunkedPatchBlob(oldData, newData, "BSDP", diff);
  std::unique_ptr<Patch> v2 = OpenPatch(chunked.data(), static_cast<uint32_t>(chunked.size()));
  ASSERT_TRUE(v2);
  EXPECT_STREQ(v2->TypeName(), "v2patch");
  EXPECT_EQ(v2->TransformType(), TAG_BSDP);
  // The data begins at 68: past the "PTCH" chunk, the "MD5_" chunk and the header and type of
  // "XFRM".
  EXPECT_EQ(v2->DataOffset(), 16u + 40u + 12u);
  uint32_t length = 0;
  EXPECT_EQ(std::memcmp(v2->TransformData(&length), diff.data(), diff.size()), 0);
  EXPECT_EQ(length, diff.size());
  const Bytes md5 = fx::Md5Of(newData);
  // ResultMd5 is not part of the Patch interface, hence the cast. The result digest is the second
  // in its chunk, 24 bytes in.
  EXPECT_EQ(std::memcmp(static_cast<V2Patch*>(v2.get())->ResultMd5(), md5.data(), 16), 0);

  const Bytes legacy = fx::LegacyPatchBlob(4, oldData, 310, fx::PackBsd0(diff, true));
  std::unique_ptr<Patch> old = OpenPatch(legacy.data(), static_cast<uint32_t>(legacy.size()));
  ASSERT_TRUE(old);
  EXPECT_STREQ(old->TypeName(), "legacy");
  EXPECT_EQ(old->TransformType(), TAG_BSD0);
  EXPECT_EQ(old->DataOffset(), 24u);
  // The temporary destination lives until the end of the full expression. Only success is checked
  // here, not the bytes.
  EXPECT_TRUE(
      ApplyPatch(legacy.data(), static_cast<uint32_t>(legacy.size()), oldData.data(), 300, Bytes(310).data(), 310));
}

TEST(Patch, OpenFailures) {
  const Bytes oldData = Random(64, 4), newData = Random(70, 5);
  const Bytes diff = fx::MakeBsdiff(oldData, newData, 1);
  const Bytes ptch = fx::PatchChunk(64, 70), md5 = fx::Md5Chunk(oldData, newData);
  const Bytes xfrm = fx::TransformChunk("BSDP", diff);
  Bytes shortTransform = xfrm;
  // One below the minimum. The other three bytes of the little-endian field are cleared so that
  // the size is exactly 11.
  shortTransform[4] = 11;  // size below the chunk's own 12 bytes
  shortTransform[5] = shortTransform[6] = shortTransform[7] = 0;
  Bytes longTransform = xfrm;
  longTransform[4] += 1;  // one byte more than there is
  Bytes legacy = fx::LegacyPatchBlob(2, oldData, 70, diff);
  // Copies the valid legacy blob with one byte changed, so each row that uses it breaks a single
  // header field.
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = legacy;
    b[at] = value;
    return b;
  };
  struct Row {
    const char* name;
    Bytes blob;
    const char* reason;
  };
  // With both chunks absent the MD5 reason wins. In the three "ABCD" rows the digests are there,
  // but the walk stops before them, after "PTCH" was found. The size 0xFFFFFFF0 at offset 16 moves
  // the walk to 0x100000000, just past the 32-bit range, which ends the loop.
  const Row rows[] = {
      {"no MD5 chunk", fx::Concat({ptch, xfrm}), "New style patch - couldn't find MD5 chunk"},
      {"no MD5 chunk nor transform", fx::Concat({ptch}), "New style patch - couldn't find MD5 chunk"},
      {"no transform chunk", fx::Concat({ptch, md5}), "New style patch - couldn't find transform chunk"},
      {"size-0 chunk ends the search", fx::Concat({ptch, fx::Chunk("ABCD", 0, {}), md5, xfrm}),
       "New style patch - couldn't find MD5 chunk"},
      {"chunk size below 8", fx::Concat({ptch, fx::Chunk("ABCD", 4, {}), md5, xfrm}),
       "New style patch - couldn't find MD5 chunk"},
      {"chunk size far past the end", fx::Concat({ptch, fx::Chunk("ABCD", 0xFFFFFFF0, {}), md5, xfrm}),
       "New style patch - couldn't find MD5 chunk"},
      {"transform size below 12", fx::Concat({ptch, md5, shortTransform}),
       "New style patch - couldn't find transform chunk"},
      {"transform passes the end", fx::Concat({ptch, md5, longTransform}),
       "New style patch - couldn't find transform chunk"},
      {"legacy too short", Bytes(legacy.begin(), legacy.begin() + 23), "Failed to read old-style header - too short?"},
      {"legacy header size", with(0, 25), "Old style patch - header size mismatch"},
      {"legacy version", with(2, 5), "Old style patch - version mismatch"},
      {"legacy flag", with(3, 3), "Old style patch - Invalid flag for transform type"},
  };
  for (const Row& r : rows) {
    std::string reason;
    EXPECT_FALSE(OpenPatch(r.blob.data(), static_cast<uint32_t>(r.blob.size()), &reason)) << r.name;
    EXPECT_EQ(reason, r.reason) << r.name;
  }
  std::string reason;
  // With a null blob neither opener runs, so the general text is left.
  EXPECT_FALSE(OpenPatch(nullptr, 0, &reason));
  EXPECT_EQ(reason, "Unknown patch type!");
  // The "PTCH" chunk advances by 16 whatever its size field says, and other chunks may lie
  // between the three.
  Bytes oddPtch = ptch;
  oddPtch[4] = 0;
  // The walk visits offsets 0, 12, 28, 68 and 76; the bare 8-byte "EFGH" header is the smallest
  // chunk it can step over.
  const Bytes spread = fx::Concat({fx::Chunk("ABCD", 12, {1, 2, 3, 4}), oddPtch, md5, fx::Chunk("EFGH", 8, {}), xfrm});
  Bytes out;
  EXPECT_TRUE(ApplyOpened(spread, oldData, &out, 70));
  EXPECT_EQ(out, newData);
}

TEST(Patch, TransformsOfBothContainers) {
  const Bytes oldData = Random(40, 6);
  const Bytes payload = Random(12, 7);
  Bytes out;
  // Chunked COPY moves the source; other lengths fail with 1006.
  const Bytes copy = fx::ChunkedPatchBlob(oldData, oldData, "COPY", {});
  EXPECT_TRUE(ApplyOpened(copy, oldData, &out, 40));
  EXPECT_EQ(out, oldData);
  // Cleared so that LastError can only show the record of the next call.
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(ApplyOpened(copy, oldData, &out, 41));
  // After the type come the data length 0, the destination length 41 and the source length 40.
  EXPECT_EQ(LastError(),
            "1006 Halvorn::Patch::ApplyTransform - apply patch error " + std::to_string(TAG_COPY) + " 0 41 40");
  // Chunked COUP fails silently, CPOG with 1006.
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(ApplyOpened(fx::ChunkedPatchBlob(oldData, oldData, "COUP", payload), oldData, &out, 40));
  EXPECT_EQ(LastError(), "");
  // No clearing is needed before this call, as the COUP failure above was just shown to leave no
  // record.
  EXPECT_FALSE(ApplyOpened(fx::ChunkedPatchBlob(oldData, oldData, "CPOG", payload), oldData, &out, 40));
  EXPECT_EQ(LastError(),
            "1006 Halvorn::Patch::ApplyTransform - apply patch error " + std::to_string(TAG_CPOG) + " 12 40 40");
  // Legacy COPY and CPOG copy the patch's own data; COUP fails; the data must fit.
  for (uint8_t flag : {uint8_t{1}, uint8_t{16}}) {
    // The old data serves only to pass the size and CRC-32 checks; the output is the 12-byte
    // payload.
    const Bytes blob = fx::LegacyPatchBlob(flag, oldData, 12, payload);
    ASSERT_TRUE(ApplyOpened(blob, oldData, &out, 12)) << int{flag};
    EXPECT_EQ(out, payload);
    // The destination meets the target size of 11, so it is the 12 bytes of data that don't fit.
    EXPECT_FALSE(ApplyOpened(fx::LegacyPatchBlob(flag, oldData, 11, payload), oldData, &out, 11)) << int{flag};
  }
  // Flag 32 is valid to open, so the failure comes from Apply.
  EXPECT_FALSE(ApplyOpened(fx::LegacyPatchBlob(32, oldData, 12, payload), oldData, &out, 12));
}

TEST(Patch, LegacyApplyChecksTheSource) {
  const Bytes oldData = Random(500, 8), newData = Random(600, 9);
  const Bytes blob = fx::LegacyPatchBlob(2, oldData, 600, fx::MakeBsdiff(oldData, newData, 2));
  Bytes out;
  EXPECT_FALSE(ApplyOpened(blob, oldData, &out, 599)) << "destination below the target size";
  // One byte short, so the size check refuses it before any CRC is computed.
  EXPECT_FALSE(ApplyOpened(blob, Bytes(oldData.begin(), oldData.end() - 1), &out, 600)) << "source size";
  Bytes changed = oldData;
  // A single flipped bit keeps the size right, which leaves the CRC-32 check to refuse it.
  changed[10] ^= 1;
  EXPECT_FALSE(ApplyOpened(blob, changed, &out, 600)) << "source CRC";
  // A larger destination is accepted: the result is its first target-size bytes.
  ASSERT_TRUE(ApplyOpened(blob, oldData, &out, 700));
  // Only the first 600 of the 700 bytes are compared.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 600), newData);
  // A legacy patch of a blob shorter than 32 bytes cannot hold difference data.
  EXPECT_FALSE(ApplyOpened(fx::LegacyPatchBlob(2, oldData, 0, Bytes(7, 0)), oldData, &out, 0));
}

TEST(Patch, VerifySourceTexts) {
  const Bytes oldData(16, 'a'), other(16, 'b');
  const Bytes chunked = fx::ChunkedPatchBlob(oldData, other, "COPY", {});
  std::unique_ptr<Patch> v2 = OpenPatch(chunked.data(), static_cast<uint32_t>(chunked.size()));
  ASSERT_TRUE(v2);
  std::string text;
  EXPECT_FALSE(v2->VerifySource(other.data(), 16, &text));
  char expected[33], actual[33];
  const Bytes e = fx::Md5Of(oldData), a = fx::Md5Of(other);
  // Each step writes two digits and a terminator, which the next step overwrites. The digits are
  // upper case here, while the CRC text further down uses lower case.
  for (int i = 0; i < 16; ++i) {
    std::snprintf(expected + 2 * i, 3, "%02X", e[i]);
    std::snprintf(actual + 2 * i, 3, "%02X", a[i]);
  }
  EXPECT_EQ(text, std::string("(MD5 mismatch: expected 0x") + expected + ", actual 0x" + actual + ".)");

  const Bytes legacy = fx::LegacyPatchBlob(1, oldData, 16, other);
  std::unique_ptr<Patch> old = OpenPatch(legacy.data(), static_cast<uint32_t>(legacy.size()));
  ASSERT_TRUE(old);
  // VerifySource appends to the text, so the MD5 message would otherwise stay in front.
  text.clear();
  EXPECT_FALSE(old->VerifySource(other.data(), 16, &text));
  char want[96];
  std::snprintf(want, sizeof want, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", fx::Crc32Of(oldData),
                fx::Crc32Of(other));
  EXPECT_EQ(text, want);
  EXPECT_TRUE(old->VerifySource(oldData.data(), 16, nullptr));
}

// A stream-backed buffer reads its missing tail on demand; the null stream never gives bytes.
TEST(PatchBuffer, RequireReadsFromTheStream) {
  // Logs each request before answering it, so the test can see both that a read happened and its
  // exact range.
  struct Recording : IStream {
    Bytes source;
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    bool Read(uint64_t at, void* destination, uint32_t count) override {
      reads.push_back({at, count});
      if (at + count > source.size()) return false;
      std::memcpy(destination, source.data() + at, count);
      return true;
    }
  } stream;
  stream.source = Random(100, 10);
  Bytes storage(100);
  // Only the first 10 bytes are filled in; the rest can match the source only after Require has
  // fetched them.
  std::memcpy(storage.data(), stream.source.data(), 10);
  PatchBuffer buffer(storage.data(), 10, 100, false, &stream);
  EXPECT_TRUE(buffer.Require(0, 10));
  EXPECT_TRUE(stream.reads.empty());
  EXPECT_TRUE(buffer.Require(20, 30));
  ASSERT_EQ(stream.reads.size(), 1u);
  EXPECT_EQ(stream.reads[0], (std::pair<uint64_t, uint32_t>{10, 40}));
  EXPECT_EQ(buffer.Available(), 50u);
  // 90 + 11 is one past the total of 100.
  EXPECT_FALSE(buffer.Require(90, 11));
  // The sum would wrap to 1 and look available, so this fails only if the bounds are compared
  // without adding.
  EXPECT_FALSE(buffer.Require(~0ull, 2));
  EXPECT_EQ(std::memcmp(buffer.Data(), stream.source.data(), 50), 0);

  PatchBuffer memory(storage.data(), 10);
  EXPECT_TRUE(memory.Require(0, 10));
  // 5 + 6 passes the 10 bytes by one.
  EXPECT_FALSE(memory.Require(5, 6));
  // A null stream is replaced by the buffer's own null stream, so a request within the 100 bytes
  // fails and does not dereference null.
  PatchBuffer nothing(storage.data(), 0, 100, false, nullptr);
  EXPECT_FALSE(nothing.Require(0, 1));
}

TEST(ChunkSearch, OverPatchData) {
  // The chunks begin at 0, 12, 28 and 68, and the blob ends at 80.
  const Bytes blob = fx::Concat({fx::Chunk("ABCD", 12, {9, 9, 9, 9}), fx::PatchChunk(1, 2),
                                 fx::Md5Chunk(Bytes{1}, Bytes{2}), fx::TransformChunk("COPY", {})});
  PatchMemory memory(blob.data(), blob.size());
  uint64_t at = 0;
  ChunkHeader header;
  ASSERT_TRUE(FindPatchChunk(memory, 0, &at, &header));
  EXPECT_EQ(at, 12u);
  ASSERT_TRUE(FindMd5Chunk(memory, 0, &at, &header));
  EXPECT_EQ(at, 28u);
  EXPECT_EQ(header.size, 40u);
  // The start offset itself is included in the search.
  EXPECT_TRUE(FindMd5Chunk(memory, 28, &at, &header));
  EXPECT_FALSE(FindPatchChunk(memory, 28, &at, &header));  // searches go forwards only
  // The walk steps over all four chunks and fails at 80, where no header can be read.
  EXPECT_FALSE(FindChunkIn(memory, MakeTag("NONE"), 0, &at, &header));
  uint8_t byte;
  // The first offset past the end fails; the last byte, below, can still be read.
  EXPECT_FALSE(memory.ReadAt(blob.size(), &byte, 1));
  EXPECT_TRUE(memory.ReadAt(blob.size() - 1, &byte, 1));
}

}  // namespace
}  // namespace Halvorn::Patch
