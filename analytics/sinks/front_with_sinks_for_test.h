// Test helper: a front over a recording processor with the real "BI" and "GA" sinks, and
// decoders for what they queue.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/events/recording_processor_for_test.h"
#include "analytics/sinks/bi_sink.h"
#include "analytics/sinks/mp_sink.h"

namespace tza::analytics {

inline constexpr char kTestBiUrl[] = "http://bi.test:3724/submit/TSLN_APP";
inline constexpr char kTestMpUrl[] = "http://mp.test/collect";
inline constexpr char kTestDocumentHost[] = "www.test";

class FrontWithSinks : public ScopedFront {
 public:
  explicit FrontWithSinks(bool enabled = true) : ScopedFront(enabled), events_(std::make_shared<SinkRegistry>()) {
    RegisterBiEventSinks(*events_, kTestBiUrl);
    std::shared_ptr<const SinkRegistry> events = events_;
    types().Register("BI", [events] { return MakeBiSink(events); });
    types().Register("GA", [] { return MakeMeasurementProtocolSink(kTestMpUrl, kTestDocumentHost); });
  }

 private:
  std::shared_ptr<SinkRegistry> events_;
};

// The message a business-intelligence request carries, decoded by the type its header names;
// null when the type is unknown or the body does not parse.
inline std::unique_ptr<google::protobuf::Message> DecodeBi(const http::AnalyticsRequest& r) {
  auto it = r.headers().find("irrh-x-proto-message-type");
  if (it == r.headers().end()) return nullptr;
  const google::protobuf::Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(it->second);
  if (!d) return nullptr;
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  if (!m->ParseFromString(r.body())) return nullptr;
  return m;
}

// The numbers of the fields a message has set, ascending.
inline std::vector<int> SetFields(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<int> out;
  for (const auto* f : fields) out.push_back(f->number());
  return out;
}

}  // namespace tza::analytics
