// The measurement-protocol sink ("GA"): one event becomes one web-analytics hit (protocol
// version 1) of type event, pageview or screenview, checked and POSTed URL-encoded to the
// collection endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "analytics/events/sink.h"

namespace tza::analytics {

inline constexpr char kMpPath[] = "/collect";
inline constexpr char kMpTrackingId[] = "UA-71385137-4";
inline constexpr char kMpApplicationName[] = "/APP/wickstart";

// Percent-encodes every byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" (upper-case digits).
std::string EscapeUrlComponent(const std::string& text);

class SinkMP : public Sink {
 public:
  enum HitType { kNone = 0, kEvent = 1, kPageview = 2, kScreenview = 3 };

  // `url` is the collection endpoint; `document_host` the platform's web domain.
  SinkMP(std::string url, std::string tracking_id, std::string document_host, std::string application_name);

  void SetOptions(const Options& options) override { options_ = options; }
  void SetEventType(const std::string& type) override;
  void SetString(const KeyValuePair& p) override;
  void SetInt(const KeyIntPair& p) override;
  void SetBool(const KeyBoolPair& p) override;
  void SetHeader(const SessionInfo& session) override;
  void Dispatch(RequestProcessor& processor) override;

  // The checks a hit must pass; the first that fails logs its warning.
  bool Validate() const;
  // The payload, taking the next value of the process-wide hit counter.
  std::string BuildPayload() const;

 private:
  struct Header {
    std::string protocol_version = "1";
    std::string tracking_id;
    std::string client_id;
    std::string user_language;
    std::string application_name;
    std::string application_version;
    std::string reserved_1;
    std::string reserved_2;
    std::string user_id;
    std::string user_agent_override;
  };
  struct EventHit {
    std::string category, action, label;
    int32_t value = -1;
  };
  struct PageviewHit {
    std::string host, page, region, title;
  };

  void SetDimension(const std::string& name, const std::string& value);
  void SetMetric(const std::string& name, int32_t value);

  std::string url_;
  Options options_;
  HitType hit_type_ = kNone;
  Header header_;
  EventHit event_;
  PageviewHit pageview_;
  std::string screen_;
  std::map<int32_t, std::string> dimensions_;  // "cd" parts, values already encoded
  std::map<int32_t, int32_t> metrics_;         // "cm" parts
};

// The "GA" factory: a SinkMP with the tracking id, the document host and the application name.
std::shared_ptr<Sink> MakeMeasurementProtocolSink(const std::string& url, const std::string& document_host);

}  // namespace tza::analytics
