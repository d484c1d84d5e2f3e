// The parsers that turn the key=value pairs of one analytic record into one content telemetry
// message. A parser lives for one record and owns the message it fills; Build hands out a
// reference valid while the parser lives. Numbers are read as the C library's atoi, _atoi64 and
// atof read them (leading blanks and a sign, up to the first other character, 0 when there is
// none), except that values beyond the field's range saturate instead of being undefined.
// Keys a parser has no field for are left out of its message.
#pragma once

#include <cstdint>
#include <string>

#include "content/proto/Compaction.pb.h"
#include "content/proto/DownloadPerformance.pb.h"
#include "content/proto/GarbageCollection.pb.h"
#include "content/proto/RepairDetails.pb.h"
#include "content/proto/RepairFailure.pb.h"
#include "content/proto/TransparentProxy.pb.h"
#include "content/proto/TruncatedError.pb.h"
#include "content/proto/Unrecognized.pb.h"

namespace quarn {

namespace telemetry = Halvorn::Telemetry::Distribution::Quarn;

class IMessageParser {
 public:
  virtual ~IMessageParser() = default;
  // Takes one pair; false rejects the whole record.
  virtual bool Consume(const std::string& key, const std::string& value) = 0;
  // Whether the message is worth sending.
  virtual bool IsReady() { return true; }
  virtual const google::protobuf::Message& Build() = 0;
};

// The record's numbers.
int32_t TelemetryInteger(const std::string& text);
int64_t TelemetryInteger64(const std::string& text);
float TelemetryReal(const std::string& text);

class DownloadPerformanceMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  // Only counts make the message: an average throughput alone is not sent.
  bool IsReady() override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::DownloadPerformance m_message;
};

// The first data pair must be "pattern=transparentProxy": every answer is the marker's state.
class TransparentProxyMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::TransparentProxy m_message;
  bool m_marker = false;
};

class TruncatedErrorMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::TruncatedError m_message;
};

class RepairSummaryMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::RepairDetails m_message;
};

class RepairFailureMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::RepairFailure m_message;
};

class CompactionMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::Compaction m_message;
};

class GarbageCollectionMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::GarbageCollection m_message;
};

// The catch-all: "product" sets the product, every other pair is appended to data as
// "|key=value|" pieces ("|alpha=1|beta=2|").
class UnrecognizedMessageParser : public IMessageParser {
 public:
  bool Consume(const std::string& key, const std::string& value) override;
  const google::protobuf::Message& Build() override { return m_message; }

 private:
  telemetry::Unrecognized m_message;
};

}  // namespace quarn
