// The fetch-event analyzer: a short history of finished retry downloads, looked at for one
// pattern. The same byte range of the same resource fetched successfully twice within five
// minutes with the same content digest from different servers (or again from a fallback
// server) points to a transparent proxy or cache between the program and the content network
// serving a stale copy. The analyzer then logs a warning, emits a "transparentProxy" analytic
// record, and, where fallback servers exist and the repeat came from a primary server, asks
// the downloader's countermeasure to switch that path to the cache-busting request form.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "net/downloader/downloader.h"

namespace tzl {

// One finished download as the analyzer keeps it.
struct FetchEvent {
  // Keys of the properties.
  enum Property : int {
    kAddress = 0,  // the text of the server address that delivered the data
    kDigest = 1,   // MD5 of the delivered data, 32 lower-case hex digits
    kResult = 2,   // the DownloadResult name
  };

  uint64_t size = 0;    // bytes of the range
  uint64_t offset = 0;  // first byte of the range
  std::string path;     // the download's resource path
  bool fallback = false;
  bool analyzed = false;  // matched once already: it takes part in no further match
  // A failed download carries only kResult; a successful one all three.
  std::map<int, std::string> properties;
  uint64_t timestamp = 0;  // set when the record is added

  bool Has(int key) const { return properties.count(key) != 0; }
  const std::string& Get(int key) const;
};

// The analyzer's counters, in the order the statistics report them.
struct FetchEventCounters {
  uint64_t fallbackOtherDigest = 0;  // a fallback record matched a primary one, other digest
  uint64_t fallbackSameDigest = 0;   // the same, equal digests
  uint64_t bothFallbackOtherDigestOtherHost = 0;
  uint64_t bothFallbackOtherDigestSameHost = 0;
  uint64_t bothFallbackSameDigestOtherHost = 0;
  uint64_t bothFallbackSameDigestSameHost = 0;
  uint64_t primaryRepeat = 0;  // a primary record matched
};

class StandardEventAnalyzer {
 public:
  static constexpr size_t kHistoryLimit = 128;
  static constexpr uint64_t kTimeWindow = 300000000000ull;  // 300 s

  // The countermeasure is called with the analyzer's lock held: it must not call back here.
  StandardEventAnalyzer(bool enabled, IStandardCountermeasure* countermeasure)
      : m_enabled(enabled), m_countermeasure(countermeasure) {}

  // Stamps the event, drops the oldest records beyond the limit, appends it, and analyses it
  // when the analysis is on. hasFallbackServers: the download's set has a fallback server.
  void Record(FetchEvent event, bool hasFallbackServers);

  FetchEventCounters counters();
  // For tests.
  size_t historySize();
  std::deque<FetchEvent> history();
  bool enabled() const { return m_enabled; }

 private:
  void Analyze(bool hasFallbackServers);
  void Report(const FetchEvent& latest, const FetchEvent& earlier);

  const bool m_enabled;
  IStandardCountermeasure* const m_countermeasure;
  std::mutex m_mutex;  // the history, the flagged paths and the counters
  std::deque<FetchEvent> m_history;
  std::map<std::string, bool> m_flagged;  // false: flagged once; true: flagged again
  FetchEventCounters m_counters;
};

}  // namespace tzl
