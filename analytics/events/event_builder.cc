/*
 * Passes each property of an event to the sinks added so far and sends the event when the builder
 * is destroyed. AddSinkByType and AddSink fill sinks_, the setters go through ForEach, and the
 * destructor hands each sink the front's processor. A sink misses whatever was set before it was
 * added, so sinks must come first.
 */
#include "analytics/events/event_builder.h"

#include <utility>

#include "analytics/events/analytics.h"
#include "analytics/events/sink_registry.h"
#include "base/log/log.h"

namespace tza::analytics {

EventBuilder::~EventBuilder() {
  if (sinks_.empty()) {
    TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_WARNING) << "No sinks available for dispatch";
    return;
  }
  // Looked up again, since the front can be cleared while the event is built; the sinks are then
  // discarded without a dispatch.
  if (Analytics* front = Analytics::Instance()) {
    for (const auto& sink : sinks_) {
      if (sink) sink->Dispatch(front->processor());
    }
  }
}

EventBuilder& EventBuilder::AddSinkByType(const std::string& type) {
  Analytics* front = Analytics::Instance();
  if (!front) return *this;
  if (!front->sink_types().Contains(type)) {
    TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_ERROR)
        << "Unable to set sink type on logger, sink type unknown. type=" << type;
    return *this;
  }
  return AddSink(front->sink_types().Create(type));
}

EventBuilder& EventBuilder::AddSink(std::shared_ptr<Sink> sink) {
  if (!sink) return *this;
  // Options are given before the sink joins the list, so they are in place when the setters reach
  // it.
  if (Analytics* front = Analytics::Instance()) sink->SetOptions(front->options());
  sinks_.push_back(std::move(sink));
  return *this;
}

// With no sinks f is not called and the chain goes on, so callers need no check of their own.
template <typename F>
EventBuilder& EventBuilder::ForEach(F f) {
  for (const auto& sink : sinks_) {
    if (sink) f(*sink);
  }
  return *this;
}

EventBuilder& EventBuilder::SetEventType(const std::string& type) {
  return ForEach([&](Sink& s) { s.SetEventType(type); });
}
EventBuilder& EventBuilder::SetString(const KeyValuePair& p) {
  return ForEach([&](Sink& s) { s.SetString(p); });
}
EventBuilder& EventBuilder::SetInt(const KeyIntPair& p) {
  return ForEach([&](Sink& s) { s.SetInt(p); });
}
EventBuilder& EventBuilder::SetBool(const KeyBoolPair& p) {
  return ForEach([&](Sink& s) { s.SetBool(p); });
}
EventBuilder& EventBuilder::SetInt64(const KeyInt64Pair& p) {
  return ForEach([&](Sink& s) { s.SetInt64(p); });
}
EventBuilder& EventBuilder::SetHeader(const SessionInfo& session) {
  return ForEach([&](Sink& s) { s.SetHeader(session); });
}
EventBuilder& EventBuilder::SetCustomVariables(const CustomVariables& v) {
  return ForEach([&](Sink& s) { s.SetCustomVariables(v); });
}

}  // namespace tza::analytics
