// Turns analytic record lines ("level=info|subsystem=tzl_downloader|summary=performance|...")
// into typed telemetry messages: the line is split into key=value pairs, a parser is picked by
// the record's level and subsystem, fed the pairs and then the dispatcher's fixed pairs, and
// the finished message goes to the sink.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/telemetry/message_parsers.h"
#include "net/base/diag_log.h"

namespace quarn {

// The pairs of one record, in order. Pieces between '|' are kept even when empty; each is cut
// at its first '=' (a piece without one gives an empty key and value).
using TelemetryRecord = std::vector<std::pair<std::string, std::string>>;
TelemetryRecord ParseTelemetryRecord(std::string_view text);

class TelemetryRecordDispatcher {
 public:
  using Sink = std::function<void(const google::protobuf::Message&)>;
  using ParserFactory = std::function<std::unique_ptr<IMessageParser>()>;

  // fixedPairs ("product=wks") are fed to every message last. Unless externallyFed, the
  // dispatcher takes the lines of the "analytic" diagnostic channel itself. catchAll sends the
  // records of unregistered kinds as Unrecognized messages; without it they are dropped.
  TelemetryRecordDispatcher(Sink sink, std::string_view fixedPairs, bool externallyFed, bool catchAll);
  ~TelemetryRecordDispatcher();
  TelemetryRecordDispatcher(const TelemetryRecordDispatcher&) = delete;
  TelemetryRecordDispatcher& operator=(const TelemetryRecordDispatcher&) = delete;

  // One record line. The sink is called (on this thread) with the message, when there is one;
  // without a sink the record is dropped. The sink runs where the line was logged, possibly
  // inside the diagnostics lock: it copies what it needs and queues it, and lines it logs
  // itself are not dispatched.
  void Dispatch(std::string_view text);

  // level "_" subsystem → factory; an existing key keeps its first factory.
  void Register(const std::string& level, const std::string& subsystem, ParserFactory factory);
  // A new parser for the record kind, the catch-all one when the kind is not registered, or none.
  std::unique_ptr<IMessageParser> Lookup(const std::string& level, const std::string& subsystem) const;

 private:
  static void OnAnalyticLine(void* self, tzl::DiagLevel level, const char* channel, const char* text);

  std::map<std::string, ParserFactory> m_registry;
  TelemetryRecord m_fixedPairs;
  Sink m_sink;
  bool m_externallyFed;
};

}  // namespace quarn
