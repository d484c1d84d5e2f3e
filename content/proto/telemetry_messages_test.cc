// Wire form and descriptor options of the content telemetry messages.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings/hex_test_util.h"
#include "base/telemetry/telemetry_extensions.pb.h"
#include "content/proto/Compaction.pb.h"
#include "content/proto/DownloadPerformance.pb.h"
#include "content/proto/GarbageCollection.pb.h"
#include "content/proto/RepairDetails.pb.h"
#include "content/proto/RepairFailure.pb.h"
#include "content/proto/TransparentProxy.pb.h"
#include "content/proto/TruncatedError.pb.h"
#include "content/proto/Unrecognized.pb.h"

namespace {

namespace pb = google::protobuf;
namespace q = Halvorn::Telemetry::Distribution::Quarn;

using Halvorn::String::test::Hex;
using Halvorn::String::test::Unhex;

// One wire-format case. It holds a factory instead of a message, so that each test builds its own
// fresh object, and returns the base type so that different messages share one table.
struct Golden {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> make;
  const char* hex;
};

// Cases shared by the golden-bytes test and the empty-message test, so a new entry runs in both.
// In the hex, a tag is the field number times 8 plus the wire type: 0A is field 1 with type 2
// (length-delimited), and 03 77 6B 73 after it is the three bytes of "wks". Fields are written in
// number order, whatever the order of the setters.
std::vector<Golden> Goldens() {
  return {
      {"TransparentProxy",
       [] {
         auto m = std::make_unique<q::TransparentProxy>();
         m->set_product("wks");
         m->set_status("x");
         m->set_server_path("/a");
         m->set_host_one("h1");
         m->set_host_two("h2");
         return m;
       },
       "0A 03 77 6B 73 12 01 78 1A 02 2F 61 22 02 68 31 2A 02 68 32"},
      {"TruncatedError",
       [] {
         // Status is field 5 as a varint, tag 28. 206 is 78 + 1 * 128, so the low seven bits go
         // first with the continuation bit set, CE, followed by 01.
         auto m = std::make_unique<q::TruncatedError>();
         m->set_product("p");
         m->set_host("h");
         m->set_addr("1.2.3.4");
         m->set_path("/p");
         m->set_status(206);
         return m;
       },
       "0A 01 70 12 01 68 1A 07 31 2E 32 2E 33 2E 34 22 02 2F 70 28 CE 01"},
      // A negative int32 takes ten bytes on the wire.
      {"TruncatedError negative status",
       [] {
         // The value is sign-extended to 64 bits before encoding. Nine FF bytes carry 63 of those
         // bits, seven each, and the final 01 carries the last one.
         auto m = std::make_unique<q::TruncatedError>();
         m->set_status(-1);
         return m;
       },
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"DownloadPerformance",
       [] {
         auto m = std::make_unique<q::DownloadPerformance>();
         m->set_product("wks");
         m->set_total_bytes(12);
         return m;
       },
       "0A 03 77 6B 73 30 0C"},
      {"DownloadPerformance float and counters",
       [] {
         // The setters run against field order on purpose of the check: throughput is field 4,
         // error404 field 9 and error5xx field 10, and they come out that way. Tag 25 is field 4
         // with wire type 5, four little-endian bytes, so 1.5f (3FC00000) reads 00 00 C0 3F.
         auto m = std::make_unique<q::DownloadPerformance>();
         m->set_error5xx(1);
         m->set_error404(3);
         m->set_average_throughput(1.5f);
         return m;
       },
       "25 00 00 C0 3F 48 03 50 01"},
      {"RepairDetails",
       [] {
         // 300 is 44 + 2 * 128, which gives AC 02 after tag 50 (field 10). The bool in field 11 is
         // a varint of 1.
         auto m = std::make_unique<q::RepairDetails>();
         m->set_product("a");
         m->set_deleted_keys(1);
         m->set_restored_indices(300);
         m->set_removed_index_files(true);
         return m;
       },
       "0A 01 61 10 01 50 AC 02 58 01"},
      {"RepairFailure",
       [] {
         auto m = std::make_unique<q::RepairFailure>();
         m->set_product("a");
         m->set_path("/d");
         m->set_error("e");
         m->set_error_code(5);
         return m;
       },
       "0A 01 61 12 02 2F 64 1A 01 65 20 05"},
      {"GarbageCollection",
       [] {
         // A delta of -2 takes the plain ten-byte form, which fixes the field as not
         // zigzag-encoded; a sint type would write 03 instead. 1024 is 0 + 8 * 128, hence 80 08.
         auto m = std::make_unique<q::GarbageCollection>();
         m->set_product("a");
         m->set_spans_delta(-2);
         m->set_bytes_delta(1024);
         return m;
       },
       "0A 01 61 10 FE FF FF FF FF FF FF FF FF 01 18 80 08"},
      {"Compaction",
       [] {
         // Product is left unset, so nothing is written for field 1 and the bytes begin with field
         // 2.
         auto m = std::make_unique<q::Compaction>();
         m->set_processing_time(7);
         m->set_removed_ratio(0.5f);
         m->set_available_defrag_bytes(1);
         return m;
       },
       "10 07 35 00 00 00 3F 38 01"},
      {"Unrecognized",
       [] {
         auto m = std::make_unique<q::Unrecognized>();
         m->set_product("p");
         m->set_data("k=v");
         return m;
       },
       "0A 01 70 12 03 6B 3D 76"},
  };
}

// Checks both directions. The hex comparison pins field numbers and types, which a round trip
// alone would not notice if they changed on both sides. The parsed copy is then compared by its
// bytes and by its debug text.
TEST(TelemetryMessages, SerialiseToGoldenBytesAndParseBack) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    std::unique_ptr<pb::Message> m = g.make();
    std::string wire;
    ASSERT_TRUE(m->SerializeToString(&wire));
    EXPECT_EQ(Hex(wire), g.hex);
    EXPECT_EQ(m->ByteSizeLong(), wire.size());

    // New() creates an empty message of the same concrete type, which is known here only through
    // the base class.
    std::unique_ptr<pb::Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_EQ(back->SerializeAsString(), wire);
    EXPECT_EQ(back->DebugString(), m->DebugString());
  }
}

TEST(TelemetryMessages, EmptyMessagesHaveNoBytesAndNoFields) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    // The message from make() is a temporary that dies at the end of this statement; the one from
    // New() is a separate object that m owns.
    std::unique_ptr<pb::Message> m(g.make()->New());
    EXPECT_EQ(m->SerializeAsString(), "");
    // Zero bytes are a valid message as long as no field is required, so adding a required field
    // would fail here.
    ASSERT_TRUE(m->ParseFromString(""));
    std::vector<const pb::FieldDescriptor*> present;
    // ListFields reports the fields that are set, so an empty list shows that parsing marked none
    // as present.
    m->GetReflection()->ListFields(*m, &present);
    EXPECT_TRUE(present.empty());
  }
}

TEST(TelemetryMessages, UnknownFieldsAreKeptAfterTheKnownOnes) {
  // Field 5 does not exist in DownloadPerformance; it comes in between known fields.
  q::DownloadPerformance m;
  // The input holds field 5 = 7, then product "a", then field 6 = 2.
  ASSERT_TRUE(m.ParseFromString(Unhex("28 07 0A 01 61 30 02")));
  EXPECT_EQ(m.product(), "a");
  EXPECT_EQ(m.total_bytes(), 2);
  // The known fields are written first, in number order, and the preserved 28 07 moves from the
  // front to the end.
  EXPECT_EQ(Hex(m.SerializeAsString()), "0A 01 61 30 02 28 07");
}

// FF and FE can't occur in UTF-8. The test fixes that a string field neither rejects nor replaces
// such bytes, whether serialising or parsing.
TEST(TelemetryMessages, InvalidUtf8IsKeptAsItCame) {
  q::Unrecognized m;
  m.set_data(std::string("\xff\xfe", 2));
  std::string wire = m.SerializeAsString();
  EXPECT_EQ(Hex(wire), "12 02 FF FE");
  q::Unrecognized back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.data(), std::string("\xff\xfe", 2));
}

// The string fields' analyzers, by message and field name; fields not listed carry no option.
const std::map<std::string, std::map<std::string, std::string>>& ExpectedAnalyzers() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const std::map<std::string, std::map<std::string, std::string>> kAnalyzers = {
      {"TransparentProxy",
       {{"product", "keyword"},
        {"status", "keyword"},
        {"server_path", "simple"},
        {"host_one", "keyword"},
        {"host_two", "keyword"}}},
      {"TruncatedError", {{"product", "keyword"}, {"host", "keyword"}, {"addr", "keyword"}, {"path", "simple"}}},
      {"DownloadPerformance", {{"product", "keyword"}, {"hostname", "keyword"}, {"hostip", "keyword"}}},
      {"RepairDetails", {{"product", "keyword"}}},
      {"RepairFailure", {{"product", "keyword"}, {"path", "simple"}, {"error", "simple"}}},
      {"GarbageCollection", {{"product", "keyword"}}},
      {"Compaction", {{"product", "keyword"}}},
      {"Unrecognized", {{"product", "keyword"}, {"data", "simple"}}},
  };
  return kAnalyzers;
}

TEST(TelemetryMessages, DescriptorOptions) {
  const std::vector<const pb::Descriptor*> messages = {
      q::TransparentProxy::descriptor(), q::TruncatedError::descriptor(), q::DownloadPerformance::descriptor(),
      q::RepairDetails::descriptor(),    q::RepairFailure::descriptor(),  q::GarbageCollection::descriptor(),
      q::Compaction::descriptor(),       q::Unrecognized::descriptor()};
  for (const pb::Descriptor* d : messages) {
    SCOPED_TRACE(d->full_name());
    // The full name, file name and file option all derive from the short message name, so renaming
    // a message means changing them together. The file name is expected without a directory:
    // Compaction has to come from "Compaction.proto", although its header is included from
    // content/proto.
    EXPECT_EQ(d->full_name(), "Halvorn.Telemetry.Distribution.Quarn." + d->name());
    EXPECT_EQ(d->file()->name(), d->name() + ".proto");
    EXPECT_EQ(d->file()->options().GetExtension(Halvorn::Telemetry::TelemetryFileOptions).telemetry_message(),
              d->name());

    const auto& options = d->options().GetExtension(Halvorn::Telemetry::TelemetryMessageOptions);
    // Unrecognized says realtime = false explicitly, which is not the same as saying nothing.
    EXPECT_TRUE(options.has_realtime());
    EXPECT_EQ(options.realtime(), d->name() != "Unrecognized");

    // at() throws for a message without an entry, so a message added to the list above also needs
    // one in ExpectedAnalyzers.
    const auto& analyzers = ExpectedAnalyzers().at(d->name());
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      SCOPED_TRACE(f->name());
      EXPECT_EQ(f->label(), pb::FieldDescriptor::LABEL_OPTIONAL);
      // For a field without the extension this yields the default instance, so it can be read
      // before the branch below.
      const auto& field_options = f->options().GetExtension(Halvorn::Telemetry::TelemetryFieldOptions);
      auto it = analyzers.find(f->name());
      if (it == analyzers.end()) {
        // An unlisted field must lack the whole extension; one that is present but has no analyzer
        // set would fail too.
        EXPECT_FALSE(f->options().HasExtension(Halvorn::Telemetry::TelemetryFieldOptions));
      } else {
        EXPECT_EQ(field_options.elastic_analyzer(), it->second);
      }
    }
  }
  // DownloadPerformance has no field 5.
  EXPECT_EQ(q::DownloadPerformance::descriptor()->FindFieldByNumber(5), nullptr);
}

TEST(TelemetryMessages, OptionExtensionsAreRegistered) {
  // The generated pool holds the descriptors of the generated code linked into the program.
  // Extension numbers are unique per extended message only, so 77000 can serve file, message and
  // field options at once, and each lookup needs both the extendee and the number.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  struct Case {
    const pb::Descriptor* extendee;
    int number;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {pb::FileOptions::descriptor(), 77000, "Halvorn.Telemetry.TelemetryFileOptions", "Halvorn.Telemetry.FileOptions"},
      {pb::MessageOptions::descriptor(), 77000, "Halvorn.Telemetry.TelemetryMessageOptions",
       "Halvorn.Telemetry.MessageOptions"},
      {pb::MessageOptions::descriptor(), 77001, "Halvorn.Telemetry.TelemetryLogMessageOptions",
       "Halvorn.Telemetry.LogMessageOptions"},
      {pb::FieldOptions::descriptor(), 77000, "Halvorn.Telemetry.TelemetryFieldOptions",
       "Halvorn.Telemetry.FieldOptions"},
      {pb::FieldOptions::descriptor(), 77001, "Halvorn.Telemetry.TelemetryLogFieldOptions",
       "Halvorn.Telemetry.LogFieldOptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::FieldDescriptor* ext = pool->FindExtensionByNumber(c.extendee, c.number);
    // The checks below dereference ext, so a missing extension ends the test here.
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), c.name);
    EXPECT_EQ(ext->message_type()->full_name(), c.type);
    EXPECT_EQ(ext->file()->name(), "telemetry_extensions.proto");
  }
  // Serialised options identify fields by number, so these numbers are pinned together with their
  // names.
  const pb::Descriptor* field_options = pool->FindMessageTypeByName("Halvorn.Telemetry.FieldOptions");
  ASSERT_NE(field_options, nullptr);
  EXPECT_EQ(field_options->FindFieldByNumber(100)->name(), "elastic_analyzer");
  EXPECT_EQ(field_options->FindFieldByNumber(300)->name(), "elastic_path_move");
  const pb::Descriptor* message_options = pool->FindMessageTypeByName("Halvorn.Telemetry.MessageOptions");
  ASSERT_NE(message_options, nullptr);
  EXPECT_EQ(message_options->FindFieldByNumber(401)->name(), "logging");
}

}  // namespace
