// Patch manifests written by the independent fixture writer: header rules, iteration and the
// patch lookup.
#include "content/formats/patch_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "content/core/test_log_capture.h"
#include "content/formats/format_test_util.h"
#include "testing/content-fixtures/table_writers.h"

namespace quarn {
namespace {

using fixtures::Bytes;
using quarn::testing::LogCapture;
using quarn::testing::RecordingHandler;

constexpr auto K = &quarn::testing::KeyOf;

// Makes records with distinct targets in ascending order, both of which come from the std::set;
// the block table has to be sorted for the manifest to be accepted.
std::vector<fixtures::PatchManifestRecord> Records(uint32_t seed, size_t count, size_t maxPatches = 3) {
  std::vector<fixtures::PatchManifestRecord> out;
  std::set<Bytes> targets;
  while (targets.size() < count)
    targets.insert(fixtures::PseudoRandomBytes(seed + static_cast<uint32_t>(targets.size()) * 7 + 1, 16));
  uint32_t s = seed * 1000;
  for (const auto& t : targets) {
    // Starts above 32 bits, so a reader that drops the top byte of the 40-bit size gives a wrong
    // value.
    fixtures::PatchManifestRecord r{t, 0x100000000ull + s, {}};
    // s grows inside the loop and the bound is worked out again each time. From s = 1000 with
    // maxPatches 3, the bounds are 2, 3 and 1 for k = 0, 1 and 2, which gives two patches. With
    // maxPatches 1 each record gets one.
    for (size_t k = 0; k < 1 + s % maxPatches; ++k) {
      // The running s keeps keys and sizes different from patch to patch, so a value read from the
      // neighbouring patch shows up. The patch size has its top bit set to check that it is read
      // as unsigned.
      r.patches.push_back({fixtures::PseudoRandomBytes(s * 3 + 7, 16), 0x200000000ull + s,
                           fixtures::PseudoRandomBytes(s * 3 + 8, 16), 0x80000000u + s, static_cast<uint8_t>(k)});
      ++s;
    }
    out.push_back(r);
    ++s;
  }
  return out;
}

void ExpectRecord(const ClientPatchManifest::RecordIterator& it, const fixtures::PatchManifestRecord& r) {
  // The accessors read through the loaded block, so they must not be called at the end.
  ASSERT_FALSE(it.AtEnd());
  EXPECT_EQ(it.targetKey(), K(r.targetKey));
  EXPECT_EQ(it.targetSize(), r.targetSize);
  // Fatal on a mismatch, because the loop below indexes the expected patches by the count that was
  // read.
  ASSERT_EQ(it.patchCount(), r.patches.size());
  for (uint32_t i = 0; i < it.patchCount(); ++i) {
    const PatchEntry p = it.patch(i);
    EXPECT_EQ(p.sourceKey, K(r.patches[i].sourceKey));
    EXPECT_EQ(p.sourceSize, r.patches[i].sourceSize);
    EXPECT_EQ(p.patchKey, K(r.patches[i].patchKey));
    EXPECT_EQ(p.patchSize, r.patches[i].patchSize);
    EXPECT_EQ(p.ordinal, r.patches[i].ordinal);
  }
}

// Keeps the handler beside the manifest, which holds just a plain pointer to it and reads its
// blocks through it. Tests also use it to look at the queries made.
struct Parsed {
  tzl::RefPtr<RecordingHandler> handler;
  ClientPatchManifestPtr manifest;
};

Parsed Parse(const Bytes& file, const Bytes& key) {
  Parsed p;
  p.handler = new RecordingHandler(file);
  p.manifest = ClientPatchManifest::Parse(p.handler.get(), K(key));
  return p;
}

// Every record, in order, from block 0.
size_t Walk(const ClientPatchManifest& m, const std::vector<fixtures::PatchManifestRecord>& expected) {
  size_t n = 0;
  // Goes on counting past the expected records, so surplus ones change the result instead of
  // reading outside the vector. Comparing with End() also tests that a finished iterator equals
  // it.
  for (auto it = m.Begin(); !(it == m.End()); ++it, ++n) {
    if (n < expected.size()) ExpectRecord(it, expected[n]);
  }
  return n;
}

TEST(PatchManifest, RecordsComeBackInOrderAcrossBlocks) {
  for (const bool extended : {false, true}) {
    for (const uint8_t version : {1, 2}) {
      fixtures::PatchManifestFile f;
      f.version = version;
      if (extended)
        f.extended = fixtures::PatchManifestExtended{fixtures::PseudoRandomBytes(1, 16),
                                                     fixtures::PseudoRandomBytes(2, 16), 7, 0xFFFFFFFF, "text"};
      f.records = Records(version, 200);
      Bytes key;
      std::vector<size_t> offsets;
      const Bytes file = f.Serialize(&key, &offsets);
      // With at least three blocks the walk has to cross a block boundary more than once.
      ASSERT_GE(offsets.size(), 3u);
      Parsed p = Parse(file, key);
      ASSERT_TRUE(p.manifest) << extended << version;
      const ClientPatchManifest& m = *p.manifest;
      EXPECT_EQ(m.blockCount(), offsets.size());
      EXPECT_EQ(m.blockSize(), 4096u);
      EXPECT_EQ(m.version(), version);
      EXPECT_EQ(m.hasExtendedHeader(), extended);
      if (extended) {
        EXPECT_EQ(m.extendedCKey(), K(f.extended->ckey));
        EXPECT_EQ(m.extendedEKey(), K(f.extended->ekey));
        EXPECT_EQ(m.extendedFirst(), 7u);
        EXPECT_EQ(m.extendedSecond(), 0xFFFFFFFFu);
        EXPECT_EQ(m.extendedText(), "text");
      }
      EXPECT_EQ(m.blocks()[1].offset, offsets[1]);
      EXPECT_EQ(Walk(m, f.records), f.records.size());
      // A manifest that was accepted must not have been dropped at the handler.
      EXPECT_EQ(p.handler->CountWithHints(ClientPatchManifest::OPTIONS_INVALIDATE), 0u);
    }
  }
}

TEST(PatchManifest, IterationStartsAtAnyBlock) {
  fixtures::PatchManifestFile f;
  f.records = Records(3, 30);
  // Records 10 and 20 each open a new block, so block 1 must begin with record 10 and the valid
  // block numbers are 0 to 2.
  f.blockBreaks = {10, 20};
  Bytes key;
  // The key is taken by reference, so Serialize has filled it by the time the body of Parse runs,
  // whatever the order of the arguments.
  Parsed p = Parse(f.Serialize(&key), key);
  ASSERT_TRUE(p.manifest);
  auto it = p.manifest->Begin(1);
  EXPECT_EQ(it.blockIndex(), 1u);
  ExpectRecord(it, f.records[10]);
  // 3 equals the block count and is already the end; 99 is cut down to it.
  EXPECT_TRUE(p.manifest->Begin(3) == p.manifest->End());
  EXPECT_TRUE(p.manifest->Begin(99).AtEnd());
  // Two iterators at the same place compare equal.
  auto a = p.manifest->Begin(2), b = p.manifest->Begin(2);
  EXPECT_TRUE(a == b);
  ++a;
  EXPECT_FALSE(a == b);
}

TEST(PatchManifest, AnExactlyFullBlockIsHashedWhole) {
  // 22 records with 86 patches of 16-byte keys fill 4096 bytes: 22 * 22 + 86 * 42.
  fixtures::PatchManifestFile f;
  f.records = Records(4, 23, 1);
  // Gives 21 records four patches and one record two, 86 in all. The 23rd record is left for the
  // second block.
  for (size_t i = 0; i < 22; ++i) f.records[i].patches.resize(i < 21 ? 4 : 2, f.records[i].patches[0]);
  Bytes key;
  std::vector<size_t> offsets;
  const Bytes file = f.Serialize(&key, &offsets);
  ASSERT_EQ(offsets.size(), 2u);
  // The difference is exactly one block, so there is no zero byte at the end of the first.
  ASSERT_EQ(offsets[1] - offsets[0], 4096u);
  Parsed p = Parse(file, key);
  ASSERT_TRUE(p.manifest);
  // Reaching record 23 proves that the full block's hash matched over all 4096 bytes.
  EXPECT_EQ(Walk(*p.manifest, f.records), 23u);
}

TEST(PatchManifest, DamagedBlocksAndMalformedRecordsEndTheWalkWithAWarning) {
  fixtures::PatchManifestFile f;
  f.records = Records(5, 40);
  f.blockBreaks = {10, 20, 30};
  Bytes key;
  std::vector<size_t> offsets;
  const Bytes good = f.Serialize(&key, &offsets);
  ASSERT_EQ(offsets.size(), 4u);
  // The damage is done to the serialized file, and seen is the number of records the walk must
  // still return.
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t seen;
    const char* warning;
  };
  // A block is checked at its end: its records are walked, the blocks after it are not.
  const std::vector<Row> rows = {
      {"the first ordinal of block 1", [&](Bytes& b) { b[offsets[1] + 22 + 41] ^= 1; }, 20, "bad hash of block 1"},
      {"a record cut by the end of the file", [&](Bytes& b) { b.resize(b.size() - 20); }, 39, "malformed record at"},
      {"block 2 beyond the file", [&](Bytes& b) { b.resize(offsets[2]); }, 20, "bad hash of block 2"},
  };
  for (const auto& row : rows) {
    Bytes b = good;
    row.damage(b);
    LogCapture log("ClientPatchManifest");
    Parsed p = Parse(b, key);
    // The damage lies behind the header, so the header still matches its key and parsing succeeds.
    ASSERT_TRUE(p.manifest) << row.name;
    size_t seen = 0;
    for (auto it = p.manifest->Begin(); !it.AtEnd(); ++it) ++seen;
    EXPECT_EQ(seen, row.seen) << row.name;
    EXPECT_TRUE(log.Contains(row.warning)) << row.name;
  }
  // A record of 17 patches ends the walk at that record.
  fixtures::PatchManifestFile g;
  g.records = Records(6, 5);
  // The record would take 22 + 17 * 42 = 736 bytes and fits its block, so the limit of 16 patches
  // is what refuses it.
  g.records[3].patches.resize(17, g.records[3].patches[0]);
  Parsed p = Parse(g.Serialize(&key), key);
  ASSERT_TRUE(p.manifest);
  EXPECT_EQ(Walk(*p.manifest, g.records), 3u);
  // A failed block read ends it too.
  p.handler->SetHook([](const QueryParams&, QueryResult* r) {
    r->result = E_IO_ERROR;
    return true;
  });
  EXPECT_TRUE(p.manifest->Begin().AtEnd());
}

TEST(PatchManifest, HeaderRulesRefuseAndInvalidateTheCopy) {
  fixtures::PatchManifestFile base;
  base.records = Records(7, 10);
  // change edits the manifest before it is written, so the key is made from the altered header;
  // damage edits the finished bytes and leaves the key as it was. The unsorted table needs change,
  // because the hash is checked before the order.
  struct Row {
    const char* name;
    std::function<void(fixtures::PatchManifestFile&)> change;
    std::function<void(Bytes&, Bytes&)> damage;  // file, key
    std::string message;                         // '%s' stands for the key in hex
  };
  const auto none = [](fixtures::PatchManifestFile&) {};
  const auto keep = [](Bytes&, Bytes&) {};
  const std::vector<Row> rows = {
      {"9 bytes", none, [](Bytes& b, Bytes&) { b.resize(9); }, "short read on patch manifest '%s'"},
      {"magic", [](auto& f) { f.magic1 = 'B'; }, keep, "not a patch manifest: '%s'"},
      {"version 3", [](auto& f) { f.version = 3; }, keep, "unsupported patch manifest version 3 for '%s'"},
      {"version 0", [](auto& f) { f.version = 0; }, keep, "unsupported patch manifest version 0 for '%s'"},
      {"C-key size 0", [](auto& f) { f.cKeySize = 0; }, keep, "invalid C-key size 0 for patch manifest '%s'"},
      {"C-key size 17", [](auto& f) { f.cKeySize = 17; }, keep, "invalid C-key size 17 for patch manifest '%s'"},
      {"O-key size 17", [](auto& f) { f.oKeySize = 17; }, keep, "invalid O-key size 17 for patch manifest '%s'"},
      {"patch key size 0", [](auto& f) { f.patchKeySize = 0; }, keep,
       "invalid patch key size 0 for patch manifest '%s'"},
      {"block size bits 11", [](auto& f) { f.blockSizeBits = 11; }, keep, "invalid block size for patch manifest '%s'"},
      {"block size bits 25", [](auto& f) { f.blockSizeBits = 25; }, keep, "invalid block size for patch manifest '%s'"},
      {"no blocks", [](auto& f) { f.records.clear(); }, keep, "invalid empty patch manifest '%s'"},
      {"extended header cut",
       [](auto& f) {
         // The header announces 200 bytes of text; the cut below leaves the fixed part with two
         // 16-byte keys and 100 bytes of it.
         f.extended = fixtures::PatchManifestExtended{{}, {}, 0, 0, std::string(200, 'x')};
       },
       [](Bytes& b, Bytes&) { b.resize(10 + 32 + 9 + 100); }, "invalid extended header in patch manifest '%s'"},
      {"header over 64 KiB",
       [](auto& f) {
         // One block per record makes 2000 table entries of 36 bytes, and 10 + 72000 is above
         // 65536.
         f.records = Records(8, 2000, 1);
         f.blockBreaks.clear();
         for (size_t i = 0; i < 2000; ++i) f.blockBreaks.push_back(i);
       },
       keep, "header too large in patch manifest '%s'"},
      {"block table cut", none, [](Bytes& b, Bytes&) { b.resize(20); }, "truncated patch manifest '%s'"},
      {"key mismatch", none, [](Bytes& b, Bytes&) { b[12] ^= 1; },
       "key mismatch for patch manifest '%s' (header hash '"},
      {"block table unsorted",
       [](auto& f) {
         // Swaps the first records of the two blocks, which turns the ascending targets around.
         f.blockBreaks = {5};
         std::swap(f.records[0], f.records[5]);
       },
       keep, "block table not sorted for patch manifest '%s'"},
  };
  for (const auto& row : rows) {
    fixtures::PatchManifestFile f = base;
    row.change(f);
    Bytes key;
    Bytes file = f.Serialize(&key);
    row.damage(file, key);
    LogCapture log("ClientPatchManifest");
    Parsed p = Parse(file, key);
    EXPECT_FALSE(p.manifest) << row.name;
    std::string message = row.message;
    // Filled in after the damage, with the same key that is passed to Parse.
    message.replace(message.find("%s"), 2, fixtures::Hex(key));
    EXPECT_TRUE(log.Contains(message)) << row.name << ": " << (log.Count() ? log.Lines()[0] : "");
    const auto queries = p.handler->Queries();
    // The header read and the invalidation, and nothing more.
    ASSERT_EQ(queries.size(), 2u) << row.name;
    EXPECT_EQ(queries[1].kind, uint32_t{QUERY_WRITE});
    EXPECT_EQ(queries[1].buffer, nullptr);
    EXPECT_EQ(queries[1].hints, ClientPatchManifest::OPTIONS_INVALIDATE);
    // The whole file must be covered, also in the row whose file is larger than the 64 KiB that
    // were read.
    EXPECT_EQ(queries[1].span, (Span{0, file.size()}));
    EXPECT_EQ(queries[1].key, K(key));
  }
}

TEST(PatchManifest, AcceptedHeaders) {
  // The two ends of the permitted range. With 24 bits each read asks for 16 MiB of a far smaller
  // file, so the walk depends on the count of bytes transferred.
  for (const uint8_t bits : {12, 24}) {
    fixtures::PatchManifestFile f;
    f.blockSizeBits = bits;
    f.records = Records(9, 5);
    Bytes key;
    Parsed p = Parse(f.Serialize(&key), key);
    ASSERT_TRUE(p.manifest) << int{bits};
    EXPECT_EQ(p.manifest->blockSize(), 1u << bits);
    EXPECT_EQ(Walk(*p.manifest, f.records), 5u);
  }
  // Equal neighbours in the block table, plain-data mode, short keys.
  fixtures::PatchManifestFile f;
  f.records = Records(10, 4);
  // Record 1 opens the second block with the target of record 0, which gives the table two equal
  // keys in a row.
  f.records[1].targetKey = f.records[0].targetKey;
  f.blockBreaks = {1};
  f.plainData = true;
  // Different sizes for the two keys show that each is used in its own place: a patch takes 9 + 11
  // + 10 = 30 bytes, with its patch key at 14.
  f.cKeySize = 9;
  f.patchKeySize = 11;
  Bytes key;
  LogCapture log("ClientPatchManifest");
  Parsed p = Parse(f.Serialize(&key), key);
  ASSERT_TRUE(p.manifest);
  EXPECT_TRUE(p.manifest->plainData());
  EXPECT_TRUE(log.Contains("plain-data mode patch manifest '" + fixtures::Hex(key) + "'"));
  auto it = p.manifest->Begin();
  // Moves into the second block, where the target is record 0's cut to 9 bytes.
  ++it;
  EXPECT_EQ(it.targetKey(), KeyRef(f.records[0].targetKey.data(), 9));
  EXPECT_EQ(it.patch(0).patchKey, KeyRef(f.records[1].patches[0].patchKey.data(), 11));
}

TEST(PatchManifest, AFailedReadGivesNoManifestAndNoInvalidation) {
  tzl::RefPtr<RecordingHandler> handler = new RecordingHandler({});
  handler->SetHook([](const QueryParams&, QueryResult* r) {
    r->result = E_NOT_FOUND;
    return true;
  });
  LogCapture log("ClientPatchManifest");
  const Bytes key(16, 0x5A);
  EXPECT_FALSE(ClientPatchManifest::Parse(handler.get(), K(key)));
  EXPECT_TRUE(log.Contains("error fetching patch manifest '" + fixtures::Hex(key) + "': E_NOT_FOUND"));
  // One query means no invalidation: a failed read says nothing about the state of the copy.
  EXPECT_EQ(handler->Queries().size(), 1u);
}

TEST(PatchManifest, FindPatchTakesTheFirstMatchInManifestOrder) {
  fixtures::PatchManifestFile f;
  f.records = Records(11, 40);
  // A second record for the same target (in the next block) with another source.
  fixtures::PatchManifestRecord extra = f.records[20];
  extra.patches = {{fixtures::PseudoRandomBytes(1, 16), 5, fixtures::PseudoRandomBytes(2, 16), 6, 9}};
  // Placed directly after its twin, so the targets stay in ascending order.
  f.records.insert(f.records.begin() + 21, extra);
  f.blockBreaks = {21};
  Bytes key;
  Parsed p = Parse(f.Serialize(&key), key);
  ASSERT_TRUE(p.manifest);
  PatchEntry found;
  const auto& r = f.records[20];
  ASSERT_TRUE(p.manifest->FindPatch(K(r.targetKey), K(r.patches.back().sourceKey), &found));
  EXPECT_EQ(found.patchKey, K(r.patches.back().patchKey));
  // Record 20 has the target but not this source, so the search has to continue into the next
  // block; ordinal 9 identifies the extra record.
  ASSERT_TRUE(p.manifest->FindPatch(K(r.targetKey), K(fixtures::PseudoRandomBytes(1, 16)), &found));
  EXPECT_EQ(found.ordinal, 9);
  EXPECT_EQ(found.patchSize, 6u);
  // A known target with an unknown source, then the reverse, must both run to the end without a
  // match.
  EXPECT_FALSE(p.manifest->FindPatch(K(r.targetKey), K(fixtures::PseudoRandomBytes(3, 16)), &found));
  EXPECT_FALSE(p.manifest->FindPatch(K(fixtures::PseudoRandomBytes(3, 16)), K(r.patches[0].sourceKey), &found));
}

}  // namespace
}  // namespace quarn
