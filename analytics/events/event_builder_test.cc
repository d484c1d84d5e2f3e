// The event builder's fan-out, its registries and the values every event carries.

#include "analytics/events/event_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analytics/events/analytics.h"
#include "analytics/events/log_capture_for_test.h"
#include "analytics/events/recording_processor_for_test.h"
#include "analytics/events/sink_registry.h"

namespace tza::analytics {
namespace {

// Writes every call it receives into a shared journal as "name:call".
class JournalSink : public Sink {
 public:
  // Sinks made with the same journal append to one vector, so the tests can check the order of
  // calls across sinks and not just within one.
  JournalSink(std::string name, std::shared_ptr<std::vector<std::string>> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  // Each flag prints as one digit, in the order enabled, verbose, log_responses: {true, false,
  // false} becomes "options 100".
  void SetOptions(const Options& o) override {
    Note("options " + std::to_string(o.enabled) + std::to_string(o.verbose) + std::to_string(o.log_responses));
  }
  void SetEventType(const std::string& t) override { Note("type " + t); }
  void SetInt(const KeyIntPair& p) override { Note("int " + p.name + "=" + std::to_string(p.value)); }
  // Only the name is noted. The tests send a timestamp here, whose value differs on every run and
  // could not be compared with a fixed text.
  void SetInt64(const KeyInt64Pair& p) override { Note("int64 " + p.name); }
  void SetBool(const KeyBoolPair& p) override { Note("bool " + p.name + "=" + std::to_string(p.value)); }
  void SetString(const KeyValuePair& p) override { Note("string " + p.name + "=" + p.value); }
  void SetCustomVariables(const CustomVariables& v) override {
    Note("vars " + v.name + " " + std::to_string(v.custom_variables.size()));
  }
  void SetHeader(const SessionInfo& s) override { Note("header " + std::to_string(s.session_id)); }
  // The processor is left untouched, so a journal sink never queues a request; the note alone
  // proves that dispatch was reached.
  void Dispatch(RequestProcessor&) override { Note("dispatch"); }

 private:
  void Note(const std::string& what) { journal_->push_back(name_ + ":" + what); }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

class EventBuilderTest : public ::testing::Test {
 protected:
  // The factory runs later, when a builder asks for the type, so it holds its own copy of the
  // name. It reaches the journal through the fixture, which outlives the front declared in a test
  // body.
  void RegisterJournal(ScopedFront& f, const std::string& name) {
    f.types().Register(name, [this, name] { return std::make_shared<JournalSink>(name, journal_); });
  }
  std::vector<std::string> AnalyticsLog() { return log_.Lines("Analytics"); }

  // Capturing starts with the fixture and lasts for the whole test, so line counts add up over the
  // blocks of one test unless Reset is called.
  LogCapture log_;
  std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
};

// Fan-out goes call by call, not sink by sink: A and B both receive one call before either
// receives the next.
TEST_F(EventBuilderTest, EveryCallReachesEverySinkInOrderAndDestructionDispatches) {
  // With the switch off the builder still calls Dispatch on its sinks, as the last two journal
  // lines show. Honouring the switch is left to the sink.
  ScopedFront f(false);
  RegisterJournal(f, "A");
  RegisterJournal(f, "B");
  {
    // The inner scope ends the builder's life before the final comparison, because its destruction
    // is what triggers the dispatch.
    EventBuilder event;
    event.AddSinkByType("A")
        .AddSinkByType("B")
        .SetEventType("pageview")
        .SetString({"s", "v"})
        .SetInt({"i", 7})
        .SetBool({"b", true})
        .SetHeader(SessionInfo())
        .SetInt64(KeyInt64Pair::MakeTimestamp())
        .SetCustomVariables(CustomVariables());
    // Each of the two sinks has one options line from being added and seven lines from the
    // setters: 2 * (1 + 7) = 16. The two dispatch lines follow later and bring the journal to 18.
    EXPECT_EQ(journal_->size(), 16u) << "nothing is dispatched before the builder ends";
  }
  // Both options lines come first because both sinks are added before the first setter. The header
  // shows the default session id, as the test passes a fresh SessionInfo.
  const std::vector<std::string> expected = {"A:options 000",
                                             "B:options 000",
                                             "A:type pageview",
                                             "B:type pageview",
                                             "A:string s=v",
                                             "B:string s=v",
                                             "A:int i=7",
                                             "B:int i=7",
                                             "A:bool b=1",
                                             "B:bool b=1",
                                             "A:header 4294967295",
                                             "B:header 4294967295",
                                             "A:int64 timestamp",
                                             "B:int64 timestamp",
                                             "A:vars custom_variables 1",
                                             "B:vars custom_variables 1",
                                             "A:dispatch",
                                             "B:dispatch"};
  EXPECT_EQ(*journal_, expected) << "the sinks receive the front's options {switch, false, false}";
}

// An unknown type must not break the chain: the call still returns the builder, and the sink added
// before it receives the later calls. The temporary builder dies at the end of its statement,
// which dispatches the event.
TEST_F(EventBuilderTest, UnknownSinkTypeIsLoggedAndTheOthersStillDispatch) {
  ScopedFront f;
  RegisterJournal(f, "GA");
  { EventBuilder().AddSinkByType("GA").AddSinkByType("nosuch").SetEventType("event"); }
  EXPECT_EQ(*journal_, (std::vector<std::string>{"GA:options 100", "GA:type event", "GA:dispatch"}));
  EXPECT_EQ(AnalyticsLog(),
            (std::vector<std::string>{"E Unable to set sink type on logger, sink type unknown. type=nosuch"}));
}

// Three ways to end up without a dispatch, checked in turn: a front but no sink, a sink type but
// no front, and a sink but no front.
TEST_F(EventBuilderTest, WithoutSinksOrWithoutAFrontNothingIsSentAndOneWarningIsLogged) {
  {
    // The front is withdrawn when this block ends, since its destructor sets the published
    // instance to null. The blocks below rely on that.
    ScopedFront f;
    { EventBuilder().SetEventType("pageview"); }
    EXPECT_EQ(f.processor().queued(), 0u);
  }
  EXPECT_EQ(AnalyticsLog(), (std::vector<std::string>{"W No sinks available for dispatch"}));
  // No front: the type cannot be made, so nothing is added.
  { EventBuilder().AddSinkByType("GA").SetEventType("pageview"); }
  // The count includes the warning from the first block, so the attempt without a front added
  // exactly one line.
  EXPECT_EQ(AnalyticsLog().size(), 2u);
  // A sink added by hand without a front keeps its own options and is not dispatched.
  { EventBuilder().AddSink(std::make_shared<JournalSink>("X", journal_)).SetEventType("t"); }
  // The missing "options" line shows that options come from the front, and the missing "dispatch"
  // line that a sink is not dispatched without one. Setters reach the sink all the same.
  EXPECT_EQ(*journal_, (std::vector<std::string>{"X:type t"}));
}

TEST(SinkRegistry, RegisterKeepsTheFirstFactoryAndCreateMakesANewSinkEachTime) {
  SinkRegistry r;
  auto first = std::make_shared<Sink>();
  EXPECT_TRUE(r.Register("GA", [] { return std::make_shared<Sink>(); }));
  // This factory hands out one fixed object, so had it replaced the first one, both sinks created
  // below would be equal to `first`.
  EXPECT_FALSE(r.Register("GA", [first] { return first; }));
  EXPECT_TRUE(r.Contains("GA"));
  EXPECT_FALSE(r.Contains("ga")) << "names are compared exactly";
  auto a = r.Create("GA");
  auto b = r.Create("GA");
  // Checked before the comparisons because a null `a` would differ from `first` and pass that
  // check for the wrong reason.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, first);
  EXPECT_EQ(r.Create("BI"), nullptr);
}

TEST(EventValues, SessionRecordCustomVariablesAndTimestamp) {
  SessionInfo s;
  // The default is 2^32 - 1 in a 64-bit field, which is not the 2^64 - 1 that ParseSessionId
  // answers for text without a number.
  EXPECT_EQ(s.session_id, 4294967295u);
  EXPECT_EQ(s.user_id, 0u);
  EXPECT_FALSE(s.igr_mode);
  CustomVariables v;
  // Stops the test here when the list is empty, as the lines below index its first entry.
  ASSERT_EQ(v.custom_variables.size(), 1u);
  EXPECT_EQ(v.custom_variables[0].index, 3);
  EXPECT_EQ(v.custom_variables[0].name, "WickstartVersion");
  EXPECT_EQ(v.custom_variables[0].scope, 2);
  EXPECT_EQ(v.custom_variables[0].value, "1.18.3.3094");
  // The version is spelled out here and in the custom variable above, and its last part is the
  // build number below. A new program version means changing all three literals.
  EXPECT_EQ(std::string(kAnalyticsVersion), "1.18.3.3094");
  EXPECT_EQ(kAnalyticsBuild, 3094);
  // Microseconds since 1970: after 2023 and well before the year 2100.
  const KeyInt64Pair t = KeyInt64Pair::MakeTimestamp();
  EXPECT_EQ(t.name, "timestamp");
  // The bounds are seconds times 1000000, and LL keeps the product in 64 bits. A clock reading in
  // milliseconds, about 1.7e12, would fall far below the lower bound of about 1.67e15.
  EXPECT_GT(t.value, 1672531200LL * 1000000);
  EXPECT_LT(t.value, 4102444800LL * 1000000);
}

// Leading blanks and a plus sign are accepted and reading stops at the first character that is not
// a digit, so "12abc" gives 12.
TEST(EventValues, SessionTextReadsAsAnUnsignedDecimalNumber) {
  // The largest value also stands for "no number", so the text 18446744073709551615 cannot be told
  // from a failure; one less still reads as itself.
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    uint64_t id;
  } cases[] = {
      {"12345", 12345},
      {"  42", 42},
      {"12abc", 12},
      {"+7", 7},
      {"18446744073709551615", kAll},
      {"18446744073709551614", kAll - 1},
      {"18446744073709551616", kAll},  // too large: no number
      {"", kAll},
      {"abc", kAll},
      {"-5", kAll},  // negative: no unsigned number, not a wrapped one
      {"0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSessionId(c.text), c.id) << '"' << c.text << '"';
}

// The codes found here have nine capital letters and then eight characters; seven or nine after
// the letters give an empty result. A false start such as "HVZ " does not end the search, and the
// surrounding text, such as a path, is never part of the result.
TEST(EventValues, OnlyTheErrorCodeOfAnErrorTextIsFound) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"HVZTSLWKS0000000C", "HVZTSLWKS0000000C"},
      {"Could not write /home/jo/x (HVZTSLAGT000003E9).", "HVZTSLAGT000003E9"},
      {"HVZ HVZTSLWKS0000000C", "HVZTSLWKS0000000C"},
      {"Disk full in /home/jo", ""},
      {"HVZTSLWKS0000000", ""},    // cut short
      {"HVZTSLWKS0000000C0", ""},  // too long a run
      {"HVZtslWKS0000000C", ""},   // lower case
      {"HVZTSLWKS0000000c", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorCodeInText(c.text), c.code) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tza::analytics
