#pragma once

// The network and content libraries' diagnostics as the setup sees them: analytic records go to
// the content library's telemetry dispatcher, every other line to the program log with its level
// mapped; a fatal line ends the process through the crash reporter.

#include <cstdint>
#include <memory>
#include <string>

#include "content/telemetry/telemetry_dispatcher.h"
#include "net/base/diag_log.h"

namespace Wickstart {

// The telemetry dispatcher of the product being worked on, fed by the diagnostics sink.
class TelemetryRouting {
 public:
  using MessageSink = quarn::TelemetryRecordDispatcher::Sink;

  explicit TelemetryRouting(MessageSink sink);
  ~TelemetryRouting();
  TelemetryRouting(const TelemetryRouting&) = delete;
  TelemetryRouting& operator=(const TelemetryRouting&) = delete;

  // A new dispatcher tagged with the fixed pair ("product=wks" or "product=Agent"), fed by the
  // diagnostics sink instead of hooking itself onto the "analytic" channel, and sending records
  // it does not know as well; the previous one is deleted. The swap takes the diagnostics mutex,
  // which the sink holds while it dispatches.
  void Route(const std::string& product_tag);
  // One analytic record; dropped while there is no dispatcher. Called by the diagnostics sink,
  // under the diagnostics mutex.
  void Dispatch(const char* text);
  // The fixed pair of the current dispatcher; empty when there is none.
  std::string tag() const;

 private:
  MessageSink sink_;
  // Guarded by the diagnostics mutex.
  std::unique_ptr<quarn::TelemetryRecordDispatcher> dispatcher_;
  std::string tag_;
};

// The program-log level of a diagnostics level: info, warning and error keep theirs, fatal stays
// fatal, everything else is debug.
int MapDiagnosticLevel(int32_t level);

// Routes one diagnostics line (the sink callback's work): "analytic" (any case) to the
// dispatcher of `routing` (none: dropped); other channels to the program log as
// channel + " - " + the text behind its first "] ". A fatal line is written first and then ends
// the process through the crash reporter's error path.
void RouteDiagnosticLine(TelemetryRouting* routing, int32_t level, const char* channel, const char* text);

// The sink callback registered with the diagnostics log; `user_data` is a TelemetryRouting.
void DiagnosticsSink(void* user_data, tzl::DiagLevel level, const char* channel, const char* text);

}  // namespace Wickstart
