// Pieces of the program log shared by its sources and tests.
#pragma once

#include <cstdint>

namespace tsln::log {

// Writes the 26 characters of FormatTimestamp and a terminating zero.
void FormatTimestampChars(char* out, int64_t timestamp);

// The system's current UTC time as nanoseconds since 2000-01-01 (read now, unlike the
// log's clock, which only advances from the time it was first read).
int64_t SystemTimeSince2000();

}  // namespace tsln::log
