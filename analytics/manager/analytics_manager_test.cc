// The analytics manager end to end: the switch, the events of a whole run in setup and in
// launcher mode against the loopback collectors (golden request logs), the opt-out, and
// collectors that refuse, fail or stall.

#include "analytics/manager/analytics_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/events/event_builder.h"
#include "analytics/events/log_capture_for_test.h"
#include "analytics/http/proxy_environment_for_test.h"
#include "analytics/protocol/telemetry_client_run_on_startup.pb.h"
#include "analytics/protocol/telemetry_envelope.pb.h"
#include "analytics/settings.h"
#include "analytics/sinks/front_with_sinks_for_test.h"
#include "analytics/sinks/telemetry_sink.h"
#include "analytics/user_id/user_uuid.h"
#include "base/log/log.h"
#include "platform/process/sandbox_test_util.h"
#include "platform/registry_store/registry_store.h"
#include "testing/collector/collector.h"

namespace tza::analytics {
namespace {

using namespace std::chrono_literals;
namespace store = platform::registry;

constexpr char kSwitchKey[] = "Software\\Halvorn\\Tessaline";
constexpr char kUuidKey[] = "Software\\Halvorn\\Halvorn Error";

// Stores the bytes exactly as given, so a case controls both type and terminator. A failed
// assertion here leaves only this helper, not the calling test.
void SetSwitch(uint32_t type, const std::string& bytes) {
  ASSERT_EQ(store::CreateKey(store::Hive::kCurrentUser, kSwitchKey), 0u);
  ASSERT_EQ(store::SetValue(store::Hive::kCurrentUser, kSwitchKey, "AnalyticsEnabled", type, bytes.data(),
                            static_cast<uint32_t>(bytes.size())),
            0u);
}

// The four bytes are in host order, matching the memcpy with which the switch is read.
std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The terminator is one UTF-16 unit, two zero bytes: "1" takes 4 bytes with it and 2 without.
std::string Utf16(const std::string& text, bool terminated = true) {
  return store::Utf8ToUtf16Le(text) + (terminated ? std::string(2, '\0') : std::string());
}

// Only the presence of the value matters, so no buffer is passed and the type and size are
// ignored.
bool HasStoredUuid() {
  uint32_t type = 0, size = 0;
  return store::QueryValue(store::Hive::kCurrentUser, kUuidKey, "UserUUID", &type, nullptr, 0, &size) == 0;
}

// Gives each test a sandbox and a forgotten user UUID. The UUID is forgotten at both ends, so that
// none left from another test is reused here and none made here is carried on.
class ManagerTest : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ForgetUserUuidForTest();
  }
  void TearDown() override {
    SetAnalyticsSettings(AnalyticsSettings());
    ForgetUserUuidForTest();
    SandboxTest::TearDown();
  }
  std::vector<std::string> Log(const std::string& source) { return log_.Lines(source); }

  LogCapture log_;
};

// Runs the switch through the store and the manager's own buffer. In the "too long" case 200
// characters take 400 bytes plus a 2-byte terminator, which exceeds the 256-byte buffer; the read
// fails and counts as on, although the text is all zeros.
TEST_F(ManagerTest, SwitchTable) {
  // Marks the case that stores nothing; it is never written as a type.
  constexpr uint32_t kNoValue = 0xFFFFFFFF;
  struct Case {
    const char* name;
    uint32_t type;
    std::string bytes;
    bool enabled;
  } cases[] = {
      {"absent", kNoValue, "", true},
      {"DWORD 0", store::kRegDword, Dword(0), false},
      {"DWORD 1", store::kRegDword, Dword(1), true},
      {"SZ 0", store::kRegSz, Utf16("0"), false},
      {"SZ 1", store::kRegSz, Utf16("1"), true},
      {"SZ 0x10", store::kRegSz, Utf16("0x10"), true},
      {"SZ blank 7", store::kRegSz, Utf16(" 7"), true},
      {"SZ 010 (octal 8)", store::kRegSz, Utf16("010"), true},
      {"SZ -3", store::kRegSz, Utf16("-3"), true},
      {"SZ 1 unterminated", store::kRegSz, Utf16("1", false), true},
      {"SZ no number", store::kRegSz, Utf16("abc"), false},
      {"SZ empty", store::kRegSz, Utf16(""), false},
      {"SZ 0 then text", store::kRegSz, Utf16("0 but on"), false},
      {"SZ too long to read", store::kRegSz, Utf16(std::string(200, '0')), true},
      {"BINARY", store::kRegBinary, "\x01", false},
      {"EXPAND_SZ 1", store::kRegExpandSz, Utf16("1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before stored, so that "absent" is really absent whatever the order of
    // the table.
    store::DeleteKey(store::Hive::kCurrentUser, kSwitchKey);
    if (c.type != kNoValue) SetSwitch(c.type, c.bytes);
    EXPECT_EQ(AnalyticsManager::IsAnalyticsEnabled(), c.enabled);
  }
}

// ---------------------------------------------------------------------------------------------
// Events of the front, checked on the requests the sinks queue.

class FrontEventsTest : public ManagerTest {
 protected:
  // The decoded business-intelligence messages and the web-analytics payloads, in order, as
  // "BI <text form>" and "GA <payload>".
  std::vector<std::string> Sent(FrontWithSinks& f) {
    std::vector<std::string> out;
    for (const auto& r : f.processor().requests()) {
      // A request that does not decode as business intelligence is taken to be a web-analytics
      // hit. Timestamps and the z counter change from run to run, so they are masked or cut to
      // allow exact comparison.
      if (auto m = DecodeBi(*r)) {
        out.push_back("BI " + m->GetTypeName() + " " +
                      std::regex_replace(m->ShortDebugString(), std::regex("timestamp: \\d+"), "ts"));
      } else {
        out.push_back("GA " + std::regex_replace(r->body(), std::regex("&z=\\d+"), ""));
      }
    }
    // Emptying the queue makes each call return only what was sent since the one before.
    f.processor().Clear();
    return out;
  }
};

TEST_F(FrontEventsTest, ErrorReportsCarryTheLastStepAndStateAndOnlyTheCodeLeavesForWebAnalytics) {
  FrontWithSinks f;
  Analytics& a = f.front();
  // These two come before any session, hence the placeholder session id, the step "Unknown" and
  // the empty state in the expected text.
  a.ReportErrorString(2, "Failed to create Tessaline directory", "");
  a.ReportErrorString(0, "HVZTSLWKS00000003", "");
  EXPECT_EQ(Sent(f),
            (std::vector<std::string>{
                "BI TSLN.BI.WickstartError session_id: 4294967295 ts step: \"Unknown\" error_type: \"wickstart "
                "error-invisible\" error_message: \"Failed to create Tessaline directory\" context: \"\" "
                "wickstart_version: 3094 wickstart_state: \"\"",
                "BI TSLN.BI.WickstartError session_id: 4294967295 ts step: \"Unknown\" error_type: \"wickstart "
                "error-impression\" error_message: \"HVZTSLWKS00000003\" context: \"\" "
                "wickstart_version: 3094 wickstart_state: \"\""}));
  a.SetClientId("cid");
  a.StartSession(false, "enUS", "us", "12345", false, false, "mesk");
  EXPECT_EQ(a.last_step(), "launcher-start");
  // Called for its side effect: it drops the messages of the session start, so the indexes below
  // begin at the self-patch.
  Sent(f);
  a.SendSelfPatch(3100);
  a.SetStateName("STATE_UPDATE_WICKSTART");
  EXPECT_EQ(a.last_step(), "selfupdate");
  // The text holds a local path as well as a code, to tell apart what each service receives.
  a.ReportErrorString(0, "Cannot write /home/jo/x. (HVZTSLWKS0000000C)", "info");
  a.ReportErrorString(1, "HVZTSLWKS0000000C", "");
  a.ReportErrorString(0, "", "nothing is sent for this");
  a.ReportErrorString(7, "unknown type", "");
  const std::vector<std::string> sent = Sent(f);
  // The self-patch gives 1 request, the type 0 report 2 (one for each service) and the type 1
  // report 1. The empty message and the unknown type 7 give none, so 4 in all.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "BI TSLN.BI.WickstartSelfPatch session_id: 12345 ts old_version: 3094 new_version: 3100");
  EXPECT_EQ(sent[1],
            "BI TSLN.BI.WickstartError session_id: 12345 ts step: \"selfupdate\" error_type: \"wickstart "
            "error-impression\" error_message: \"Cannot write /home/jo/x. (HVZTSLWKS0000000C)\" context: \"info\" "
            "wickstart_version: 3094 wickstart_state: \"STATE_UPDATE_WICKSTART\"");
  // The outside service gets the code, not the text with its local path.
  EXPECT_EQ(sent[2],
            "GA v=1&tid=UA-71385137-4&cid=cid&an=%2FAPP%2Fwickstart&av=1.18.3.3094&ul=enUS&t=event&ec=App_Error"
            "&ea=error-impression&el=HVZTSLWKS0000000C");
  EXPECT_EQ(sent[3],
            "BI TSLN.BI.WickstartError session_id: 12345 ts step: \"selfupdate\" error_type: \"wickstart "
            "error-click-through\" error_message: \"HVZTSLWKS0000000C\" context: \"\" wickstart_version: 3094 "
            "wickstart_state: \"STATE_UPDATE_WICKSTART\"")
      << "type 1 reaches business intelligence only";
  EXPECT_EQ(Log("Analytics").back(), "W Error report of unknown type 7 dropped");
  // Ahead of the session the web-analytics hit lacks the version and is not sent.
  EXPECT_EQ(Log("Analytics_MP"),
            (std::vector<std::string>{"W Pre-dispatch validation failed: [Header] missing application version"}));
  // Each report is logged before it is decided whether to send it, so all six appear, including
  // the empty one and the one of unknown type.
  EXPECT_EQ(Log("Main"),
            (std::vector<std::string>{
                "E Reporting error string: Failed to create Tessaline directory additionalInfo: ",
                "E Reporting error string: HVZTSLWKS00000003 additionalInfo: ",
                "E Reporting error string: Cannot write /home/jo/x. (HVZTSLWKS0000000C) additionalInfo: info",
                "E Reporting error string: HVZTSLWKS0000000C additionalInfo: ",
                "E Reporting error string:  additionalInfo: nothing is sent for this",
                "E Reporting error string: unknown type additionalInfo: "}));
}

// One thread changes the state name and client id while this one reports errors. Each message must
// carry a whole state name, not a mixture of two.
TEST_F(FrontEventsTest, ErrorReportsRacingStateChangesReadOneConsistentState) {
  FrontWithSinks f;
  Analytics& a = f.front();
  a.StartSession(false, "enUS", "us", "1", false, false, "mesk");
  // Drops the session start messages, so that the count below is exactly one per report.
  f.processor().Clear();
  constexpr int kReports = 500;
  std::thread states([&] {
    for (int i = 0; i < kReports * 2; ++i) {
      a.SetStateName(i % 2 ? "STATE_CHECK_AGENT" : "STATE_START_AGENT");
      a.SetClientId(i % 2 ? "a" : "b");
    }
  });
  // Type 2 goes to business intelligence alone, so each report queues a single request and every
  // request must decode.
  for (int i = 0; i < kReports; ++i) a.ReportErrorString(2, "HVZTSLWKS0000000C", "");
  // Joined ahead of the assertions: a fatal one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  states.join();
  ASSERT_EQ(f.processor().requests().size(), static_cast<size_t>(kReports));
  for (const auto& r : f.processor().requests()) {
    auto m = DecodeBi(*r);
    ASSERT_TRUE(m);
    const std::string state = m->GetReflection()->GetString(*m, m->GetDescriptor()->FindFieldByName("wickstart_state"));
    // Empty is allowed for reports made before the other thread has set its first state.
    EXPECT_TRUE(state == "STATE_CHECK_AGENT" || state == "STATE_START_AGENT" || state.empty()) << state;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole runs against the loopback collectors: business intelligence and web analytics over
// HTTP, telemetry over HTTPS with a test authority.

class RunTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    pki_ = collector::MakeTestPki(dir_, "telemetry");
    telemetry_ = std::make_unique<collector::Collector>(collector::TlsFiles{pki_.cert_file, pki_.key_file});
    // The CA file of the test authority lets the HTTPS telemetry collector be verified. These
    // settings must be in place before a manager is built, because its constructor reads the
    // collector URLs.
    ApplyServiceSettings(http_.BaseUrl() + "/", http_.BaseUrl(), telemetry_->BaseUrl(), "www.tessaline.test",
                         pki_.ca_file, 10000, 30000, 5000);
  }
  void TearDown() override {
    telemetry_.reset();
    ManagerTest::TearDown();
  }

  // The run as the setup core and the user interface drive it.
  static void SetupModeRun() {
    // Goes through the published front, so a manager must be alive when a run starts.
    Analytics& a = *Analytics::Instance();
    a.SetClientId("");
    a.StartSession(true, "enUS", "us", "12345", false, true, "mesk");
    LanguagePageview();
    a.SetStateName("STATE_CHECK_AGENT");
    a.SendInstallReport("install-landing", "install/landing", 42, -1);
    a.SendInstallReport("install-tsln", "install/tsln", -1, -1);
    a.SetStateName("STATE_INSTALL_CLIENT");
    a.ReportErrorString(0, "HVZTSLWKS0000000C", "");
    a.ReportErrorString(1, "HVZTSLWKS0000000C", "");
    RunOnStartup(true);
    a.StopSession();
  }
  // Differs from the setup run in having a client id from the start, a self-patch and an error of
  // type 2, which brings no web-analytics hit.
  static void LauncherModeRun() {
    Analytics& a = *Analytics::Instance();
    a.SetClientId("client-from-stamp");
    a.StartSession(false, "deDE", "eu", "987654321", true, false, "mesk");
    a.SetStateName("STATE_UPDATE_WICKSTART");
    a.SendSelfPatch(3100);
    a.ReportErrorString(2, "Exceeded maximum exception count", "HVZTSLWKS00000003");
    LanguagePageview();
    RunOnStartup(false);
    a.StopSession();
  }
  // What the user interface builds itself.
  static void LanguagePageview() {
    // Takes a snapshot of the session at the time of the call, so the client id and session have
    // to be set first.
    EventBuilder()
        .AddSinkByType("GA")
        .SetEventType("pageview")
        .SetString({"pageview", "/install/language-selection/"})
        .SetHeader(Analytics::SnapshotSessionInfo())
        .SetInt64(KeyInt64Pair::MakeTimestamp())
        .SetCustomVariables(CustomVariables());
  }
  static void RunOnStartup(bool checked) {
    Halvorn::Telemetry::App::Wickstart::ClientRunOnStartup m;
    m.set_checked_value(checked);
    m.set_default_checked_value(true);
    m.set_client_id(Analytics::SnapshotSessionInfo().client_id);
    SinkTelemetry sink;
    sink.SetPayload(m);
    // Uses the front's own worker, so this message queues behind the events before it and keeps
    // its place in the log.
    if (Analytics* front = Analytics::Instance()) sink.Dispatch(front->processor());
  }

  // Every request both collectors saw, in the order they arrived (the worker sends one at a
  // time), one block each: method, path, the headers that matter, the decoded body. The user
  // UUID, timestamps (checked to lie within the run) and the hit counter are replaced.
  std::string RequestLog(const std::string& uuid, int64_t from_us, int64_t to_us) {
    std::vector<collector::Request> all = http_.Requests();
    for (const auto& r : telemetry_->Requests()) all.push_back(r);
    // The two lists were simply joined, so arrival time restores the real order. The stable sort
    // keeps each collector's own order where times are equal.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
    std::ostringstream out;
    for (const collector::Request& r : all) {
      out << r.method << " " << r.path << (r.tls ? " (TLS)" : "") << "\n";
      for (const char* h : {"Content-Type", "User-Agent", "ir-exchange", "irrh-x-proto-message-type"}) {
        // An absent header leaves no line and a repeated one shows its count, so the golden file
        // catches both.
        if (r.HeaderCount(h) == 0) continue;
        out << "  " << h << ": " << r.HeaderValue(h);
        if (r.HeaderCount(h) > 1) out << " (" << r.HeaderCount(h) << " times)";
        out << "\n";
      }
      out << "  " << Body(r, from_us, to_us) << "\n";
    }
    std::string text = out.str();
    // An empty UUID would match at position 0 every time and the loop would never end. With a real
    // one it ends, as the replacement text does not contain the UUID.
    if (!uuid.empty()) {
      for (size_t at; (at = text.find(uuid)) != std::string::npos;) text.replace(at, uuid.size(), "<uuid>");
    }
    return text;
  }

  std::string Body(const collector::Request& r, int64_t from_us, int64_t to_us) {
    // Scales a timestamp to microseconds and allows one unit of its own precision either way. A
    // run starting at 1234567 us may carry 1234 ms, which scales to 1234000; that lies before the
    // start but within the 1000 us allowed.
    auto in_run = [&](const std::smatch& m, int64_t scale) {
      const int64_t t = std::stoll(m[1].str()) * scale;
      EXPECT_GE(t, from_us - scale) << r.body;
      EXPECT_LE(t, to_us + scale) << r.body;
    };
    if (r.path == kBiPath) {
      // DecodeBi takes a request as the sinks queue it, so the received type header and body are
      // put back into one. It is only decoded here, not performed, so the URL can stay empty.
      http::AnalyticsRequest as_sent("", http::POST, nullptr);
      as_sent.AddHeader("irrh-x-proto-message-type", r.HeaderValue("irrh-x-proto-message-type"));
      as_sent.SetBody(r.body.data(), r.body.size(), "");
      auto m = DecodeBi(as_sent);
      if (!m) return "undecodable business-intelligence body";
      std::string text = m->ShortDebugString();
      std::smatch ts;
      if (std::regex_search(text, ts, std::regex("timestamp: (\\d+)"))) in_run(ts, 1);
      return std::regex_replace(text, std::regex("timestamp: \\d+"), "timestamp: <ts>");
    }
    if (r.path == kMpPath) return std::regex_replace(r.body, std::regex("&z=\\d+"), "&z=<z>");
    if (r.path == kTelemetryPath) {
      Halvorn::Telemetry::Envelope e;
      if (!e.ParseFromString(r.body)) return "undecodable envelope";
      const auto& c = e.context();
      std::ostringstream out;
      out << "package: " << e.payload_package() << " type: " << e.payload_type();
      Halvorn::Telemetry::App::Wickstart::ClientRunOnStartup payload;
      // The payload is decoded only when the envelope names this type; for any other the log shows
      // the type without its content.
      if (e.payload_type() == "ClientRunOnStartup" && payload.ParseFromString(e.payload())) {
        out << " payload { " << payload.ShortDebugString() << " }";
      }
      std::smatch ts;
      // Kept in a named string because the match holds iterators into it, which in_run reads
      // afterwards.
      const std::string ms = std::to_string(c.timestamp_ms());
      std::regex_search(ms, ts, std::regex("(\\d+)"));
      in_run(ts, 1000);
      out << " context { timestamp_ms: <ts> session: " << c.session() << " host { uuid: " << c.host_info().user_uuid()
          << " kind: " << c.host_info().client_kind() << " platform: " << c.host_info().platform_kind() << " tags:";
      for (const auto& tag : c.host_info().tags()) out << " " << tag;
      out << " } program { " << c.program_info().program_name() << " " << c.program_info().product_code() << " "
          << c.program_info().program_version() << " } }";
      return out.str();
    }
    // A request to an unexpected path is logged with its raw body, so it shows up as a difference
    // from the golden file.
    return r.body;
  }

  static std::string Golden(const std::string& name) {
    // CORVALE_SOURCE_DIR must be set. Golden files live in the source tree, so an update rewrites
    // them in place.
    return std::string(std::getenv("CORVALE_SOURCE_DIR")) + "/analytics/manager/golden/" + name;
  }
  // Compares with the golden file; CORVALE_UPDATE_GOLDEN=1 rewrites it instead.
  static void ExpectGolden(const std::string& name, const std::string& log) {
    // Only the exact value "1" updates. In that mode nothing is compared, so a passing test says
    // nothing about the log.
    if (const char* update = std::getenv("CORVALE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
      std::ofstream(Golden(name), std::ios::binary) << log;
      return;
    }
    std::ifstream in(Golden(name), std::ios::binary);
    ASSERT_TRUE(in) << Golden(name);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log, want);
  }

  http::ScopedProxyEnvironment no_proxies_;
  collector::TestPki pki_;
  collector::Collector http_;
  std::unique_ptr<collector::Collector> telemetry_;
};

TEST_F(RunTest, SetupModeGoldenRequestLog) {
  // This time and the one taken after the manager is gone enclose the building and sending of
  // every event; the timestamps are checked against the two.
  const int64_t from = NowMicrosecondsUtc();
  {
    AnalyticsManager manager;
    SetupModeRun();
  }  // the worker sends everything queued before the manager is gone
  const int64_t to = NowMicrosecondsUtc();
  std::string uuid;
  // The UUID is created during the run, so it has to be read back from the store before it can be
  // masked in the log.
  ASSERT_EQ(store::GetString(store::Hive::kCurrentUser, kUuidKey, "UserUUID", &uuid), 0u);
  EXPECT_EQ(uuid.size(), 36u);
  ExpectGolden("setup_mode.log", RequestLog(uuid, from, to));
  // The manager's destructor has withdrawn its front.
  EXPECT_EQ(Analytics::Instance(), nullptr);
}

TEST_F(RunTest, LauncherModeGoldenRequestLog) {
  const int64_t from = NowMicrosecondsUtc();
  {
    AnalyticsManager manager;
    LauncherModeRun();
  }
  const int64_t to = NowMicrosecondsUtc();
  std::string uuid;
  ASSERT_EQ(store::GetString(store::Hive::kCurrentUser, kUuidKey, "UserUUID", &uuid), 0u);
  ExpectGolden("launcher_mode.log", RequestLog(uuid, from, to));
}

TEST_F(RunTest, SwitchedOffTheCollectorsSeeNothingAndNoUuidIsWritten) {
  const std::pair<uint32_t, std::string> offs[] = {{store::kRegDword, Dword(0)}, {store::kRegSz, Utf16("0")}};
  for (const auto& [type, off] : offs) {
    SCOPED_TRACE(type);
    // Must come before the manager is built, since the constructor reads the switch only once.
    SetSwitch(type, off);
    {
      AnalyticsManager manager;
      SetupModeRun();
      // Both runs go through one manager, so every kind of event in them is covered by the zero
      // counts below.
      LauncherModeRun();
      EXPECT_EQ(Analytics::Instance()->UserUuid(), "");
    }
    EXPECT_EQ(http_.RequestCount(), 0u);
    EXPECT_EQ(telemetry_->RequestCount(), 0u);
    EXPECT_FALSE(HasStoredUuid());
    EXPECT_EQ(store::OpenKey(store::Hive::kCurrentUser, kUuidKey), 2u) << "not even the key is made";
  }
}

// Measures two separate times: how long the calls of a run take, and how long destroying the
// manager takes while its queue cannot be delivered.
TEST_F(RunTest, ACollectorThatRefusesFailsOrStallsNeverHoldsTheCallerAndTheExitStaysInItsBudget) {
  constexpr long kBudgetMs = 1500;
  struct Case {
    const char* name;
    std::function<void(collector::Collector&)> misbehave;
  } cases[] = {
      {"refuses", [](collector::Collector& c) { c.SetMisbehaviour(collector::Misbehaviour::kRefuse); }},
      {"fails", [](collector::Collector& c) { c.SetDefaultReply(collector::Reply(500)); }},
      {"stalls", [](collector::Collector& c) { c.SetDefaultReply(collector::Reply::Stall()); }},
      {"never completes a connection",
       [](collector::Collector& c) { c.SetMisbehaviour(collector::Misbehaviour::kUnanswered); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.ClearRecords();
    telemetry_->ClearRecords();
    c.misbehave(http_);
    c.misbehave(*telemetry_);
    // Passes 0 for both transfer time-outs; the figure under test is the last argument, the
    // shutdown budget.
    ApplyServiceSettings(http_.BaseUrl(), http_.BaseUrl(), telemetry_->BaseUrl(), "www.tessaline.test", pki_.ca_file, 0,
                         0, kBudgetMs);
    auto manager = std::make_unique<AnalyticsManager>();
    const auto start = std::chrono::steady_clock::now();
    SetupModeRun();
    const auto called = std::chrono::steady_clock::now();
    // Runs the destructor, where the worker gets its budget to send what is queued.
    manager.reset();
    const auto exited = std::chrono::steady_clock::now();
    // The caller only queues: a generous bound far below any network wait.
    EXPECT_LT(called - start, 2s);
    // With a budget of 1500 ms the exit may take up to 4500 ms; the extra 3 s is slack for a
    // loaded machine.
    EXPECT_LT(exited - called, std::chrono::milliseconds(kBudgetMs) + 3s);
    // The cases use two different controls, misbehaviour and default reply, so both are reset. A
    // collector left refusing connections would hide the reply set by the next case.
    http_.SetMisbehaviour(collector::Misbehaviour::kNone);
    telemetry_->SetMisbehaviour(collector::Misbehaviour::kNone);
    http_.SetDefaultReply(collector::Reply());
    telemetry_->SetDefaultReply(collector::Reply());
  }
}

TEST_F(ManagerTest, ASecondManagerIsAProgrammingError) {
  // The fatal line goes to the log; this sink writes it where the death test looks.
  struct StderrSink : tsln::log::Sink {
    void Write(const tsln::log::Entry& e) override { std::fprintf(stderr, "%s\n", e.message.c_str()); }
  };
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which matters here because the manager starts a worker thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The managers and the added sink live only in the child process, so neither the published front
  // nor the sink remains for later tests. The pattern is matched against what the child writes to
  // standard error.
  EXPECT_DEATH(
      {
        tsln::log::AddSink(new StderrSink);
        AnalyticsManager first;
        AnalyticsManager second;
      },
      "An Analytics instance already exists");
}

}  // namespace
}  // namespace tza::analytics
