// One analytics event under construction, on the caller's stack. The caller names the sink
// types, then the event type and its properties; every call goes to every sink in the order
// they were added, and destroying the builder dispatches the event to each of them.
//
//   EventBuilder()
//       .AddSinkByType("GA")
//       .SetEventType("pageview")
//       .SetString({"pageview", "/install/language-selection/"})
//       .SetHeader(Analytics::SnapshotSessionInfo())
//       .SetInt64(KeyInt64Pair::MakeTimestamp())
//       .SetCustomVariables(CustomVariables());
//
// The event type must come first: the business-intelligence sink picks its message on it and
// drops properties set earlier. Without a front (no analytics manager) nothing is sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analytics/events/sink.h"

namespace tza::analytics {

class EventBuilder {
 public:
  EventBuilder() = default;
  ~EventBuilder();
  EventBuilder(const EventBuilder&) = delete;
  EventBuilder& operator=(const EventBuilder&) = delete;

  // Adds a sink made by the front's sink-type registry; an unknown name is logged and skipped.
  EventBuilder& AddSinkByType(const std::string& type);
  // Gives the sink the front's options (when there is a front) and appends it.
  EventBuilder& AddSink(std::shared_ptr<Sink> sink);

  EventBuilder& SetEventType(const std::string& type);
  EventBuilder& SetString(const KeyValuePair& property);
  EventBuilder& SetInt(const KeyIntPair& property);
  EventBuilder& SetBool(const KeyBoolPair& property);
  EventBuilder& SetInt64(const KeyInt64Pair& property);
  EventBuilder& SetHeader(const SessionInfo& session);
  EventBuilder& SetCustomVariables(const CustomVariables& variables);

 private:
  template <typename F>
  EventBuilder& ForEach(F f);

  std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace tza::analytics
