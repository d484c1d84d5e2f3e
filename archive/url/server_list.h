// Download servers with their measured latency, throughput, errors and time-outs, scored and
// ranked for the multi-server requests of the URL client.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/ref_counted.h"
#include "platform/critical_section.h"

namespace Halvorn {

// The mean of the last `capacity` samples.
class MovingAverage {
 public:
  explicit MovingAverage(int32_t capacity = 10) : m_samples(capacity > 0 ? capacity : 1, 0.0) {}
  void Add(double sample);
  double mean() const { return m_mean; }
  int32_t count() const { return m_count; }
  int32_t capacity() const { return static_cast<int32_t>(m_samples.size()); }

 private:
  std::vector<double> m_samples;
  int32_t m_count = 0;
  double m_mean = 0.0;
};

}  // namespace Halvorn

namespace Halvorn::URL {

struct ServerEntry {
  std::string url;                    // the server's base URL
  Halvorn::MovingAverage latency;     // nanoseconds from a request's start to its first response bytes
  Halvorn::MovingAverage throughput;  // bytes per second of successful requests
  double errors = 0;                  // requests that ended with result 1, 2, 3, 6, 7 or 8
  double requests = 0;                // requests started
  double timeouts = 0;                // attempts given up after the one-second wait
  double maxLatency = 0;
  double maxThroughput = 0;
  int32_t rank = 0;  // random 0..99, drawn again at every sort
  std::string host;  // the Host header for this server; empty: none
};

// The highest score, that of a server never used.
inline constexpr double kUnusedServerScore = 146.41;
double ScoreServer(const ServerEntry& entry, double maxThroughput, double latencyScale);

class ServerList : public Halvorn::Lock::RefCounted {
 public:
  ServerList() = default;

  // Adds a server (nothing when its URL is there already); `capacity` samples per average.
  void AddServer(const std::string& url, const std::string& host = std::string(), int32_t capacity = 10);
  size_t ServerCount();
  // Draws every server's rank and sorts by score × rank, best first; nothing when the list is
  // busy.
  void Rescore();
  // A copy of the entry of the url (exactly equal), false when there is none.
  bool FindServer(const std::string& url, ServerEntry* out);
  // The servers in their current order.
  std::vector<ServerEntry> Servers();
  // Empties the set of servers a request has been started on. The set is the calling thread's:
  // requests sent at the same time from other threads (reads of other files, ranges fetched
  // ahead) neither fill nor empty it, so each one's retries move on to the servers it has not
  // tried.
  void ClearUsed();
  void SetLatencyScale(double milliseconds);
  double maxThroughput();
  // For tests: the rank draws.
  void SeedRandom(uint64_t seed);

  // What a multi-server request does with the list (under the list's lock).
  // The server order after a rescore; `start` is the first not yet used (0 when all were).
  std::vector<ServerEntry> OrderForRequest(size_t* start);
  void MarkUsed(const std::string& url);
  // Statistics of an attempt on the server of `url`.
  void CountRequest(const std::string& url);
  void AddLatency(const std::string& url, double nanoseconds);
  void AddThroughput(const std::string& url, double bytesPerSecond);
  void CountError(const std::string& url);
  void CountTimeout(const std::string& url);

 private:
  ServerEntry* FindLocked(const std::string& url);

  std::map<std::thread::id, std::set<std::string>> m_used;  // per requesting thread
  std::vector<ServerEntry> m_servers;
  platform::CriticalSection m_lock;
  double m_maxThroughput = 0;
  double m_latencyScale = 1000.0;
  std::mt19937_64 m_random{std::random_device{}()};
};

}  // namespace Halvorn::URL
