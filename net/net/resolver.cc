// Name resolution on a thread of its own: requests travel there as Actions, and their
// completions come back to the caller's dispatcher.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "net/base/util.h"
#include "net/net/network.h"

namespace tzl {

namespace {

const char* kChannel = "Resolver";

// Compares without regard to case, after taking off one trailing dot. "foo.localhost." becomes 13
// characters, more than the suffix's 10, and its tail from offset 3 matches. "mylocalhost" fails
// because the suffix includes the dot.
bool IsLocalhostName(const std::string& name) {
  // RFC 6761: "localhost" and every name below it are the loopback address.
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  const std::string suffix = ".localhost";
  if (StrCaseCmp(n.c_str(), "localhost") == 0) return true;
  return n.size() > suffix.size() && StrCaseCmp(n.c_str() + n.size() - suffix.size(), suffix.c_str()) == 0;
}

// Takes a decimal port only: "443" gives 443, while "70000" is over 65535 and "http" is not a
// number, so both give false and leave *port alone. An empty service is port 0.
bool ParsePortText(const std::string& service, uint16_t* port) {
  if (service.empty()) {
    *port = 0;
    return true;
  }
  uint64_t v = 0;
  if (service.size() > 5 || ParseDecimal(&v, service.data(), service.size()) != service.size() || v > 65535)
    return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

class SimpleNetworkResolver;

// Carries one request to the resolver thread. Destroyed without having run, it answers the
// request with NET_CANCELED, so a request dropped by Shutdown is always answered.
class ThreadedNetworkAction {
 public:
  ThreadedNetworkAction(NetworkResult* result, std::vector<ResolvedAddress>* list,
                        std::weak_ptr<SimpleNetworkResolver> resolver, ResolveRequest request,
                        std::weak_ptr<Dispatcher> dispatcher, Action completion)
      : m_result(result),
        m_list(list),
        m_resolver(std::move(resolver)),
        m_request(std::move(request)),
        m_dispatcher(std::move(dispatcher)),
        m_completion(std::move(completion)) {}
  // The moved-from object is marked done, so that its destructor does not answer the same request
  // a second time with NET_CANCELED.
  ThreadedNetworkAction(ThreadedNetworkAction&& o) noexcept
      : m_result(o.m_result),
        m_list(o.m_list),
        m_resolver(std::move(o.m_resolver)),
        m_request(std::move(o.m_request)),
        m_dispatcher(std::move(o.m_dispatcher)),
        m_completion(std::move(o.m_completion)),
        m_done(std::exchange(o.m_done, true)) {}
  ~ThreadedNetworkAction() {
    if (m_done) return;
    *m_result = NET_CANCELED;
    PostCompletion();
  }

  void operator()();

 private:
  void PostCompletion() {
    if (auto d = m_dispatcher.lock()) d->Post(std::move(m_completion));
  }

  // The caller's memory, as is the list: both are written from the resolver thread and must stay
  // valid until the completion has run or been dropped.
  NetworkResult* m_result;
  std::vector<ResolvedAddress>* m_list;
  std::weak_ptr<SimpleNetworkResolver> m_resolver;
  ResolveRequest m_request;
  std::weak_ptr<Dispatcher> m_dispatcher;
  Action m_completion;
  bool m_done = false;
};

class SimpleNetworkResolver : public NetworkResolver, public std::enable_shared_from_this<SimpleNetworkResolver> {
 public:
  // An empty function falls back to SystemResolve. The thread captures its own reference to the
  // dispatcher and not this, so its loop can outlast the resolver when the destructor detaches it.
  explicit SimpleNetworkResolver(ResolveFunction resolve)
      : m_resolve(resolve ? std::move(resolve) : ResolveFunction(SystemResolve)), m_own(StandardDispatcher::Create()) {
    m_thread = std::thread([own = m_own] {
      while (own->RunOnce()) {
      }
    });
  }
  ~SimpleNetworkResolver() override {
    m_own->Shutdown();
    // The last reference may be dropped by a request running on the worker itself.
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Once detached, it ends by itself, because RunOnce returns
      // false after the Shutdown above.
      m_thread.detach();
    } else if (m_thread.joinable()) {
      m_thread.join();
    }
  }

  void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dispatcher = dispatcher;
  }

  void Resolve(const ResolveRequest& request, std::vector<ResolvedAddress>* list, NetworkResult* result,
               Action action) override {
    // Copied under the lock, so a request is answered on the dispatcher that was set when it was
    // made, even if SetDispatcher is called before it runs.
    std::weak_ptr<Dispatcher> dispatcher;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      dispatcher = m_dispatcher;
    }
    // Refused when shut down: the carrier is destroyed at once and answers NET_CANCELED.
    m_own->Post(
        MakeAction(ThreadedNetworkAction(result, list, weak_from_this(), request, dispatcher, std::move(action))));
  }

  void Shutdown() override { m_own->Shutdown(); }
  void ShutdownAndWait() override {
    // On the worker itself, waiting would mean waiting for its own loop to end, so there it only
    // asks for the shutdown.
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_own->Shutdown();
      return;
    }
    m_own->ShutdownAndWait();
  }

  NetworkResult RunRequest(const ResolveRequest& request, std::vector<ResolvedAddress>* list) {
    // A supplied resolve function might append to what the caller left in the list.
    list->clear();
    return m_resolve(request, list);
  }

 private:
  ResolveFunction m_resolve;
  std::shared_ptr<StandardDispatcher> m_own;
  std::mutex m_mutex;
  std::weak_ptr<Dispatcher> m_dispatcher;
  std::thread m_thread;
};

void ThreadedNetworkAction::operator()() {
  // The strong reference keeps the resolver from being destroyed during RunRequest. If it is the
  // last one, the resolver's destructor runs at the end of this block, on the worker.
  if (auto resolver = m_resolver.lock()) {
    *m_result = resolver->RunRequest(m_request, m_list);
  } else {
    *m_result = NET_CANCELED;
  }
  // Set before the completion is posted, so that the destructor does not overwrite the result and
  // post again.
  m_done = true;
  PostCompletion();
}

}  // namespace

NetworkResult SystemResolve(const ResolveRequest& request, std::vector<ResolvedAddress>* list) {
  list->clear();
  const bool known =
      request.family == NET_ADDR_NONE || request.family == NET_ADDR_INET4 || request.family == NET_ADDR_INET6;
  TZL_CHECK(request.family == NET_ADDR_NONE || request.family == NET_ADDR_INET4 || request.family == NET_ADDR_INET6);
  // Answered without asking the system, with one address: ::1 when IPv6 was asked for, otherwise
  // the IPv4 loopback. The service must be numeric on this path; getaddrinfo below also takes
  // names.
  if (IsLocalhostName(request.hostName)) {
    uint16_t port;
    if (!ParsePortText(request.service, &port)) return NET_ERR_INVALID_ARGUMENT;
    ResolvedAddress r;
    if (request.family == NET_ADDR_INET6) {
      r.address.family = NET_ADDR_INET6;
      r.address.address[15] = 1;
      r.address.port = port;
    } else {
      r.address = NetworkAddress::Loopback4(port);
    }
    list->push_back(r);
    return NET_OK;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = !known ? AF_UNSPEC : request.family == NET_ADDR_INET6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const int rc = getaddrinfo(request.hostName.c_str(), request.service.empty() ? nullptr : request.service.c_str(),
                             &hints, &results);
  if (rc != 0) {
    // errno explains the failure only for EAI_SYSTEM, and is saved at once because the calls that
    // follow may change it.
    const int savedErrno = errno;
    if (DiagIsAdmitted(DIAG_ERROR)) {
      char systemText[64];
      const char* text = rc == EAI_SYSTEM ? strerror_r(savedErrno, systemText, sizeof systemText) : gai_strerror(rc);
      DiagLogRecord record(DIAG_ERROR, kChannel, __FILE__, __LINE__, "error resolving network address '%s': [%s] %s");
      record.AppendString(request.hostName.c_str());
      record.AppendInt(rc);
      record.AppendString(text);
      record.Flush();
    }
    if (rc == EAI_MEMORY) return NET_ERR_INSUFFICIENT_CAPACITY;
    if (rc == EAI_BADFLAGS) return NET_ERR_INVALID_ARGUMENT;
    return NET_ERR_FAILURE;
  }
  // Entries that are not stream sockets or do not convert are skipped, so NET_OK can come with an
  // empty list.
  for (addrinfo* ai = results; ai; ai = ai->ai_next) {
    if (ai->ai_socktype != SOCK_STREAM) continue;
    ResolvedAddress r;
    if (!r.address.FromSockAddr(ai->ai_addr, ai->ai_addrlen)) continue;
    if (ai->ai_canonname) r.canonicalName = ai->ai_canonname;
    list->push_back(std::move(r));
  }
  freeaddrinfo(results);
  return NET_OK;
}

std::shared_ptr<NetworkResolver> CreateSimpleNetworkResolver(ResolveFunction resolve) {
  return std::make_shared<SimpleNetworkResolver>(std::move(resolve));
}

}  // namespace tzl
