// The telemetry envelope sink: the envelope and context it writes, the opt-out, and one real
// exchange over TLS with the loopback collector.

#include "analytics/sinks/telemetry_sink.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analytics/event_processor.h"
#include "analytics/events/log_capture_for_test.h"
#include "analytics/events/recording_processor_for_test.h"
#include "analytics/http/proxy_environment_for_test.h"
#include "analytics/protocol/telemetry_client_run_on_startup.pb.h"
#include "analytics/protocol/telemetry_context.pb.h"
#include "analytics/settings.h"
#include "analytics/user_id/user_uuid.h"
#include "platform/process/sandbox_test_util.h"
#include "testing/collector/collector.h"

namespace tza::analytics {
namespace {

using Halvorn::Telemetry::Context;
using Halvorn::Telemetry::Envelope;
using Halvorn::Telemetry::App::Wickstart::ClientRunOnStartup;

// The two flags get opposite values, so mixing them up would show in the decoded payload.
ClientRunOnStartup RunOnStartup(const std::string& client_id) {
  ClientRunOnStartup m;
  m.set_checked_value(false);
  m.set_default_checked_value(true);
  m.set_client_id(client_id);
  return m;
}

// In a sandbox: the session's start reads and writes the user UUID.
class TelemetrySinkTest : public platform::testing_util::SandboxTest {
 protected:
  // The kept UUID outlives a test, so it is forgotten here to make the session read this test's
  // sandbox. The settings must be in place before a test makes its sink, because the constructor
  // builds the URL from them once.
  void SetUp() override {
    SandboxTest::SetUp();
    ForgetUserUuidForTest();
    AnalyticsSettings s;
    s.telemetry_base_url = "https://telemetry.test";
    SetAnalyticsSettings(s);
  }
  void TearDown() override {
    SetAnalyticsSettings(AnalyticsSettings());
    ForgetUserUuidForTest();
    SandboxTest::TearDown();
  }

  // The envelope of the only request queued.
  static Envelope Sent(RecordingProcessor& p) {
    // The function returns a value, so it can use only EXPECT checks; with nothing queued it
    // reports the failure and returns an empty envelope. Comparing both counts shows that the
    // created request was also handed to the queue.
    Envelope e;
    EXPECT_EQ(p.requests().size(), 1u);
    EXPECT_EQ(p.queued(), p.requests().size());
    if (!p.requests().empty()) {
      EXPECT_TRUE(e.ParseFromString(p.requests()[0]->body()));
    }
    return e;
  }

  LogCapture log_;
};

TEST_F(TelemetrySinkTest, EnvelopeNamesThePayloadAndCarriesTheContext) {
  ScopedFront f;
  // The session id is the largest unsigned 64-bit number, 2^64 - 1, so a detour through a signed
  // or narrower type would change the text checked below.
  f.front().StartSession(false, "deDE", "eu", "18446744073709551615", true, true, "mesk");
  f.processor().Clear();  // the session's own events

  // Taken before the dispatch, in the same unit as the envelope's timestamp. Together with a
  // second reading after it, this brackets the timestamp without a fixed clock.
  const int64_t before_ms = NowMicrosecondsUtc() / 1000;
  SinkTelemetry sink;
  sink.SetPayload(RunOnStartup("client-7"));
  sink.Dispatch(f.processor());
  const Envelope e = Sent(f.processor());
  const http::AnalyticsRequest& r = *f.processor().requests()[0];
  EXPECT_EQ(r.url(), "https://telemetry.test/data");
  EXPECT_EQ(r.method_text(), "POST");
  EXPECT_FALSE(r.follow_redirects());
  // The user agent is the program name directly followed by the version, with no slash between
  // them.
  EXPECT_EQ(r.headers(),
            (http::Headers{{"Content-Type", "application/octet-stream"}, {"User-Agent", "Wickstart1.18.3.3094"}}));

  EXPECT_EQ(e.payload_package(), "Halvorn.Telemetry.App.Wickstart");
  EXPECT_EQ(e.payload_type(), "ClientRunOnStartup");
  ClientRunOnStartup payload;
  ASSERT_TRUE(payload.ParseFromString(e.payload()));
  EXPECT_EQ(payload.ShortDebugString(), "checked_value: false default_checked_value: true client_id: \"client-7\"");
  EXPECT_FALSE(e.has_flow_info());

  const Context& c = e.context();
  EXPECT_GE(static_cast<int64_t>(c.timestamp_ms()), before_ms);
  EXPECT_LE(static_cast<int64_t>(c.timestamp_ms()), NowMicrosecondsUtc() / 1000);
  EXPECT_EQ(c.session(), "18446744073709551615");
  EXPECT_EQ(c.host_info().user_uuid(), f.front().UserUuid());
  EXPECT_EQ(c.host_info().client_kind(), "client");
  EXPECT_EQ(c.host_info().platform_kind(), "pc");
  // The ASSERT guards the indexed reads that follow. The session started above is what adds the
  // second tag.
  ASSERT_EQ(c.host_info().tags_size(), 2);
  EXPECT_EQ(c.host_info().tags(0), "release");
  EXPECT_EQ(c.host_info().tags(1), "igr");
  EXPECT_EQ(c.program_info().program_name(), "app");
  EXPECT_EQ(c.program_info().product_code(), "wks");
  EXPECT_EQ(c.program_info().program_version(), "1.18.3.3094");
  // Nothing else is set: rebuilding the context from the checked fields gives the same bytes.
  Context rebuilt;
  rebuilt.set_timestamp_ms(c.timestamp_ms());
  rebuilt.set_session(c.session());
  *rebuilt.mutable_host_info() = c.host_info();
  *rebuilt.mutable_program_info() = c.program_info();
  // This catches a further field set on the context itself. Fields inside the host and program
  // parts are copied over whole, so an extra one there would not show here.
  EXPECT_EQ(rebuilt.SerializeAsString(), c.SerializeAsString());

  const std::vector<std::string> lines = log_.Lines("Analytics");
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, since starting the session may log lines of its own before it.
  EXPECT_EQ(lines.back(), "D Analytics request sent. type=Halvorn.Telemetry.App.Wickstart");
}

TEST_F(TelemetrySinkTest, ProgramNameTagsAndATypeNameWithoutPackage) {
  ScopedFront f;
  SinkTelemetry sink;
  sink.SetProgramName("dist");
  // A message type declared outside any package.
  google::protobuf::FileDescriptorProto file;
  // The file gets a name but no package, so the full type name is just "Standalone" and holds no
  // dot to split at.
  file.set_name("standalone.proto");
  google::protobuf::DescriptorProto* type = file.add_message_type();
  type->set_name("Standalone");
  google::protobuf::FieldDescriptorProto* field = type->add_field();
  field->set_name("note");
  field->set_number(1);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  // The order of these declarations matters: the descriptors belong to the pool and the prototype
  // to the factory, so both must outlive the message. Locals are destroyed in reverse order, which
  // lets the message go first.
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> message(factory.GetPrototype(built->message_type(0))->New());
  message->GetReflection()->SetString(message.get(), built->message_type(0)->field(0), "x");
  sink.SetPayload(*message);
  sink.Dispatch(f.processor());
  const Envelope e = Sent(f.processor());
  EXPECT_EQ(e.payload_package(), "");
  EXPECT_EQ(e.payload_type(), "Standalone");
  // This is the protobuf wire form of the one field: 0x0a is field number 1 shifted left by 3 plus
  // wire type 2, 0x01 is the length, and then comes the text itself.
  EXPECT_EQ(e.payload(), "\x0a\x01x");
  EXPECT_EQ(e.context().program_info().program_name(), "dist");
  ASSERT_EQ(e.context().host_info().tags_size(), 1);
  EXPECT_EQ(e.context().host_info().tags(0), "release");
  // The text is 2^32 - 1, the id that the session snapshot holds until a session is started.
  EXPECT_EQ(e.context().session(), "4294967295") << "before the session starts";
}

TEST_F(TelemetrySinkTest, TheUsersOptOutCoversTheEnvelopes) {
  // The front exists but has analytics off. The request count is checked beside the queue because
  // the dispatch returns before it even creates a request.
  ScopedFront off(false);
  SinkTelemetry sink;
  sink.SetPayload(RunOnStartup("c"));
  sink.Dispatch(off.processor());
  EXPECT_EQ(off.processor().queued(), 0u);
  EXPECT_EQ(off.processor().requests().size(), 0u);

  RecordingProcessor p;
  SinkTelemetry disabled;
  // Here the sink's own option is off, which is tested before the front is asked.
  disabled.SetOptions({false, false, false});
  disabled.Dispatch(p);
  EXPECT_EQ(p.queued(), 0u);
}

TEST_F(TelemetrySinkTest, ReachesTheCollectorOverVerifiedTls) {
  // Proxy settings from the environment could lead the request away from the loopback server.
  http::ScopedProxyEnvironment no_proxies;
  char tmpl[] = "/tmp/corvale-telemetry-XXXXXX";
  // mkdtemp writes the final name into the array, so it cannot be a string literal, and the same
  // array names the directory to remove at the end.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const collector::TestPki pki = collector::MakeTestPki(tmpl, "telemetry");
  {
    collector::Collector server({pki.cert_file, pki.key_file});
    AnalyticsSettings s;
    s.telemetry_base_url = server.BaseUrl();
    // The server's certificate comes from the test's own authority, so the client has to be given
    // that CA file to verify it.
    s.ca_file = pki.ca_file;
    SetAnalyticsSettings(s);
    std::string sent_body;
    {
      // The processor is declared before the sink and therefore destroyed after it. A request
      // still waiting at that point must not depend on the sink.
      AnalyticsEventProcessor processor;
      SinkTelemetry sink;
      sink.SetPayload(RunOnStartup("c"));
      sink.Dispatch(processor);
      // Read after the dispatch, because that is what writes the timestamp and the rest of the
      // context; earlier bytes would differ from those sent.
      sent_body = sink.envelope().SerializeAsString();
    }  // the worker drains
    ASSERT_EQ(server.RequestCount(), 1u);
    const collector::Request r = server.Requests()[0];
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.request_line, "POST /data HTTP/1.1");
    // A count of one shows that no default user agent is sent beside the sink's own.
    EXPECT_EQ(r.HeaderCount("User-Agent"), 1u);
    EXPECT_EQ(r.HeaderValue("User-Agent"), "Wickstart1.18.3.3094");
    EXPECT_EQ(r.HeaderValue("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.body, sent_body);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tza::analytics
