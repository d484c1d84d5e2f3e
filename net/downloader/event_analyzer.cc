/*
 * Keeps finished fetches in a bounded history and, when analysis is on, compares the newest with
 * older records of the same path, offset and size. Record stamps and stores the event, then
 * Analyze searches from the oldest end and settles on at most one match, which raises a counter
 * and may lead to Report or to the countermeasure. One mutex covers the history, the counters and
 * the flagged paths; Analyze and Report run with it already held and must not take it again.
 */
#include "net/downloader/event_analyzer.h"

#include "net/base/util.h"

namespace tzl {

// A missing key yields a reference to a shared empty string, so the result can be bound without a
// check; a found value lives only as long as the event.
const std::string& FetchEvent::Get(int key) const {
  static const std::string kNone;
  auto it = properties.find(key);
  return it == properties.end() ? kNone : it->second;
}

void StandardEventAnalyzer::Record(FetchEvent event, bool hasFallbackServers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  event.timestamp = MonotonicNow();
  while (m_history.size() >= kHistoryLimit) m_history.pop_front();
  m_history.push_back(std::move(event));
  if (m_enabled) Analyze(hasFallbackServers);
}

FetchEventCounters StandardEventAnalyzer::counters() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counters;
}

size_t StandardEventAnalyzer::historySize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_history.size();
}

std::deque<FetchEvent> StandardEventAnalyzer::history() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_history;
}

void StandardEventAnalyzer::Analyze(bool hasFallbackServers) {
  const FetchEvent& latest = m_history.back();
  if (!latest.Has(FetchEvent::kAddress) || !latest.Has(FetchEvent::kDigest)) return;
  const uint64_t now = MonotonicNow();
  // The times are unsigned: a clock reading below the window would wrap to a huge cutoff and rule
  // out the whole history, so the cutoff stops at 0.
  const uint64_t cutoff = now > kTimeWindow ? now - kTimeWindow : 0;
  const std::string& address = latest.Get(FetchEvent::kAddress);
  const std::string& digest = latest.Get(FetchEvent::kDigest);
  // The bound leaves out the last element, which is the new record itself.
  for (size_t i = 0; i + 1 < m_history.size(); ++i) {
    FetchEvent& earlier = m_history[i];
    if (earlier.timestamp < cutoff || earlier.analyzed || !earlier.Has(FetchEvent::kAddress) ||
        !earlier.Has(FetchEvent::kDigest) || earlier.path != latest.path || earlier.offset != latest.offset ||
        earlier.size != latest.size) {
      continue;
    }
    const bool sameDigest = earlier.Get(FetchEvent::kDigest) == digest;
    const bool sameHost = earlier.Get(FetchEvent::kAddress) == address;
    if (hasFallbackServers) {
      // Digest and address play no part in this branch: a primary fetch of a range already in the
      // window is enough.
      if (!latest.fallback) {
        // A primary server repeated the data: from now on the path asks the fallback servers,
        // in the cache-busting form.
        ++m_counters.primaryRepeat;
        if (m_countermeasure) m_countermeasure->EnableTierTwoNoCache(latest.path);
        return;
      }
      if (earlier.fallback) {
        if (sameDigest && sameHost) {
          ++m_counters.bothFallbackSameDigestSameHost;
        } else if (sameDigest) {
          ++m_counters.bothFallbackSameDigestOtherHost;
          Report(latest, earlier);
        } else if (sameHost) {
          ++m_counters.bothFallbackOtherDigestSameHost;
        } else {
          ++m_counters.bothFallbackOtherDigestOtherHost;
        }
      } else if (sameDigest) {
        ++m_counters.fallbackSameDigest;
        Report(latest, earlier);
      } else {
        ++m_counters.fallbackOtherDigest;
      }
      earlier.analyzed = true;
      return;
    }
    // Without fallback servers a pair that fails this test does not end the search; a later record
    // may still match.
    if (!sameHost && sameDigest) {
      ++m_counters.primaryRepeat;
      Report(latest, earlier);
      earlier.analyzed = true;
      return;
    }
  }
}

// A path's first report says FLAGGED and later ones FAILED; its entry stays after the records
// themselves have left the history.
void StandardEventAnalyzer::Report(const FetchEvent& latest, const FetchEvent& earlier) {
  const char* status = "FLAGGED";
  auto it = m_flagged.find(latest.path);
  if (it == m_flagged.end()) {
    m_flagged.emplace(latest.path, false);
  } else {
    it->second = true;
    status = "FAILED";
  }
  const char* fallback = latest.fallback ? "true" : "false";
  const std::string& one = latest.Get(FetchEvent::kAddress);
  const std::string& two = earlier.Get(FetchEvent::kAddress);
  if (DiagIsAdmitted(DIAG_WARNING)) {
    DiagAnalyticRecord record(DIAG_WARNING, "tzl_downloader", __FILE__, __LINE__,
                              "|pattern=transparentProxy%s%s%s%s%s%s%s");
    DiagAppendKeyValue(&record, "path", latest.path.c_str());
    DiagAppendKeyValue(&record, "offset", latest.offset);
    DiagAppendKeyValue(&record, "size", latest.size);
    DiagAppendKeyValue(&record, "status", status);
    DiagAppendKeyValue(&record, "host_one", one.c_str());
    DiagAppendKeyValue(&record, "host_two", two.c_str());
    DiagAppendKeyValue(&record, "fallback", fallback);
    record.Flush();
  }
  TZL_LOG(DIAG_WARNING, "Downloader", "transparent proxy %s: %s %s %s %s", latest.path, status, one, two, fallback);
}

}  // namespace tzl
