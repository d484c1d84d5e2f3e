// What the downloader's tests share, for running the downloader without sockets and without
// real time: a synthetic clock behind MonotonicNow, a network whose dispatcher the test pumps
// itself, whose timers fire when the test moves the clock and whose resolver answers from a
// table the test edits, a fetcher that records its fetches and answers them as the test
// scripts, a proxy service that answers from a table, and a sink that records its calls.
//
// Everything runs on the test's thread: it is the network thread here.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base/util.h"
#include "net/downloader/download_server_set.h"
#include "net/downloader/downloader.h"
#include "net/downloader/standard_downloader.h"
#include "net/proxy/proxy_info_service.h"

namespace tzl::testing {

// MonotonicNow answers this clock while the object lives. It starts far from 0, since 0
// means "not yet" in many of the downloader's records.
class SyntheticClock {
 public:
  static constexpr uint64_t kStart = 1000000000000000ull;  // 1,000,000 s
  SyntheticClock() {
    s_now.store(kStart);
    SetMonotonicClockForTesting(&SyntheticClock::Now);
  }
  ~SyntheticClock() { SetMonotonicClockForTesting(nullptr); }
  SyntheticClock(const SyntheticClock&) = delete;
  SyntheticClock& operator=(const SyntheticClock&) = delete;

  static uint64_t Now() { return s_now.load(); }
  void Set(uint64_t now) { s_now.store(now); }
  void Advance(uint64_t ns) { s_now.fetch_add(ns); }

 private:
  static inline std::atomic<uint64_t> s_now{kStart};
};

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSec = 1000000000ull;

inline NetworkAddress Addr(uint8_t last, uint16_t port = 80) { return NetworkAddress::IPv4(10, 0, 0, last, port); }

// Answers names from a table: addresses (the port of the request's service when 0), or a
// failure. Requests for a held name wait until Release.
class ScriptedResolver : public NetworkResolver {
 public:
  void SetDispatcher(const std::shared_ptr<Dispatcher>& d) override { m_dispatcher = d; }
  void Resolve(const ResolveRequest& request, std::vector<ResolvedAddress>* list, NetworkResult* result,
               Action action) override {
    requests.push_back(request);
    Pending p{request, list, result, std::move(action)};
    if (held.count(request.hostName)) {
      m_waiting.push_back(std::move(p));
      return;
    }
    Answer(p);
  }
  void Shutdown() override {}
  void ShutdownAndWait() override {}

  void Set(const std::string& name, std::vector<NetworkAddress> addresses) {
    failures.erase(name);
    names[name] = std::move(addresses);
  }
  void Fail(const std::string& name, NetworkResult r = NET_ERR_FAILURE) { failures[name] = r; }
  void Hold(const std::string& name) { held.insert({name, true}); }
  // Answers the held requests of that name, as the table now says.
  void Release(const std::string& name) {
    held.erase(name);
    std::vector<Pending> waiting;
    waiting.swap(m_waiting);
    for (Pending& p : waiting) {
      if (p.request.hostName == name) {
        Answer(p);
      } else {
        m_waiting.push_back(std::move(p));
      }
    }
  }

  std::map<std::string, std::vector<NetworkAddress>> names;
  std::map<std::string, NetworkResult> failures;
  std::map<std::string, bool> held;
  std::vector<ResolveRequest> requests;

 private:
  struct Pending {
    ResolveRequest request;
    std::vector<ResolvedAddress>* list;
    NetworkResult* result;
    Action action;
  };
  void Answer(Pending& p) {
    auto f = failures.find(p.request.hostName);
    auto it = names.find(p.request.hostName);
    if (f != failures.end() || it == names.end()) {
      *p.result = f != failures.end() ? f->second : NET_ERR_FAILURE;
    } else {
      *p.result = NET_OK;
      for (NetworkAddress a : it->second) {
        if (a.port == 0) a.port = static_cast<uint16_t>(std::stoi(p.request.service));
        ResolvedAddress r;
        r.address = a;
        p.list->push_back(r);
      }
    }
    if (auto d = m_dispatcher.lock()) d->Post(std::move(p.action));
  }

  std::weak_ptr<Dispatcher> m_dispatcher;
  std::vector<Pending> m_waiting;
};

// Timers that fire when the test moves the synthetic clock.
class ManualTimerService : public TimerService {
 public:
  void Schedule(uint64_t deadline, Action action) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.push_back({deadline, m_sequence++, std::move(action)});
  }
  void Shutdown() override {}
  void ShutdownAndWait() override {}

  // The earliest deadline, or all ones.
  uint64_t NextDeadline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t next = ~0ull;
    for (auto& t : m_timers) next = std::min(next, t.deadline);
    return next;
  }
  // Runs every timer due at now, in deadline order; returns how many ran.
  int RunDue(uint64_t now) {
    int ran = 0;
    for (;;) {
      Action a;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto best = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
          if (it->deadline > now) continue;
          if (best == m_timers.end() || it->deadline < best->deadline ||
              (it->deadline == best->deadline && it->sequence < best->sequence)) {
            best = it;
          }
        }
        if (best == m_timers.end()) return ran;
        a = std::move(best->action);
        m_timers.erase(best);
      }
      a.Invoke();
      ++ran;
    }
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers.size();
  }

 private:
  struct Timer {
    uint64_t deadline;
    uint64_t sequence;
    Action action;
  };
  std::mutex m_mutex;
  std::vector<Timer> m_timers;
  uint64_t m_sequence = 0;
};

// A network with no sockets: the test pumps its dispatcher and moves its clock.
class FakeNetwork : public Network {
 public:
  FakeNetwork()
      : dispatcher(StandardDispatcher::Create()),
        resolver(std::make_shared<ScriptedResolver>()),
        timers(std::make_shared<ManualTimerService>()) {
    resolver->SetDispatcher(dispatcher);
  }
  NetworkResult CreateConnection(std::shared_ptr<NetworkConnection>*, const NetworkAddress&,
                                 const std::string&) override {
    return NET_ERR_NOT_IMPLEMENTED;
  }
  NetworkResult CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetworkAddress&) override {
    return NET_ERR_NOT_IMPLEMENTED;
  }
  Dispatcher* GetDispatcher() override { return dispatcher.get(); }
  std::shared_ptr<Dispatcher> GetDispatcherShared() override { return dispatcher; }
  NetworkResolver* GetResolver() override { return resolver.get(); }
  TimerService* GetTimerService() override { return timers.get(); }
  void Shutdown() override { dispatcher->Shutdown(); }
  void ShutdownAndWait() override { dispatcher->Shutdown(); }

  // Runs posted Actions until none is left (bounded, so a loop shows as a failure).
  int Pump(int limit = 1000000) {
    int n = 0;
    while (n < limit && dispatcher->PollOnce()) ++n;
    return n;
  }

  std::shared_ptr<StandardDispatcher> dispatcher;
  std::shared_ptr<ScriptedResolver> resolver;
  std::shared_ptr<ManualTimerService> timers;
};

// Moves the clock to target, firing the timers on the way in order and pumping after each.
inline void AdvanceTo(SyntheticClock& clock, FakeNetwork& network, uint64_t target) {
  network.Pump();
  for (;;) {
    const uint64_t next = network.timers->NextDeadline();
    if (next > target) break;
    if (next > SyntheticClock::Now()) clock.Set(next);
    network.timers->RunDue(SyntheticClock::Now());
    network.Pump();
  }
  if (target > SyntheticClock::Now()) clock.Set(target);
  network.Pump();
}

// A fetch the scripted fetcher was handed.
struct ScriptedFetch {
  uint64_t id = 0;
  FetchRequest request;
  hvz::intrusive_ptr<FetchSink> sink;
  bool ended = false;
  bool canceled = false;          // Cancel or Abort was asked
  FetchResult result = FETCH_OK;  // how it ended
};

// Records fetches; the test (or a responder run for every new fetch) plays the server's part
// through Issue, Begin, Content and End, each of which calls the sink at once.
class ScriptedFetcher : public Fetcher {
 public:
  using Responder = std::function<void(ScriptedFetcher&, ScriptedFetch&)>;

  explicit ScriptedFetcher(std::shared_ptr<Dispatcher> dispatcher) : m_dispatcher(std::move(dispatcher)) {
    params.maxConnectionsPerHost = 2;
  }

  uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult*, Action) override {
    if (refuse) return 0;
    auto f = std::make_shared<ScriptedFetch>();
    f->id = m_nextId++;
    f->request = request;
    f->sink = sink;
    fetches.push_back(f);
    if (sink) sink->Init(f->id, &f->request);
    if (responder) {
      // Answered later on the network thread, as a real fetcher would.
      std::weak_ptr<ScriptedFetch> weak = f;
      m_dispatcher->Post(MakeAction([this, weak] {
        if (auto fetch = weak.lock()) {
          if (!fetch->ended && responder) responder(*this, *fetch);
        }
      }));
    }
    return f->id;
  }
  void Cancel(uint64_t id) override { Abort(id, FETCH_CANCELED); }
  void Abort(uint64_t id, FetchResult result) override {
    ++cancels;
    std::shared_ptr<ScriptedFetch> f = Find(id);
    if (!f || f->ended) return;
    f->canceled = true;
    m_dispatcher->Post(MakeAction([this, f, result] { End(*f, result); }));
  }
  void Shutdown(Action completion) override {
    ++shutdowns;
    for (auto& f : fetches) {
      if (!f->ended) m_dispatcher->Post(MakeAction([this, f] { End(*f, FETCH_CANCELED); }));
    }
    m_dispatcher->Post(std::move(completion));
  }
  void Shutdown() override { Shutdown(Action()); }
  const HTTPFetcherParams* GetParams() override { return &params; }

  std::shared_ptr<ScriptedFetch> Find(uint64_t id) {
    for (auto& f : fetches) {
      if (f->id == id) return f;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<ScriptedFetch>> Open() const {
    std::vector<std::shared_ptr<ScriptedFetch>> out;
    for (auto& f : fetches) {
      if (!f->ended) out.push_back(f);
    }
    return out;
  }

  // The server's side of a fetch.
  void Issue(ScriptedFetch& f) { f.sink->Issue(f.id, &f.request.resource); }
  bool Begin(ScriptedFetch& f, uint64_t totalSize) {
    FetchResource r = f.request.resource;
    r.totalSize = totalSize;
    if (r.size == kFetchSizeUnknown || r.offset + r.size > totalSize) r.size = totalSize - r.offset;
    return f.sink->Begin(f.id, &r);
  }
  bool Content(ScriptedFetch& f, uint64_t offset, const std::string& bytes) {
    return f.sink->Content(f.id, reinterpret_cast<const uint8_t*>(bytes.data()), offset,
                           static_cast<uint32_t>(bytes.size()));
  }
  void End(ScriptedFetch& f, FetchResult result) {
    if (f.ended) return;
    f.ended = true;
    f.result = result;
    f.sink->End(f.id, result);
  }
  // Issue, Begin with the total size, the bytes at offset, then End(FETCH_OK); false when
  // the sink refused the response or the bytes.
  bool Play(ScriptedFetch& f, uint64_t totalSize, uint64_t offset, const std::string& bytes) {
    Issue(f);
    const bool ok = Begin(f, totalSize) && Content(f, offset, bytes);
    End(f, ok ? FETCH_OK : FETCH_ERR_REJECTED);
    return ok;
  }
  // Issue, Begin, all the requested bytes of body, then End(FETCH_OK).
  void Serve(ScriptedFetch& f, const std::string& body) {
    Issue(f);
    if (!Begin(f, body.size())) {
      End(f, FETCH_ERR_REJECTED);
      return;
    }
    if (f.request.type == FETCH_REQ_SIZE) {
      End(f, FETCH_OK);
      return;
    }
    const uint64_t offset = f.request.resource.offset;
    uint64_t size = f.request.resource.size;
    if (size == kFetchSizeUnknown || offset + size > body.size()) size = body.size() - offset;
    if (size > 0 && !Content(f, offset, body.substr(offset, size))) {
      End(f, FETCH_ERR_REJECTED);
      return;
    }
    End(f, FETCH_OK);
  }

  HTTPFetcherParams params;
  Responder responder;
  bool refuse = false;
  int cancels = 0;
  int shutdowns = 0;
  std::vector<std::shared_ptr<ScriptedFetch>> fetches;

 private:
  std::shared_ptr<Dispatcher> m_dispatcher;
  uint64_t m_nextId = 1;
};

// Proxies per host name from a table; unknown names get a direct connection.
class FakeProxyInfoService : public ProxyInfoService {
 public:
  explicit FakeProxyInfoService(std::shared_ptr<Dispatcher> dispatcher) : m_dispatcher(std::move(dispatcher)) {}
  void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action action) override {
    ++lookups;
    info->url = url;
    info->proxyAddresses.clear();
    *result = FETCH_OK;
    const std::string host = url.host() ? url.host() : "";
    auto f = failures.find(host);
    if (f != failures.end()) {
      *result = f->second;
    } else if (auto it = proxies.find(host); it != proxies.end()) {
      info->proxyAddresses = it->second;
    }
    m_dispatcher->Post(std::move(action));
  }
  void Shutdown() override {}
  void ShutdownAndWait() override {}

  std::map<std::string, std::vector<NetworkAddress>> proxies;
  std::map<std::string, FetchResult> failures;
  int lookups = 0;

 private:
  std::shared_ptr<Dispatcher> m_dispatcher;
};

// Records what a download sink is told.
class RecordingDownloadSink : public DownloadSink {
 public:
  void OnStart(uint64_t id, const DownloadRequest&) override {
    calls.push_back("start");
    startId = id;
    startThread = std::this_thread::get_id();
  }
  bool OnInfo(uint64_t, const DownloadResourceInfo& i) override {
    calls.push_back("info");
    info = i;
    return !refuseInfo;
  }
  bool OnContent(uint64_t, const DownloadContent& c) override {
    calls.push_back("content");
    if (c.offset != info.offset + data.size()) contiguous = false;
    data.append(reinterpret_cast<const char*>(c.data), c.size);
    pieces.push_back(c.size);
    hosts.push_back(c.address);
    return data.size() <= refuseAfter;
  }
  void OnComplete(uint64_t, DownloadResult r) override {
    calls.push_back("complete");
    result = r;
    ++completions;
  }

  std::vector<std::string> calls;
  uint64_t startId = 0;
  std::thread::id startThread;
  DownloadResourceInfo info;
  std::string data;
  std::vector<NetworkAddress> hosts;
  std::vector<uint32_t> pieces;  // the size of every OnContent
  bool contiguous = true;
  DownloadResult result = DOWNLOAD_ERR_FAILURE;
  int completions = 0;
  bool refuseInfo = false;
  size_t refuseAfter = SIZE_MAX;
};

// A download the test started: its sink, result slot and completion count.
struct StartedDownload {
  uint64_t id = 0;
  hvz::intrusive_ptr<RecordingDownloadSink> sink{new RecordingDownloadSink()};
  // The result slot, kept alive by the completion too: a download may outlive the test's
  // handle of it (until the downloader is shut down).
  std::shared_ptr<DownloadResult> slot = std::make_shared<DownloadResult>(DOWNLOAD_ERR_FAILURE);
  DownloadResult& result = *slot;
  std::shared_ptr<int> completions = std::make_shared<int>(0);
  std::shared_ptr<DownloadResult> resultAtCompletion = std::make_shared<DownloadResult>(DOWNLOAD_ERR_FAILURE);
  bool done() const { return *completions > 0; }
};

inline DownloadRequest Get(const std::string& path, uint64_t offset = 0, uint64_t size = kDownloadSizeUnknown,
                           const std::string& set = "") {
  DownloadRequest r;
  r.url.AssignPath(path.c_str());
  r.offset = offset;
  r.size = size;
  r.setName = set;
  return r;
}

inline std::shared_ptr<StartedDownload> StartDownload(Downloader& downloader, const DownloadRequest& request) {
  auto d = std::make_shared<StartedDownload>();
  std::shared_ptr<DownloadResult> slot = d->slot;
  std::shared_ptr<int> count = d->completions;
  std::shared_ptr<DownloadResult> seen = d->resultAtCompletion;
  d->id = downloader.Download(request, d->sink.get(), slot.get(), MakeAction([count, seen, slot] {
                                ++*count;
                                *seen = *slot;
                              }));
  return d;
}

inline DownloadServerInfo Server(const std::string& url, int32_t priority = 0, bool fallback = false,
                                 int32_t maxHosts = -1) {
  DownloadServerInfo info;
  info.url = URL(url);
  info.priority = priority;
  info.fallback = fallback;
  info.maxHosts = maxHosts;
  return info;
}

// A body of n bytes that differ from position to position.
inline std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace tzl::testing
