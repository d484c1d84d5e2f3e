// Feeds a scripted byte stream to the fetcher as the server's side of its connections: one to
// four fetches (pipelined when their sizes are known) read their responses from the stream,
// cut into receives of varying sizes; a new connection goes on where the last one stopped, and
// the end of the stream closes the connection. Everything runs in memory on one thread.
//
// Input: byte 0 picks the number of fetches and the cuts, byte 1 the kind of request (bit 0
// HEAD, bit 1 known sizes, bit 2 no keep-alive, bit 3 cache-busting), the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/fetcher/http_fetcher.h"

namespace {

using namespace tzl;

struct Script {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  uint32_t rng = 1;
  uint32_t NextCut() {
    rng = rng * 1103515245u + 12345u;
    const uint32_t kinds[] = {1, 7, 64, 1000, 4096, 65536};
    return kinds[(rng >> 16) % 6];
  }
};

class ScriptedConnection : public NetworkConnection {
 public:
  ScriptedConnection(Script* script, Dispatcher* dispatcher) : m_script(script), m_dispatcher(dispatcher) {}
  void Connect(NetworkResult* result, Action action) override {
    // Nothing left to serve: the server is gone.
    *result = m_script->pos < m_script->size ? NET_OK : NET_ERR_CONNECTION_REFUSED;
    m_dispatcher->Post(std::move(action));
  }
  void Recv(void* buffer, uint32_t* size, NetworkResult* result, Action action) override {
    if (m_closed) {
      *result = NET_ERR_NOT_CONNECTED;
    } else {
      uint32_t n = m_script->NextCut();
      if (n > *size) n = *size;
      const size_t left = m_script->size - m_script->pos;
      if (n > left) n = static_cast<uint32_t>(left);
      std::memcpy(buffer, m_script->data + m_script->pos, n);
      m_script->pos += n;
      *size = n;
      *result = NET_OK;
      if (n == 0) m_closed = true;
    }
    m_dispatcher->Post(std::move(action));
  }
  void Send(const void*, uint32_t* size, NetworkResult* result, Action action) override {
    *result = m_closed ? NET_ERR_NOT_CONNECTED : NET_OK;  // the size stays: everything was taken
    if (m_closed) *size = 0;
    m_dispatcher->Post(std::move(action));
  }
  NetworkResult ShutdownRead() override { return NET_OK; }
  NetworkResult ShutdownWrite() override { return NET_OK; }
  NetworkResult Shutdown() override {
    m_closed = true;
    return NET_OK;
  }
  NetworkResult Close() override {
    m_closed = true;
    return NET_OK;
  }

 private:
  Script* m_script;
  Dispatcher* m_dispatcher;
  bool m_closed = false;
};

// Every name is 127.0.0.1:80.
class LoopbackResolver : public NetworkResolver {
 public:
  explicit LoopbackResolver(Dispatcher* d) : m_dispatcher(d) {}
  void SetDispatcher(const std::shared_ptr<Dispatcher>&) override {}
  void Resolve(const ResolveRequest&, std::vector<ResolvedAddress>* list, NetworkResult* result,
               Action action) override {
    ResolvedAddress a;
    a.address = NetworkAddress::Loopback4(80);
    list->push_back(a);
    *result = NET_OK;
    m_dispatcher->Post(std::move(action));
  }
  void Shutdown() override {}
  void ShutdownAndWait() override {}

 private:
  Dispatcher* m_dispatcher;
};

// Timers never fire: the periodic update runs once, at start.
class StillTimers : public TimerService {
 public:
  void Schedule(uint64_t, Action) override {}
  void Shutdown() override {}
  void ShutdownAndWait() override {}
};

class ScriptedNetwork : public Network {
 public:
  explicit ScriptedNetwork(Script* script)
      : m_script(script), m_dispatcher(StandardDispatcher::Create()), m_resolver(m_dispatcher.get()) {}
  NetworkResult CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress&,
                                 const std::string&) override {
    *out = std::make_shared<ScriptedConnection>(m_script, m_dispatcher.get());
    return NET_OK;
  }
  NetworkResult CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetworkAddress&) override {
    return NET_ERR_NOT_IMPLEMENTED;
  }
  Dispatcher* GetDispatcher() override { return m_dispatcher.get(); }
  std::shared_ptr<Dispatcher> GetDispatcherShared() override { return m_dispatcher; }
  NetworkResolver* GetResolver() override { return &m_resolver; }
  TimerService* GetTimerService() override { return &m_timers; }
  void Shutdown() override { m_dispatcher->Shutdown(); }
  void ShutdownAndWait() override { m_dispatcher->Shutdown(); }

 private:
  Script* m_script;
  std::shared_ptr<StandardDispatcher> m_dispatcher;
  LoopbackResolver m_resolver;
  StillTimers m_timers;
};

class CountingSink : public FetchSink {
 public:
  void Init(uint64_t, const FetchRequest*) override {}
  void Issue(uint64_t, const FetchResource*) override {}
  bool Begin(uint64_t, const FetchResource* r) override {
    if (m_begun || m_ends) std::abort();
    m_begun = true;
    m_next = r->offset;
    return true;
  }
  bool Content(uint64_t, const uint8_t*, uint64_t offset, uint32_t size) override {
    // Bytes come in order and without gaps, after Begin, before End.
    if (!m_begun || m_ends || offset != m_next) std::abort();
    m_next = offset + size;
    return true;
  }
  void End(uint64_t, FetchResult) override { ++m_ends; }
  int m_ends = 0;

 private:
  bool m_begun = false;
  uint64_t m_next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t checksBefore = CheckFailureCount();
  Script script;
  script.data = data + 2;
  script.size = size - 2;
  script.rng = data[0];
  const int count = 1 + data[0] % 4;
  const uint8_t kind = data[1];

  auto network = std::make_shared<ScriptedNetwork>(&script);
  HTTPFetcherParams params;
  params.network = network;
  params.keepAlive = !(kind & 4);
  params.statFile.clear();
  std::shared_ptr<Fetcher> fetcher;
  HTTPFetcher::Create(params, &fetcher);

  std::vector<hvz::intrusive_ptr<CountingSink>> sinks;
  std::vector<FetchResult> results(static_cast<size_t>(count), FETCH_OK);
  int completions = 0;
  for (int i = 0; i < count; ++i) {
    FetchRequest r;
    r.type = (kind & 1) ? FETCH_REQ_SIZE : FETCH_REQ_GET;
    r.resource.url = URL("http://fuzz.invalid/p");
    r.resource.address = NetworkAddress::Loopback4(80);
    r.resource.offset = static_cast<uint64_t>(i) * 100;
    r.resource.size = (kind & 2) ? 100 : kFetchSizeUnknown;
    if (kind & 8) r.flags = FETCH_FLAG_NO_CACHE;
    sinks.emplace_back(new CountingSink());
    fetcher->Fetch(r, sinks.back().get(), &results[static_cast<size_t>(i)],
                   MakeAction([&completions] { ++completions; }));
  }
  Dispatcher* d = network->GetDispatcher();
  // The stream ends, so everything ends: each step either reads input or follows from one that did.
  for (size_t steps = 0; completions < count && d->PollOnce(); ++steps) {
    if (steps > 10000000) std::abort();
  }
  if (completions != count) std::abort();
  bool shut = false;
  fetcher->Shutdown(MakeAction([&shut] { shut = true; }));
  while (d->PollOnce()) {
  }
  if (!shut) std::abort();
  for (auto& s : sinks) {
    if (s->m_ends != 1) std::abort();
  }
  fetcher.reset();
  network->Shutdown();
  if (CheckFailureCount() != checksBefore) std::abort();
  return 0;
}
