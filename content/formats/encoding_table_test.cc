// The encoding table over tables written by the independent fixture writer.
#include "content/formats/encoding_table.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "content/core/byte_order.h"
#include "content/core/test_log_capture.h"
#include "content/formats/format_test_util.h"
#include "testing/content-fixtures/table_writers.h"

namespace quarn {
namespace {

using fixtures::Bytes;
using quarn::testing::LogCapture;
using quarn::testing::RecordingHandler;

constexpr auto K = &quarn::testing::KeyOf;

// The expected answers, taken from the fixture's own entries and not from the serialized file, so
// a parsing error in the table cannot also reach what it is compared with.
struct Oracle {
  std::map<Bytes, fixtures::EncodingCEntry> c;
  std::map<Bytes, std::pair<std::string, uint64_t>> e;
};

// Resolves each entry's especIndex to its text here, so a lookup result compares directly with the
// string. The oracle is a copy: entries changed in t afterwards no longer match it, and of two
// entries with the same key the later one stays.
Oracle MakeOracle(const fixtures::EncodingTableFile& t) {
  Oracle o;
  for (const auto& c : t.cEntries) o.c[c.ckey] = c;
  for (const auto& e : t.eEntries) o.e[e.ekey] = {t.especs[e.especIndex], e.esize};
  return o;
}

// A table over a recording handler; the table's own keys are not in its pages.
struct Opened {
  // Declared before the table on purpose: members are destroyed in reverse order, so the table
  // goes first and the handler outlives it, as Create demands.
  tzl::RefPtr<RecordingHandler> handler;
  std::unique_ptr<EncodingTableHandle> table;
  Result result = E_FAILURE;
};

// An empty eKey gives the table no encoded key of its own. The default cKey comes from a fixed
// seed, so a test that needs to name it can make the same bytes again with PseudoRandomBytes(900,
// 16).
Opened Open(const Bytes& file, const Bytes& cKey = fixtures::PseudoRandomBytes(900, 16), const Bytes& eKey = {}) {
  Opened o;
  o.handler = new RecordingHandler(file);
  o.result = EncodingTable::Create(&o.table, o.handler.get(), KeyRef(cKey.data(), cKey.size()),
                                   KeyRef(eKey.data(), eKey.size()));
  return o;
}

struct Shape {
  uint8_t cKeySize, eKeySize;
  uint16_t cPageKiB, ePageKiB;
};

class EncodingTableRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(EncodingTableRoundTrip, EveryKeyAnswersAsWrittenWithOnePageReadAtMost) {
  const Shape s = GetParam();
  // The seed differs for each shape, so no two shapes share random data: 16/16 gives 512, 9/16
  // gives 295 and 23/9 gives 722.
  fixtures::EncodingTableFile t =
      fixtures::RandomEncodingTable(s.cKeySize * 31 + s.eKeySize, 1000, s.cKeySize, s.eKeySize);
  // Page sizes have to be set before Serialize, which lays the entries out by them. The oracle is
  // not affected, since it holds entries and not pages.
  t.cPageKiB = s.cPageKiB;
  t.ePageKiB = s.ePageKiB;
  const Oracle oracle = MakeOracle(t);
  fixtures::EncodingLayout layout;
  const Bytes file = t.Serialize(&layout);
  ASSERT_FALSE(file.empty());
  // With a single page any choice of page would be right. Several pages make the search in the
  // page table matter, including for keys next to a page boundary.
  ASSERT_GT(layout.cPageCount, 3u);
  Opened o = Open(file);
  ASSERT_EQ(o.result, E_SUCCESS);
  EncodingTable& table = *o.table->get();
  EXPECT_EQ(table.cPageCount(), layout.cPageCount);
  EXPECT_EQ(table.ePageCount(), layout.ePageCount);
  EXPECT_EQ(table.ownESpec(), t.ownESpec);

  for (const auto& [ckey, entry] : oracle.c) {
    const uint64_t before = o.handler->reads();
    Key eKeys[8];
    uint32_t count = 0;
    uint64_t cSize = 0;
    ASSERT_EQ(table.GetEKeys(K(ckey), &cSize, eKeys, 8, &count), E_SUCCESS);
    // Create has already loaded the C page table, so the one page that holds the key is all a
    // lookup may still read.
    EXPECT_LE(o.handler->reads() - before, 1u);
    ASSERT_EQ(count, entry.ekeys.size());
    EXPECT_EQ(cSize, entry.csize);
    // The loop runs to count, which may exceed the capacity passed in, so it stays inside eKeys
    // only while the fixture writes at most eight EKeys per content key.
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(eKeys[i], K(entry.ekeys[i]));
  }
  // No read limit is checked on this side: the first ESpec lookup also loads the ESpec table and
  // the E page table, so it costs more than one page.
  for (const auto& [ekey, spec] : oracle.e) {
    char text[64];
    size_t length = 0;
    uint64_t eSize = 0;
    ASSERT_EQ(table.GetESpec(K(ekey), text, sizeof text, &length, &eSize), E_SUCCESS);
    EXPECT_EQ(std::string(text), spec.first);
    EXPECT_EQ(length, spec.first.size());
    EXPECT_EQ(eSize, spec.second);
    ASSERT_EQ(o.table->GetESize(K(ekey), &eSize), E_SUCCESS);
    EXPECT_EQ(eSize, spec.second);
  }
  // Keys that are not in the table, between and around the written ones.
  for (uint32_t i = 0; i < 200; ++i) {
    const Bytes ck = fixtures::PseudoRandomBytes(70000 + i, s.cKeySize);
    const Bytes ek = fixtures::PseudoRandomBytes(80000 + i, s.eKeySize);
    Key eKey;
    uint64_t eSize;
    // Random bytes could happen to equal a written key, and E_NOT_FOUND would then be the wrong
    // expectation, so such a key is skipped.
    if (!oracle.c.count(ck)) {
      EXPECT_EQ(table.GetEKey(K(ck), &eKey), E_NOT_FOUND);
    }
    if (!oracle.e.count(ek)) {
      EXPECT_EQ(o.table->GetESize(K(ek), &eSize), E_NOT_FOUND);
    }
  }
}

// The shapes cover unequal key sizes and unequal page sizes for the two sides, so using one side's
// size for the other shows up. 23 bytes is the largest CKey size the header rules accept.
INSTANTIATE_TEST_SUITE_P(Shapes, EncodingTableRoundTrip,
                         ::testing::Values(Shape{16, 16, 4, 4}, Shape{9, 16, 1, 2}, Shape{23, 9, 8, 1}));

// A small valid table and where its header fields lie.
fixtures::EncodingTableFile SmallTable() { return fixtures::RandomEncodingTable(5, 300, 16, 16); }

// One way to break a valid file. The damage gets the layout so that it can reach tables whose
// offsets depend on the fixture; reason is a part of the log message, which ties the refusal to
// the intended rule and not to a later one.
struct HeaderRow {
  const char* name;
  std::function<void(Bytes&, const fixtures::EncodingLayout&)> damage;
  const char* reason;
};

TEST(EncodingTableHeader, EachRuleRefusesCreation) {
  fixtures::EncodingLayout layout;
  const Bytes good = SmallTable().Serialize(&layout);
  // The undamaged file has to open first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_EQ(Open(good).result, E_SUCCESS);
  // Writes the high byte first, as the file is big-endian: 0x1234 at offset 5 puts 0x12 at 5 and
  // 0x34 at 6. put32 does the same for four bytes, with shifts of 24, 16, 8 and 0.
  const auto put16 = [](Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  };
  const auto put32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // The rows up to the ESpec table size break single fields; the later ones keep the fields
  // plausible one by one and break how they fit the data. A C page count of 0xFFFFFFFF with
  // 4096-byte pages asks for about 17.6 TB, far beyond what 32-bit offsets can hold, and must
  // still be found to end past the file.
  const std::vector<HeaderRow> rows = {
      {"magic", [](Bytes& b, auto&) { b[1] = 'M'; }, "magic 'EM' at offset 0: must be 'EN'"},
      {"version 2", [](Bytes& b, auto&) { b[2] = 2; }, "version 2 at offset 2: must be 1"},
      {"C key size 0", [](Bytes& b, auto&) { b[3] = 0; }, "CKey size 0 at offset 3: must be 1 to 23"},
      {"C key size 24", [](Bytes& b, auto&) { b[3] = 24; }, "CKey size 24 at offset 3"},
      {"E key size 0", [](Bytes& b, auto&) { b[4] = 0; }, "EKey size 0 at offset 4"},
      {"E key size 32", [](Bytes& b, auto&) { b[4] = 32; }, "EKey size 32 at offset 4"},
      {"C page size 0", [&](Bytes& b, auto&) { put16(b, 5, 0); }, "C page size 0 at offset 5: must not be 0"},
      {"E page size 0", [&](Bytes& b, auto&) { put16(b, 7, 0); }, "E page size 0 at offset 7"},
      {"C page count 0", [&](Bytes& b, auto&) { put32(b, 9, 0); }, "C page count 0 at offset 9"},
      {"E page count 0", [&](Bytes& b, auto&) { put32(b, 13, 0); }, "E page count 0 at offset 13"},
      {"reserved", [](Bytes& b, auto&) { b[17] = 1; }, "reserved byte 1 at offset 17: must be 0"},
      {"ESpec table size 0", [&](Bytes& b, auto&) { put32(b, 18, 0); }, "ESpec table size 0 at offset 18"},
      {"page counts beyond the data", [&](Bytes& b, auto&) { put32(b, 9, 0xFFFFFFFF); },
       "must reach the end of the E pages at"},
      {"page size beyond the data", [&](Bytes& b, auto&) { put16(b, 5, 0xFFFF); },
       "must reach the end of the E pages at"},
      {"short by one byte of the E pages",
       [](Bytes& b, const fixtures::EncodingLayout& l) { b.resize(l.ownESpecOffset - 1); },
       "must reach the end of the E pages at"},
      {"header cut", [](Bytes& b, auto&) { b.resize(21); }, "length 21 at offset 0: must be at least 22 bytes"},
      {"C page table unsorted",
       [](Bytes& b, const fixtures::EncodingLayout& l) { std::swap(b[l.cTableOffset], b[l.cTableOffset + 32]); },
       "C page table entry 1 at offset"},
      {"C page table with equal neighbours",
       [](Bytes& b, const fixtures::EncodingLayout& l) {
         // An entry is 32 bytes, a 16-byte key and a 16-byte MD5, so this gives entry 1 the first
         // key of entry 0. Offset 91 in the expected message is 59 + 32, where 59 is the 22-byte
         // header plus 37 bytes of ESpec strings; other fixture strings would move it.
         std::copy(b.begin() + l.cTableOffset, b.begin() + l.cTableOffset + 16, b.begin() + l.cTableOffset + 32);
       },
       "C page table entry 1 at offset 91: must have a first key above"},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh copy, so damage does not add up and a reason belongs to its own
    // row.
    Bytes b = good;
    row.damage(b, layout);
    LogCapture log("EncodingTable");
    Opened o = Open(b);
    EXPECT_EQ(o.result, E_INTERNAL_DATA_ERROR) << row.name;
    EXPECT_EQ(o.table, nullptr) << row.name;
    EXPECT_TRUE(log.Contains("failed to load")) << row.name;
    EXPECT_TRUE(log.Contains(row.reason)) << row.name << ": " << (log.Count() ? log.Lines()[0] : "");
  }
}

TEST(EncodingTableHeader, EspecTableAndEPageTableAreCheckedAtTheFirstESpecLookup) {
  const std::vector<std::pair<const char*, std::function<void(fixtures::EncodingTableFile&)>>> rows = {
      {"no final NUL", [](fixtures::EncodingTableFile& t) { t.especs.back() += '\0'; }},
      {"two NULs in a row", [](fixtures::EncodingTableFile& t) { t.especs.insert(t.especs.begin() + 1, ""); }},
      {"E pages unsorted",
       [](fixtures::EncodingTableFile& t) {
         // The order check compares the first keys of neighbouring pages, so it needs more than
         // one page. Small pages spread the entries, and reversing them makes the first keys fall
         // from page to page.
         t.ePageKiB = 1;
         std::reverse(t.eEntries.begin(), t.eEntries.end());
       }},
  };
  for (const auto& [name, change] : rows) {
    fixtures::EncodingTableFile t = SmallTable();
    change(t);
    Bytes file = t.Serialize();
    if (std::string(name) == "no final NUL") {
      // The writer terminates every string: drop the last terminator and move the rest up.
      const size_t end = 22 + LoadBE32(&file[18]);
      // Erasing and inserting at the same index replaces one byte, so the size in the header and
      // all later offsets still hold. The row added an extra NUL beforehand: the table then takes
      // 38 bytes and ends at 60, and byte 59 becomes 'x' after a properly ended string.
      file.erase(file.begin() + static_cast<long>(end) - 1);
      file.insert(file.begin() + static_cast<long>(end) - 1, 'x');
    }
    Opened o = Open(file);
    // Creation succeeds in spite of the damage because it does not load the ESpec strings or the E
    // page table. The error appears in the next lookup, whichever EKey is asked for.
    ASSERT_EQ(o.result, E_SUCCESS) << name;
    uint64_t eSize;
    EXPECT_EQ(o.table->GetESize(K(t.eEntries[0].ekey), &eSize), E_INTERNAL_DATA_ERROR) << name;
    // Content lookups do not need the E side.
    Key eKey;
    EXPECT_EQ((*o.table)->GetEKey(K(t.cEntries[0].ckey), &eKey), E_SUCCESS) << name;
  }
}

TEST(EncodingTablePages, AFlippedByteFailsOnlyItsPageWithOneInvalidationAndOneRecord) {
  const fixtures::EncodingTableFile t = SmallTable();
  fixtures::EncodingLayout layout;
  const Bytes file = t.Serialize(&layout);
  ASSERT_GE(layout.cPageCount, 4u);
  const Bytes cKey = fixtures::PseudoRandomBytes(900, 16);
  Opened o = Open(file, cKey);
  ASSERT_EQ(o.result, E_SUCCESS);
  EncodingTable& table = *o.table->get();
  // An entry on page 3 and one on page 0.
  const size_t page3At = layout.cPagesOffset + 3 * layout.cPageSize;
  const auto onPage = [&](uint32_t page) {
    for (const auto& c : t.cEntries) {
      KeyRef k(c.ckey.data(), c.ckey.size());
      // A page holds the keys from its own first key up to, but not including, the next page's.
      // The last page has no upper bound, and testing for it first keeps cPageFirstKey from being
      // called with an index past the end.
      if (!(k < table.cPageFirstKey(page)) && (page + 1 == table.cPageCount() || k < table.cPageFirstKey(page + 1))) {
        return c;
      }
    }
    return fixtures::EncodingCEntry{};
  };
  const fixtures::EncodingCEntry on3 = onPage(3), on0 = onPage(0);
  // The flip comes after Create, which read the page table with its MD5s but verified no C page.
  // Any byte of the page would do, since the digest covers all of it. Clearing the record next
  // leaves only the queries of the lookup.
  o.handler->data()[page3At + 10] ^= 0x20;
  o.handler->ClearRecord();

  LogCapture analytic("analytic");
  Key eKey;
  EXPECT_EQ(table.GetEKey(K(on3.ckey), &eKey), E_DATA_ERROR);
  size_t invalidations = 0;
  for (const auto& q : o.handler->Queries()) {
    if (q.hints != EncodingTable::OPTIONS_INVALIDATE) continue;
    ++invalidations;
    // The invalidation is a write without a buffer, sent under the table's CKey for exactly the
    // failing page, so the neighbouring pages are not dropped with it.
    EXPECT_EQ(q.kind, uint32_t{QUERY_WRITE});
    EXPECT_EQ(q.buffer, nullptr);
    EXPECT_EQ(q.key, K(cKey));
    EXPECT_EQ(q.span, (Span{page3At, layout.cPageSize}));
  }
  EXPECT_EQ(invalidations, 1u);
  ASSERT_EQ(analytic.Count(), 1u);
  // Has to be copied while the flip is still in place. hash1 is the digest the page table
  // promises, computed here from the untouched file, and hash2 is that of the bytes actually read.
  const Bytes bad(o.handler->data().begin() + static_cast<long>(page3At),
                  o.handler->data().begin() + static_cast<long>(page3At + layout.cPageSize));
  const Bytes goodPage(file.begin() + static_cast<long>(page3At),
                       file.begin() + static_cast<long>(page3At + layout.cPageSize));
  const std::string expected =
      "analytic: level=info|subsystem=EncodingTable|action=make_non_resident|key=" + fixtures::Hex(cKey) +
      "|span={offset=" + std::to_string(page3At) + ",size=4096}|hash1=" + fixtures::Hex(fixtures::Md5(goodPage)) +
      "|hash2=" + fixtures::Hex(fixtures::Md5(bad));
  EXPECT_EQ(analytic.Lines()[0], expected);
  // Other pages still answer; the page answers again once its bytes are right.
  EXPECT_EQ(table.GetEKey(K(on0.ckey), &eKey), E_SUCCESS);
  // Flipping the same bit again restores the byte. The lookup then succeeds because a failed page
  // leaves nothing behind: no negative answer is kept, and the page is read and hashed anew.
  o.handler->data()[page3At + 10] ^= 0x20;
  EXPECT_EQ(table.GetEKey(K(on3.ckey), &eKey), E_SUCCESS);
  EXPECT_EQ(eKey, K(on3.ekeys[0]));
  EXPECT_EQ(analytic.Count(), 1u);
}

TEST(EncodingTablePages, AFlippedBytesInAnEPageFailsItsESpecLookups) {
  const fixtures::EncodingTableFile t = SmallTable();
  fixtures::EncodingLayout layout;
  const Bytes file = t.Serialize(&layout);
  Opened o = Open(file);
  ASSERT_EQ(o.result, E_SUCCESS);
  // The byte lies in the first E page, not in the E page table, so the table loads and only the
  // page's MD5 fails: hence E_DATA_ERROR and not E_INTERNAL_DATA_ERROR. The last entry sits on
  // another page and still answers.
  o.handler->data()[layout.ePagesOffset + 5] ^= 1;
  LogCapture analytic("analytic");
  uint64_t eSize;
  EXPECT_EQ(o.table->GetESize(K(t.eEntries[0].ekey), &eSize), E_DATA_ERROR);
  EXPECT_EQ(analytic.Count(), 1u);
  EXPECT_EQ(o.handler->CountWithHints(EncodingTable::OPTIONS_INVALIDATE), 1u);
  EXPECT_EQ(o.table->GetESize(K(t.eEntries.back().ekey), &eSize), E_SUCCESS);
}

TEST(EncodingTableLookups, ReadFailuresAndShortReadsOfPages) {
  const fixtures::EncodingTableFile t = SmallTable();
  const Bytes file = t.Serialize();
  const std::vector<std::pair<Result, Result>> rows = {
      {E_IO_ERROR, E_FAILURE}, {E_CANCEL, E_CANCEL}, {E_DATA_ERROR, E_DATA_ERROR}, {E_SUCCESS, E_FAILURE}};
  // Each pair is what the handler reports and what the lookup returns. Cancellation and data
  // errors pass through unchanged, while an I/O error and a read one byte short both become
  // E_FAILURE.
  for (const auto& [answer, expected] : rows) {
    Opened o = Open(file);
    ASSERT_EQ(o.result, E_SUCCESS);
    o.handler->SetHook([answer = answer](const QueryParams& q, QueryResult* r) {
      // Returning false hands the query on to the handler's normal answer; returning true makes *r
      // the answer.
      if (q.hints != EncodingTable::OPTIONS_PAGE) return false;
      r->result = answer;
      r->transferred = answer == E_SUCCESS ? q.span.size - 1 : 0;  // a short read when it succeeds
      return true;
    });
    Key eKey;
    EXPECT_EQ((*o.table)->GetEKey(K(t.cEntries[10].ckey), &eKey), expected) << ResultName(answer);
    o.handler->SetHook(nullptr);
    // The same key on the same table: a failed read must not be cached or keep its pooled context
    // from working again.
    EXPECT_EQ((*o.table)->GetEKey(K(t.cEntries[10].ckey), &eKey), E_SUCCESS);
  }
}

TEST(EncodingTableLookups, KeysBeforeTheFirstPageAreNotFoundWithoutARead) {
  fixtures::EncodingTableFile t = SmallTable();
  Opened o = Open(t.Serialize());
  ASSERT_EQ(o.result, E_SUCCESS);
  const uint64_t before = o.handler->reads();
  Key eKey;
  const Bytes zero(16, 0);
  // If the first entry were this very key, it would be found. The page table alone settles a key
  // below the first page, so the read counter does not move.
  ASSERT_NE(t.cEntries[0].ckey, zero);
  EXPECT_EQ((*o.table)->GetEKey(K(zero), &eKey), E_NOT_FOUND);
  EXPECT_EQ(o.handler->reads(), before);
}

TEST(EncodingTableLookups, OnlyCompleteAnswersOfAtMostFourKeysAreCached) {
  fixtures::EncodingTableFile t = SmallTable();
  // Six EKeys for one CKey, three for another.
  t.cEntries[20].ekeys.resize(6);
  for (size_t i = 0; i < 6; ++i) t.cEntries[20].ekeys[i] = fixtures::PseudoRandomBytes(5000 + i, 16);
  t.cEntries[21].ekeys.resize(3);
  // Two EKeys each fit into a cache slot, which holds four, so these entries can take slots
  // further down. The changes precede Serialize because they alter how entries fill the pages.
  for (size_t i = 30; i < 34; ++i) t.cEntries[i].ekeys.resize(2);
  Opened o = Open(t.Serialize());
  ASSERT_EQ(o.result, E_SUCCESS);
  EncodingTable& table = *o.table->get();
  Key eKeys[8];
  uint32_t count = 0;
  uint64_t cSize = 0;
  const Key six = K(t.cEntries[20].ckey), three = K(t.cEntries[21].ckey);

  uint64_t reads = o.handler->reads();
  // Only one EKey fits, yet count reports all six, which tells the caller to come back with a
  // larger array.
  ASSERT_EQ(table.GetEKeys(six, &cSize, eKeys, 1, &count), E_SUCCESS);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(eKeys[0], K(t.cEntries[20].ekeys[0]));
  ASSERT_EQ(table.GetEKeys(six, &cSize, eKeys, 8, &count), E_SUCCESS);
  EXPECT_EQ(o.handler->reads(), reads + 2);  // the first answer was not complete: not cached
  // Six keys do not fit a cache slot: every lookup answers all six from the page.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(table.GetEKeys(six, &cSize, eKeys, 8, &count), E_SUCCESS);
    EXPECT_EQ(count, 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(eKeys[i], K(t.cEntries[20].ekeys[i]));
    EXPECT_EQ(cSize, t.cEntries[20].csize);
  }
  // Two reads from the first two calls and one for each round. Had the six keys been cached, the
  // total would have stayed at two.
  EXPECT_EQ(o.handler->reads(), reads + 4);

  reads = o.handler->reads();
  ASSERT_EQ(table.GetEKeys(three, &cSize, eKeys, 8, &count), E_SUCCESS);
  // The first call had room for all three, so its complete answer is cached and serves this
  // smaller request too: two EKeys are written and count still says three.
  ASSERT_EQ(table.GetEKeys(three, &cSize, eKeys, 2, &count), E_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(eKeys[1], K(t.cEntries[21].ekeys[1]));
  EXPECT_EQ(o.handler->reads(), reads + 1);

  // Four more keys push the oldest out.
  for (size_t i = 30; i < 34; ++i)
    ASSERT_EQ(table.GetEKeys(K(t.cEntries[i].ckey), &cSize, eKeys, 8, &count), E_SUCCESS);
  // Five cacheable keys have now competed for four slots. The newest is still there and costs no
  // read, while the oldest needs its page again.
  reads = o.handler->reads();
  ASSERT_EQ(table.GetEKeys(K(t.cEntries[33].ckey), &cSize, eKeys, 8, &count), E_SUCCESS);
  EXPECT_EQ(o.handler->reads(), reads);
  ASSERT_EQ(table.GetEKeys(three, &cSize, eKeys, 8, &count), E_SUCCESS);
  EXPECT_EQ(o.handler->reads(), reads + 1);
}

TEST(EncodingTableLookups, TheTablesOwnKeysAreAnsweredByItsPinnedEntry) {
  fixtures::EncodingTableFile t = SmallTable();
  t.ownESpec = "b:{22=n,1000=z,*=z}";
  const Bytes file = t.Serialize();
  const Bytes cKey = fixtures::PseudoRandomBytes(901, 16), eKey = fixtures::PseudoRandomBytes(902, 16);
  Opened o = Open(file, cKey, eKey);
  ASSERT_EQ(o.result, E_SUCCESS);
  // The size query under the EKey, then the header checked again.
  bool sizeQuery = false;
  for (const auto& q : o.handler->Queries()) {
    // The size check is the one query made under the EKey; all the others name the CKey, and
    // mixing them up would ask the handler for different content.
    if (q.hints == EncodingTable::OPTIONS_SIZE_CHECK) {
      sizeQuery = true;
      EXPECT_EQ(q.kind, uint32_t{QUERY_SIZE});
      EXPECT_EQ(q.key, K(eKey));
    } else {
      EXPECT_EQ(q.key, K(cKey));
    }
  }
  EXPECT_TRUE(sizeQuery);
  // Taken after creation, so the equality below shows that neither own key costs a read. The ESpec
  // lookup does not even load the E tables, because the pinned entry is asked first.
  const uint64_t reads = o.handler->reads();
  Key got;
  uint64_t cSize = 0;
  ASSERT_EQ((*o.table)->GetEKey(K(cKey), &got, &cSize), E_SUCCESS);
  EXPECT_EQ(got, K(eKey));
  // The decoded and encoded sizes are equal here because one buffer stands behind both keys.
  EXPECT_EQ(cSize, file.size());
  char text[64];
  size_t length = 0;
  uint64_t eSize = 0;
  ASSERT_EQ((*o.table)->GetESpec(K(eKey), text, sizeof text, &length, &eSize), E_SUCCESS);
  EXPECT_EQ(std::string(text), t.ownESpec);
  EXPECT_EQ(eSize, file.size());
  EXPECT_EQ(o.handler->reads(), reads);
  // Too small a buffer: the length and size, and E_INSUFFICIENT_CAPACITY.
  EXPECT_EQ((*o.table)->GetESpec(K(eKey), text, length, &length, &eSize), E_INSUFFICIENT_CAPACITY);
  // The own ESpec has 19 characters, so the capacity of 19 just passed had room for the text but
  // not for its NUL. The refused call still reports the length, from which the caller can size the
  // next buffer.
  EXPECT_EQ(length, t.ownESpec.size());
  ASSERT_EQ(o.table->GetESize(K(eKey), &eSize), E_SUCCESS);
  EXPECT_EQ(eSize, file.size());
}

TEST(EncodingTableLookups, ArgumentsAndEmptyTables) {
  LogCapture log("EncodingTable");
  std::unique_ptr<EncodingTableHandle> none;
  EXPECT_EQ(EncodingTable::Create(&none, nullptr, Key(), Key()), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("The input handler is missing for creating EncodingTable"));

  // No CKey: created with nothing loaded.
  tzl::RefPtr<RecordingHandler> handler = new RecordingHandler({});
  std::unique_ptr<EncodingTableHandle> empty;
  ASSERT_EQ(EncodingTable::Create(&empty, handler.get(), KeyRef(), KeyRef()), E_SUCCESS);
  EXPECT_EQ(handler->Queries().size(), 0u);
  Key eKey;
  // Starts at 7 so that the 0 checked afterwards proves the failing lookup wrote it. The result
  // code, not the size, tells an unknown key from an empty one.
  uint64_t eSize = 7;
  EXPECT_EQ((*empty)->GetEKey(Key(fixtures::PseudoRandomBytes(1, 16).data(), 16), &eKey), E_INVALID_ARGUMENT);
  // Nothing known is not a size of 0.
  EXPECT_EQ(empty->GetESize(Key(fixtures::PseudoRandomBytes(1, 16).data(), 16), &eSize), E_NOT_AVAILABLE);
  EXPECT_EQ(eSize, 0u);

  fixtures::EncodingTableFile t = SmallTable();
  Opened o = Open(t.Serialize());
  ASSERT_EQ(o.result, E_SUCCESS);
  uint32_t count = 0;
  // A null array is refused only when the capacity promises room in it; the counting call at the
  // end passes null with capacity 0 and succeeds.
  EXPECT_EQ((*o.table)->GetEKeys(K(t.cEntries[0].ckey), nullptr, nullptr, 1, &count), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("Couldn't support the Null eKeys"));
  EXPECT_EQ((*o.table)->GetESpec(K(t.eEntries[0].ekey), nullptr, 4, nullptr, nullptr), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("eSpec is Null"));
  const Bytes shortKey = fixtures::PseudoRandomBytes(3, 9);
  EXPECT_EQ((*o.table)->GetEKey(K(shortKey), &eKey), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("Key size is mismatched for getting eKeys: 9!=16(CKey: " + fixtures::Hex(shortKey) + ")"));
  EXPECT_EQ(o.table->GetESize(K(shortKey), &eSize), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("Key size is mismatched for getting eSpec - 9!=16"));
  // Counting only: capacity 0 without an array.
  EXPECT_EQ((*o.table)->GetEKeys(K(t.cEntries[0].ckey), nullptr, nullptr, 0, &count), E_SUCCESS);
  EXPECT_EQ(count, t.cEntries[0].ekeys.size());
}

TEST(EncodingTableLookups, CreateFailuresOfTheHandler) {
  const Bytes file = SmallTable().Serialize();
  const Bytes eKey = fixtures::PseudoRandomBytes(902, 16);
  struct Row {
    const char* name;
    uint32_t hints;  // the query that fails
    Result answer;
    Result expected;
    const char* message;
  };
  // The two steps report an I/O error differently: the header read turns it into E_FAILURE, while
  // the size check returns it as it came. E_NOT_FOUND for the header also passes through, so a
  // caller can tell a missing table from an unreadable one.
  const std::vector<Row> rows = {
      {"header not found", EncodingTable::OPTIONS_TABLE, E_NOT_FOUND, E_NOT_FOUND,
       "failed to load the header of the encoding table"},
      {"header I/O error", EncodingTable::OPTIONS_TABLE, E_IO_ERROR, E_FAILURE,
       "failed to load the header of the encoding table"},
      {"size check", EncodingTable::OPTIONS_SIZE_CHECK, E_IO_ERROR, E_IO_ERROR,
       "failed to check the maxSize of the encoding table"},
  };
  for (const auto& row : rows) {
    LogCapture log("EncodingTable");
    tzl::RefPtr<RecordingHandler> handler = new RecordingHandler(file);
    handler->SetHook([&](const QueryParams& q, QueryResult* r) {
      if (q.hints != row.hints) return false;
      r->result = row.answer;
      return true;
    });
    std::unique_ptr<EncodingTableHandle> table;
    const Bytes cKey = fixtures::PseudoRandomBytes(900, 16);
    // Both keys are given because the size check is made under the EKey; without one the last
    // row's query would not come.
    EXPECT_EQ(EncodingTable::Create(&table, handler.get(), K(cKey), K(eKey)), row.expected) << row.name;
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(log.Contains(row.message)) << row.name;
  }
  // The C page table read fails after the header: the span is named.
  LogCapture log("EncodingTable");
  tzl::RefPtr<RecordingHandler> handler = new RecordingHandler(file);
  int tableReads = 0;
  handler->SetHook([&](const QueryParams& q, QueryResult* r) {
    // The header is read at offset 0 with the same option, so the offset test lets it through and
    // fails the next table read. A count of one shows that creation stops there and does not try
    // again.
    if (q.hints != EncodingTable::OPTIONS_TABLE || q.span.offset == 0) return false;
    ++tableReads;
    r->result = E_DATA_ERROR;
    return true;
  });
  std::unique_ptr<EncodingTableHandle> table;
  EXPECT_EQ(EncodingTable::Create(&table, handler.get(), K(eKey), KeyRef()), E_DATA_ERROR);
  EXPECT_EQ(tableReads, 1);
  EXPECT_TRUE(log.Contains("failed to load the C/E page table, span={offset="));
}

TEST(EncodingTableThreads, ParallelLookupsShareFourPooledContextsAndMakeFreshOnes) {
  const fixtures::EncodingTableFile t = SmallTable();
  Opened o = Open(t.Serialize());
  ASSERT_EQ(o.result, E_SUCCESS);
  // Taken after Open, so it already counts the context that creation left in the pool. The figures
  // below build on that: three more pooled contexts make baseline + 3, and destroying the table
  // removes all four, one below the baseline.
  const size_t baseline = QueryContext::LiveCount();
  // Page reads wait until six are in the handler at once (or a generous time has passed).
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  o.handler->ClearRecord();
  o.handler->SetHook([&](const QueryParams& q, QueryResult*) {
    if (q.hints != EncodingTable::OPTIONS_PAGE) return false;
    std::unique_lock<std::mutex> lock(m);
    ++inside;
    cv.notify_all();
    // Waiting releases the mutex, so the other threads can enter. The time limit keeps the test
    // from hanging if lookups were ever serialized. inside is not lowered again, so it counts
    // arrivals; the distinct contexts are what show the overlap.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 6; });
    return false;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      Key eKey;
      // The content keys lie 40 entries apart and differ, so the lookup cache cannot answer any of
      // them and each thread makes its own page read, even where two keys share a page.
      EXPECT_EQ((*o.table)->GetEKey(K(t.cEntries[static_cast<size_t>(i) * 40].ckey), &eKey), E_SUCCESS);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(inside, 6);
  EXPECT_EQ(o.handler->DistinctContexts(), 6u);
  // The two fresh contexts are gone; all four pooled ones (one made while creating) stay with
  // the table until it goes.
  EXPECT_EQ(QueryContext::LiveCount(), baseline + 3);
  o.table.reset();
  EXPECT_EQ(QueryContext::LiveCount(), baseline - 1);
}

TEST(EncodingTableThreads, EightThreadsOfRandomLookups) {
  const fixtures::EncodingTableFile t = fixtures::RandomEncodingTable(8, 1000, 16, 16);
  const Bytes file = t.Serialize();
  tzl::RefPtr<MemoryBufferHandler> handler = MemoryBufferHandler::MakeCopy(file.data(), file.size());
  std::unique_ptr<EncodingTableHandle> table;
  const Bytes cKey = fixtures::PseudoRandomBytes(900, 16);
  ASSERT_EQ(EncodingTable::Create(&table, handler.get(), K(cKey), KeyRef()), E_SUCCESS);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Fixed seeds give each thread the same sequence of keys in every run; only the interleaving
      // varies.
      std::mt19937 rng(static_cast<unsigned>(i));
      for (int n = 0; n < 50000; ++n) {
        const fixtures::EncodingCEntry& c = t.cEntries[rng() % t.cEntries.size()];
        Key eKeys[6];
        uint32_t count = 0;
        uint64_t cSize = 0;
        // One lookup in eight goes to the E side, first at n = 7, so several threads can meet at
        // the one-time loading of the E tables while others use the C cache.
        if (n % 8 == 7) {
          const fixtures::EncodingEEntry& e = t.eEntries[rng() % t.eEntries.size()];
          uint64_t eSize = 0;
          if (table->GetESize(K(e.ekey), &eSize) != E_SUCCESS || eSize != e.esize) ++wrong;
        } else if ((*table)->GetEKeys(K(c.ckey), &cSize, eKeys, 6, &count) != E_SUCCESS || count != c.ekeys.size() ||
                   cSize != c.csize || !(eKeys[count - 1] == K(c.ekeys.back()))) {
          // Failures are only counted, in an atomic shared by the threads. The condition above
          // compares count with the written number before it indexes eKeys[count - 1], so that
          // index is valid as long as the fixture gives one to six EKeys.
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quarn
