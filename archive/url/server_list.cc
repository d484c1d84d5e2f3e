/*
 * Ranks download servers by how they have behaved and hands out the order in which to try them. A
 * request takes a newly drawn order from OrderForRequest and marks each server it starts on. What
 * happens to it comes back through the counting methods, and ScoreServer weighs those figures at
 * the next Rescore. One lock guards the shared state, and callers get copies of entries, so what
 * they hold does not follow later changes.
 */
#include "archive/url/server_list.h"

#include <algorithm>
#include <numeric>

namespace Halvorn {

void MovingAverage::Add(double sample) {
  const size_t capacity = m_samples.size();
  // The samples form a ring: with room for 3, the fourth sample goes to slot 3 % 3 = 0 and
  // replaces the oldest. After 3, 6, 9, 12 the mean is (12 + 6 + 9) / 3 = 9.
  m_samples[static_cast<size_t>(m_count) % capacity] = sample;
  ++m_count;
  const size_t n = std::min(capacity, static_cast<size_t>(m_count));
  m_mean = std::accumulate(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(n), 0.0) /
           static_cast<double>(n);
}

}  // namespace Halvorn

namespace Halvorn::URL {

double ScoreServer(const ServerEntry& e, double maxThroughput, double latencyScale) {
  // Leaving here also keeps the divisions by e.requests below from dividing by zero.
  if (e.requests == 0) return kUnusedServerScore;
  const double scaleNs = latencyScale * 1000000.0;
  const double latency = e.latency.mean() > scaleNs ? 1.0 : e.latency.mean() / scaleNs;
  double throughput;
  if (e.throughput.mean() == 0) {
    throughput = 1.0;
  } else {
    throughput = maxThroughput != 0 ? e.throughput.mean() / maxThroughput : 0.0;
  }
  // Half the scale in latency, 5 errors in 10 requests, no time-out and 40 % of the best
  // throughput give 0.6 * 100 * 0.6 * 1.1 * 0.5 = 19.8.
  return (1.1 - latency) * 100.0 * (1.1 - e.errors / e.requests) * (1.1 - e.timeouts / e.requests) * (throughput + 0.1);
}

void ServerList::AddServer(const std::string& url, const std::string& host, int32_t capacity) {
  platform::CriticalSectionGuard guard(m_lock);
  if (FindLocked(url)) return;
  ServerEntry entry;
  entry.url = url;
  entry.latency = Halvorn::MovingAverage(capacity);
  entry.throughput = Halvorn::MovingAverage(capacity);
  entry.host = host;
  m_servers.push_back(std::move(entry));
}

size_t ServerList::ServerCount() {
  platform::CriticalSectionGuard guard(m_lock);
  return m_servers.size();
}

void ServerList::Rescore() {
  if (!m_lock.TryEnter()) return;
  std::uniform_int_distribution<int32_t> draw(0, 99);
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(m_servers.size());
  for (size_t i = 0; i < m_servers.size(); ++i) {
    ServerEntry& e = m_servers[i];
    e.rank = draw(m_random);
    // Chance can beat a good score: 146.41 at rank 10 gives 1464.1, behind 19.8 at rank 99 with
    // 1960.2. Rank 0 makes the key 0 whatever the score.
    keys.emplace_back(ScoreServer(e, m_maxThroughput, m_latencyScale) * e.rank, i);
  }
  // Each key is computed once, so the order is a strict one whatever the scores are.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ServerEntry> sorted;
  sorted.reserve(m_servers.size());
  for (const auto& key : keys) sorted.push_back(std::move(m_servers[key.second]));
  m_servers = std::move(sorted);
  m_lock.Leave();
}

bool ServerList::FindServer(const std::string& url, ServerEntry* out) {
  platform::CriticalSectionGuard guard(m_lock);
  const ServerEntry* e = FindLocked(url);
  if (e && out) *out = *e;
  return e != nullptr;
}

std::vector<ServerEntry> ServerList::Servers() {
  platform::CriticalSectionGuard guard(m_lock);
  return m_servers;
}

void ServerList::ClearUsed() {
  platform::CriticalSectionGuard guard(m_lock);
  m_used.erase(std::this_thread::get_id());
}

void ServerList::SetLatencyScale(double milliseconds) {
  platform::CriticalSectionGuard guard(m_lock);
  m_latencyScale = milliseconds;
}

double ServerList::maxThroughput() {
  platform::CriticalSectionGuard guard(m_lock);
  return m_maxThroughput;
}

void ServerList::SeedRandom(uint64_t seed) {
  platform::CriticalSectionGuard guard(m_lock);
  m_random.seed(seed);
}

std::vector<ServerEntry> ServerList::OrderForRequest(size_t* start) {
  Rescore();
  // Rescore took and left the lock itself, so another thread may sort again before this line. The
  // start index and the returned copy come from one hold of the lock and therefore agree.
  platform::CriticalSectionGuard guard(m_lock);
  *start = 0;
  const auto used = m_used.find(std::this_thread::get_id());
  for (size_t i = 0; i < m_servers.size(); ++i) {
    if (used == m_used.end() || !used->second.count(m_servers[i].url)) {
      *start = i;
      break;
    }
  }
  return m_servers;
}

void ServerList::MarkUsed(const std::string& url) {
  platform::CriticalSectionGuard guard(m_lock);
  m_used[std::this_thread::get_id()].insert(url);
}

void ServerList::CountRequest(const std::string& url) {
  platform::CriticalSectionGuard guard(m_lock);
  if (ServerEntry* e = FindLocked(url)) e->requests += 1;
}

void ServerList::AddLatency(const std::string& url, double nanoseconds) {
  platform::CriticalSectionGuard guard(m_lock);
  if (ServerEntry* e = FindLocked(url)) {
    e->latency.Add(nanoseconds);
    e->maxLatency = std::max(e->maxLatency, e->latency.mean());
  }
}

void ServerList::AddThroughput(const std::string& url, double bytesPerSecond) {
  platform::CriticalSectionGuard guard(m_lock);
  if (ServerEntry* e = FindLocked(url)) {
    e->throughput.Add(bytesPerSecond);
    e->maxThroughput = std::max(e->maxThroughput, e->throughput.mean());
    // Never lowered, so servers are measured against the best average seen so far.
    m_maxThroughput = std::max(m_maxThroughput, e->throughput.mean());
  }
}

void ServerList::CountError(const std::string& url) {
  platform::CriticalSectionGuard guard(m_lock);
  if (ServerEntry* e = FindLocked(url)) e->errors += 1;
}

void ServerList::CountTimeout(const std::string& url) {
  platform::CriticalSectionGuard guard(m_lock);
  if (ServerEntry* e = FindLocked(url)) e->timeouts += 1;
}

// The caller holds m_lock, and the pointer is good only until m_servers grows or is sorted. Null
// means an unknown URL, whose statistics are then dropped.
ServerEntry* ServerList::FindLocked(const std::string& url) {
  for (ServerEntry& e : m_servers) {
    if (e.url == url) return &e;
  }
  return nullptr;
}

}  // namespace Halvorn::URL
