// Analytic record lines → telemetry messages: splitting, parser choice, every parser's table,
// the fixed pairs, and lines taken from the diagnostics log itself.
#include "content/telemetry/telemetry_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

namespace quarn {
namespace {

// What reached the sink: type name and short text of each message.
struct Received {
  std::vector<std::pair<std::string, std::string>> messages;
  // The returned callable keeps a pointer to this object, so a Received must outlive the
  // dispatcher that holds its sink; the tests declare it first. Name and text are copied out
  // because the message belongs to a parser that is gone once Dispatch returns.
  TelemetryRecordDispatcher::Sink Sink() {
    return [this](const google::protobuf::Message& m) { messages.emplace_back(m.GetTypeName(), m.ShortDebugString()); };
  }
};

// Pairs are compared in order. "a=1||b=2=3|" has three bars and so four pairs: the doubled bar
// gives an empty one, "b=2=3" keeps "2=3" as its value, and the closing bar gives another empty
// one. In "|x" an empty piece and a piece without '=' end up as the same pair, while "=v" keeps
// its value under an empty key.
TEST(TelemetryRecord, SplittingKeepsEmptyPiecesAndCutsAtTheFirstEquals) {
  using P = std::pair<std::string, std::string>;
  const std::vector<std::pair<std::string, TelemetryRecord>> rows = {
      {"", {P{"", ""}}},
      {"a=1", {P{"a", "1"}}},
      {"a=1||b=2=3|", {P{"a", "1"}, P{"", ""}, P{"b", "2=3"}, P{"", ""}}},
      {"|x", {P{"", ""}, P{"", ""}}},
      {"=v|k=", {P{"", "v"}, P{"k", ""}}},
      {"span={offset=1,size=2}", {P{"span", "{offset=1,size=2}"}}},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(ParseTelemetryRecord(text), expected) << text;
}

// One line and the message it must give. The text lists fields in the order of their numbers in
// the message, not of their arrival, which is why product leads although it is fed last.
struct Row {
  const char* line;
  const char* type;  // nullptr: nothing is sent
  const char* text;
};

// Runs all rows through the same dispatcher, so a row also shows that nothing of the previous
// record is left behind.
void Check(TelemetryRecordDispatcher& d, Received& got, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Each row counts only its own messages.
    got.messages.clear();
    d.Dispatch(row.line);
    if (!row.type) {
      // The streamed part is evaluated only when the expectation fails, and then messages[0]
      // exists.
      EXPECT_TRUE(got.messages.empty()) << row.line << " gave " << got.messages[0].second;
      continue;
    }
    // Must be an ASSERT, as the next lines index messages[0]. A failure leaves Check, so the
    // remaining rows of that table are not run.
    ASSERT_EQ(got.messages.size(), 1u) << row.line;
    EXPECT_EQ(got.messages[0].first, std::string("Halvorn.Telemetry.Distribution.Quarn.") + row.type) << row.line;
    EXPECT_EQ(got.messages[0].second, row.text) << row.line;
  }
}

// Each line comes from the table and unregistered kinds show up as Unrecognized. For performance
// records, totalbytes=0 with a hostname is not sent, while num404=2 is enough even with the other
// counts at zero. A status placed before the pattern pair rejects the proxy record. In "a=1|b" the
// piece "b" has become an empty pair, so the catch-all appends "=|" and data reads "|a=1|=|".
TEST(TelemetryRecordDispatcher, RecordsOfTheSystem) {
  Received got;
  TelemetryRecordDispatcher d(got.Sink(), "product=wks", true, true);
  Check(
      d, got,
      {
          {"level=info|subsystem=tzl_downloader", nullptr, ""},
          {"level=info|subsystem=tzl_downloader|summary=performance|hostname=h|totalbytes=0", nullptr, ""},
          {"level=info|subsystem=tzl_downloader|summary=performance|hostname=h|totalbytes=12", "DownloadPerformance",
           "product: \"wks\" hostname: \"h\" total_bytes: 12"},
          {"level=info|subsystem=tzl_downloader|summary=performance|hostip=10.0.0.1|num3xx=0|num4xx=0|num404=2|"
           "num5xx=0",
           "DownloadPerformance",
           "product: \"wks\" hostip: \"10.0.0.1\" error3xx: 0 error4xx: 0 error404: 2 error5xx: 0"},
          {"level=info|subsystem=tzl_downloader|summary=performance|avgthroughput=1.5", nullptr, ""},
          {"level=info|subsystem=tzl_downloader|summary=tls_errors|libtls=x|errors=3", nullptr, ""},
          {"level=WARNING|subsystem=tzl_downloader|source=x|line=7|pattern=transparentProxy|status=FAILED",
           "TransparentProxy", "product: \"wks\" status: \"FAILED\""},
          {"level=WARNING|subsystem=tzl_downloader|source=x|line=7|status=FAILED|pattern=transparentProxy", nullptr,
           ""},
          {"level=WARNING|subsystem=tzl_downloader|source=d.cc|line=9|pattern=transparentProxy|path=/a/b|offset=0|"
           "size=10|status=FLAGGED|host_one=h1|host_two=h2|fallback=1",
           "TransparentProxy",
           "product: \"wks\" status: \"FLAGGED\" server_path: \"/a/b\" host_one: \"h1\" host_two: \"h2\""},
          {"level=ERROR|subsystem=tzl_downloader|source=f.cc|line=1|error=truncated|host=h|path=/p|addr=1.2.3.4|"
           "status=206",
           "TruncatedError", "product: \"wks\" host: \"h\" addr: \"1.2.3.4\" path: \"/p\" status: 206"},
          {"level=ERROR|subsystem=Downloader|source=f.cc|line=1|error=broken|host=h|offset=5", "Unrecognized",
           "product: \"wks\" data: \"|error=broken|host=h|offset=5|\""},
          {"level=info|subsystem=EncodingTable|action=make_non_resident|key=ab|span={offset=1,size=2}", "Unrecognized",
           "product: \"wks\" data: \"|action=make_non_resident|key=ab|span={offset=1,size=2}|\""},
          {"level=info|subsystem=Other|a=1|b", "Unrecognized", "product: \"wks\" data: \"|a=1|=|\""},
          // The fixed pair is fed last and wins.
          {"level=ERROR|subsystem=tzl_downloader|error=truncated|product=other", "TruncatedError", "product: \"wks\""},
          // A second subsystem starts a new parser and drops what the first had.
          {"level=info|subsystem=tzl_downloader|summary=performance|totalbytes=5|subsystem=Other|z=1", "Unrecognized",
           "product: \"wks\" data: \"|z=1|\""},
          // Level and subsystem in the other order, and never both.
          {"subsystem=tzl_downloader|level=info|summary=performance|totalbytes=7", "DownloadPerformance",
           "product: \"wks\" total_bytes: 7"},
          {"level=info|a=1|b=2", nullptr, ""},
          // Kinds are compared exactly.
          {"level=Info|subsystem=tzl_downloader|summary=performance|totalbytes=7", "Unrecognized",
           "product: \"wks\" data: \"|summary=performance|totalbytes=7|\""},
      });
}

// With the catch-all off, a kind whose registration is lost would give silence and fail its row.
// The value 5000000000 does not fit 32 bits, so estimate_bytes has to be read as a 64-bit number.
// The summary is compared whole ("repaired" is refused), and removed_idx is true only for the
// exact text "true": "True" still sets the field, but to false.
TEST(TelemetryRecordDispatcher, EveryParsersTable) {
  Received got;
  // A product other than the "wks" used above shows that the value comes from the constructor's
  // argument.
  TelemetryRecordDispatcher d(got.Sink(), "product=Agent", true, false);
  Check(d, got,
        {
            {"level=info|subsystem=DrumDefrag|summary=defrag|processing_time=12|estimate_bytes=5000000000|"
             "estimate_ratio=0.5|removed_bytes=7|removed_ratio=0.25|defrag_available_bytes=8|defrag_available_ratio=1",
             "Compaction",
             "product: \"Agent\" processing_time: 12 estimated_compaction_bytes: 5000000000 "
             "estimated_compaction_ratio: 0.5 removed_bytes: 7 removed_ratio: 0.25 available_defrag_bytes: 8 "
             "available_defrag_ratio: 1"},
            {"level=info|subsystem=DrumDefrag|summary=other|processing_time=12", nullptr, ""},
            {"level=info|subsystem=GarbageCollection|action=garbage_collection|spans_diff=-3|bytes_diff=-4096",
             "GarbageCollection", "product: \"Agent\" spans_delta: -3 bytes_delta: -4096"},
            {"level=info|subsystem=GarbageCollection|action=other", nullptr, ""},
            {"level=info|subsystem=DRUMRepair|summary=repair|deleted_keys=1|overlapped_spans=2|smaller_than_header=3|"
             "over_max_size=4|overlapped_records=5|unrecognized_records=6|short_records=7|restored_records=8|"
             "restored_index=9|removed_idx=true",
             "RepairDetails",
             "product: \"Agent\" deleted_keys: 1 overlapped_spans: 2 files_smaller_than_header: 3 "
             "files_exceeding_max_size: 4 overlapped_records: 5 unrecognized_records: 6 short_records: 7 "
             "restored_records: 8 restored_indices: 9 removed_index_files: true"},
            {"level=info|subsystem=DRUMRepair|summary=repair|removed_idx=True", "RepairDetails",
             "product: \"Agent\" removed_index_files: false"},
            {"level=info|subsystem=DRUMRepair|summary=repaired", nullptr, ""},
            {"level=ERROR|subsystem=ContainerRepair|product=p|error=e|path=/x|errorcode=-2", "RepairFailure",
             "product: \"Agent\" path: \"/x\" error: \"e\" error_code: -2"},
            {"level=ERROR|subsystem=tzl_downloader|error=other", nullptr, ""},
            // Without the catch-all parser, other kinds are dropped.
            {"level=info|subsystem=Other|a=1|b=2", nullptr, ""},
            // Pieces without '=' and keys a parser has no field for are left out.
            {"level=info|subsystem=tzl_downloader|summary=performance|x|unknown=1|totalbytes=3", "DownloadPerformance",
             "product: \"Agent\" total_bytes: 3"},
        });
}

TEST(TelemetryRecordDispatcher, NumbersAreReadLikeTheCLibraryButSaturate) {
  EXPECT_EQ(TelemetryInteger("  +42abc"), 42);
  EXPECT_EQ(TelemetryInteger("\t-7"), -7);
  EXPECT_EQ(TelemetryInteger("x1"), 0);
  EXPECT_EQ(TelemetryInteger(""), 0);
  // One sign is accepted; the second is already the first other character, so no digits are read.
  EXPECT_EQ(TelemetryInteger("+-5"), 0);
  EXPECT_EQ(TelemetryInteger("2147483647"), INT32_MAX);
  EXPECT_EQ(TelemetryInteger("-2147483648"), INT32_MIN);
  EXPECT_EQ(TelemetryInteger("99999999999"), INT32_MAX);
  // Too long for 64 bits as well, so reading into a wider integer and clamping afterwards would
  // not be enough unless that read saturates too.
  EXPECT_EQ(TelemetryInteger("-99999999999999999999999"), INT32_MIN);
  EXPECT_EQ(TelemetryInteger64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(TelemetryInteger64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(TelemetryInteger64("99999999999999999999"), INT64_MAX);
  // One below the smallest value, where the row two lines up is exactly that value and must come
  // through unchanged.
  EXPECT_EQ(TelemetryInteger64("-9223372036854775809"), INT64_MIN);
  EXPECT_EQ(TelemetryInteger64("5000000000"), 5000000000);
  EXPECT_FLOAT_EQ(TelemetryReal(" 0.25x"), 0.25f);
  EXPECT_EQ(TelemetryReal("none"), 0.0f);
  // 1e300 fits a double but not a float, so saturation here means infinity with the sign kept.
  EXPECT_TRUE(std::isinf(TelemetryReal("1e300")) && TelemetryReal("1e300") > 0);
  EXPECT_TRUE(std::isinf(TelemetryReal("-1e300")) && TelemetryReal("-1e300") < 0);
  Received got;
  // The same limit seen through the whole path: a status of 99999999999 leaves as 2147483647.
  TelemetryRecordDispatcher d(got.Sink(), "", true, false);
  Check(d, got,
        {{"level=ERROR|subsystem=tzl_downloader|error=truncated|status=99999999999", "TruncatedError",
          "status: 2147483647"}});
}

TEST(TelemetryRecordDispatcher, RegistrationAndAMissingSink) {
  Received got;
  TelemetryRecordDispatcher d(got.Sink(), "product=wks", true, false);
  // An existing kind keeps its first parser; a new one is used.
  d.Register("info", "tzl_downloader", [] { return std::unique_ptr<IMessageParser>(new UnrecognizedMessageParser); });
  // The catch-all is off, so an Unrecognized message for this kind can come only from this
  // factory.
  d.Register("info", "Mine", [] { return std::unique_ptr<IMessageParser>(new UnrecognizedMessageParser); });
  // Had the second registration replaced the first, the first row would arrive as Unrecognized;
  // instead the download parser refuses summary=x and nothing is sent.
  Check(d, got,
        {{"level=info|subsystem=tzl_downloader|summary=x|totalbytes=3", nullptr, ""},
         {"level=info|subsystem=Mine|k=v", "Unrecognized", "product: \"wks\" data: \"|k=v|\""}});
  // The fallback entry is found but its factory is empty, so the result is null rather than a call
  // of an empty function, which would throw.
  EXPECT_FALSE(d.Lookup("debug", "Other"));
  EXPECT_TRUE(d.Lookup("info", "Mine"));

  // No sink: the records are dropped.
  TelemetryRecordDispatcher none(nullptr, "product=wks", true, true);
  // The catch-all would make a message of this line, so only the missing sink stops it.
  none.Dispatch("level=info|subsystem=Other|a=1|b=2");
}

// Runs body on a thread of its own; a body that does not return in time (a deadlock) fails the
// test and ends the process.
void Within(std::function<void()> body) {
  // Shared with the thread, so the task stays alive whichever side finishes first.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
  std::future<void> done = task->get_future();
  // Detached, because joining would wait forever on a deadlocked body, and destroying a joinable
  // thread terminates the process.
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the dispatch did not return";
    // Leaves without running destructors or exit handlers, which could themselves block on what
    // the stuck thread holds.
    std::_Exit(1);
  }
  // Rethrows in the test's thread whatever the body threw.
  done.get();
}

// The dispatcher attaches itself to the channel here, so logging alone drives it. The whole
// scenario runs under Within, since a sink that logs while the diagnostics lock is held could
// otherwise hang the test run.
TEST(TelemetryRecordDispatcher, LinesOfTheAnalyticChannelAndASinkThatLogs) {
  Within([] {
    // Declared before the dispatcher, so they outlive the sink that refers to them.
    int calls = 0;
    std::string data;
    TelemetryRecordDispatcher d(
        [&](const google::protobuf::Message& m) {
          ++calls;
          data = m.ShortDebugString();
          // Logging from the sink runs inside the diagnostics lock: such lines are dropped,
          // and nothing waits on the lock.
          TZL_LOG(tzl::DIAG_ERROR, "Test", "logged from the sink");
          // With the catch-all on, this line would make a message if it were dispatched, raising
          // calls and overwriting data.
          TZL_ANALYTIC(tzl::DIAG_INFO, "Other", "|from=sink");
        },
        "product=wks", false, true);
    {
      // Two pairs are appended for the two %s of the format, and the expected data shows them in
      // that order.
      tzl::DiagAnalyticRecord r(tzl::DIAG_INFO, "EncodingTable", __FILE__, __LINE__, "|action=make_non_resident%s%s");
      tzl::DiagAppendKeyValue(&r, "key", "00ff");
      tzl::DiagAppendKeyValue(&r, "hash1", "11");
      r.Flush();
    }
    // Exactly one: the record itself, without the line its sink logged.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(data, "product: \"wks\" data: \"|action=make_non_resident|key=00ff|hash1=11|\"");
    // A warning record carries its source and line, which are not data.
    TZL_ANALYTIC(tzl::DIAG_WARNING, "tzl_downloader", "|pattern=transparentProxy%s", "|status=FAILED");
    EXPECT_EQ(calls, 2);
    // The proxy parser wants the pattern as its first data pair, so this passes only because
    // Dispatch skips source and line instead of feeding them.
    EXPECT_EQ(data, "product: \"wks\" status: \"FAILED\"");
    // Plain log lines are not records.
    TZL_LOG(tzl::DIAG_ERROR, "Other", "level=info|subsystem=Other|a=1");
    // The text reads as a valid record and the catch-all would take it, so the unchanged count
    // shows that the channel decides, not the content.
    EXPECT_EQ(calls, 2);
  });
}

}  // namespace
}  // namespace quarn
