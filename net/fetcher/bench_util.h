// What the fetcher's benchmarks share: a measured run of URLs through a fetcher on a given
// network, pumped on this thread, and a measured curl process beside it.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/fetcher/http_fetcher.h"

namespace tzl::bench {

struct Measure {
  double seconds = 0;
  double cpu = 0;  // user + system seconds
  uint64_t bytes = 0;
  bool ok = false;
  uint64_t peakRssKiB = 0;  // of a child process: wait4's figure, the one /usr/bin/time -v prints
};

inline double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

class CountingSink : public FetchSink {
 public:
  void Init(uint64_t, const FetchRequest*) override {}
  void Issue(uint64_t, const FetchResource*) override {}
  bool Begin(uint64_t, const FetchResource*) override { return true; }
  bool Content(uint64_t, const uint8_t*, uint64_t, uint32_t size) override {
    bytes += size;
    return true;
  }
  void End(uint64_t, FetchResult) override {}
  uint64_t bytes = 0;
};

// All URLs through one fetcher at once over network (pumped by pump, its dispatcher), with
// the given parameters changed by adjust.
inline Measure RunFetcher(const std::shared_ptr<Network>& network, Dispatcher* pump,
                          const std::vector<std::string>& urls,
                          const std::function<void(HTTPFetcherParams&)>& adjust = nullptr) {
  Measure m;
  HTTPFetcherParams params;
  params.network = network;
  params.statFile.clear();
  if (adjust) adjust(params);
  std::shared_ptr<Fetcher> fetcher;
  HTTPFetcher::Create(params, &fetcher);
  hvz::intrusive_ptr<CountingSink> sink(new CountingSink());
  std::vector<FetchResult> results(urls.size(), FETCH_OK);
  size_t ended = 0;
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < urls.size(); ++i) {
    FetchRequest r;
    r.resource.url = URL(urls[i]);
    fetcher->Fetch(r, sink.get(), &results[i], MakeAction([&ended] { ++ended; }));
  }
  while (ended < urls.size() && pump->RunOnce()) {
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  m.cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
  m.bytes = sink->bytes;
  m.ok =
      ended == urls.size() && std::all_of(results.begin(), results.end(), [](FetchResult r) { return r == FETCH_OK; });
  bool shut = false;
  fetcher->Shutdown(MakeAction([&shut] { shut = true; }));
  while (!shut && pump->RunOnce()) {
  }
  return m;
}

// A child process that runs body and exits 0 when it answers true; its time, its own CPU time
// and its peak resident size from wait4.
inline Measure InChild(const std::function<bool()>& body, uint64_t expectedBytes) {
  Measure m;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  m.peakRssKiB = static_cast<uint64_t>(usage.ru_maxrss);
  m.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.bytes = m.ok ? expectedBytes : 0;
  return m;
}

// One process of a program with the given arguments, measured as InChild.
inline Measure Program(const char* program, const std::vector<std::string>& args, uint64_t expectedBytes) {
  std::vector<const char*> argv = {program};
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return InChild(
      [&] {
        execvp(program, const_cast<char* const*>(argv.data()));
        return false;
      },
      expectedBytes);
}

inline Measure Curl(const std::vector<std::string>& args, uint64_t expectedBytes) {
  return Program("curl", args, expectedBytes);
}

inline Measure Best(const std::vector<Measure>& all) {
  Measure best;
  for (const Measure& m : all) {
    if (m.ok && (!best.ok || m.seconds < best.seconds)) best = m;
  }
  return best;
}

inline double MBs(const Measure& m) { return m.seconds > 0 ? static_cast<double>(m.bytes) / m.seconds / 1e6 : 0.0; }
inline double CpuPerGiB(const Measure& m) {
  return m.bytes ? m.cpu * static_cast<double>(1ull << 30) / static_cast<double>(m.bytes) : 0.0;
}

}  // namespace tzl::bench
