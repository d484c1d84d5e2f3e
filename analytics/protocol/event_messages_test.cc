// Wire form of the analytics event messages: business-intelligence events, the run-on-startup
// report and the telemetry envelope with its context.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <type_traits>

#include "analytics/protocol/installreport.pb.h"
#include "analytics/protocol/selfPatch.pb.h"
#include "analytics/protocol/session_generate.pb.h"
#include "analytics/protocol/telemetry_client_run_on_startup.pb.h"
#include "analytics/protocol/telemetry_context.pb.h"
#include "analytics/protocol/telemetry_envelope.pb.h"
#include "analytics/protocol/wickstarterror.pb.h"
#include "analytics/protocol/wickstartsession.pb.h"
#include "base/strings/hex_test_util.h"
#include "base/telemetry/telemetry_extensions.pb.h"

namespace {

namespace pb = google::protobuf;
namespace tel = Halvorn::Telemetry;

using Halvorn::String::test::Hex;
using Halvorn::String::test::Unhex;

// Serialises, checks the bytes, and checks that a parse gives the same message back.
template <typename T>
void ExpectWire(const T& m, const std::string& hex) {
  std::string wire;
  // A failed ASSERT leaves only this helper; the test that called it goes on with its next
  // statement.
  ASSERT_TRUE(m.SerializeToString(&wire));
  EXPECT_EQ(Hex(wire), hex);
  EXPECT_EQ(m.ByteSizeLong(), wire.size());
  T back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // Comparing bytes instead of messages also works for the lite types, which have no reflection to
  // compare by.
  EXPECT_EQ(back.SerializeAsString(), wire);
}

TEST(EventMessages, BusinessIntelligenceGoldens) {
  {
    SCOPED_TRACE("WickstartError");
    TSLN::BI::WickstartError m;
    m.set_wickstart_state("STATE_X");
    m.set_wickstart_version(3094);
    m.set_context("c");
    m.set_error_message("m");
    m.set_error_type("t");
    m.set_step("s");
    m.set_timestamp(2);
    m.set_session_id(1);
    // Fields come out by field number, not in the order they were set: wickstart_state is set
    // first but is field 8, so it ends the bytes. A tag is the field number times 8 plus the wire
    // type, so 42 is field 8 with a length, here 07. 96 18 is the varint of 3094: 0x16 + 0x18 *
    // 128 = 22 + 3072.
    ExpectWire(m, "08 01 10 02 1A 01 73 22 01 74 2A 01 6D 32 01 63 38 96 18 42 07 53 54 41 54 45 5F 58");
  }
  {
    SCOPED_TRACE("WickstartSelfPatch");
    TSLN::BI::WickstartSelfPatch m;
    m.set_session_id(4294967295u);  // the session id before a session starts
    m.set_old_version(3094);
    m.set_new_version(3100);
    // A varint carries seven bits a byte, low bits first, so 32 set bits take five bytes and end
    // in 0F. The timestamp, field 2, is not set and leaves no bytes: tag 20, field 4, follows the
    // session id directly.
    ExpectWire(m, "08 FF FF FF FF 0F 20 96 18 28 9C 18");
  }
  {
    SCOPED_TRACE("SessionGenerate");
    TSLN::BI::SessionGenerate m;
    m.set_session_id(18446744073709551615u);  // a session text that does not read as a number
    m.set_timestamp(1);
    m.set_uuid("U");
    // With all 64 bits set the varint needs ten bytes: nine carry seven bits each and the final 01
    // carries the last one.
    ExpectWire(m, "08 FF FF FF FF FF FF FF FF FF 01 10 01 1A 01 55");
  }
  {
    SCOPED_TRACE("WickstartSession");
    TSLN::BI::WickstartSession m;
    m.set_session_id(12345);
    m.set_step("setup-start");
    m.set_uuid("u");
    m.set_game_uid("mesk");
    m.set_game_locale("enUS");
    m.set_wickstart_version(3094);
    m.set_is_igr_mode(false);  // set to false is still present on the wire
    // B9 60 is 57 + 96 * 128 = 12345. The text fields follow as tag, length and characters, so 1A
    // 0B announces the eleven characters of setup-start.
    ExpectWire(m,
               "08 B9 60 1A 0B 73 65 74 75 70 2D 73 74 61 72 74 22 01 75 2A 04 6D 65 73 6B 32 04 65 6E 55 53 "
               "38 96 18 40 00");
  }
  {
    SCOPED_TRACE("WickstartInstallReport with fields 1, 2, 3 and 6 only");
    TSLN::BI::WickstartInstallReport m;
    m.set_session_id(12345);
    m.set_timestamp(1700000000000000u);
    m.set_step("install-tsln");
    m.set_is_wickstat_setup(true);
    ExpectWire(m, "08 B9 60 10 80 80 F9 C0 C1 C4 82 03 1A 0C 69 6E 73 74 61 6C 6C 2D 74 73 6C 6E 30 01");
    // Presence is tracked apart from the value, so a field that was not set reads as absent and
    // not as a default that was sent.
    EXPECT_FALSE(m.has_retail_agent_version());
    EXPECT_FALSE(m.has_beta_agent_version());
  }
}

// Type names do not appear in the wire bytes, so the golden tests would not notice a changed
// package or message name. Nested messages have underscores in their C++ class names but dots in
// these strings.
TEST(EventMessages, TypeNames) {
  EXPECT_EQ(TSLN::BI::WickstartError().GetTypeName(), "TSLN.BI.WickstartError");
  EXPECT_EQ(TSLN::BI::WickstartSelfPatch().GetTypeName(), "TSLN.BI.WickstartSelfPatch");
  EXPECT_EQ(TSLN::BI::SessionGenerate().GetTypeName(), "TSLN.BI.SessionGenerate");
  EXPECT_EQ(TSLN::BI::WickstartSession().GetTypeName(), "TSLN.BI.WickstartSession");
  EXPECT_EQ(TSLN::BI::WickstartInstallReport().GetTypeName(), "TSLN.BI.WickstartInstallReport");
  EXPECT_EQ(tel::App::Wickstart::ClientRunOnStartup().GetTypeName(),
            "Halvorn.Telemetry.App.Wickstart.ClientRunOnStartup");
  EXPECT_EQ(tel::Envelope().GetTypeName(), "Halvorn.Telemetry.Envelope");
  EXPECT_EQ(tel::Envelope_FlowInfo().GetTypeName(), "Halvorn.Telemetry.Envelope.FlowInfo");
  EXPECT_EQ(tel::Context().GetTypeName(), "Halvorn.Telemetry.Context");
  EXPECT_EQ(tel::Context_HostInfo().GetTypeName(), "Halvorn.Telemetry.Context.HostInfo");
  EXPECT_EQ(tel::Context_ProgramInfo().GetTypeName(), "Halvorn.Telemetry.Context.ProgramInfo");
  EXPECT_EQ(tel::Context_ProgramInfo_VersionInfo().GetTypeName(), "Halvorn.Telemetry.Context.ProgramInfo.VersionInfo");
  EXPECT_EQ(tel::Context_ProgramInfo_SdkInfo().GetTypeName(), "Halvorn.Telemetry.Context.ProgramInfo.SdkInfo");
  EXPECT_EQ(tel::Context_TraceInfo().GetTypeName(), "Halvorn.Telemetry.Context.TraceInfo");
  EXPECT_EQ(tel::Context_IdentityInfo().GetTypeName(), "Halvorn.Telemetry.Context.IdentityInfo");
}

TEST(EventMessages, RuntimesAndDescriptors) {
  // The business-intelligence messages and the run-on-startup report carry descriptors; the
  // envelope and the context are built for the lite runtime.
  static_assert(std::is_base_of_v<pb::Message, TSLN::BI::WickstartError>);
  static_assert(std::is_base_of_v<pb::Message, tel::App::Wickstart::ClientRunOnStartup>);
  // Lite messages derive from MessageLite but not from Message, so they have no descriptor to
  // query; the descriptor checks below use only the other types.
  static_assert(!std::is_base_of_v<pb::Message, tel::Envelope>);
  static_assert(!std::is_base_of_v<pb::Message, tel::Context>);

  // Only the run-on-startup report carries the telemetry options.
  const pb::Descriptor* d = tel::App::Wickstart::ClientRunOnStartup::descriptor();
  EXPECT_EQ(d->file()->name(), "telemetry_client_run_on_startup.proto");
  EXPECT_EQ(d->file()->options().GetExtension(tel::TelemetryFileOptions).telemetry_message(), "ClientRunOnStartup");
  EXPECT_TRUE(d->options().GetExtension(tel::TelemetryMessageOptions).realtime());
  // Absence has to be tested with HasExtension, because GetExtension returns a default value when
  // the option is not set.
  EXPECT_FALSE(TSLN::BI::WickstartError::descriptor()->options().HasExtension(tel::TelemetryMessageOptions));
  EXPECT_FALSE(TSLN::BI::WickstartError::descriptor()->file()->options().HasExtension(tel::TelemetryFileOptions));

  // Every field of the five business-intelligence messages is optional and not repeated.
  for (const pb::Descriptor* m : {TSLN::BI::WickstartError::descriptor(), TSLN::BI::WickstartSelfPatch::descriptor(),
                                  TSLN::BI::SessionGenerate::descriptor(), TSLN::BI::WickstartSession::descriptor(),
                                  TSLN::BI::WickstartInstallReport::descriptor()}) {
    SCOPED_TRACE(m->full_name());
    // FindFieldByNumber returns null for a number that is not in use, so a message lacking field 1
    // or 2 would crash this test instead of failing an expectation.
    EXPECT_EQ(m->FindFieldByNumber(1)->name(), "session_id");
    EXPECT_EQ(m->FindFieldByNumber(1)->type(), pb::FieldDescriptor::TYPE_UINT64);
    EXPECT_EQ(m->FindFieldByNumber(2)->name(), "timestamp");
    for (int i = 0; i < m->field_count(); ++i) EXPECT_EQ(m->field(i)->label(), pb::FieldDescriptor::LABEL_OPTIONAL);
  }
}

TEST(EventMessages, RunOnStartupGolden) {
  tel::App::Wickstart::ClientRunOnStartup m;
  m.set_checked_value(true);
  m.set_default_checked_value(true);
  m.set_client_id("c");
  // Tags 08, 10 and 1A are fields 1, 2 and 3: two bools, then a string of length 1.
  ExpectWire(m, "08 01 10 01 1A 01 63");
}

TEST(EventMessages, ContextGolden) {
  tel::Context m;
  m.mutable_program_info()->set_program_name("app");
  m.mutable_program_info()->set_product_code("wks");
  m.mutable_program_info()->set_program_version("1.18.3.3094");
  m.set_timestamp_ms(1700000000000u);
  m.mutable_host_info()->set_user_uuid("U");
  m.mutable_host_info()->set_client_kind("client");
  m.mutable_host_info()->set_platform_kind("pc");
  // Tags are field 100, whose key is 100 * 8 + 2 = 802. That does not fit in seven bits, so it
  // takes two bytes, A2 06.
  m.mutable_host_info()->add_tags("release");
  m.set_session("12345");
  // A nested message is written as tag, byte length and content, so a longer string inside also
  // changes the outer length. For program_info, 17 is 23 bytes: 5 for the name, 5 for the code and
  // 13 for the version.
  ExpectWire(m,
             // program_info
             "0A 17 0A 03 61 70 70 12 03 77 6B 73 1A 0B 31 2E 31 38 2E 33 2E 33 30 39 34 "
             // timestamp_ms
             "10 80 D0 95 FF BC 31 "
             // host_info
             "22 19 0A 01 55 1A 06 63 6C 69 65 6E 74 2A 02 70 63 A2 06 07 72 65 6C 65 61 73 65 "
             // session
             "32 05 31 32 33 34 35");
}

TEST(EventMessages, ContextEdgeCases) {
  EXPECT_EQ(tel::Context().SerializeAsString(), "");

  // Two tags write field 100 twice, in the order they were added.
  tel::Context tags;
  tags.mutable_host_info()->add_tags("release");
  tags.mutable_host_info()->add_tags("igr");
  // Repeated strings are not packed; each has its own tag and length. The outer length 10 is 16
  // bytes: 10 for release and 6 for igr.
  EXPECT_EQ(Hex(tags.SerializeAsString()), "22 10 A2 06 07 72 65 6C 65 61 73 65 A2 06 03 69 67 72");
}

TEST(EventMessages, EnvelopeGolden) {
  tel::Envelope m;
  m.mutable_context()->set_session("1");
  m.set_payload_package("P");
  m.set_payload_type("T");
  // The explicit length keeps the leading NUL; built from the literal alone, the string would end
  // there and be empty.
  m.set_payload(std::string("\x00\x01", 2));
  ExpectWire(m, "0A 03 32 01 31 12 01 50 1A 01 54 22 02 00 01");
}

TEST(EventMessages, FlowInfoKeepsAnUnknownFlowTypeAside) {
  tel::Envelope e;
  // flow_info { flow_type: 2 }: 2 is not a FlowType value.
  ASSERT_TRUE(e.ParseFromString(Unhex("52 02 08 02")));
  ASSERT_TRUE(e.has_flow_info());
  // The enum is closed: an undeclared number does not set the field but goes to the unknown
  // fields, kept as raw bytes in a lite message.
  EXPECT_FALSE(e.flow_info().has_flow_type());
  EXPECT_EQ(Hex(e.flow_info().unknown_fields()), "08 02");
  // Unknown fields are written back out, so parsing and serialising again loses nothing.
  EXPECT_EQ(Hex(e.SerializeAsString()), "52 02 08 02");

  // A valid type and the fixed-width value (wire type 5).
  tel::Envelope_FlowInfo f;
  // Tag 15 is field 2 with wire type 5: four bytes, lowest first, so 04 03 02 01 reads as
  // 0x01020304.
  ASSERT_TRUE(f.ParseFromString(Unhex("08 01 15 04 03 02 01")));
  EXPECT_EQ(f.flow_type(), tel::Envelope_FlowType_FLOW_TYPE_1);
  EXPECT_EQ(f.flow_value(), 0x01020304u);
}

}  // namespace
