// The business-intelligence sink: which properties reach which message field, the request it
// queues and its log line.

#include "analytics/sinks/bi_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/events/event_builder.h"
#include "analytics/events/log_capture_for_test.h"
#include "analytics/sinks/front_with_sinks_for_test.h"

namespace tza::analytics {
namespace {

// Gives each test a log capture and an event rich enough to exercise all five messages. The
// chained EventBuilder calls have no explicit send: by the end of the statement the event has
// reached the front's processor, so a FrontWithSinks must be alive before the builder runs.
class BiSinkTest : public ::testing::Test {
 protected:
  // One event with every property any message knows (and two none knows), ahead of which the
  // event type is set.
  static void SendEverything(const std::string& type, int32_t retail, int32_t beta) {
    // The session id ends up in field 1 of every message and the timestamp, set further down, in
    // field 2; the presence test reads both back.
    SessionInfo session;
    session.session_id = 12345;
    EventBuilder()
        .AddSinkByType("BI")
        .SetEventType(type)
        .SetString({"step", "s"})
        .SetString({"error_type", "t"})
        .SetString({"error_message", "m"})
        .SetString({"context", "c"})
        .SetString({"wickstart_state", "STATE_X"})
        .SetString({"mfil_url", "u"})
        .SetString({"uuid", "id"})
        .SetString({"game_uid", "mesk"})
        .SetString({"game_locale", "enUS"})
        .SetString({"nosuch", "x"})
        .SetInt({"wickstart_version", 3094})
        .SetInt({"old_version", 3094})
        .SetInt({"new_version", 3100})
        .SetInt({"retail_agent_version", retail})
        .SetInt({"beta_agent_version", beta})
        .SetBool({"is_igr_mode", true})
        .SetBool({"is_wickstart_setup", true})
        .SetBool({"is_wickstat_setup", true})
        .SetInt64({"other64", 5})
        .SetHeader(session)
        .SetInt64({"timestamp", 1700000000000000})
        .SetCustomVariables(CustomVariables());
  }

  std::vector<std::string> AnalyticsLog() { return log_.Lines("Analytics"); }

  LogCapture log_;
};

TEST_F(BiSinkTest, FieldPresenceOfEveryMessage) {
  // Each row gives the two agent versions to send and the field numbers expected to be set. The
  // WickstartInstallReport rows show the rule for -1: retail -1 removes field 4, beta -1 removes
  // field 5, and with both at -1 fields 1, 2, 3 and 6 remain. WickstartSelfPatch has five: session
  // id, timestamp, URL and two versions.
  struct Case {
    const char* type;
    int32_t retail, beta;
    std::vector<int> fields;
  } cases[] = {
      {"WickstartError", 42, 5, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"WickstartSelfPatch", 42, 5, {1, 2, 3, 4, 5}},
      {"SessionGenerate", 42, 5, {1, 2, 3}},
      {"WickstartSession", 42, 5, {1, 2, 3, 4, 5, 6, 7, 8}},  // no field for "is_wickstart_setup"
      {"WickstartInstallReport", 42, 5, {1, 2, 3, 4, 5, 6}},
      {"WickstartInstallReport", -1, 5, {1, 2, 3, 5, 6}},
      {"WickstartInstallReport", 42, -1, {1, 2, 3, 4, 6}},
      {"WickstartInstallReport", -1, -1, {1, 2, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.retail) + "/" + std::to_string(c.beta));
    // A new front for each row starts with no recorded requests, so exactly one can be demanded
    // below.
    FrontWithSinks f;
    SendEverything(c.type, c.retail, c.beta);
    ASSERT_EQ(f.processor().requests().size(), 1u);
    ASSERT_EQ(f.processor().queued(), 1u);
    auto m = DecodeBi(*f.processor().requests()[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetTypeName(), std::string("TSLN.BI.") + c.type);
    EXPECT_EQ(SetFields(*m), c.fields);
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    // DecodeBi returns the base Message type, so the fields are read by number through reflection.
    EXPECT_EQ(r->GetUInt64(*m, d->FindFieldByNumber(1)), 12345u);
    EXPECT_EQ(r->GetUInt64(*m, d->FindFieldByNumber(2)), 1700000000000000u);
  }
}

TEST_F(BiSinkTest, RequestCarriesTheWireBytesAndTheFixedHeaders) {
  FrontWithSinks f;
  EventBuilder().AddSinkByType("BI").SetEventType("SessionGenerate").SetString({"uuid", "U"});
  ASSERT_EQ(f.processor().requests().size(), 1u);
  const http::AnalyticsRequest& r = *f.processor().requests()[0];
  EXPECT_EQ(r.url(), kTestBiUrl);
  EXPECT_EQ(r.method_text(), "POST");
  EXPECT_FALSE(r.follow_redirects());
  const http::Headers expected = {{"Content-Type", "text/plain"},
                                  {"ir-exchange", "BIAPI"},
                                  {"irrh-x-proto-message-type", "TSLN.BI.SessionGenerate"}};
  // Compares the whole header set, so an added header fails the test just as a missing one does.
  EXPECT_EQ(r.headers(), expected);
  // In protobuf's wire format 0x1a is 3 << 3 | 2, that is field 3 with a length-delimited value;
  // 0x01 is the length and "U" the text.
  EXPECT_EQ(r.body(), std::string("\x1a\x01U", 3)) << "field 3 alone: nothing else was set";
  EXPECT_EQ(AnalyticsLog(), (std::vector<std::string>{"D Analytics request sent. type=TSLN.BI.SessionGenerate"}));
}

// "early" meets a SinkBI that has no inner sink yet, and the second uuid goes to a SessionGenerate
// sink that the next SetEventType replaces. One request with step alone is left.
TEST_F(BiSinkTest, PropertiesAheadOfTheTypeAndASecondTypeAreDropped) {
  FrontWithSinks f;
  EventBuilder()
      .AddSinkByType("BI")
      .SetString({"uuid", "early"})
      .SetEventType("SessionGenerate")
      .SetString({"uuid", "dropped by the next type"})
      .SetEventType("WickstartSession")
      .SetString({"step", "s"});
  ASSERT_EQ(f.processor().requests().size(), 1u);
  auto m = DecodeBi(*f.processor().requests()[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetTypeName(), "TSLN.BI.WickstartSession");
  EXPECT_EQ(m->ShortDebugString(), "step: \"s\"");
}

// "pageview" is a hit type of the GA sink and has no entry in the BI registry, so there is no
// inner sink to dispatch. The second block sends a known message through a front built with
// enabled false. The log check at the end covers both blocks.
TEST_F(BiSinkTest, UnknownMessageOrSwitchOffSendsAndLogsNothing) {
  {
    FrontWithSinks f;
    EventBuilder().AddSinkByType("BI").SetEventType("pageview").SetString({"step", "s"});
    EXPECT_EQ(f.processor().queued(), 0u);
  }
  {
    FrontWithSinks f(false);
    EventBuilder().AddSinkByType("BI").SetEventType("SessionGenerate").SetString({"uuid", "U"});
    EXPECT_EQ(f.processor().queued(), 0u);
  }
  EXPECT_TRUE(AnalyticsLog().empty());
}

TEST_F(BiSinkTest, VerboseLogsTheTextForm) {
  auto events = std::make_shared<SinkRegistry>();
  RegisterBiEventSinks(*events, "http://bi.test/x");
  RecordingProcessor processor;
  std::shared_ptr<Sink> sink = MakeBiSink(events);
  // Options go in ahead of the event type, because SetEventType copies them into the message sink;
  // in the other order the packet text would be missing from the log.
  sink->SetOptions({true, true, false});
  sink->SetEventType("WickstartSelfPatch");
  sink->SetInt({"new_version", 3100});
  sink->Dispatch(processor);
  ASSERT_EQ(processor.requests().size(), 1u);
  // DebugString ends each field with a line break, which is why the expected line has one too.
  EXPECT_EQ(AnalyticsLog(),
            (std::vector<std::string>{
                "D Analytics request sent. type=TSLN.BI.WickstartSelfPatch, packet=new_version: 3100\n"}));
}

TEST(BiSinkRegistry, TheFiveMessagesAreRegisteredByName) {
  SinkRegistry events;
  RegisterBiEventSinks(events, "http://bi.test/x");
  for (const char* name :
       {"WickstartSelfPatch", "WickstartInstallReport", "WickstartSession", "WickstartError", "SessionGenerate"}) {
    EXPECT_TRUE(events.Contains(name)) << name;
  }
  EXPECT_FALSE(events.Contains("ClientRunOnStartup"));
}

}  // namespace
}  // namespace tza::analytics
