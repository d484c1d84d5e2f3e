/*
 * Supplies the computed event values: the wall clock as microseconds for timestamps, and the
 * single version entry that a new CustomVariables starts with.
 */
#include "analytics/events/event_types.h"

#include <chrono>

namespace tza::analytics {

int64_t NowMicrosecondsUtc() {
  // The cast drops any finer fraction. This is the wall clock, so a later call can return a
  // smaller value after the clock is set back.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

KeyInt64Pair KeyInt64Pair::MakeTimestamp() { return KeyInt64Pair{"timestamp", NowMicrosecondsUtc()}; }

CustomVariables::CustomVariables() : custom_variables{{3, "WickstartVersion", 2, kAnalyticsVersion}} {}

}  // namespace tza::analytics
