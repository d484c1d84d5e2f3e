// The business-intelligence sink ("BI"): each event becomes one serialised TSLN.BI message,
// POSTed to the ingestion endpoint. SinkBI is what an event builder holds; on the event type it
// takes a message sink from the BI event registry and forwards every later call to it.
#pragma once

#include <memory>
#include <string>

#include "analytics/events/sink.h"
#include "analytics/events/sink_registry.h"
#include "analytics/protocol/installreport.pb.h"
#include "analytics/protocol/selfPatch.pb.h"
#include "analytics/protocol/session_generate.pb.h"
#include "analytics/protocol/wickstarterror.pb.h"
#include "analytics/protocol/wickstartsession.pb.h"

namespace tza::analytics {

// The ingestion path under the configured base URL ("http://HOST:3724").
inline constexpr char kBiPath[] = "/submit/TSLN_APP";

class SinkBI : public Sink {
 public:
  explicit SinkBI(std::shared_ptr<const SinkRegistry> events);

  void SetOptions(const Options& options) override { options_ = options; }
  // Replaces the inner sink by the registry's sink for the message name (none when unknown).
  void SetEventType(const std::string& name) override;
  void SetInt(const KeyIntPair& p) override;
  void SetInt64(const KeyInt64Pair& p) override;
  void SetBool(const KeyBoolPair& p) override;
  void SetString(const KeyValuePair& p) override;
  void SetHeader(const SessionInfo& session) override;
  void Dispatch(RequestProcessor& processor) override;

 private:
  std::shared_ptr<Sink> inner_;
  Options options_;
  std::shared_ptr<const SinkRegistry> events_;
};

// Serialises a message and queues its POST; the message itself is the subclass's.
class ProtobufSinkDispatcher : public Sink {
 public:
  explicit ProtobufSinkDispatcher(std::string url) : url_(std::move(url)) {}
  void Dispatch(RequestProcessor& processor) override;

 protected:
  virtual bool IsInitialized() const = 0;
  virtual bool Serialize(std::string* out, size_t* size) const = 0;
  virtual std::string TypeName() const = 0;  // e.g. "TSLN.BI.WickstartSession"
  virtual std::string DebugText() const = 0;
  virtual bool LogResponses() const = 0;
  virtual bool Verbose() const = 0;

 private:
  std::string url_;
};

// Which properties a message takes (names it does not list are ignored); defined beside the
// registration for the five messages.
template <typename T>
struct BiProperties;

template <typename T>
class ProtobufSink : public ProtobufSinkDispatcher {
 public:
  explicit ProtobufSink(std::string url) : ProtobufSinkDispatcher(std::move(url)) {}

  void SetOptions(const Options& options) override { options_ = options; }
  void SetInt(const KeyIntPair& p) override { BiProperties<T>::SetInt(message_, p.name, p.value); }
  void SetInt64(const KeyInt64Pair& p) override {
    if (p.name == "timestamp") message_.set_timestamp(static_cast<uint64_t>(p.value));
  }
  void SetBool(const KeyBoolPair& p) override { BiProperties<T>::SetBool(message_, p.name, p.value); }
  void SetString(const KeyValuePair& p) override { BiProperties<T>::SetString(message_, p.name, p.value); }
  void SetHeader(const SessionInfo& session) override { message_.set_session_id(session.session_id); }

 protected:
  bool IsInitialized() const override { return message_.IsInitialized(); }
  bool Serialize(std::string* out, size_t* size) const override {
    *size = message_.ByteSizeLong();
    return message_.SerializeToString(out) && out->size() == *size;
  }
  std::string TypeName() const override { return message_.GetTypeName(); }
  std::string DebugText() const override { return message_.DebugString(); }
  bool LogResponses() const override { return options_.log_responses; }
  bool Verbose() const override { return options_.verbose; }

 private:
  T message_;
  Options options_;
};

// The five message sinks, bound to the endpoint URL, in their registration order:
// "WickstartSelfPatch", "WickstartInstallReport", "WickstartSession", "WickstartError",
// "SessionGenerate".
void RegisterBiEventSinks(SinkRegistry& events, const std::string& url);

// The "BI" factory: a SinkBI over the event registry, options {true, false, false}.
std::shared_ptr<Sink> MakeBiSink(std::shared_ptr<const SinkRegistry> events);

}  // namespace tza::analytics
