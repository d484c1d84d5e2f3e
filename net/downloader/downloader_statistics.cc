// The downloader's statistics: the overall throughput (sampled every half update interval),
// the statistics file rewritten on every tick when one is named ($DL2_STAT_FILE), and the
// summary of its use of fallback servers when the engine goes.
#include <atomic>
#include <cstdio>
#include <sstream>

#include "net/base/util.h"
#include "net/downloader/active_download.h"
#include "net/downloader/download_server_set.h"
#include "net/downloader/standard_downloader_impl.h"

namespace tzl {

namespace {

// The warning about an unwritable statistics file is given once per process.
std::atomic<bool> g_statFileWarned{false};

// An unknown size is printed as -1 and not as the value of its marker.
std::string SizeText(uint64_t size) { return size == kDownloadSizeUnknown ? "-1" : std::to_string(size); }

// One piece of the file formatted by the diagnostics formatter (at most 255 characters).
class Piece {
 public:
  explicit Piece(const char* format) : m_formatter(m_buffer, sizeof m_buffer, format) {}
  // Appends the arguments from left to right, one for each placeholder of the format, and returns
  // the piece so that text() can be chained.
  template <class... Args>
  Piece& operator()(const Args&... args) {
    (DiagAppend(m_formatter, args), ...);
    return *this;
  }
  // The text lies in the piece's own buffer. Callers stream it within the expression that makes
  // the temporary, as the pointer is no good after that.
  const char* text() { return m_formatter.Finish(); }

 private:
  char m_buffer[256];
  DiagFormatter m_formatter;
};

// Takes nanoseconds; 1,000,000,000 comes out as "1.000s".
std::string Duration(uint64_t ns) {
  char text[64];
  DiagFormatDuration(text, sizeof text, ns);
  return text;
}

void Records(std::ostringstream& out, const std::vector<detail::DlResourceRecord>& records) {
  if (records.empty()) return;
  // Served records are listed under the same header as the not-found ones.
  out << "        not found (" << records.size() << " requests):\n";
  for (const detail::DlResourceRecord& r : records) {
    out << Piece("          %s, offset %d, size %s\n")(r.url, r.offset, SizeText(r.size)).text();
  }
}

// Writes the request on the first line, the state on a second one if the download has started or
// has a fetch, then a line for each fetch. A download still waiting for its server set thus takes
// one line.
void DownloadBlock(std::ostringstream& out, const ActiveDownload& d, uint64_t now) {
  const DownloadRequest& r = d.m_request;
  out << Piece("  [%d] %s %s, offset %d, size %s, priority %d")(d.id, DownloadRequestTypeName(r.type), r.url, r.offset,
                                                                SizeText(r.size), r.priority)
             .text();
  if (r.flags != 0) {
    char flags[64];
    out << ", flags " << DownloadFlagsToString(r.flags, flags, sizeof flags);
  }
  if (!r.setName.empty()) out << ", set " << r.setName;
  out << "\n";
  if (d.m_started || !d.m_fetch.empty()) {
    out << "    " << DownloadResultName(d.result()) << ", offset " << d.m_offset;
    if (d.m_started) out << ", started";
    if (d.m_complete) out << ", complete";
    if (d.rejected) out << ", rejected";
    if (d.retired) out << ", retired";
    if (d.retry) {
      out << ", retry";
      if (d.m_retryHost) {
        char address[64];
        d.m_retryHost->address.ToText(address, sizeof address);
        out << Piece(" (%s, id %d)")(address, d.m_retryHost->id).text();
      }
    }
    if (d.attempts != 0) {
      out << ", " << d.attempts << " fetch attempts";
      if (d.limitExceeded) out << " (limit exceeded)";
    }
    out << "\n";
  }
  for (const ActiveFetch& f : d.m_fetch) {
    out << Piece("    fetch ID %d, host %s")(f.fetchId, f.host->Text()).text();
    // A zero time means the event has not happened, and its age is left out. A time later than now
    // is shown as age 0, because the unsigned difference would wrap to a huge number.
    if (f.issued != 0) out << ", init " << Duration(now > f.issued ? now - f.issued : 0);
    if (f.lastData != 0) out << ", data " << Duration(now > f.lastData ? now - f.lastData : 0);
    if (f.lastSample != 0) out << ", update " << Duration(now > f.lastSample ? now - f.lastSample : 0);
    if (f.startTimeout) out << ", start timeout";
    if (f.dataTimeout) out << ", data timeout";
    out << "\n";
  }
}

}  // namespace

void StandardDownloaderImpl::CountBytes(uint64_t bytes, uint64_t now) {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  // Zero stands for "no interval begun", so the first bytes start the clock if no tick has done
  // so.
  if (m_lastStatsUpdate == 0) m_lastStatsUpdate = now;
  m_bytesSinceUpdate += bytes;
}

void StandardDownloaderImpl::UpdateStatistics(uint64_t now) {
  {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    // The first tick only starts the interval: there is no earlier time to measure a rate against.
    if (m_lastStatsUpdate == 0) {
      m_lastStatsUpdate = now;
      return;
    }
    // With an update interval of 50 ms, samples are at least 25 ms apart. A tick that comes too
    // early leaves the bytes to the next sample. The first test keeps the subtraction from
    // wrapping.
    if (now < m_lastStatsUpdate || now - m_lastStatsUpdate < m_params.updateInterval / 2) return;
    // The sample must be taken before the time and the byte count are reset below, as it is
    // computed from both.
    m_estimator.Update(m_bytesSinceUpdate, now - m_lastStatsUpdate, now);
    m_lastStatsUpdate = now;
    m_bytesSinceUpdate = 0;
  }
  // Runs only when a sample was taken, and after m_statsMutex is released, so the sets are not
  // called under it. Zero bytes tell a set the time even when it has received nothing.
  for (auto& set : Sets()) set->AddBytes(0, now);
}

void StandardDownloaderImpl::GetStatistics(DownloaderStatistics* out) {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  out->averageThroughput = m_estimator.Average();
  out->currentThroughput = m_estimator.rate;
  // Bytes not yet sampled are added, so the total is exact between samples while the two rates
  // change only with a sample.
  out->totalBytes = m_estimator.totalBytes + m_bytesSinceUpdate;
}

void StandardDownloaderImpl::ResetStatistics() {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  const uint64_t now = MonotonicNow();
  // Estimator, time and pending bytes are reset together under the lock. Bytes left pending would
  // be counted again in the new total and in its first sample.
  m_estimator.Reset(now);
  m_lastStatsUpdate = now;
  m_bytesSinceUpdate = 0;
}

std::string StandardDownloaderImpl::StatText(uint64_t now) {
  std::ostringstream out;
  {
    // Held for the overall figures only; the sets are asked after it is released.
    std::lock_guard<std::mutex> lock(m_statsMutex);
    out << "Total Throughput:"
        << " average = " << m_estimator.Average() / 1000 << " kb/s"
        << ", current = " << m_estimator.rate / 1000 << " kb/s"
        << ", total bytes = " << m_estimator.totalBytes + m_bytesSinceUpdate << " bytes\n";
  }
  out << "\nHost Statistics:\n";
  for (auto& set : Sets()) {
    // One snapshot serves the whole line, so its average, rate and total belong together.
    const ThroughputEstimator e = set->EstimatorSnapshot();
    out << "  Server set '" << set->GetName() << "' (" << e.Average() / 1000 << " kb/s average, " << e.rate / 1000
        << " kb/s current, " << e.totalBytes << " bytes total):\n";
    for (const auto& s : set->DescribeServers()) {
      out << Piece("    %s, priority %d")(s.url, s.priority).text();
      if (s.proxy) out << ", proxy";
      if (!s.complete) out << ", incomplete";
      out << "\n";
      for (const auto& h : s.server->hosts) {
        char address[64];
        h->address.ToText(address, sizeof address);
        out << Piece("      host %s (id %d), throughput %f kb/s")(address, h->id, h->estimator.rate / 1000).text();
        // Only a penalty still running is shown. The division drops the fraction: 1.9 seconds left
        // is printed as 1s.
        if (h->penalty.until > now) {
          out << ", penalty (" << (h->penalty.until - now) / 1000000000ull << "s remaining, " << h->penalty.count
              << " errors)";
        }
        if (h->numFetch != 0) out << " *** fetch " << h->numFetch;
        out << "\n";
        Records(out, h->notFound);
        Records(out, h->served);
      }
    }
  }
  out << "\nDownloads:\n";
  for (const auto& d : m_activeDownloads) DownloadBlock(out, *d, now);
  // The headers for pending and retired downloads appear only when there are some, unlike
  // "Downloads:", which is always written.
  if (!m_pendingDownloads.empty()) {
    out << "\nPending downloads:\n";
    for (const auto& d : m_pendingDownloads) DownloadBlock(out, *d, now);
  }
  if (!m_retiredDownloads.empty()) {
    out << "\nRetired downloads:\n";
    for (const auto& d : m_retiredDownloads) DownloadBlock(out, *d, now);
  }
  return out.str();
}

void StandardDownloaderImpl::WriteStatFile() {
  if (m_params.statFile.empty()) return;
  // The text is complete before the file is opened, since opening it empties the old contents.
  const std::string text = StatText(MonotonicNow());
  // The "e" asks for close-on-exec, so a child process does not inherit the file.
  FILE* file = std::fopen(m_params.statFile.c_str(), "we");
  if (!file) {
    // exchange returns the previous value, so just one caller logs even if several fail at once.
    // Later ticks still try to open the file.
    if (!g_statFileWarned.exchange(true)) {
      TZL_LOG(DIAG_WARNING, nullptr, "error updating stat file '%s'", m_params.statFile);
    }
    return;
  }
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

void StandardDownloaderImpl::EmitFallbackSummary() {
  const FetchEventCounters c = m_analyzer.counters();
  // Nothing is reported unless a fallback server was called or a primary fetch was repeated.
  if (m_fallbackCalls == 0 && c.primaryRepeat == 0) return;
  uint64_t fallbackBytes = 0;
  for (auto& set : Sets()) {
    for (const auto& s : set->DescribeServers()) {
      // Only fallback servers count towards the bytes, summed over all their hosts in all sets.
      if (!s.fallback) continue;
      for (const auto& h : s.server->hosts) fallbackBytes += h->estimator.totalBytes;
    }
  }
  if (DiagIsAdmitted(DIAG_INFO)) {
    // Each %s is filled by one of the appends below, in order, so a new key needs another %s here.
    // The keys differ from the counter names: "tier2Failed", for one, carries fallbackSameDigest.
    DiagAnalyticRecord record(DIAG_INFO, "Downloader", __FILE__, __LINE__, "|summary=fallback%s%s%s%s%s%s%s%s%s");
    DiagAppendKeyValue(&record, "success", c.fallbackOtherDigest);
    DiagAppendKeyValue(&record, "totalbytes", fallbackBytes);
    DiagAppendKeyValue(&record, "totalcalls", m_fallbackCalls);
    DiagAppendKeyValue(&record, "tier2Failed", c.fallbackSameDigest);
    DiagAppendKeyValue(&record, "diffMD5other", c.bothFallbackOtherDigestOtherHost);
    DiagAppendKeyValue(&record, "diffMD5same", c.bothFallbackOtherDigestSameHost);
    DiagAppendKeyValue(&record, "sameMD5other", c.bothFallbackSameDigestOtherHost);
    DiagAppendKeyValue(&record, "sameMD5same", c.bothFallbackSameDigestSameHost);
    DiagAppendKeyValue(&record, "tier1Failed", c.primaryRepeat);
    record.Flush();
  }
  TZL_LOG(DIAG_INFO, nullptr, "Fllback: total calls %d, total bytes %d, success %d", m_fallbackCalls, fallbackBytes,
          c.fallbackOtherDigest);
}

}  // namespace tzl
