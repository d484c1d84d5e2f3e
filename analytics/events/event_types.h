// The values an analytics event carries: typed properties, the session record that every event
// is stamped with, and the program's custom variables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvale/version.h"

namespace tza::analytics {

// The program's version ("1.18.3.3094") and build number (3094), as the events carry them.
inline constexpr const char* kAnalyticsVersion = corvale::kProgramVersion;
inline constexpr int32_t kAnalyticsBuild = corvale::kBuildNumber;

struct KeyValuePair {
  std::string name;
  std::string value;
};

struct KeyIntPair {
  std::string name;
  int32_t value = 0;
};

struct KeyBoolPair {
  std::string name;
  bool value = false;
};

struct KeyInt64Pair {
  std::string name;
  int64_t value = 0;
  // {"timestamp", the current UTC time in microseconds since 1970-01-01}.
  static KeyInt64Pair MakeTimestamp();
};

// Microseconds since 1970-01-01 UTC, now.
int64_t NowMicrosecondsUtc();

// The session record; every event carries a copy taken under the analytics lock.
struct SessionInfo {
  bool igr_mode = false;
  int32_t reserved_1 = 0;
  int32_t reserved_2 = 0;
  uint64_t session_id = 4294967295u;  // until the session starts: only the low 32 bits set
  uint64_t user_id = 0;               // never set; the web-analytics sink sends it only when not 0
  uint64_t seed = 0;                  // read by nobody
  std::string version;
  std::string locale;
  std::string region;
  std::string reserved_text;
  std::string client_id;
  std::string user_uuid;
};

struct CustomVariable {
  int32_t index = 0;
  std::string name;
  int32_t scope = 0;
  std::string value;
};

// "custom_variables": every event carries exactly one entry, {3, "WickstartVersion", 2, version}.
struct CustomVariables {
  CustomVariables();
  std::string name = "custom_variables";
  std::vector<CustomVariable> custom_variables;
};

}  // namespace tza::analytics
