// The measurement-protocol sink: payloads, the validation table, dimensions and metrics, and the
// hit counter.

#include "analytics/sinks/mp_sink.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/events/event_builder.h"
#include "analytics/events/log_capture_for_test.h"
#include "analytics/sinks/front_with_sinks_for_test.h"

namespace tza::analytics {
namespace {

SessionInfo Session() {
  SessionInfo s;
  s.version = "1.18.3.3094";
  s.locale = "enUS";
  s.region = "us";
  s.client_id = "8B3E2A1C-0D4F-4E6A-9B7C-112233445566";
  return s;
}

// The payload with the counter's value replaced by "N".
std::string WithoutCounter(const std::string& payload) {
  // The counter differs from hit to hit, so it has to go before a payload can be compared with a
  // fixed text. The second search starts after the three characters of "&z=", so it finds the
  // ampersand that ends the digits: "v=1&z=12&an=a" becomes "v=1&z=N&an=a". Another parameter must
  // follow the counter, because substr throws when end is npos.
  const size_t z = payload.find("&z=");
  if (z == std::string::npos) return payload;
  const size_t end = payload.find('&', z + 3);
  return payload.substr(0, z) + "&z=N" + payload.substr(end);
}

// std::stoi stops at the first character that is not a digit, so the parameters after the counter
// do no harm: "&z=12&an=a" gives 12. A payload without a counter gives -1, which the counter test
// rejects because it expects at least 1.
int CounterOf(const std::string& payload) {
  const size_t z = payload.find("&z=");
  return z == std::string::npos ? -1 : std::stoi(payload.substr(z + 3));
}

// GoogleTest makes a new fixture for each test, so the log and the queue start fresh there. Tests
// that loop over a table share one fixture across the rows and must reset both themselves.
class MpSinkTest : public ::testing::Test {
 protected:
  std::vector<std::string> MpLog() { return log_.Lines("Analytics_MP"); }
  // The payloads queued so far.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const auto& r : f_.processor().requests()) out.push_back(r->body());
    return out;
  }

  LogCapture log_;
  FrontWithSinks f_;
};

// The values are those of Session() after percent-encoding, and z=N matches what WithoutCounter
// leaves. The optional ua, cd and cm parameters come after ul and before the hit type, so a case
// can append them to this text.
constexpr char kHeader[] =
    "v=1&tid=UA-71385137-4&cid=8B3E2A1C-0D4F-4E6A-9B7C-112233445566&z=N&an=%2FAPP%2Fwickstart&av=1.18.3.3094&ul=enUS";

TEST_F(MpSinkTest, PayloadGoldens) {
  struct Case {
    const char* name;
    std::function<void(EventBuilder&)> fill;
    std::string payload;
  } cases[] = {
      {"session pageview",
       [](EventBuilder& b) {
         b.SetEventType("pageview").SetString({"pageview", "/setup-start/"});
       },
       std::string(kHeader) + "&t=pageview&dh=us.www.test&dp=%2Fsetup-start%2F"},
      {"language pageview",
       [](EventBuilder& b) {
         b.SetEventType("pageview").SetString({"pageview", "/install/language-selection/"});
       },
       std::string(kHeader) + "&t=pageview&dh=us.www.test&dp=%2Finstall%2Flanguage-selection%2F"},
      {"pageview with title",
       [](EventBuilder& b) {
         b.SetEventType("pageview").SetString({"pageview", "/p/"}).SetString({"title", "A & B"});
       },
       std::string(kHeader) + "&t=pageview&dh=us.www.test&dp=%2Fp%2F&dt=A%20%26%20B"},
      {"error impression",
       [](EventBuilder& b) {
         // The label mixes both kinds of characters: letters and ~ _ . - pass unchanged, while the
         // space, slash and ampersand are escaped. The accented letter is two UTF-8 bytes and each
         // is escaped by itself, giving %C3%A9.
         b.SetEventType("event")
             .SetString({"category", "App_Error"})
             .SetString({"action", "error-impression"})
             .SetString({"label", "a b/c&d\xc3\xa9~_.-"});
       },
       std::string(kHeader) + "&t=event&ec=App_Error&ea=error-impression&el=a%20b%2Fc%26d%C3%A9~_.-"},
      {"event with a value, no label",
       [](EventBuilder& b) {
         b.SetEventType("event").SetString({"category", "c"}).SetString({"action", "a"}).SetInt({"value", 5});
       },
       std::string(kHeader) + "&t=event&ec=c&ea=a&ev=5"},
      {"event value -1",
       [](EventBuilder& b) {
         // A value of -1 counts as no value: the payload has no ev parameter at all, where 5 in
         // the case before gives &ev=5.
         b.SetEventType("event").SetString({"category", "c"}).SetString({"action", "a"}).SetInt({"value", -1});
       },
       std::string(kHeader) + "&t=event&ec=c&ea=a"},
      {"screenview",
       [](EventBuilder& b) {
         b.SetEventType("screenview").SetString({"screen", "main menu"});
       },
       std::string(kHeader) + "&t=screenview&cd=main%20menu"},
      {"user agent override",
       [](EventBuilder& b) {
         // The override is set after the hit type, yet ua stands before t in the payload, so the
         // order of parameters does not follow the order of the calls. It travels in the body
         // only; the header check below still finds nothing but the content type.
         b.SetEventType("screenview").SetString({"screen", "s"}).SetString({"user_agent_override", "X/1 (y)"});
       },
       std::string(kHeader) + "&ua=X%2F1%20%28y%29&t=screenview&cd=s"},
      {"dimensions and metrics",
       [](EventBuilder& b) {
         // Parameters come out by rising index, dimensions before metrics, whatever the order of
         // the calls. Only the first digit of the name counts, so "dimension10" lands in cd1. A
         // true flag is sent as 1. The upper-case name and index 0 leave nothing in the payload.
         b.SetEventType("screenview")
             .SetString({"screen", "s"})
             .SetString({"dimension5", "a b"})
             .SetBool({"dimension3", true})
             .SetString({"DIMENSION7", "ignored"})
             .SetString({"dimension10", "index 1"})
             .SetInt({"metric2", 40})
             .SetInt({"metric0", 1});
       },
       std::string(kHeader) + "&cd1=index%201&cd3=1&cd5=a%20b&cm2=40&t=screenview&cd=s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.processor().Clear();
    {
      // The inner block ends the builder's life before the queue is looked at. The timestamp and
      // the custom variables are set here as well, and the goldens show that they add nothing to
      // this sink's payload.
      EventBuilder b;
      b.AddSinkByType("GA");
      c.fill(b);
      b.SetHeader(Session()).SetInt64(KeyInt64Pair::MakeTimestamp()).SetCustomVariables(CustomVariables());
    }
    // This must be an ASSERT, because the lines below index the first payload and request.
    ASSERT_EQ(Payloads().size(), 1u);
    EXPECT_EQ(WithoutCounter(Payloads()[0]), c.payload);
    const http::AnalyticsRequest& r = *f_.processor().requests()[0];
    EXPECT_EQ(r.url(), kTestMpUrl);
    EXPECT_EQ(r.method_text(), "POST");
    // The whole header list is compared, so an extra header fails the test just as a missing one
    // does.
    EXPECT_EQ(r.headers(), (http::Headers{{"Content-Type", "text/plain"}}));
  }
}

// Each value here holds characters that would split or end a parameter if copied raw. Encoded, the
// "&uid=x" inside the client id becomes %26uid%3Dx and stays part of cid, while the real user id
// 77 appears as the one uid parameter.
TEST_F(MpSinkTest, OutsideValuesCannotAddParameters) {
  SessionInfo s = Session();
  s.client_id = "1.2&uid=x&t=event";  // from the download stamp
  s.locale = "en US";
  s.region = "eu&dp=x";
  s.user_id = 77;
  { EventBuilder().AddSinkByType("GA").SetEventType("pageview").SetString({"pageview", "/p/"}).SetHeader(s); }
  ASSERT_EQ(Payloads().size(), 1u);
  EXPECT_EQ(WithoutCounter(Payloads()[0]),
            "v=1&tid=UA-71385137-4&cid=1.2%26uid%3Dx%26t%3Devent&z=N&an=%2FAPP%2Fwickstart&av=1.18.3.3094"
            "&ul=en%20US&uid=77&t=pageview&dh=eu%26dp%3Dx.www.test&dp=%2Fp%2F");
}

// Each row spoils one thing in an otherwise valid hit. The log must then hold exactly one line, so
// a second complaint about the same hit fails the row too. An unknown event type ends with the
// same warning as no type at all.
TEST_F(MpSinkTest, ValidationTable) {
  struct Case {
    const char* name;
    // Edits a copy of the good session before it reaches the builder, so a row cannot affect the
    // next one.
    std::function<void(SessionInfo&)> session;
    std::function<void(EventBuilder&)> fill;
    const char* warning;
  } cases[] = {
      {"no hit type", [](SessionInfo&) {}, [](EventBuilder&) {},
       "W Pre-dispatch validation failed: no protocol has not been specified."},
      {"no version", [](SessionInfo& s) { s.version.clear(); },
       [](EventBuilder& b) {
         b.SetEventType("screenview").SetString({"screen", "s"});
       },
       "W Pre-dispatch validation failed: [Header] missing application version"},
      {"no client id", [](SessionInfo& s) { s.client_id.clear(); },
       [](EventBuilder& b) {
         b.SetEventType("screenview").SetString({"screen", "s"});
       },
       "W Pre-dispatch validation failed: [Header] missing client id"},
      {"event without category", [](SessionInfo&) {},
       [](EventBuilder& b) {
         b.SetEventType("event").SetString({"action", "a"});
       },
       "W Pre-dispatch validation failed: [Event] missing category"},
      {"event without action", [](SessionInfo&) {},
       [](EventBuilder& b) {
         b.SetEventType("event").SetString({"category", "c"});
       },
       "W Pre-dispatch validation failed: [Event] missing action"},
      {"pageview without page", [](SessionInfo&) {}, [](EventBuilder& b) { b.SetEventType("pageview"); },
       "W Pre-dispatch validation failed: [Pageview] missing page"},
      {"pageview without region", [](SessionInfo& s) { s.region.clear(); },
       [](EventBuilder& b) {
         b.SetEventType("pageview").SetString({"pageview", "/p/"});
       },
       "W Pre-dispatch validation failed: [Pageview] missing region"},
      {"screenview without screen", [](SessionInfo&) {}, [](EventBuilder& b) { b.SetEventType("screenview"); },
       "W Pre-dispatch validation failed: [Screenview] missing screen"},
      {"unknown type keeps none", [](SessionInfo&) {}, [](EventBuilder& b) { b.SetEventType("WickstartError"); },
       "W Pre-dispatch validation failed: no protocol has not been specified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both checks below look at totals, so lines or requests left by the previous row would fail
    // this one.
    log_.Reset();
    f_.processor().Clear();
    SessionInfo s = Session();
    c.session(s);
    {
      EventBuilder b;
      b.AddSinkByType("GA");
      c.fill(b);
      b.SetHeader(s);
    }
    EXPECT_EQ(f_.processor().queued(), 0u);
    EXPECT_EQ(MpLog(), (std::vector<std::string>{c.warning}));
  }
}

// The sink is built by hand because the tracking id, host and application name are constructor
// arguments and not part of the session. The hit is a pageview since the missing host is reported
// by the pageview check.
TEST_F(MpSinkTest, HeaderChecksOfTheSinkItself) {
  struct Case {
    const char* tracking_id;
    const char* document_host;
    const char* application_name;
    const char* warning;
  } cases[] = {
      {"UA-1", "h", "", "W Pre-dispatch validation failed: [Header] missing application name"},
      {"", "h", "app", "W Pre-dispatch validation failed: [Header] missing tracking id"},
      {"UA-1", "", "app", "W Pre-dispatch validation failed: [Pageview] missing host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    log_.Reset();
    RecordingProcessor processor;
    SinkMP sink("http://mp.test/collect", c.tracking_id, c.document_host, c.application_name);
    sink.SetEventType("pageview");
    sink.SetString({"pageview", "/p/"});
    sink.SetHeader(Session());
    sink.Dispatch(processor);
    EXPECT_EQ(processor.queued(), 0u);
    EXPECT_EQ(MpLog(), (std::vector<std::string>{c.warning}));
  }
}

// The first value wins for dimensions and metrics alike, but only the repeated dimension is
// logged: the log holds one line although metric2 was also set twice.
TEST_F(MpSinkTest, SecondDimensionIsKeptOutAndDisabledSinkIsSilent) {
  {
    EventBuilder()
        .AddSinkByType("GA")
        .SetEventType("screenview")
        .SetString({"screen", "s"})
        .SetString({"dimension5", "a b"})
        .SetString({"dimension5", "second"})
        .SetInt({"metric2", 40})
        .SetInt({"metric2", 41})
        .SetHeader(Session());
  }
  ASSERT_EQ(Payloads().size(), 1u);
  // The match runs on to "&t=", which shows that nothing was added between the kept metric and the
  // hit type.
  EXPECT_NE(Payloads()[0].find("&cd5=a%20b&cm2=40&t="), std::string::npos) << Payloads()[0];
  EXPECT_EQ(MpLog(), (std::vector<std::string>{"W A value is already set for dimension at index 5, keeping existing "
                                               "value. existing_value=&cd5=a%20b"}));

  RecordingProcessor processor;
  SinkMP sink("http://mp.test/collect", kMpTrackingId, "h", kMpApplicationName);
  // This sink has no hit type, so it would log a validation warning if it were enabled. The log is
  // not reset, and the single line counted below is the one from the repeated dimension.
  sink.SetOptions({false, false, false});
  sink.Dispatch(processor);  // not even the "no protocol" warning
  EXPECT_EQ(processor.queued(), 0u);
  EXPECT_EQ(MpLog().size(), 1u);
}

TEST_F(MpSinkTest, CounterGivesEveryHitOfTheProcessItsOwnNumber) {
  SinkMP sink("http://mp.test/collect", kMpTrackingId, "h", kMpApplicationName);
  sink.SetEventType("screenview");
  sink.SetString({"screen", "s"});
  sink.SetHeader(Session());
  // Building a payload is enough to use up a number, without any dispatch. The first one is only
  // bounded from below, because other tests in the same process may have drawn numbers already.
  const int first = CounterOf(sink.BuildPayload());
  EXPECT_GE(first, 1);
  EXPECT_EQ(CounterOf(sink.BuildPayload()), first + 1);

  constexpr int kPerThread = 10000;
  std::vector<int> seen[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread appends to its own vector, so the test itself needs no lock, and the vectors are read
    // only after the joins.
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(CounterOf(sink.BuildPayload()));
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  ASSERT_EQ(all.size(), 2u * kPerThread) << "no number is given twice";
  // The two calls above took first and first + 1, so the threads share the 20000 numbers after
  // them. With first = 1 these are 3 to 20002; both bounds and the set's size together show that
  // there are no gaps.
  EXPECT_EQ(*all.begin(), first + 2);
  EXPECT_EQ(*all.rbegin(), first + 1 + 2 * kPerThread);
}

}  // namespace
}  // namespace tza::analytics
