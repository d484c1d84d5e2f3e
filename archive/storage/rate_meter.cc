/*
 * Counts downloaded bytes in one process-wide meter and derives a rate from them. Add raises the
 * running total, stores it with its time in a ring when enough time has passed, and reports to the
 * callback; RateLocked works out the rate from the stored totals. The state sits in one Meter
 * behind its lock, which callers of RateLocked must already hold.
 */
#include "archive/storage/rate_meter.h"

#include <mutex>

#include "archive/partial/storage_clock.h"

namespace Halvorn::Storage::DownloadRateMeter {
namespace {

constexpr int kSamples = 51;
constexpr uint64_t kSampleSpacingMs = 100;
constexpr uint64_t kWarmUpMs = 5000;

// A running total since the reset and when it was taken; a tick of 0 marks an entry not yet
// filled.
struct Sample {
  uint64_t total = 0;
  uint32_t tick = 0;
};

struct Meter {
  std::mutex lock;
  uint32_t counters[4] = {};
  uint64_t total = 0;
  uint32_t startTick = 0;
  Sample samples[kSamples];
  int index = 0;
  bool enabled = false;
  ReportCallback callback = nullptr;
  Meter();
};

uint32_t Tick() { return static_cast<uint32_t>(ClockMonotonicMilliseconds()); }

// The meter starts reset, at its first use.
Meter::Meter() : startTick(Tick()) {}

Meter& TheMeter() {
  static Meter meter;
  return meter;
}

// m.index is the sample written last. The difference runs from the oldest filled entry after it in
// the ring to the entry just before it.
int32_t RateLocked(const Meter& m) {
  const int newestIndex = (m.index + kSamples - 1) % kSamples;
  int oldestIndex = (m.index + 1) % kSamples;
  while (oldestIndex != newestIndex && m.samples[oldestIndex].tick == 0) oldestIndex = (oldestIndex + 1) % kSamples;
  int newest = newestIndex;
  while (newest != oldestIndex && m.samples[newest].tick == 0) newest = (newest + kSamples - 1) % kSamples;
  int64_t bytes;
  int64_t ms;
  const Sample& after = m.samples[(newest + 1) % kSamples];
  // With one or two samples both searches end on the same entry, so the rate counts from the
  // reset: 600000 bytes after 300 ms give 2000 * 1000 = 2000000.
  if (newest == oldestIndex && after.tick != 0) {
    bytes = static_cast<int64_t>(after.total);
    ms = static_cast<int64_t>(after.tick) - m.startTick;
  } else {
    bytes = static_cast<int64_t>(m.samples[newest].total) - static_cast<int64_t>(m.samples[oldestIndex].total);
    ms = static_cast<int64_t>(m.samples[newest].tick) - m.samples[oldestIndex].tick;
  }
  if (bytes <= 0 || ms <= 0) return 0;
  return static_cast<int32_t>(bytes / ms * 1000);
}

}  // namespace

// The callback pointer is kept, but reports stay off until SetReporting enables them again.
void Reset() {
  Meter& m = TheMeter();
  std::lock_guard<std::mutex> guard(m.lock);
  for (Sample& s : m.samples) s = Sample();
  for (uint32_t& c : m.counters) c = 0;
  m.index = 0;
  m.total = 0;
  m.enabled = false;
  m.startTick = Tick();
}

void Add(uint64_t bytes) {
  Meter& m = TheMeter();
  ReportCallback callback = nullptr;
  uint32_t counters[4];
  uint64_t total;
  int32_t rate = 0;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    m.total += bytes;
    const uint32_t now = Tick();
    // The unsigned difference stays right when the 32-bit tick wraps.
    if (now - m.samples[m.index].tick > kSampleSpacingMs) {
      m.index = (m.index + 1) % kSamples;
      m.samples[m.index] = {m.total, now};
    }
    if (!m.enabled || !m.callback || now - m.startTick < kWarmUpMs) return;
    // Copied under the lock, so a report already on its way can still arrive after SetReporting
    // has turned reporting off.
    callback = m.callback;
    for (int i = 0; i < 4; ++i) counters[i] = m.counters[i];
    total = m.total;
    rate = RateLocked(m);
  }
  // Outside the lock: the callback may ask for the rate itself.
  callback(counters, static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32), rate);
}

int32_t Rate() {
  Meter& m = TheMeter();
  std::lock_guard<std::mutex> guard(m.lock);
  return RateLocked(m);
}

void SetReporting(bool enabled, ReportCallback callback) {
  Meter& m = TheMeter();
  std::lock_guard<std::mutex> guard(m.lock);
  m.enabled = enabled;
  m.callback = callback;
}

uint64_t TotalBytes() {
  Meter& m = TheMeter();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.total;
}

}  // namespace Halvorn::Storage::DownloadRateMeter
