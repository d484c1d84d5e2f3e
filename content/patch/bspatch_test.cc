// Binary patches made by our own generator in testing/content-fixtures (independent of the
// applier), applied through memory and file handlers; hostile patches; the base reader's window
// and block cache.
#include "content/patch/bspatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "content/core/test_log_capture.h"
#include "content/formats/format_test_util.h"
#include "content/io/file_buffer_handler.h"
#include "content/io/temp_dir_test_util.h"
#include "testing/content-fixtures/patch_writer.h"

namespace quarn {
namespace {

using fixtures::Bytes;
using quarn::testing::LogCapture;
using quarn::testing::RecordingHandler;

// The MD5 of the data as a key. Given to the output writer, it makes BsPatch compare the result
// with the expected content; the empty key used elsewhere leaves that check out.
Key ContentKey(const Bytes& data) { return quarn::testing::KeyOf(fixtures::Md5(data)); }

// What one run left behind. The bytes and queries are filled in for failed runs too, so a test can
// look at how far the output got.
struct Outcome {
  Result result = E_FAILURE;
  Bytes out;
  std::vector<QueryParams> outputQueries;
};

// Runs BsPatch over three in-memory handlers that record their queries. The output starts empty,
// so its bytes all come from the run.
Outcome Apply(const Bytes& base, const Bytes& patch, size_t chunk, size_t window, const Key& outputKey) {
  tzl::RefPtr<RecordingHandler> b = new RecordingHandler(base), p = new RecordingHandler(patch),
                                o = new RecordingHandler({});
  PatchKeyedReader baseReader(b.get(), Key());
  PatchKeyedReader patchReader(p.get(), Key());
  PatchOutputWriter writer(o.get(), outputKey);
  Outcome r;
  r.result = BsPatch(baseReader, patchReader, writer, chunk, window);
  r.out = o->data();
  r.outputQueries = o->Queries();
  return r;
}

// The same, on a thread of its own, failing the test (and ending the process, since the thread
// cannot be stopped) when it does not finish in time.
Outcome ApplyWithin(const Bytes& base, const Bytes& patch, const Key& outputKey = Key()) {
  // The lambda copies its inputs and the thread shares ownership of the task, so a run that
  // outlasts this function's wait still works on live data.
  auto task = std::make_shared<std::packaged_task<Outcome()>>(
      [base, patch, outputKey] { return Apply(base, patch, 512, 16384, outputKey); });
  std::future<Outcome> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the patch did not finish";
    // Ends the process without running static destructors, which the still running thread could
    // otherwise collide with.
    std::_Exit(1);
  }
  return done.get();
}

// A base and the file that a patch should turn it into; the name appears in failure messages.
struct Pair {
  const char* name;
  Bytes base;
  Bytes target;
};

// Other tests pick their pair by position, 1 for "edited" and 2 for "grown", so a new pair belongs
// at the end of the list.
std::vector<Pair> Pairs() {
  const Bytes base = fixtures::PseudoRandomBytes(11, 65536);
  Bytes grown = base;
  const Bytes more = fixtures::PseudoRandomBytes(12, 9000);
  // The insertion moves base byte 30000 to 39000, so a patch has to copy new bytes in the middle
  // and then go on with the base. With the 5000 bytes added at the end, the target has 79536
  // bytes.
  grown.insert(grown.begin() + 30000, more.begin(), more.end());
  grown.insert(grown.end(), more.begin(), more.begin() + 5000);
  return {
      {"identical", base, base},
      {"edited", base, fixtures::EditedCopy(base, 1)},
      {"grown", base, grown},
      {"shrunk", base, Bytes(base.begin() + 1000, base.begin() + 40000)},
      {"empty base", {}, fixtures::PseudoRandomBytes(13, 10000)},
      {"empty target", base, {}},
  };
}

TEST(BsPatch, OurPatchesRebuildTheTargetForEveryChunkAndWindowSize) {
  const std::vector<Pair> pairs = Pairs();
  for (const auto& pair : pairs) {
    const Bytes patch = fixtures::MakeZbsdiff(pair.base, pair.target);
    // Pseudo-random bytes hardly compress, so a patch under 1000 bytes for a 65536-byte file shows
    // that the generator matched the target to the base instead of storing it again.
    if (std::string(pair.name) == "identical") {
      EXPECT_LT(patch.size(), 1000u);
    }
    // A size of 16 is smaller than the 24-byte control triplet, so a triplet has to be put
    // together from more than one chunk. A size of 17 makes the steps drift against the 512-byte
    // blocks of the base reader.
    for (const size_t chunk : {16, 17, 512, 16384}) {
      for (const size_t window : {16, 17, 512, 16384}) {
        LogCapture log("ClientUpdate");
        const Outcome o = Apply(pair.base, patch, chunk, window, ContentKey(pair.target));
        ASSERT_EQ(o.result, E_SUCCESS) << pair.name << " chunk " << chunk << " window " << window << " "
                                       << (log.Count() ? log.Lines()[0] : "");
        EXPECT_EQ(fixtures::Md5(o.out), fixtures::Md5(pair.target)) << pair.name << " " << chunk << " " << window;
        EXPECT_EQ(o.out.size(), pair.target.size());
      }
    }
  }
}

TEST(BsPatch, TheOutputIsWrittenInChunksAfterOneSizeQuery) {
  const Pair pair = Pairs()[1];
  const Outcome o = Apply(pair.base, fixtures::MakeZbsdiff(pair.base, pair.target), 4096, 4096, Key());
  ASSERT_EQ(o.result, E_SUCCESS);
  ASSERT_FALSE(o.outputQueries.empty());
  // The size query has to come first: BsPatch calls Begin before it reads a section, and the full
  // new size is known from the header.
  EXPECT_EQ(o.outputQueries[0].kind, uint32_t{QUERY_MAX_SIZE});
  EXPECT_EQ(o.outputQueries[0].maxSize, pair.target.size());
  uint64_t at = 0;
  for (size_t i = 1; i < o.outputQueries.size(); ++i) {
    const QueryParams& q = o.outputQueries[i];
    EXPECT_EQ(q.kind, uint32_t{QUERY_WRITE});
    EXPECT_EQ(q.span.offset, at);
    // Diff and extra runs can end anywhere, yet each write but the last has the full 4096 bytes,
    // because the writer gathers them in a buffer of the chunk size.
    if (i + 1 < o.outputQueries.size()) {
      EXPECT_EQ(q.span.size, 4096u);
    }
    at += q.span.size;
  }
  EXPECT_EQ(at, pair.target.size());

  // An empty new file: the size query and nothing written.
  const Outcome empty = Apply(pair.base, fixtures::MakeZbsdiff(pair.base, {}), 512, 512, ContentKey({}));
  // The output key here is the MD5 of no bytes, so the content check also has to pass when nothing
  // was written.
  ASSERT_EQ(empty.result, E_SUCCESS);
  ASSERT_EQ(empty.outputQueries.size(), 1u);
  EXPECT_EQ(empty.outputQueries[0].maxSize, 0u);
}

class BsPatchFiles : public quarn::testing::TempDirTest {};

// The same run over real files, with the "grown" pair so that both diff and extra bytes are used.
// The patch itself is read from memory, under its own content key.
TEST_F(BsPatchFiles, FileHandlersOnBothSides) {
  const Pair pair = Pairs()[2];
  WriteFile(P("base"), std::string(pair.base.begin(), pair.base.end()));
  const Bytes patch = fixtures::MakeZbsdiff(pair.base, pair.target);
  tzl::RefPtr<FileBufferHandler> base = new FileBufferHandler(P("base"), true, false);
  tzl::RefPtr<MemoryBufferHandler> patchBytes = MemoryBufferHandler::MakeCopy(patch.data(), patch.size());
  tzl::RefPtr<FileBufferHandler> out = new FileBufferHandler(P("out"), false, false);
  PatchKeyedReader baseReader(base.get(), Key());
  PatchKeyedReader patchReader(patchBytes.get(), quarn::testing::KeyOf(fixtures::Md5(patch)));
  PatchOutputWriter writer(out.get(), ContentKey(pair.target));
  ASSERT_EQ(BsPatch(baseReader, patchReader, writer, 16384, 16384), E_SUCCESS);
  // The handler is closed before the file is read back by its path.
  out->Close(false);
  EXPECT_EQ(ReadFile(P("out")), std::string(pair.target.begin(), pair.target.end()));
}

TEST(BsPatch, SignMagnitudeNumbers) {
  const uint8_t minusFive[8] = {5, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(DecodeSignMagnitude(minusFive), -5);
  const uint8_t minusZero[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(DecodeSignMagnitude(minusZero), 0);
  // All 63 magnitude bits are set and the sign bit is clear, the largest number the format can
  // hold.
  const uint8_t largest[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_EQ(DecodeSignMagnitude(largest), INT64_MAX);
  uint8_t written[8];
  // Encodes with the fixtures' writer and decodes with the applier's reader, so the two sides have
  // to agree on the format.
  fixtures::PutSignMagnitude(written, -123456789);
  EXPECT_EQ(DecodeSignMagnitude(written), -123456789);
}

TEST(BsPatch, DiffBytesAddModulo256) {
  fixtures::ZbsdiffParts parts;
  parts.control = {{2, 1, 0}};
  parts.diff = {0xFF, 0x10};
  parts.extra = {0x7E};
  parts.newSize = 3;
  // The triplet {2, 1, 0} takes two diff bytes and one extra byte: 0x02 + 0xFF is 0x101 and gives
  // 0x01, 0xF8 + 0x10 is 0x108 and gives 0x08, and 0x7E is copied.
  const Outcome o = Apply({0x02, 0xF8}, fixtures::EncodeZbsdiff(parts), 16, 16, Key());
  ASSERT_EQ(o.result, E_SUCCESS);
  EXPECT_EQ(o.out, (Bytes{0x01, 0x08, 0x7E}));
}

// Diff bytes whose base position lies before the base's start or past its end are added to 0,
// that is taken as they are; nothing outside the base is read.
TEST(BsPatch, DiffBytesOutsideTheBaseAreTakenAsTheyAre) {
  const Bytes base = {0x10, 0x20, 0x30, 0x40};
  struct Row {
    const char* name;
    std::vector<fixtures::ZbsdiffTriplet> control;
    Bytes out;
  };
  // Every diff byte is 1, so a byte inside the base comes out as base + 1.
  const std::vector<Row> rows = {
      {"run crossing the start", {{0, 0, -2}, {4, 0, 0}}, {0x01, 0x01, 0x11, 0x21}},
      {"run crossing the end", {{0, 0, 2}, {4, 0, 0}}, {0x31, 0x41, 0x01, 0x01}},
      {"run past the end", {{0, 0, 1 << 30}, {4, 0, 0}}, {0x01, 0x01, 0x01, 0x01}},
      {"run around the whole base", {{0, 0, -1}, {6, 0, 0}}, {0x01, 0x11, 0x21, 0x31, 0x41, 0x01}},
  };
  // In each row the first triplet writes nothing and just moves the base position. Crossing the
  // start, the run covers positions -2 to 1: the first two bytes are the bare 1, then 0x10 and
  // 0x20 become 0x11 and 0x21.
  for (const Row& row : rows) {
    fixtures::ZbsdiffParts parts;
    parts.control = row.control;
    parts.diff.assign(row.out.size(), 1);
    parts.newSize = static_cast<int64_t>(row.out.size());
    // Chunks of 1 put every byte in a step of its own, and chunks of 3 end at places unrelated to
    // the base's edges. With 16 the whole run fits in one chunk, so only the edges of the base can
    // split it.
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{16}}) {
      const Outcome o = Apply(base, fixtures::EncodeZbsdiff(parts), chunk, chunk, Key());
      ASSERT_EQ(o.result, E_SUCCESS) << row.name << " chunk " << chunk;
      EXPECT_EQ(o.out, row.out) << row.name << " chunk " << chunk;
    }
  }
}

// A patch from parts with a hand-made control section.
Bytes Scripted(std::vector<fixtures::ZbsdiffTriplet> control, int64_t newSize, size_t diffBytes = 64,
               size_t extraBytes = 64) {
  // The section lengths do not follow from the triplets, so a caller can ask for more bytes than a
  // section holds. Diff bytes are 1 and extra bytes 2.
  fixtures::ZbsdiffParts parts;
  parts.control = std::move(control);
  parts.diff.assign(diffBytes, 1);
  parts.extra.assign(extraBytes, 2);
  parts.newSize = newSize;
  return fixtures::EncodeZbsdiff(parts);
}

// Overwrites one header number in place: offset 8 is the control size, 16 the diff size and 24 the
// new size.
void SetNumber(Bytes& patch, size_t at, int64_t value) { fixtures::PutSignMagnitude(&patch[at], value); }

TEST(BsPatch, HostilePatchesEndWithADataErrorInTime) {
  const Bytes base = fixtures::PseudoRandomBytes(20, 4096);
  const Bytes good = Scripted({{64, 64, 0}}, 128);
  // The unchanged patch must work, 64 diff and 64 extra bytes making 128, so that a failure below
  // comes from what its row changes.
  ASSERT_EQ(ApplyWithin(base, good).result, E_SUCCESS);
  const Bytes controlZ = fixtures::ZlibCompress(fixtures::ControlBytes({{64, 64, 0}}));
  const Bytes diffZ = fixtures::ZlibCompress(Bytes(64, 1)), extraZ = fixtures::ZlibCompress(Bytes(64, 2));
  struct Row {
    const char* name;
    Bytes patch;
    const char* message;
  };
  // Each edit works on its own copy, so the rows do not affect one another.
  const auto edited = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  Bytes garbage = diffZ;
  // The first 2 bytes are the zlib header and stay as they are, so the damage lies in the
  // compressed data behind it.
  for (size_t i = 2; i < garbage.size(); ++i) garbage[i] ^= 0x5A;
  // Triplets that make no progress, a hundred thousand of them, until the control section ends.
  const std::vector<fixtures::ZbsdiffTriplet> zeroTriplets(100000, {0, 0, 0});
  // Some failures come only after output has been written. With "too few triplets" 64 of 128 bytes
  // are written before the control section runs out, and the promised gigabyte ends the same way
  // after 128 bytes. "Base seek overflowing" has used 1 base byte when it adds INT64_MAX, one more
  // than the position can hold.
  const std::vector<Row> rows = {
      {"magic", edited([](Bytes& b) { b[7] = '2'; }), "failed to read the patch info: E_DATA_ERROR"},
      {"header cut", Bytes(good.begin(), good.begin() + 20), "failed to read the patch info"},
      {"negative control size", edited([&](Bytes& b) { SetNumber(b, 8, -1); }), "failed to read the patch info"},
      {"negative diff size", edited([&](Bytes& b) { SetNumber(b, 16, -5); }), "failed to read the patch info"},
      {"negative new size", edited([&](Bytes& b) { SetNumber(b, 24, -128); }), "failed to read the patch info"},
      {"sections past the patch", edited([&](Bytes& b) { SetNumber(b, 16, 1 << 20); }),
       "failed to read the patch info"},
      {"diff length past the new size", Scripted({{129, 0, 0}}, 128), "diffBytes 129, newSize 128"},
      {"negative diff length", Scripted({{-1, 64, 0}}, 128), "diffBytes -1"},
      {"negative extra length", Scripted({{64, -64, 0}}, 128), "found the abnormal size problem"},
      {"extra length past the new size", Scripted({{64, 65, 0}}, 128), "found the abnormal size problem"},
      {"base seek overflowing", Scripted({{1, 0, INT64_MAX}, {1, 0, 0}}, 2), "found the abnormal size problem"},
      {"too few triplets", Scripted({{64, 0, 0}}, 128), "failed to read a control data triplet"},
      {"control section cut",
       fixtures::AssembleZbsdiff(Bytes(controlZ.begin(), controlZ.begin() + 4), diffZ, extraZ, 128),
       "failed to read a control data triplet"},
      {"diff section short", Scripted({{64, 64, 0}}, 128, 63), "failed to get the diff data"},
      {"extra section short", Scripted({{64, 64, 0}}, 128, 64, 10), "failed to read new data"},
      {"extra section missing", fixtures::AssembleZbsdiff(controlZ, diffZ, {}, 128), "failed to read new data"},
      {"diff section corrupt", fixtures::AssembleZbsdiff(controlZ, garbage, extraZ, 128),
       "failed to get the diff data"},
      {"a gigabyte promised", Scripted({{64, 64, 0}}, int64_t{1} << 30), "failed to read a control data triplet"},
      {"empty triplets without end", Scripted(zeroTriplets, 2), "failed to read a control data triplet"},
  };
  for (const auto& row : rows) {
    LogCapture log("ClientUpdate");
    // The output key is empty, so E_DATA_ERROR cannot come from the content check and has to come
    // from the patch itself. The message then tells which step refused it.
    const Outcome o = ApplyWithin(base, row.patch);
    EXPECT_EQ(o.result, E_DATA_ERROR) << row.name;
    EXPECT_TRUE(log.Contains(row.message)) << row.name << ": " << (log.Count() ? log.Lines()[0] : "");
  }
  // A triplet that would pass the new size writes none of its bytes.
  EXPECT_TRUE(ApplyWithin(base, Scripted({{129, 0, 0}}, 128)).out.empty());
}

TEST(BsPatch, AnOutputThatIsNotTheContentIsRefused) {
  const Pair pair = Pairs()[1];
  const Bytes patch = fixtures::MakeZbsdiff(pair.base, pair.target);
  // The installed base changed since the patch was made: bytes come out, but not the content.
  Bytes changedBase = pair.base;
  // One flipped bit in the base leaves the patch well formed, so each step succeeds and only the
  // final hash can tell the difference.
  changedBase[100] ^= 1;
  LogCapture log("ClientUpdate");
  const Outcome o = ApplyWithin(changedBase, patch, ContentKey(pair.target));
  EXPECT_EQ(o.result, E_DATA_ERROR);
  // The second digest is worked out from the bytes that reached the output, so the log has to name
  // what was really written.
  EXPECT_TRUE(log.Contains("BsPatch: the patched data does not match its content key: " +
                           fixtures::Hex(fixtures::Md5(pair.target)) + ", MD5 " + fixtures::Hex(fixtures::Md5(o.out))));
  // The same patch on the right base succeeds, which leaves the changed base as the one cause of
  // the failure above.
  EXPECT_EQ(ApplyWithin(pair.base, patch, ContentKey(pair.target)).result, E_SUCCESS);
}

TEST(BsPatch, HandlerFailuresAreReturned) {
  const Pair pair = Pairs()[1];
  const Bytes patch = fixtures::MakeZbsdiff(pair.base, pair.target);
  // One failure to inject: the handler given by side answers queries of exactly this kind with
  // answer, and BsPatch has to return that result unchanged.
  struct Row {
    const char* name;
    int side;  // 0 base, 1 patch, 2 output
    uint32_t kind;
    Result answer;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"patch header", 1, QUERY_READ | QUERY_SIZE, E_IO_ERROR, "failed to read the patch info: E_IO_ERROR"},
      {"size query", 2, QUERY_MAX_SIZE, E_DISK_FULL, "failed to allocate: E_DISK_FULL, size "},
      {"a write", 2, QUERY_WRITE, E_DISK_FULL, "failed to write"},
      {"base", 0, QUERY_READ, E_IO_ERROR, "failed to get the base data: E_IO_ERROR"},
      {"patch sections", 1, QUERY_READ, E_CANCEL, "failed to read a control data triplet: E_CANCEL"},
  };
  for (const auto& row : rows) {
    tzl::RefPtr<RecordingHandler> h[3] = {new RecordingHandler(pair.base), new RecordingHandler(patch),
                                          new RecordingHandler({})};
    h[row.side]->SetHook([&](const QueryParams& q, QueryResult* r) {
      // Kinds are compared whole, not bit by bit. The header read asks for QUERY_READ and
      // QUERY_SIZE together, so the "patch sections" row, with QUERY_READ alone, lets the header
      // through and fails at the first control read.
      if (q.kind != row.kind) return false;
      r->result = row.answer;
      return true;
    });
    PatchKeyedReader b(h[0].get(), Key()), p(h[1].get(), Key());
    PatchOutputWriter w(h[2].get(), Key());
    LogCapture log("ClientUpdate");
    EXPECT_EQ(BsPatch(b, p, w, 4096, 4096), row.answer) << row.name;
    EXPECT_TRUE(log.Contains(row.message)) << row.name << ": " << (log.Count() ? log.Lines()[0] : "");
  }
  // Reads carry the reader's options plus 0x80 and its own context.
  tzl::RefPtr<RecordingHandler> base = new RecordingHandler(pair.base);
  PatchKeyedReader reader(base.get(), quarn::testing::KeyOf(Bytes(16, 3)), 0x1000);
  // The temporary buffer lives until the end of this statement, which is long enough for the read.
  reader.Query(QUERY_READ, 0, 10, Bytes(10).data());
  EXPECT_EQ(base->Queries()[0].hints, 0x1080u);
  EXPECT_EQ(base->Queries()[0].key, quarn::testing::KeyOf(Bytes(16, 3)));
  EXPECT_NE(base->Queries()[0].context, nullptr);
  PatchOutputWriter writer(base.get(), Key());
  // Sizes are checked before anything is read, so it does not matter that one reader stands in for
  // both base and patch.
  EXPECT_EQ(BsPatch(reader, reader, writer, 0, 16), E_INVALID_ARGUMENT);
  EXPECT_EQ(BsPatch(reader, reader, writer, 16, BSPATCH_MAX_CHUNK_SIZE + 1), E_INVALID_ARGUMENT);
}

// Follows the reader through one sequence of requests, in which each result depends on the ones
// before. windowReads and blockReads show whether an answer came from the window, from a cached
// block or from a new read.
TEST(BsPatchBaseReader, FourShortReadsAwayFromTheWindowComeFromTheCacheTheFifthMovesIt) {
  const Bytes base = fixtures::PseudoRandomBytes(30, 100000);
  tzl::RefPtr<RecordingHandler> handler = new RecordingHandler(base);
  PatchKeyedReader keyed(handler.get(), Key());
  PatchBaseReader reader(keyed, 16384);
  const uint8_t* data = nullptr;
  size_t got = 0;
  const auto expectBytes = [&](int64_t at, size_t n) {
    // An ASSERT in a lambda leaves just the lambda. Here it keeps memcmp from comparing n bytes
    // when fewer were handed out.
    ASSERT_EQ(got, n);
    EXPECT_EQ(std::memcmp(data, base.data() + at, n), 0);
  };
  ASSERT_EQ(reader.Get(0, 100, &data, &got), E_SUCCESS);  // the first request reads a window
  expectBytes(0, 100);
  EXPECT_EQ(reader.windowReads(), 1u);
  // The window covers bytes 0 to 16383, so from 16000 there are 384 of the 500 wanted bytes left.
  ASSERT_EQ(reader.Get(16000, 500, &data, &got), E_SUCCESS);  // inside it: up to its end
  expectBytes(16000, 384);
  // 50000 lies 336 bytes into its 512-byte block and so yields 176 bytes; 50020, in the same
  // block, yields 156. 90100 is 500 bytes in and yields just 12.
  const int64_t away[4] = {50000, 70010, 90100, 50020};
  for (int64_t at : away) {
    ASSERT_EQ(reader.Get(at, 200, &data, &got), E_SUCCESS);
    // The answer stops at the end of the 512-byte block.
    expectBytes(at, std::min<size_t>(200, 512 - static_cast<size_t>(at % 512)));
  }
  EXPECT_EQ(reader.windowReads(), 1u);
  EXPECT_EQ(reader.blockReads(), 3u);  // 50000 and 50020 share a block
  // The fifth short request in a row outside the window. It moves the window to 80000, which then
  // reaches up to 96384.
  ASSERT_EQ(reader.Get(80000, 100, &data, &got), E_SUCCESS);
  expectBytes(80000, 100);
  EXPECT_EQ(reader.windowReads(), 2u);
  // 96000 to 96299 lies inside the moved window, so no further window read is counted.
  ASSERT_EQ(reader.Get(80000 + 16000, 300, &data, &got), E_SUCCESS);  // the window starts there now
  EXPECT_EQ(reader.windowReads(), 2u);
  expectBytes(96000, 300);
  // A long read away from the window moves it at once.
  ASSERT_EQ(reader.Get(20000, 1000, &data, &got), E_SUCCESS);
  EXPECT_EQ(reader.windowReads(), 3u);
  expectBytes(20000, 1000);
  // At and beyond the end: no bytes; before the start: an error.
  ASSERT_EQ(reader.Get(100000, 1000, &data, &got), E_SUCCESS);
  // Success with no bytes is how BsPatch learns that a run has passed the end of the base; it then
  // takes the diff bytes as they are.
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(reader.Get(99990, 100, &data, &got), E_SUCCESS);
  expectBytes(99990, 10);
  // BsPatch deals with positions before the start itself and does not pass them to Get.
  EXPECT_EQ(reader.Get(-1, 10, &data, &got), E_DATA_ERROR);
}

TEST(BsPatchOutputWriter, BufferedAndUnbufferedWrites) {
  // A buffer size of 0 sends each write straight to the handler; 10 makes the writer gather bytes
  // first.
  for (const size_t buffer : {size_t{0}, size_t{10}}) {
    tzl::RefPtr<RecordingHandler> handler = new RecordingHandler({});
    const Bytes data = fixtures::PseudoRandomBytes(40, 25);
    PatchOutputWriter w(handler.get(), ContentKey(data));
    ASSERT_EQ(w.Begin(25, buffer), E_SUCCESS);
    ASSERT_EQ(w.Write(data.data(), 7), E_SUCCESS);
    // With the buffer of 10, three of these 18 bytes join the first 7 to fill it, ten more fill it
    // again, and 5 remain. Unbuffered, the handler sees 7 and 18.
    ASSERT_EQ(w.Write(data.data() + 7, 18), E_SUCCESS);
    ASSERT_EQ(w.Flush(), E_SUCCESS);
    EXPECT_EQ(handler->data(), data);
    std::vector<uint64_t> sizes;
    for (const auto& q : handler->Queries()) {
      if (q.kind == QUERY_WRITE) sizes.push_back(q.span.size);
    }
    EXPECT_EQ(sizes, buffer ? (std::vector<uint64_t>{10, 10, 5}) : (std::vector<uint64_t>{7, 18}));
    uint8_t digest[16];
    // The digest has to come out the same in both modes, however the bytes were cut into writes.
    EXPECT_TRUE(w.ContentMatches(digest));
  }
}

}  // namespace
}  // namespace quarn
