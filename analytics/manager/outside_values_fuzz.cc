// Feeds outside values (client id, locale, region, a property name and value, the session text,
// a switch value) through the web-analytics payload, the session id and the analytics switch,
// and checks that no value can add a parameter to a hit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "analytics/events/analytics.h"
#include "analytics/manager/analytics_manager.h"
#include "analytics/sinks/mp_sink.h"

// A payload that breaks a check makes the target abort, which the fuzzer reports as a crash. The
// session id, error text and switch parsers run only to see that they survive the input, as their
// results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  // Cuts the input at NUL bytes into exactly seven fields; bytes after the seventh are ignored and
  // missing fields become empty. For the three bytes a, NUL, b, start goes 0, 2, 4; 4 is past the
  // end, where substr would throw, so the rest are filled with empty strings.
  for (size_t start = 0; f.size() < 7;) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    f.push_back(start <= input.size() ? input.substr(start, end - start) : std::string());
    start = end + 1;
  }

  tza::analytics::ParseSessionId(f[4]);
  tza::analytics::ErrorCodeInText(f[5]);
  tza::analytics::AnalyticsSwitchFromValue(true, f[6].empty() ? 0 : static_cast<uint8_t>(f[6][0]), f[6].data(),
                                           static_cast<uint32_t>(f[6].size()));

  tza::analytics::SinkMP sink("http://mp.test/collect", tza::analytics::kMpTrackingId, "www.test",
                              tza::analytics::kMpApplicationName);
  tza::analytics::SessionInfo session;
  session.client_id = f[0];
  session.locale = f[1];
  session.region = f[2];
  session.version = "1.18.3.3094";
  sink.SetHeader(session);
  sink.SetEventType("event");
  sink.SetString({"category", "App_Error"});
  sink.SetString({"action", "error-impression"});
  sink.SetString({"label", f[4]});
  sink.SetString({f[3], f[5]});
  sink.SetBool({f[3], !f[5].empty()});
  sink.SetInt({f[3], static_cast<int32_t>(f[5].size())});
  const std::string payload = sink.BuildPayload();

  static const std::set<std::string> kKeys = {"v",  "tid", "cid", "z",  "an", "av", "ul",
                                              "ua", "t",   "ec",  "ea", "el", "ev"};
  size_t start = 0;
  // With <= a trailing & still yields one last empty part, whose empty key aborts below.
  while (start <= payload.size()) {
    size_t end = payload.find('&', start);
    if (end == std::string::npos) end = payload.size();
    const std::string part = payload.substr(start, end - start);
    const std::string key = part.substr(0, part.find('='));
    // The size test matters because the digit search from position 2 also finds nothing wrong in a
    // bare cd. So cd12 passes, while cd and cdx do not.
    const bool custom = (key.rfind("cd", 0) == 0 || key.rfind("cm", 0) == 0) && key.size() > 2 &&
                        key.find_first_not_of("0123456789", 2) == std::string::npos;
    if (!kKeys.count(key) && !custom) std::abort();
    // Without an = the whole part was taken as the key, so a bare ec passes the key check and is
    // stopped here.
    if (part.find('=') == std::string::npos) std::abort();
    start = end + 1;
  }
  return 0;
}
