// An analytics back end. An event builder hands every call of an event to each of its sinks;
// a sink keeps what it understands, ignores the rest, and on dispatch turns what it collected
// into one request queued on the request processor.
#pragma once

#include "analytics/event_processor.h"
#include "analytics/events/event_types.h"

namespace tza::analytics {

class Sink {
 public:
  struct Options {
    bool enabled = true;         // dispatch sends nothing when false
    bool verbose = false;        // the business-intelligence sink logs the message's text form
    bool log_responses = false;  // a response callback logs the HTTP status
  };

  virtual ~Sink() = default;
  virtual void SetOptions(const Options&) {}
  // The event's name: "pageview", "event", "screenview" for web analytics; a message name for
  // business intelligence.
  virtual void SetEventType(const std::string&) {}
  virtual void SetInt(const KeyIntPair&) {}
  virtual void SetInt64(const KeyInt64Pair&) {}
  virtual void SetBool(const KeyBoolPair&) {}
  virtual void SetString(const KeyValuePair&) {}
  virtual void SetCustomVariables(const CustomVariables&) {}
  virtual void SetHeader(const SessionInfo&) {}
  // Runs on the caller's thread; only queues work for the worker.
  virtual void Dispatch(RequestProcessor&) {}
};

}  // namespace tza::analytics
