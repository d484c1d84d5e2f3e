/*
 * Gathers one event's properties, checks them and queues them as a URL-encoded POST body. The
 * setters only store: the event type selects which group of hit fields is checked and sent, while
 * dimensions and metrics go into maps keyed by the number in their name. Dispatch runs Validate
 * first, and only a hit that passes reaches BuildPayload. Sinks share the hit counter and the two
 * compiled patterns.
 */
#include "analytics/sinks/mp_sink.h"

// Has to precede pcre2.h, which uses the width to map names such as pcre2_compile to their 8-bit
// versions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <curl/curl.h>
#include <pcre2.h>
#include <strings.h>

#include <atomic>
#include <limits>
#include <utility>

#include "base/log/log.h"

namespace tza::analytics {
namespace {

const tsln::log::Source kMpSource("Analytics_MP");

// The hit counter ("z"): one per process, taken and incremented as one step.
std::atomic<int32_t> g_payload_counter{1};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  // Case is ignored here but not by the patterns: "Dimension1" passes this test and is then
  // dropped, without a warning, when Match fails.
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// A compiled index pattern such as "dimension([1-9]+)+": case-sensitive and not anchored.
class IndexPattern {
 public:
  // A pattern that fails to compile leaves code_ null, and Match then returns false for every
  // name.
  explicit IndexPattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
  }
  ~IndexPattern() { pcre2_code_free(code_); }
  IndexPattern(const IndexPattern&) = delete;
  IndexPattern& operator=(const IndexPattern&) = delete;

  // The number the group captured; false when the name does not match (or the number is
  // beyond 32 bits).
  bool Match(const std::string& name, int32_t* index) const {
    if (!code_) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) return false;
    bool ok = false;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr);
    // The return code is one more than the highest group that matched, so 2 means group 1 is
    // there; v[2] and v[3] are its start and end offsets in name.
    if (rc >= 2) {
      const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
      int64_t n = 0;
      ok = v[3] > v[2];
      for (PCRE2_SIZE i = v[2]; ok && i < v[3]; ++i) {
        // "dimension12" gives 1, then 12. As n is within the 32-bit maximum before each step, the
        // 64-bit product cannot overflow; "dimension2147483648" goes one past that maximum, so ok
        // turns false and *index is left alone.
        n = n * 10 + (name[i] - '0');
        ok = n <= std::numeric_limits<int32_t>::max();
      }
      if (ok) *index = static_cast<int32_t>(n);
    }
    pcre2_match_data_free(data);
    return ok;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const IndexPattern& DimensionPattern() {
  // Compiled on the first call and then shared by all sinks; Match only reads it, as it makes its
  // match data per call.
  static const IndexPattern pattern("dimension([1-9]+)+");
  return pattern;
}

const IndexPattern& MetricPattern() {
  static const IndexPattern pattern("metric([1-9]+)+");
  return pattern;
}

bool Fail(const std::string& warning) {
  TSLN_LOG(kMpSource, tsln::log::LEVEL_WARNING) << "Pre-dispatch validation failed: " << warning;
  return false;
}

}  // namespace

std::string EscapeUrlComponent(const std::string& text) {
  if (text.empty()) return text;
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  // When curl fails, the value becomes an empty string and the hit is still built.
  if (!escaped) return std::string();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

SinkMP::SinkMP(std::string url, std::string tracking_id, std::string document_host, std::string application_name)
    : url_(std::move(url)) {
  header_.tracking_id = std::move(tracking_id);
  header_.application_name = std::move(application_name);
  pageview_.host = std::move(document_host);
}

// An unknown type leaves the earlier one in force, and a change of type clears none of the fields
// already stored.
void SinkMP::SetEventType(const std::string& type) {
  if (type == "pageview") {
    hit_type_ = kPageview;
  } else if (type == "event") {
    hit_type_ = kEvent;
  } else if (type == "screenview") {
    hit_type_ = kScreenview;
  }
}

void SinkMP::SetString(const KeyValuePair& p) {
  const std::string& n = p.name;
  // As a property name, "pageview" fills the page that is sent as dp; the hit type of the same
  // name is chosen in SetEventType.
  if (n == "pageview") {
    pageview_.page = p.value;
  } else if (n == "title") {
    pageview_.title = p.value;
  } else if (n == "category") {
    event_.category = p.value;
  } else if (n == "action") {
    event_.action = p.value;
  } else if (n == "label") {
    event_.label = p.value;
  } else if (n == "screen") {
    screen_ = p.value;
  } else if (StartsWithNoCase(n, "dimension")) {
    // Encoded on the way in, as BuildPayload appends dimension values as they are; encoding twice
    // would turn "%20" into "%2520".
    SetDimension(n, EscapeUrlComponent(p.value));
  } else if (n == "user_agent_override") {
    header_.user_agent_override = p.value;
  }
}

void SinkMP::SetInt(const KeyIntPair& p) {
  if (p.name == "value") {
    event_.value = p.value;
  } else if (StartsWithNoCase(p.name, "metric")) {
    SetMetric(p.name, p.value);
  }
}

void SinkMP::SetBool(const KeyBoolPair& p) {
  if (StartsWithNoCase(p.name, "dimension")) SetDimension(p.name, p.value ? "1" : "0");
}

void SinkMP::SetHeader(const SessionInfo& session) {
  header_.user_language = session.locale;
  header_.application_version = session.version;
  header_.client_id = session.client_id;
  // An id of 0 stores nothing, so uid is left out of the payload unless an earlier call set one.
  if (session.user_id != 0) header_.user_id = std::to_string(session.user_id);
  pageview_.region = session.region;
}

void SinkMP::SetDimension(const std::string& name, const std::string& value) {
  int32_t index = 0;
  if (!DimensionPattern().Match(name, &index)) return;
  // emplace does not overwrite, so the first value for an index wins: "dimension1" set to "a" and
  // then to "b" sends cd1=a and logs the warning.
  auto [it, inserted] = dimensions_.emplace(index, value);
  if (!inserted) {
    TSLN_LOG(kMpSource, tsln::log::LEVEL_WARNING)
        << "A value is already set for dimension at index " << index << ", keeping existing value. existing_value=&cd"
        << index << "=" << it->second;
  }
}

void SinkMP::SetMetric(const std::string& name, int32_t value) {
  int32_t index = 0;
  // The first value wins here as well, but a repeat is dropped without a warning.
  if (MetricPattern().Match(name, &index)) metrics_.emplace(index, value);
}

bool SinkMP::Validate() const {
  if (header_.application_name.empty()) return Fail("[Header] missing application name");
  if (header_.application_version.empty()) return Fail("[Header] missing application version");
  if (header_.protocol_version != "1") {
    return Fail("[Header] protocol version invalid or unspecified. protocol_version=" + header_.protocol_version);
  }
  if (header_.tracking_id.empty()) return Fail("[Header] missing tracking id");
  if (header_.client_id.empty()) return Fail("[Header] missing client id");
  switch (hit_type_) {
    case kEvent:
      if (event_.category.empty()) return Fail("[Event] missing category");
      if (event_.action.empty()) return Fail("[Event] missing action");
      break;
    case kPageview:
      if (pageview_.host.empty()) return Fail("[Pageview] missing host");
      if (pageview_.page.empty()) return Fail("[Pageview] missing page");
      if (pageview_.region.empty()) return Fail("[Pageview] missing region");
      break;
    case kScreenview:
      if (screen_.empty()) return Fail("[Screenview] missing screen");
      break;
    // Passes here; Dispatch turns such a hit away beforehand with a warning of its own.
    case kNone:
      break;
  }
  return true;
}

// Every value is encoded, also those that come from outside (the download stamp's client id,
// the locale, the region): a well-formed value is unchanged by it, and a malformed one cannot
// add parameters to the hit.
std::string SinkMP::BuildPayload() const {
  const auto E = EscapeUrlComponent;
  // Each call uses up a counter value, so two payloads built from the same sink differ in z.
  std::string out = "v=" + E(header_.protocol_version) + "&tid=" + E(header_.tracking_id) +
                    "&cid=" + E(header_.client_id) + "&z=" + std::to_string(g_payload_counter.fetch_add(1)) +
                    "&an=" + E(header_.application_name) + "&av=" + E(header_.application_version) +
                    "&ul=" + E(header_.user_language);
  if (!header_.user_agent_override.empty()) out += "&ua=" + E(header_.user_agent_override);
  if (!header_.user_id.empty()) out += "&uid=" + E(header_.user_id);
  // The maps iterate in ascending index order whatever the order of the setters: indexes 3 and 1
  // go out as cd1, then cd3.
  for (const auto& [index, value] : dimensions_) out += "&cd" + std::to_string(index) + "=" + value;
  for (const auto& [index, value] : metrics_) out += "&cm" + std::to_string(index) + "=" + std::to_string(value);
  switch (hit_type_) {
    case kEvent:
      out += "&t=event&ec=" + E(event_.category) + "&ea=" + E(event_.action);
      if (!event_.label.empty()) out += "&el=" + E(event_.label);
      // -1 is the initial value and means none was given, so an explicit -1 is left out too, while
      // 0 is sent as ev=0.
      if (event_.value != -1) out += "&ev=" + std::to_string(event_.value);
      break;
    case kPageview:
      // The region becomes the first label of the host: "eu" and "example.test" give
      // dh=eu.example.test.
      out += "&t=pageview&dh=" + E(pageview_.region) + "." + E(pageview_.host) + "&dp=" + E(pageview_.page);
      if (!pageview_.title.empty()) out += "&dt=" + E(pageview_.title);
      break;
    case kScreenview:
      // Without a number cd is the screen name; cd1 and the like are dimensions.
      out += "&t=screenview&cd=" + E(screen_);
      break;
    case kNone:
      break;
  }
  return out;
}

void SinkMP::Dispatch(RequestProcessor& processor) {
  if (!options_.enabled) return;
  if (hit_type_ == kNone) {
    TSLN_LOG(kMpSource, tsln::log::LEVEL_WARNING)
        << "Pre-dispatch validation failed: no protocol has not been specified.";
    return;
  }
  // Comes before BuildPayload so that a rejected hit uses up no counter value and creates no
  // request.
  if (!Validate()) return;
  std::shared_ptr<http::Request> request = processor.CreateRequest(url_, http::POST);
  const std::string payload = BuildPayload();
  request->SetBody(payload.data(), payload.size(), "");
  http::ResponseCallback callback;
  if (options_.log_responses) {
    // Copies url and does not capture this, so the callback does not need the sink to exist when
    // the response comes.
    callback = [url = url_](std::shared_ptr<http::Response> response) {
      TSLN_LOG(kMpSource, tsln::log::LEVEL_DEBUG)
          << "Analytics response received. result_code=" << response->GetStatusCode() << ", url=" << url;
    };
  }
  processor.Enqueue([request, callback] { request->Perform(callback); });
}

std::shared_ptr<Sink> MakeMeasurementProtocolSink(const std::string& url, const std::string& document_host) {
  return std::make_shared<SinkMP>(url, kMpTrackingId, document_host, kMpApplicationName);
}

}  // namespace tza::analytics
