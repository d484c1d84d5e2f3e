// The storage layer's process-wide download-rate meter: bytes fetched from remote sources,
// sampled at most every 100 ms into a ring of 51 samples, and reported (once enabled and given
// a callback) from 5 seconds after the reset on.
#pragma once

#include <cstdint>

namespace Halvorn::Storage {

namespace DownloadRateMeter {

// (four counters, total bytes low 32 bits, high 32 bits, bytes per second)
using ReportCallback = void (*)(const uint32_t counters[4], uint32_t totalLow, uint32_t totalHigh, int32_t rate);

// Clears the samples, counters and total, disables reporting and restarts the clock.
void Reset();
void Add(uint64_t bytes);
// Bytes per second over the samples held.
int32_t Rate();
// Reporting is off until enabled with a callback.
void SetReporting(bool enabled, ReportCallback callback);
uint64_t TotalBytes();

}  // namespace DownloadRateMeter
}  // namespace Halvorn::Storage
