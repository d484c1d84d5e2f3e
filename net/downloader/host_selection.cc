// Host selection of a server set: which hosts a download fetches from next.
//
// The highest priority level with a usable host wins. Within it, hosts not measured yet (less
// than two seconds of transfer) are candidates, so that their speed is learnt; measured hosts
// score their throughput, penalised ones score -1. Too few usable hosts let the penalised ones
// in (the last resort), where the best scored one is used alone.
#include <algorithm>
#include <climits>
#include <cmath>

#include "net/downloader/download_server_set.h"

namespace tzl {

namespace {

// Compares by address of the host object. With n equal to 0 the array is not touched, so callers
// may pass null.
bool Excluded(const detail::DlHost* host, const detail::DlHost* const* exclusions, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (exclusions[i] == host) return true;
  }
  return false;
}

// Busy hosts count as available: their level is worth waiting for, so the search does not drop to
// a lower one. Penalised hosts are left out and weighed separately by SelectHosts.
uint32_t Available(uint32_t candidates, uint32_t busy, uint32_t good) { return candidates + busy + good; }

}  // namespace

// Gives the throughput of a measured host, or -1 for a penalised host outside the last resort;
// Collect reads a negative score as penalised.
double StandardDownloadServerSet::Score(detail::DlHost* host, uint64_t now, bool lastResort) {
  const double rate = host->estimator.rate;
  if (!host->InPenalty(m_penaltyParams, now)) return rate;
  if (!lastResort) return -1;
  // In the last resort a penalised host scores between a half and a quarter of its rate: less
  // the more errors it has had in a row and the longer its penalty still runs.
  const uint64_t nowMs = now / 1000000;
  const uint64_t untilMs = host->penalty.until / 1000000;
  // At least 1, because a penalty base shorter than a millisecond would otherwise divide by zero
  // below.
  const uint64_t baseMs = std::max<uint64_t>(1, m_penaltyParams.base / 1000000);
  // The exponent is the error count plus the whole penalty bases still to run. With rate 1000, one
  // error and two bases left, it is 3, and the score is 250 + 250 * 0.729 = 432.25. A remainder
  // shorter than one base adds nothing.
  const double e =
      static_cast<double>(host->penalty.count) + static_cast<double>((untilMs > nowMs ? untilMs - nowMs : 0) / baseMs);
  return 0.25 * rate + 0.25 * rate * std::pow(0.9, e);
}

// Sorts the hosts of the highest offered priority not above limit into candidates (unmeasured),
// good (measured and usable), busy and penalised, and finds the best one. It also drops expired
// records and updates the servers' bad flags on the way. ignorePenalty lets penalised hosts in for
// the last resort.
void StandardDownloadServerSet::Collect(const DownloadRequest& request, int32_t limit, uint64_t now,
                                        const detail::DlHost* const* exclusions, size_t numExclusions,
                                        bool ignorePenalty, bool hasFallback, Collected* out) {
  bool found = false;
  out->priority = INT32_MIN;
  out->good = out->busy = out->penalised = 0;
  out->candidates->clear();
  out->bestHost = nullptr;
  out->bestHostScore = 0;
  detail::DlHost* bestFallback = nullptr;
  double bestFallbackScore = 0;

  bool explore = false;
  // About one large request in ten may send one long-unmeasured host back to be measured again.
  if (request.size > m_raceThreshold && !m_noExploration) explore = m_rng() % 10 == 0;

  for (const Offered& o : m_offered) {
    if (o.priority > limit) continue;
    // Servers come in no particular priority order, so meeting a higher level throws away
    // everything gathered from the lower one.
    if (!found || out->priority < o.priority) {
      found = true;
      out->priority = o.priority;
      out->good = out->busy = out->penalised = 0;
      out->candidates->clear();
      out->bestHost = bestFallback = nullptr;
      out->bestHostScore = bestFallbackScore = 0;
    }
    if (o.priority != out->priority) continue;
    detail::DlServerInfo* server = o.server;
    bool pruned = false;
    // The call stands before the || so that each host is pruned; the other way round, the first
    // success would skip the remaining hosts.
    for (auto& h : server->hosts) pruned = h->RemoveExpired(now) || pruned;
    if (pruned && server->bad) {
      // The records that made the server bad have run out.
      bool any = false;
      for (auto& h : server->hosts) any = any || !h->notFound.empty() || !h->served.empty();
      if (!any) server->bad = false;
    }
    for (auto& owned : server->hosts) {
      detail::DlHost* host = owned.get();
      if (!host->enabled || Excluded(host, exclusions, numExclusions)) continue;
      bool refused = false;
      for (const auto& r : host->notFound) refused = refused || r.Matches(request);
      // A retry means the earlier data was not accepted, so hosts that already delivered this
      // range are passed over. When the set has fallback servers this is not done.
      if (!refused && (request.flags & DOWNLOAD_FLAG_RETRY) && !hasFallback) {
        for (const auto& r : host->served) refused = refused || r.Matches(request);
      }
      if (refused) {
        // The flag keeps the warning to one line until the records run out and it is cleared.
        if (!server->bad) {
          server->bad = true;
          char address[64];
          host->address.ToText(address, sizeof address);
          TZL_LOG(DIAG_WARNING, nullptr, "Selected as a bad server '%s' by '%s' (%d, %d)", server->url, address,
                  request.offset, request.size);
        }
        continue;
      }
      if (host->numFetch > m_maxFetchesPerHost) {
        ++out->busy;
        continue;
      }
      // An unmeasured host under penalty is dropped here without being counted, unless penalties
      // are ignored.
      if (!host->Measured()) {
        if (ignorePenalty || !host->InPenalty(m_penaltyParams, now)) {
          out->candidates->push_back(host);
          // With score 0 an unmeasured host is only a placeholder: a measured host of a server
          // that is not bad replaces it, since scores equal to the best also win.
          if (!out->bestHost) {
            out->bestHost = host;
            out->bestHostScore = 0;
          }
        }
        continue;
      }
      const double x = Score(host, now, ignorePenalty);
      if (x < 0) {
        ++out->penalised;
        continue;
      }
      ++out->good;
      if (x >= out->bestHostScore) {
        // Hosts of a bad server are kept apart and used as best only if the level offers nothing
        // else.
        if (!server->bad) {
          out->bestHost = host;
          out->bestHostScore = x;
        } else if (!bestFallback || x >= bestFallbackScore) {
          bestFallback = host;
          bestFallbackScore = x;
        }
        continue;
      }
      // Only hosts that score below the best so far get here, so the current leader keeps its
      // measurement. The first comparison guards the unsigned subtraction, and clearing explore
      // limits this to one host per call.
      if (explore && now > host->estimator.lastUpdate && now - host->estimator.lastUpdate > m_meterMaxAge) {
        // Measured long ago: measure it afresh.
        host->estimator.Reset(now);
        out->candidates->push_back(host);
        explore = false;
      }
    }
  }
  if (!out->bestHost && bestFallback) {
    out->bestHost = bestFallback;
    out->bestHostScore = bestFallbackScore;
  }
  // Tells SelectHosts whether any server lay within the limit; if not, there is no lower level to
  // try.
  m_collectFound = found;
}

void StandardDownloadServerSet::OrderCandidates(std::vector<detail::DlHost*>& candidates,
                                                detail::DlServerInfo* bestServer) {
  // A random rank for every offered server, then a random order of the candidates; sorting by
  // (hosts of its server placed before it, rank of its server) spreads the first hosts handed
  // out over different servers in random order.
  const size_t n = m_offered.size();
  m_permutation.resize(n);
  for (size_t i = 0; i < n; ++i) m_permutation[i] = static_cast<uint32_t>(i);
  // Shuffles from the back, swapping each position with one at or before it, which makes all
  // orders equally likely.
  for (size_t i = n; i > 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    std::swap(m_permutation[i - 1], m_permutation[pick(m_rng)]);
  }
  for (size_t i = 0; i < n; ++i) {
    m_offered[i].server->order = m_permutation[i];
    m_offered[i].server->placed = 0;
  }
  for (size_t i = candidates.size(); i > 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    std::swap(candidates[i - 1], candidates[pick(m_rng)]);
  }
  const uint32_t count = static_cast<uint32_t>(candidates.size());
  // Moves the best host's server back, so that the host tried beside it tends to come from another
  // server. With 4 candidates its first host gets key 0 * 4 + 4 = 4, behind the first host of a
  // server ranked 1, whose key is 1.
  if (bestServer) bestServer->order = count;
  for (detail::DlHost* c : candidates) {
    // With 4 candidates from two servers ranked 0 and 1, two each, the keys are 0 and 4 for the
    // first and 1 and 5 for the second, so the servers alternate.
    c->sortKey = c->server->placed * count + c->server->order;
    ++c->server->placed;
  }
  // A stable sort keeps the shuffled order where keys are equal.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const detail::DlHost* a, const detail::DlHost* b) { return a->sortKey < b->sortKey; });
}

// Called for retries with m_mutex held. A retry of a range that a fallback host has already served
// is logged as broken data; the selection itself is not changed.
void StandardDownloadServerSet::ReportBrokenData(const DownloadRequest& request) {
  const char* path = request.url.path() ? request.url.path() : "";
  for (auto& server : m_servers) {
    if (!server->fallback) continue;
    const char* hostName = server->url.host() ? server->url.host() : "";
    for (auto& host : server->hosts) {
      for (const auto& r : host->served) {
        if (!r.Matches(request)) continue;
        char address[64];
        host->address.ToText(address, sizeof address);
        if (DiagIsAdmitted(DIAG_ERROR)) {
          DiagAnalyticRecord record(DIAG_ERROR, "Downloader", __FILE__, __LINE__, "|error=broken%s%s%s%s%s");
          DiagAppendKeyValue(&record, "host", hostName);
          DiagAppendKeyValue(&record, "addr", address);
          DiagAppendKeyValue(&record, "path", path);
          DiagAppendKeyValue(&record, "offset", request.offset);
          DiagAppendKeyValue(&record, "size", request.size);
          record.Flush();
        }
        TZL_LOG(DIAG_ERROR, nullptr, "broken data %s(%s): %s %d %d", hostName, address, path, request.offset,
                request.size);
      }
    }
  }
}

// Gathers the servers of the wanted tier, walks down the priority levels to the first with
// available hosts, decides whether penalised hosts are needed, and hands out the hosts.
// DOWNLOAD_OK with numHosts 0 means that none can be used now but one may be later; only
// DOWNLOAD_ERR_NOT_AVAILABLE says there is nothing to wait for.
DownloadResult StandardDownloadServerSet::SelectHosts(const DownloadRequest& request, uint64_t now, HostSelection* out,
                                                      uint32_t maxHosts, bool tierTwo,
                                                      const detail::DlHost* const* exclusions, size_t numExclusions) {
  out->numHosts = 0;
  out->numHostsAvailable = 0;
  maxHosts = std::min(maxHosts, HostSelection::kMaxHosts);
  uint32_t pendingInits;
  bool hasFallback = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request.flags & DOWNLOAD_FLAG_RETRY) ReportBrokenData(request);
    m_offered.clear();
    for (auto& s : m_servers) {
      hasFallback = hasFallback || s->fallback;
      // A request sees either the fallback servers or the primary ones, never both, while
      // hasFallback covers the whole set.
      if (s->fallback == tierTwo) m_offered.push_back({s.get(), s->priority});
    }
    pendingInits = m_pendingInits;
  }

  Collected r;
  r.candidates = &m_candidates;
  bool lastResort = false;
  int32_t limit = INT32_MAX;
  for (;;) {
    Collect(request, limit, now, exclusions, numExclusions, false, hasFallback, &r);
    const uint32_t available = Available(static_cast<uint32_t>(m_candidates.size()), r.busy, r.good);
    if (available > 0) {
      // Penalised hosts come in when they bring the level up to m_minHosts and either outnumber
      // the available ones or those are too few. With a minimum of 3, 1 available and 2 penalised
      // do (3 in all); 1 and 1 do not.
      lastResort = available + r.penalised >= m_minHosts && (r.penalised > available || available < m_minHosts);
      break;
    }
    // The lowest possible priority must stop here, as subtracting 1 from it would overflow.
    if (!m_collectFound || r.priority == INT32_MIN) {
      lastResort = true;
      break;
    }
    limit = r.priority - 1;
  }
  if (lastResort && pendingInits > 0) {
    // Servers still being initialised may bring usable hosts: penalised hosts are not let in
    // yet, or a download could use up its attempts on them before the others are there.
    if (Available(static_cast<uint32_t>(m_candidates.size()), r.busy, r.good) == 0) return DOWNLOAD_OK;
    lastResort = false;
  }
  if (lastResort) {
    limit = INT32_MAX;
    // Starts again from the top level, since the loop above may have gone below it. Only this
    // first pass ignores penalties; the lower levels tried after it respect them.
    Collect(request, limit, now, exclusions, numExclusions, true, hasFallback, &r);
    while (Available(static_cast<uint32_t>(m_candidates.size()), r.busy, r.good) == 0) {
      if (!m_collectFound || r.priority == INT32_MIN) break;
      limit = r.priority - 1;
      Collect(request, limit, now, exclusions, numExclusions, false, hasFallback, &r);
    }
  }
  const uint32_t candidates = static_cast<uint32_t>(m_candidates.size());
  out->numHostsAvailable = Available(candidates, r.busy, r.good);

  auto hand = [&](detail::DlHost* h) {
    if (out->numHosts < maxHosts) out->hosts[out->numHosts++] = h;
  };
  // Mostly unmeasured hosts: up to three race, which measures several at once. With 5 candidates,
  // 2 good hosts and maxHosts 4, three are handed out.
  if (!lastResort && candidates > r.good) {
    OrderCandidates(m_candidates, nullptr);
    const uint32_t n = std::min({maxHosts, 3u, candidates});
    for (uint32_t i = 0; i < n; ++i) hand(m_candidates[i]);
  } else if (candidates == 0 || lastResort) {
    if (r.bestHost) {
      hand(r.bestHost);
    } else {
      // A busy host may become free, a starting server may bring hosts and an excluded host may be
      // allowed again, so these cases are no error.
      return r.busy > 0 || pendingInits > 0 || numExclusions > 0 ? DOWNLOAD_OK : DOWNLOAD_ERR_NOT_AVAILABLE;
    }
  } else {
    OrderCandidates(m_candidates, r.bestHost ? r.bestHost->server : nullptr);
    if (r.bestHost) {
      // The best host leads and at most one candidate goes beside it, so learning a new speed does
      // not hold up the download.
      const uint32_t n = std::min({maxHosts, 2u, candidates + 1});
      hand(r.bestHost);
      for (uint32_t i = 0; i < candidates && out->numHosts < n; ++i) {
        // The best host can itself be a candidate, when it is unmeasured and the measured ones
        // belong to bad servers; it must not be handed out twice.
        if (m_candidates[i] != r.bestHost) hand(m_candidates[i]);
      }
    } else {
      const uint32_t n = std::min({maxHosts, 2u, candidates});
      for (uint32_t i = 0; i < n; ++i) hand(m_candidates[i]);
    }
  }
  return DOWNLOAD_OK;
}

}  // namespace tzl
