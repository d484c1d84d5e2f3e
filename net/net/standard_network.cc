// The network engine: posted Actions, timers and socket operations waiting for readiness,
// all under one mutex; one iteration of RunOnce runs one Action, one due timer, or one poll.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "net/net/network.h"

namespace tzl {

namespace {

const char* kChannel = "Network";
// In nanoseconds, so 10 ms. A socket call that takes longer is logged by TryNowElseQueue but
// otherwise treated as usual.
constexpr uint64_t kBlockedCallNs = 10000000ull;
// Failures in a row, counted by RunOnce and PollOnce together and set back to 0 by a poll that
// works. RunOnce shuts the engine down when its own failure takes the count past this, as the
// 1001st does.
constexpr uint32_t kMaxPollFailures = 1000;

class StandardNetworkImpl;

// One connection, with a counted reference that keeps the engine alive for it. Whoever closes
// m_socket first swaps it for NET_INVALID_SOCKET, which makes just one of Close, Connect, the
// destructor and a failed OnConnected the closer of a given descriptor. The two flags say which
// directions are open; they start true for an accepted connection and false for one still to be
// connected.
class StandardNetworkConnection : public NetworkConnection,
                                  public std::enable_shared_from_this<StandardNetworkConnection> {
 public:
  StandardNetworkConnection(StandardNetworkImpl* engine, Socket socket, const NetworkAddress& remote,
                            const std::string& hostName, bool connected);
  ~StandardNetworkConnection() override;

  void Connect(NetworkResult* result, Action action) override;
  void Recv(void* buffer, uint32_t* size, NetworkResult* result, Action action) override;
  void Send(const void* buffer, uint32_t* size, NetworkResult* result, Action action) override;
  NetworkResult ShutdownRead() override;
  NetworkResult ShutdownWrite() override;
  NetworkResult Shutdown() override;
  NetworkResult Close() override;

 private:
  void OnConnected(NetworkResult result, Socket socket);
  NetworkResult ShutdownDirection(std::atomic<bool>& flag, const char* text, int how);

  hvz::intrusive_ptr<StandardNetworkImpl> m_engine;
  std::atomic<Socket> m_socket;
  std::atomic<bool> m_readable;
  std::atomic<bool> m_writable;
};

class StandardNetworkAcceptor : public NetworkAcceptor {
 public:
  StandardNetworkAcceptor(StandardNetworkImpl* engine, Socket socket, const NetworkAddress& local);
  ~StandardNetworkAcceptor() override;
  void Accept(std::shared_ptr<NetworkConnection>* connection, NetworkResult* result, Action action) override;

 private:
  hvz::intrusive_ptr<StandardNetworkImpl> m_engine;
  Socket m_socket;
  // Guarded by m_mutex. It stays false after a failed setup, so the next Accept goes through the
  // setup again.
  bool m_listening = false;
  std::mutex m_mutex;
};

// The engine as the dispatcher and timer facades see it: a counted reference that the engine
// takes back at shutdown (Detach), after which the facades do nothing.
class EngineLink {
 public:
  // Closes a reference cycle: the engine owns the dispatcher and timer objects, and each counts a
  // reference to the engine. None of them is freed until Detach.
  explicit EngineLink(StandardNetworkImpl* engine) : m_engine(engine) {}
  void Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_engine.reset();
  }

 protected:
  // Returns a counted copy, so the engine lives through the facade's call even if Detach runs on
  // another thread meanwhile, and this lock is not held during the call. Empty after Detach.
  hvz::intrusive_ptr<StandardNetworkImpl> engine() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_engine;
  }

 private:
  std::mutex m_mutex;
  hvz::intrusive_ptr<StandardNetworkImpl> m_engine;
};

class StandardNetworkDispatcher;
class StandardNetworkTimerService;

// A socket call is tried at once on the caller's thread. If it has to wait, it goes into one of
// the four pending lists, and the thread running the loop moves its action into m_dispatcherQueue
// when the socket is ready. Completions therefore run from RunOnce or PollOnce, never inside the
// call that started the operation.
class StandardNetworkImpl : public hvz::atomic_ref_count_base<StandardNetworkImpl> {
 public:
  explicit StandardNetworkImpl(const StandardNetworkParams& params);
  ~StandardNetworkImpl() override;

  // The constructor cannot return an error, so it leaves one here; Create checks it before handing
  // the engine out.
  NetworkResult creationResult() const { return m_creationResult; }
  SocketNetwork* socketNetwork() { return m_socketNetwork.get(); }
  std::shared_ptr<Dispatcher> dispatcher();
  NetworkResolver* resolver() { return m_resolver.get(); }
  TimerService* timerService();
  void Detach();

  bool Post(Action action);
  void Schedule(uint64_t deadline, Action action);
  bool RunOnce();
  bool PollOnce();
  void Shutdown();
  void ShutdownAndWait();
  bool IsShutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shutdown;
  }

  NetworkResult CreateSocket(Socket* out, NetworkAddressFamily family);
  void Connect(Socket socket, const NetworkAddress& address, const std::string& hostName, NetworkResult* result,
               Action action);
  void Accept(Socket listener, std::shared_ptr<NetworkConnection>* out, NetworkResult* result, Action action);
  void Recv(Socket socket, void* buffer, uint32_t* size, NetworkResult* result, Action action);
  void Send(Socket socket, const void* buffer, uint32_t* size, NetworkResult* result, Action action);
  NetworkResult CloseSocket(Socket socket);
  std::shared_ptr<NetworkConnection> MakeConnection(Socket socket, const NetworkAddress& peer,
                                                    const std::string& hostName, bool connected) {
    return std::make_shared<StandardNetworkConnection>(this, socket, peer, hostName, connected);
  }

 private:
  struct Timer {
    Action action;
    uint64_t deadline;
  };
  // In this and the next two structs the result, size, buffer and out pointers are the caller's.
  // They must stay valid until the action has run or been destroyed, because the loop writes
  // through them later.
  struct PendingConnect {
    Socket socket;
    NetworkResult* result;
    Action action;
  };
  struct PendingAccept {
    Socket socket;
    std::shared_ptr<NetworkConnection>* out;
    NetworkResult* result;
    Action action;
  };
  struct PendingIO {
    Socket socket;
    void* buffer;
    uint32_t* size;
    NetworkResult* result;
    Action action;
  };

  void PostLocked(Action action);
  // The loop may be waiting in Poll without a limit and would not see new work. When m_polling is
  // false no wake-up is needed, because RunOnce looks at the queues under m_mutex before it polls.
  void NotifyIfPollingLocked() {
    if (m_polling) m_pollSet->Notify();
  }
  bool HandleEvent(Socket socket, uint32_t events);
  bool TransferPending(Socket socket, bool send);
  NetworkResult FinishConnect(Socket socket);
  template <class Call, class Queue>
  bool TryNowElseQueue(const char* name, const char* callName, Socket socket, NetworkResult wouldWait, uint32_t events,
                       NetworkResult* result, Action& action, NetworkResult* r, Call call, Queue queue);
  void StartIO(bool send, Socket socket, void* buffer, uint32_t* size, NetworkResult* result, Action action);
  bool RunTimedAction(std::unique_lock<std::mutex>& lock, Action action);

  StandardNetworkParams m_params;
  NetworkResult m_creationResult = NET_OK;
  std::shared_ptr<SocketNetwork> m_socketNetwork;
  std::shared_ptr<StandardNetworkDispatcher> m_dispatcher;
  std::shared_ptr<NetworkResolver> m_resolver;
  std::shared_ptr<StandardNetworkTimerService> m_timerService;
  // Poll is called with m_mutex released, while Add and Remove are called with it held, so the set
  // has to bear both at the same time.
  hvz::intrusive_ptr<SocketPollSet> m_pollSet;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Action> m_dispatcherQueue;
  // Sorted by deadline, earliest first, so the loop looks only at the front. Equal deadlines keep
  // the order in which they were scheduled.
  std::vector<Timer> m_timerQueue;
  std::vector<PendingConnect> m_pendingConnect;
  std::vector<PendingAccept> m_pendingAccept;
  std::vector<PendingIO> m_pendingRecv;
  std::vector<PendingIO> m_pendingSend;
  // Sockets that Shutdown closed for their pending operations; their owners' later close
  // must not close the number again (it may belong to another file by then).
  std::set<Socket> m_closedAtShutdown;
  // The deadline at which the running poll will end, or 0 for none. Schedule compares a new timer
  // with it to see whether the poll must be woken.
  uint64_t m_pollDeadline = 0;
  uint32_t m_pollFailures = 0;
  // True from just before RunOnce releases the lock for Poll until it has it back. PollOnce does
  // not set it, as its poll does not wait.
  bool m_polling = false;
  // m_shutdown is set when the stop is asked for, m_stopped when RunOnce or PollOnce next looks
  // and sees it. ShutdownAndWait waits for the second.
  bool m_shutdown = false;
  bool m_stopped = false;
};

class StandardNetworkDispatcher : public Dispatcher, public EngineLink {
 public:
  explicit StandardNetworkDispatcher(StandardNetworkImpl* engine) : EngineLink(engine) {}
  bool PollOnce() override {
    auto e = engine();
    return e && e->PollOnce();
  }
  bool RunOnce() override {
    auto e = engine();
    return e && e->RunOnce();
  }
  void Shutdown() override {
    if (auto e = engine()) e->Shutdown();
  }
  void ShutdownAndWait() override {
    if (auto e = engine()) e->ShutdownAndWait();
  }
  bool Post(Action action) override {
    auto e = engine();
    return e && e->Post(std::move(action));
  }
};

class StandardNetworkTimerService : public TimerService, public EngineLink {
 public:
  explicit StandardNetworkTimerService(StandardNetworkImpl* engine) : EngineLink(engine) {}
  void Schedule(uint64_t deadline, Action action) override {
    if (auto e = engine()) e->Schedule(deadline, std::move(action));
  }
  void Shutdown() override {
    if (auto e = engine()) e->Shutdown();
  }
  void ShutdownAndWait() override {
    if (auto e = engine()) e->ShutdownAndWait();
  }
};

// ---------------------------------------------------------------------------------------------
// Engine

StandardNetworkImpl::StandardNetworkImpl(const StandardNetworkParams& params) : m_params(params) {
  m_socketNetwork = params.socketNetwork ? params.socketNetwork : CreateStandardSocketNetwork();
  TZL_CHECK(m_dispatcher == nullptr);
  m_dispatcher = std::make_shared<StandardNetworkDispatcher>(this);
  m_resolver = CreateSimpleNetworkResolver(params.resolve);
  if (!m_resolver) {
    // From here on m_timerService and m_pollSet stay null. Shutdown and Detach still work: the
    // first touches the poll set only for waiting sockets or a running poll, and the second checks
    // its pointers.
    m_creationResult = NET_ERR_FAILURE;
    TZL_LOG(DIAG_ERROR, kChannel, "failed to create network resolver: %s", m_creationResult);
    return;
  }
  TZL_CHECK(m_resolver != nullptr && m_dispatcher != nullptr);
  // Completions of resolve requests are posted to this dispatcher, so they run on the engine's
  // loop and not on the resolver thread.
  m_resolver->SetDispatcher(m_dispatcher);
  TZL_CHECK(m_timerService == nullptr);
  m_timerService = std::make_shared<StandardNetworkTimerService>(this);
  TZL_CHECK(m_socketNetwork != nullptr);
  NetworkResult r = m_socketNetwork->CreatePollSet(&m_pollSet);
  if (r != NET_OK) {
    m_creationResult = r;
    TZL_LOG(DIAG_ERROR, kChannel, "error creating socket poll set: %s", r);
  }
}

StandardNetworkImpl::~StandardNetworkImpl() = default;

std::shared_ptr<Dispatcher> StandardNetworkImpl::dispatcher() { return m_dispatcher; }
TimerService* StandardNetworkImpl::timerService() { return m_timerService.get(); }

// Breaks the reference cycle. The caller must hold a reference of its own, as the facade and
// Create do; otherwise giving up these references could destroy the engine in the middle of this
// method.
void StandardNetworkImpl::Detach() {
  if (m_dispatcher) m_dispatcher->Detach();
  if (m_timerService) m_timerService->Detach();
}

void StandardNetworkImpl::PostLocked(Action action) {
  const bool wasEmpty = m_dispatcherQueue.empty();
  m_dispatcherQueue.push_back(std::move(action));
  if (wasEmpty) m_cv.notify_all();
}

bool StandardNetworkImpl::Post(Action action) {
  // Declared before the lock and so destroyed after it is released. An action may hold the last
  // reference to a connection, whose destructor calls CloseSocket, and that takes the same
  // non-recursive mutex.
  Action dropped;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_shutdown) {
    TZL_LOG(DIAG_ERROR, kChannel, "network dispatcher: action posted after shutdown");
    dropped = std::move(action);
    return false;
  }
  PostLocked(std::move(action));
  NotifyIfPollingLocked();
  return true;
}

void StandardNetworkImpl::Schedule(uint64_t deadline, Action action) {
  Action dropped;
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t now = MonotonicNow();
  if (m_shutdown) {
    TZL_LOG(DIAG_ERROR, kChannel, "network dispatched: timer action posted after shutdown");
    dropped = std::move(action);
    return;
  }
  // A deadline already reached skips the timer queue, and the action runs in turn with the posted
  // ones.
  if (now >= deadline) {
    PostLocked(std::move(action));
    NotifyIfPollingLocked();
    return;
  }
  // With 10, 20 and 20 queued, a new 5 goes to the front, and a poll set to end at 10 is woken to
  // take the shorter time. A new 20 goes behind the other two, because upper_bound finds the first
  // later deadline; the poll ends before it anyway, so it is not woken.
  if (m_timerQueue.empty() || deadline < m_timerQueue.front().deadline) {
    m_timerQueue.insert(m_timerQueue.begin(), Timer{std::move(action), deadline});
    // A poll without a deadline waits for ever: it must learn of the new timer as well.
    if (m_polling && (m_pollDeadline == 0 || m_pollDeadline > deadline)) m_pollSet->Notify();
    return;
  }
  auto at = std::upper_bound(m_timerQueue.begin(), m_timerQueue.end(), deadline,
                             [](uint64_t d, const Timer& t) { return d < t.deadline; });
  m_timerQueue.insert(at, Timer{std::move(action), deadline});
}

// Entered with the lock held and left with it released: actions call back into the engine, whose
// methods take m_mutex themselves. The Reset destroys what the action captured while the lock is
// still free. The constant true is what RunOnce and PollOnce return after running something.
bool StandardNetworkImpl::RunTimedAction(std::unique_lock<std::mutex>& lock, Action action) {
  lock.unlock();
  InvokeTimed(action, kChannel);
  action.Reset();
  return true;
}

// Posted actions come first, then a due timer, then a poll, so a due timer waits for as long as
// the action queue is not empty. A poll only moves the actions of finished operations into the
// queue; later iterations run them, one each. False tells the caller's loop to end.
bool StandardNetworkImpl::RunOnce() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_shutdown) {
    // Shutdown empties the queues and lists in the same locked step that sets m_shutdown, and
    // after that Post, Schedule, TryNowElseQueue and CloseSocket add nothing to them.
    TZL_CHECK(m_dispatcherQueue.empty());
    TZL_CHECK(m_timerQueue.empty());
    TZL_CHECK(m_pendingConnect.empty());
    TZL_CHECK(m_pendingAccept.empty());
    TZL_CHECK(m_pendingRecv.empty());
    TZL_CHECK(m_pendingSend.empty());
    if (!m_stopped) {
      m_stopped = true;
      m_cv.notify_all();
    }
    return false;
  }
  if (!m_dispatcherQueue.empty()) {
    Action action = std::move(m_dispatcherQueue.front());
    m_dispatcherQueue.pop_front();
    if (m_dispatcherQueue.empty()) m_cv.notify_all();
    return RunTimedAction(lock, std::move(action));
  }
  int64_t timeout = -1000000000;  // negative: no limit
  m_pollDeadline = 0;
  if (!m_timerQueue.empty()) {
    const uint64_t now = MonotonicNow();
    if (m_timerQueue.front().deadline <= now) {
      Action action = std::move(m_timerQueue.front().action);
      m_timerQueue.erase(m_timerQueue.begin());
      return RunTimedAction(lock, std::move(action));
    }
    m_pollDeadline = m_timerQueue.front().deadline;
    timeout = static_cast<int64_t>(m_pollDeadline - now);
  }
  TZL_LOG(
      DIAG_DEBUG, kChannel, "polling for %d events: #connect=%d #accept=%d #recv=%d #send=%d",
      static_cast<int>(m_pendingConnect.size() + m_pendingAccept.size() + m_pendingRecv.size() + m_pendingSend.size()),
      static_cast<int>(m_pendingConnect.size()), static_cast<int>(m_pendingAccept.size()),
      static_cast<int>(m_pendingRecv.size()), static_cast<int>(m_pendingSend.size()));
  TZL_CHECK(!m_polling);
  m_polling = true;
  hvz::intrusive_ptr<SocketPollSet> pollSet = m_pollSet;
  // Released for the wait, so that other threads can post, schedule, start and close meanwhile.
  lock.unlock();
  const SocketPollSet::Event* events = nullptr;
  uint32_t count = 0;
  NetworkResult r = pollSet->Poll(&events, &count, timeout);
  // The reported array belongs to the poll set, so its entries are copied before HandleEvent
  // starts changing that set. If Poll fails without setting the pointer and count, the copy is
  // empty.
  std::vector<SocketPollSet::Event> ready(events, events + count);
  lock.lock();
  TZL_CHECK(m_polling);
  m_pollDeadline = 0;
  m_polling = false;
  if (m_shutdown) return true;  // the next iteration reports the shutdown
  if (r != NET_OK) {
    TZL_LOG(DIAG_ERROR, kChannel, "poll error: %s", r);
    if (++m_pollFailures > kMaxPollFailures) {
      TZL_LOG(DIAG_ERROR, kChannel, "poll calls keep failing, terminating network thread");
      // Shut down, so every waiting operation ends instead of waiting for ever.
      lock.unlock();
      Shutdown();
      return false;
    }
    return true;
  }
  m_pollFailures = 0;
  // HandleEvent looks only for operations still waiting, so an event whose operation was canceled
  // during the poll completes nothing.
  for (const auto& e : ready) HandleEvent(e.socket, e.events);
  return true;
}

// Does what RunOnce does, but without waiting. True means that an action ran or that an operation
// completed; in the second case its action is only queued, and a later call runs it. False means
// that nothing was ready, the poll failed or the engine is shut down.
bool StandardNetworkImpl::PollOnce() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_shutdown) {
    if (!m_stopped) {
      m_stopped = true;
      m_cv.notify_all();
    }
    return false;
  }
  if (!m_dispatcherQueue.empty()) {
    Action action = std::move(m_dispatcherQueue.front());
    m_dispatcherQueue.pop_front();
    if (m_dispatcherQueue.empty()) m_cv.notify_all();
    return RunTimedAction(lock, std::move(action));
  }
  if (!m_timerQueue.empty() && m_timerQueue.front().deadline <= MonotonicNow()) {
    Action action = std::move(m_timerQueue.front().action);
    m_timerQueue.erase(m_timerQueue.begin());
    return RunTimedAction(lock, std::move(action));
  }
  if (m_pendingConnect.empty() && m_pendingAccept.empty() && m_pendingRecv.empty() && m_pendingSend.empty()) {
    return false;
  }
  TZL_LOG(
      DIAG_DEBUG, kChannel, "polling for %d events: #connect=%d #accept=%d #recv=%d #send=%d",
      static_cast<int>(m_pendingConnect.size() + m_pendingAccept.size() + m_pendingRecv.size() + m_pendingSend.size()),
      static_cast<int>(m_pendingConnect.size()), static_cast<int>(m_pendingAccept.size()),
      static_cast<int>(m_pendingRecv.size()), static_cast<int>(m_pendingSend.size()));
  hvz::intrusive_ptr<SocketPollSet> pollSet = m_pollSet;
  lock.unlock();
  const SocketPollSet::Event* events = nullptr;
  uint32_t count = 0;
  NetworkResult r = pollSet->Poll(&events, &count, 0);
  std::vector<SocketPollSet::Event> ready(events, events + count);
  lock.lock();
  if (m_shutdown) return false;
  if (r != NET_OK) {
    TZL_LOG(DIAG_ERROR, kChannel, "poll error: %s", r);
    ++m_pollFailures;
    return false;
  }
  m_pollFailures = 0;
  // Stops at the first event that completed something. The rest is not lost: ppoll reports a
  // socket for as long as it is ready, so the next poll names it again.
  for (const auto& e : ready) {
    if (HandleEvent(e.socket, e.events)) return true;
  }
  return false;
}

// A socket whose connect is in progress turns writable when the attempt ends, whether it worked or
// not; the pending error tells which. Interest in kWritable is left to HandleEvent, which checks
// whether a send is waiting on the same socket.
NetworkResult StandardNetworkImpl::FinishConnect(Socket socket) {
  NetworkResult r = m_socketNetwork->GetPendingError(socket);
  if (r == NET_OK) {
    r = m_socketNetwork->SetBlocking(socket, false);
    if (r != NET_OK) TZL_LOG(DIAG_ERROR, kChannel, "failed to set socket to non-blocking: %s", r);
  }
  m_pollSet->Remove(socket, SocketPollSet::kError);
  return r;
}

// Runs the pending receives (or sends) of a ready socket; an operation that would still block
// stays queued. Returns whether any operation completed.
bool StandardNetworkImpl::TransferPending(Socket socket, bool send) {
  std::vector<PendingIO>& pending = send ? m_pendingSend : m_pendingRecv;
  bool completed = false;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->socket != socket) {
      ++it;
      continue;
    }
    NetworkResult r = send ? m_socketNetwork->Send(socket, it->buffer, it->size)
                           : m_socketNetwork->Recv(socket, it->buffer, it->size);
    if (r == NET_ERR_WOULD_BLOCK) {
      ++it;
      continue;
    }
    if (r != NET_OK) {
      TZL_LOG(DIAG_ERROR, kChannel,
              send ? "error sending data to socket: %s" : "failed to receive data from socket: %s", r);
    }
    *it->result = r;
    // Only queued: running it here would call user code with m_mutex held.
    PostLocked(std::move(it->action));
    it = pending.erase(it);
    completed = true;
  }
  return completed;
}

// Called with m_mutex held. It completes what it can for one socket, queues the actions and
// returns whether anything completed. Interest in reading or writing goes once no operation waits
// for it; if it stayed, ppoll would keep reporting the ready socket and the loop would spin.
bool StandardNetworkImpl::HandleEvent(Socket socket, uint32_t events) {
  bool completed = false;
  if (events & SocketPollSet::kReadable) {
    for (auto it = m_pendingAccept.begin(); it != m_pendingAccept.end();) {
      if (it->socket != socket) {
        ++it;
        continue;
      }
      Socket accepted;
      NetworkAddress peer;
      NetworkResult r = m_socketNetwork->Accept(socket, &accepted, &peer);
      if (r == NET_ERR_WOULD_BLOCK) {
        ++it;
        continue;
      }
      if (r != NET_OK) {
        TZL_LOG(DIAG_ERROR, kChannel, "failed to accept connection: %s", r);
      } else {
        *it->out = MakeConnection(accepted, peer, std::string(), true);
      }
      *it->result = r;
      PostLocked(std::move(it->action));
      it = m_pendingAccept.erase(it);
      completed = true;
    }
    completed |= TransferPending(socket, false);
    auto waiting = [socket](const auto& op) { return op.socket == socket; };
    if (std::none_of(m_pendingAccept.begin(), m_pendingAccept.end(), waiting) &&
        std::none_of(m_pendingRecv.begin(), m_pendingRecv.end(), waiting)) {
      m_pollSet->Remove(socket, SocketPollSet::kReadable);
    }
  }
  // Used by both branches below, because a failed connect can show as writable, as an error or as
  // both. With both bits set, the first call takes the waiting connects and the second finds none,
  // so no action is posted twice.
  auto finishConnects = [&]() {
    for (auto it = m_pendingConnect.begin(); it != m_pendingConnect.end();) {
      if (it->socket != socket) {
        ++it;
        continue;
      }
      *it->result = FinishConnect(socket);
      PostLocked(std::move(it->action));
      it = m_pendingConnect.erase(it);
      completed = true;
    }
  };
  if (events & SocketPollSet::kWritable) {
    finishConnects();
    completed |= TransferPending(socket, true);
    auto waiting = [socket](const auto& op) { return op.socket == socket; };
    if (std::none_of(m_pendingConnect.begin(), m_pendingConnect.end(), waiting) &&
        std::none_of(m_pendingSend.begin(), m_pendingSend.end(), waiting)) {
      m_pollSet->Remove(socket, SocketPollSet::kWritable);
    }
  }
  if (events & SocketPollSet::kError) {
    finishConnects();
    m_pollSet->Remove(socket, SocketPollSet::kError);
  }
  return completed;
}

NetworkResult StandardNetworkImpl::CreateSocket(Socket* out, NetworkAddressFamily family) {
  if (IsShutdown()) return NET_CANCELED;
  return m_socketNetwork->CreateSocket(out, family);
}

// The step every asynchronous socket call shares: the call is tried at once; when it would have
// to wait (wouldWait), the operation is queued under the lock and its socket watched for events.
// Returns true when the call finished now, with its result in *r; false when it was queued, or
// refused because the engine is shut down (*result is then NET_CANCELED).
template <class Call, class Queue>
bool StandardNetworkImpl::TryNowElseQueue(const char* name, const char* callName, Socket socket,
                                          NetworkResult wouldWait, uint32_t events, NetworkResult* result,
                                          Action& action, NetworkResult* r, Call call, Queue queue) {
  if (IsShutdown()) {
    *result = NET_CANCELED;
    TZL_LOG(DIAG_ERROR, kChannel, "%s(1) called after shutdown", name);
    return false;
  }
  const uint64_t start = MonotonicNow();
  *r = call();
  const uint64_t took = MonotonicNow() - start;
  if (took > kBlockedCallNs) {
    TZL_LOG(DIAG_WARNING, kChannel, "asynchronous %s() on socket %d blocked for %s", callName, socket,
            DiagDuration{took});
  }
  if (*r != wouldWait) return true;
  Action dropped;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The socket call ran without m_mutex, so a Shutdown may have come in between. The check is
  // repeated under the lock that also covers the queuing; without it, an operation could enter a
  // list that Shutdown has already emptied and wait for ever.
  if (m_shutdown) {
    *result = NET_CANCELED;
    TZL_LOG(DIAG_ERROR, kChannel, "%s(2) called after shutdown", name);
    dropped = std::move(action);
    return false;
  }
  // Readiness that arrived after the attempt is not missed: ppoll looks at the present state of a
  // socket, so one that is already ready when added is reported by the next poll.
  queue(std::move(action));
  m_pollSet->Add(socket, events);
  // A running ppoll watches only the descriptors it was given at its start, so it must be woken to
  // take in this socket.
  m_pollSet->Notify();
  return false;
}

void StandardNetworkImpl::Connect(Socket socket, const NetworkAddress& address, const std::string& hostName,
                                  NetworkResult* result, Action action) {
  NetworkResult r;
  if (!TryNowElseQueue(
          "Connect", "connect", socket, NET_ERR_IN_PROGRESS, SocketPollSet::kWritable | SocketPollSet::kError, result,
          action, &r, [&] { return m_socketNetwork->Connect(socket, address, hostName); },
          [&](Action a) {
            m_pendingConnect.push_back({socket, result, std::move(a)});
          })) {
    return;
  }
  if (r == NET_OK) {
    // The queued path does the same in FinishConnect, so both ways of finishing a connect set the
    // socket to non-blocking.
    r = m_socketNetwork->SetBlocking(socket, false);
    if (r != NET_OK) TZL_LOG(DIAG_ERROR, kChannel, "failed to set socket to non-blocking: %s", r);
  }
  *result = r;
  // Even a connect that finishes at once completes through the queue, so the caller's action never
  // runs inside this call. Accept and StartIO do the same.
  Post(std::move(action));
}

void StandardNetworkImpl::Accept(Socket listener, std::shared_ptr<NetworkConnection>* out, NetworkResult* result,
                                 Action action) {
  Socket accepted;
  NetworkAddress peer;
  NetworkResult r;
  if (!TryNowElseQueue(
          "Accept", "accept", listener, NET_ERR_WOULD_BLOCK, SocketPollSet::kReadable, result, action, &r,
          [&] { return m_socketNetwork->Accept(listener, &accepted, &peer); },
          [&](Action a) {
            m_pendingAccept.push_back({listener, out, result, std::move(a)});
          })) {
    return;
  }
  if (r == NET_OK) {
    *out = MakeConnection(accepted, peer, std::string(), true);
  } else {
    TZL_LOG(DIAG_ERROR, kChannel, "failed to accept connection: %s", r);
  }
  *result = r;
  Post(std::move(action));
}

void StandardNetworkImpl::StartIO(bool send, Socket socket, void* buffer, uint32_t* size, NetworkResult* result,
                                  Action action) {
  NetworkResult r;
  if (!TryNowElseQueue(
          send ? "Send" : "Recv", send ? "send" : "recv", socket, NET_ERR_WOULD_BLOCK,
          send ? SocketPollSet::kWritable : SocketPollSet::kReadable, result, action, &r,
          [&] {
            return send ? m_socketNetwork->Send(socket, buffer, size) : m_socketNetwork->Recv(socket, buffer, size);
          },
          [&](Action a) {
            (send ? m_pendingSend : m_pendingRecv).push_back({socket, buffer, size, result, std::move(a)});
          })) {
    return;
  }
  if (r != NET_OK) {
    TZL_LOG(DIAG_ERROR, kChannel, send ? "error sending data to socket: %s" : "failed to receive data from socket: %s",
            r);
  }
  *result = r;
  Post(std::move(action));
}

void StandardNetworkImpl::Recv(Socket socket, void* buffer, uint32_t* size, NetworkResult* result, Action action) {
  StartIO(false, socket, buffer, size, result, std::move(action));
}

void StandardNetworkImpl::Send(Socket socket, const void* buffer, uint32_t* size, NetworkResult* result,
                               Action action) {
  // The cast lets both directions share PendingIO and StartIO; for a send the buffer is only
  // handed to the socket network's Send, never written here.
  StartIO(true, socket, const_cast<void*>(buffer), size, result, std::move(action));
}

// Operations waiting on the socket end with NET_CANCELED, and before a shutdown their actions are
// queued to run. Interest is removed before the descriptor is closed, because the system may give
// the number to a new file at once, and the set would then be watching that file.
NetworkResult StandardNetworkImpl::CloseSocket(Socket socket) {
  std::vector<Action> dropped;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto cancel = [&](auto& list) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->socket != socket) {
        ++it;
        continue;
      }
      *it->result = NET_CANCELED;
      // After a shutdown the action queue must stay empty, which RunOnce checks. The actions are
      // collected instead and destroyed once the lock is released.
      if (m_shutdown) {
        dropped.push_back(std::move(it->action));
      } else {
        PostLocked(std::move(it->action));
      }
      it = list.erase(it);
    }
  };
  cancel(m_pendingAccept);
  cancel(m_pendingConnect);
  cancel(m_pendingRecv);
  cancel(m_pendingSend);
  NotifyIfPollingLocked();
  m_pollSet->Remove(socket, SocketPollSet::kAll);
  if (m_closedAtShutdown.erase(socket)) return NET_OK;  // closed once already, by Shutdown
  return m_socketNetwork->CloseSocket(socket);
}

// Only the first call acts. The lists are swapped into locals declared outside the locked block,
// because destroying an action may call back into the engine, which takes m_mutex. Actions that
// were already queued do not run either, but the results written for them stay as they are.
void StandardNetworkImpl::Shutdown() {
  std::deque<Action> queued;
  std::vector<Timer> timers;
  std::vector<PendingConnect> connects;
  std::vector<PendingAccept> accepts;
  std::vector<PendingIO> recvs, sends;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutdown) return;
    m_shutdown = true;
    queued.swap(m_dispatcherQueue);
    timers.swap(m_timerQueue);
    connects.swap(m_pendingConnect);
    accepts.swap(m_pendingAccept);
    recvs.swap(m_pendingRecv);
    sends.swap(m_pendingSend);
    // Close each socket of a waiting operation once, and remember it so that its owner's
    // close later does not close the same number again.
    auto closeOnce = [&](Socket s, NetworkResult* result) {
      *result = NET_CANCELED;
      // With a receive and a send waiting on socket 7, the receive closes it. For the send, insert
      // finds 7 already there, so only its result is set to NET_CANCELED.
      if (s == NET_INVALID_SOCKET || !m_closedAtShutdown.insert(s).second) return;
      m_pollSet->Remove(s, SocketPollSet::kAll);
      m_socketNetwork->CloseSocket(s);
    };
    for (auto& c : connects) closeOnce(c.socket, c.result), c.socket = NET_INVALID_SOCKET;
    for (auto& a : accepts) closeOnce(a.socket, a.result), a.socket = NET_INVALID_SOCKET;
    for (auto& r : recvs) closeOnce(r.socket, r.result), r.socket = NET_INVALID_SOCKET;
    for (auto& s : sends) closeOnce(s.socket, s.result), s.socket = NET_INVALID_SOCKET;
    // Lets the loop see m_shutdown; a poll without a deadline would otherwise sleep on.
    NotifyIfPollingLocked();
    m_cv.notify_all();
  }
  // Called without m_mutex, because a request the resolver drops posts its completion through
  // Post, which takes that mutex and then refuses it.
  if (m_resolver) m_resolver->Shutdown();
  // The moved Actions are destroyed here, unrun, with no lock held.
}

// Waits until RunOnce or PollOnce has seen the shutdown, so another thread has to be running the
// loop. Called from an action on the only loop thread, it would wait for its own caller.
void StandardNetworkImpl::ShutdownAndWait() {
  Shutdown();
  if (m_resolver) m_resolver->ShutdownAndWait();
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_stopped; });
}

// ---------------------------------------------------------------------------------------------
// Connection

StandardNetworkConnection::StandardNetworkConnection(StandardNetworkImpl* engine, Socket socket,
                                                     const NetworkAddress& remote, const std::string& hostName,
                                                     bool connected)
    : m_engine(engine), m_socket(socket), m_readable(connected), m_writable(connected) {
  m_remoteAddress = remote;
  m_hostName = hostName;
}

StandardNetworkConnection::~StandardNetworkConnection() {
  const Socket s = m_socket.exchange(NET_INVALID_SOCKET);
  if (s != NET_INVALID_SOCKET) {
    TZL_LOG(DIAG_DEBUG, kChannel, "closing connection socket %d", s);
    NetworkResult r = m_engine->CloseSocket(s);
    if (r != NET_OK) TZL_LOG(DIAG_ERROR, kChannel, "failed to close connection socket: %s", r);
  }
  m_readable = m_writable = false;
}

void StandardNetworkConnection::Connect(NetworkResult* result, Action action) {
  // Each attempt gets a new socket. The first one closes the socket that CreateConnection made; on
  // a later one, CloseSocket also cancels whatever still waits on the old socket.
  const Socket old = m_socket.exchange(NET_INVALID_SOCKET);
  if (old != NET_INVALID_SOCKET) {
    TZL_LOG(DIAG_DEBUG, kChannel, "closing connection socket %d", old);
    NetworkResult r = m_engine->CloseSocket(old);
    if (r != NET_OK) TZL_LOG(DIAG_ERROR, kChannel, "failed to close connection socket: %s", r);
  }
  Socket s = NET_INVALID_SOCKET;
  NetworkResult r = m_engine->CreateSocket(&s, m_remoteAddress.family);
  if (r != NET_OK) {
    TZL_LOG(DIAG_ERROR, kChannel, "error creating connection socket: %s", r);
    *result = r;
    m_engine->Post(std::move(action));
    return;
  }
  TZL_CHECK(s != NET_INVALID_SOCKET);
  m_socket = s;
  std::shared_ptr<StandardNetworkConnection> self = weak_from_this().lock();
  if (!TZL_CHECK(self != nullptr)) {
    *result = NET_ERR_INVALID_ARGUMENT;
    m_engine->Post(std::move(action));
    return;
  }
  // The strong reference keeps the connection alive until the attempt has ended. OnConnected goes
  // first, so the flags are set by the time the user's action runs and it can send or receive at
  // once. The socket number is captured to tell this attempt from a later one.
  Action completion = MakeAction([self, result, s, user = std::move(action)]() mutable {
    self->OnConnected(*result, s);
    user.Invoke();
  });
  m_engine->Connect(s, m_remoteAddress, m_hostName, result, std::move(completion));
}

void StandardNetworkConnection::OnConnected(NetworkResult result, Socket socket) {
  if (result == NET_OK) {
    TZL_LOG(DIAG_DEBUG, kChannel, "connection socket %d connected", socket);
    m_readable = m_writable = true;
    return;
  }
  // Any other value here means that Close or a newer Connect has already taken this socket over,
  // so it is not closed again.
  if (m_socket.load() != socket) {
    TZL_LOG(DIAG_DEBUG, kChannel, "socket connection canceled");
    return;
  }
  TZL_LOG(DIAG_DEBUG, kChannel, "connection socket %d connection failed: %s", socket, result);
  Socket expected = socket;
  // Tests and takes the socket in one step, because a Close on another thread may get it after the
  // load above.
  if (m_socket.compare_exchange_strong(expected, NET_INVALID_SOCKET)) m_engine->CloseSocket(socket);
}

void StandardNetworkConnection::Recv(void* buffer, uint32_t* size, NetworkResult* result, Action action) {
  const Socket s = m_socket.load();
  if (s == NET_INVALID_SOCKET || !m_readable) {
    *result = NET_ERR_NOT_CONNECTED;
    m_engine->Post(std::move(action));
    return;
  }
  // Not passed on to the socket: a receive with no room would come back as NET_OK with size 0,
  // which the completion below takes for the peer's close.
  if (*size == 0) {
    m_engine->Post(std::move(action));
    return;
  }
  // Weak, unlike in Connect: a waiting receive does not keep the connection alive. When the last
  // owner lets go, the destructor closes the socket and the receive ends with NET_CANCELED.
  std::weak_ptr<StandardNetworkConnection> weak = weak_from_this();
  Action completion = MakeAction([weak, size, result, user = std::move(action)]() mutable {
    if (*result == NET_OK && *size == 0) {
      if (auto self = weak.lock()) self->m_readable = false;  // the peer closed its side
    }
    user.Invoke();
  });
  m_engine->Recv(s, buffer, size, result, std::move(completion));
}

void StandardNetworkConnection::Send(const void* buffer, uint32_t* size, NetworkResult* result, Action action) {
  const Socket s = m_socket.load();
  if (s == NET_INVALID_SOCKET || !m_writable) {
    *result = NET_ERR_NOT_CONNECTED;
    m_engine->Post(std::move(action));
    return;
  }
  m_engine->Send(s, buffer, size, result, std::move(action));
}

// The flag is cleared before the system call, so later Recv or Send calls in that direction, and a
// second shutdown of it, answer NET_ERR_NOT_CONNECTED. text is a format string that takes the
// socket number; how is 0 for reading and 1 for writing.
NetworkResult StandardNetworkConnection::ShutdownDirection(std::atomic<bool>& flag, const char* text, int how) {
  const Socket s = m_socket.load();
  if (s == NET_INVALID_SOCKET || !flag) return NET_ERR_NOT_CONNECTED;
  TZL_LOG(DIAG_DEBUG, kChannel, text, s);
  flag = false;
  // Once the engine is shut down, the descriptor may have been closed already and its number may
  // belong to another file.
  if (m_engine->IsShutdown()) return NET_CANCELED;
  return m_engine->socketNetwork()->ShutdownSocket(s, how);
}

NetworkResult StandardNetworkConnection::ShutdownRead() {
  return ShutdownDirection(m_readable, "shutting down connection socket %d for read", 0);
}

NetworkResult StandardNetworkConnection::ShutdownWrite() {
  return ShutdownDirection(m_writable, "shutting down connection socket %d for write", 1);
}

NetworkResult StandardNetworkConnection::Shutdown() {
  const Socket s = m_socket.load();
  // Refused only when both directions are already closed; with one still open, both are shut down.
  if (s == NET_INVALID_SOCKET || (!m_readable && !m_writable)) return NET_ERR_NOT_CONNECTED;
  TZL_LOG(DIAG_DEBUG, kChannel, "shutting down connection socket %d", s);
  m_readable = m_writable = false;
  if (m_engine->IsShutdown()) return NET_CANCELED;
  return m_engine->socketNetwork()->ShutdownSocket(s, 2);
}

NetworkResult StandardNetworkConnection::Close() {
  NetworkResult r = NET_OK;
  // The exchange hands the socket to one caller; a second Close finds none and returns NET_OK.
  const Socket s = m_socket.exchange(NET_INVALID_SOCKET);
  if (s != NET_INVALID_SOCKET) {
    r = m_engine->CloseSocket(s);
    if (r != NET_OK) TZL_LOG(DIAG_ERROR, kChannel, "failed to close connection socket: %s", r);
  }
  m_readable = m_writable = false;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Acceptor

StandardNetworkAcceptor::StandardNetworkAcceptor(StandardNetworkImpl* engine, Socket socket,
                                                 const NetworkAddress& local)
    : m_engine(engine), m_socket(socket) {
  m_localAddress = local;
}

StandardNetworkAcceptor::~StandardNetworkAcceptor() {
  if (m_socket != NET_INVALID_SOCKET) {
    NetworkResult r = m_engine->CloseSocket(m_socket);
    if (r != NET_OK) TZL_LOG(DIAG_ERROR, kChannel, "failed to close socket: %s", r);
  }
}

// The first call binds and listens. If the local address has port 0, the port the system chose is
// then read back into m_localAddress. m_mutex keeps two early calls from both doing this, and it
// is released before the engine's Accept.
void StandardNetworkAcceptor::Accept(std::shared_ptr<NetworkConnection>* connection, NetworkResult* result,
                                     Action action) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_listening) {
      SocketNetwork* net = m_engine->socketNetwork();
      NetworkResult r = net->Bind(m_socket, m_localAddress);
      if (r == NET_OK) r = net->Listen(m_socket);
      if (r == NET_OK && m_localAddress.port == 0) r = net->GetSocketAddress(m_socket, &m_localAddress);
      if (r != NET_OK) {
        *result = r;
        m_engine->Post(std::move(action));
        return;
      }
      m_listening = true;
    }
  }
  if (m_socket == NET_INVALID_SOCKET) {
    *result = NET_ERR_INVALID_ARGUMENT;
    m_engine->Post(std::move(action));
    return;
  }
  m_engine->Accept(m_socket, connection, result, std::move(action));
}

// ---------------------------------------------------------------------------------------------
// Facade

class StandardNetworkFacade : public Network {
 public:
  explicit StandardNetworkFacade(StandardNetworkImpl* engine) : m_engine(engine) {}
  ~StandardNetworkFacade() override { m_engine->Detach(); }

  // Does not contact the remote side: the connection starts with both directions closed, and its
  // Connect replaces this socket with a new one.
  NetworkResult CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                                 const std::string& hostName) override {
    Socket s;
    NetworkResult r = m_engine->CreateSocket(&s, remote.family);
    if (r != NET_OK) return r;
    r = m_engine->socketNetwork()->SetBlocking(s, false);
    if (r != NET_OK) {
      TZL_LOG(DIAG_ERROR, kChannel, "failed to set socket to non-blocking: %s", r);
      m_engine->socketNetwork()->CloseSocket(s);
      return r;
    }
    *out = m_engine->MakeConnection(s, remote, hostName, false);
    return NET_OK;
  }

  NetworkResult CreateAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& local) override {
    Socket s;
    NetworkResult r = m_engine->CreateSocket(&s, local.family);
    if (r != NET_OK) return r;
    r = m_engine->socketNetwork()->SetBlocking(s, false);
    if (r != NET_OK) {
      TZL_LOG(DIAG_ERROR, kChannel, "failed to set socket to non-blocking: %s", r);
      m_engine->socketNetwork()->CloseSocket(s);
      return r;
    }
    *out = std::make_shared<StandardNetworkAcceptor>(m_engine.get(), s, local);
    return NET_OK;
  }

  Dispatcher* GetDispatcher() override { return m_engine->dispatcher().get(); }
  std::shared_ptr<Dispatcher> GetDispatcherShared() override { return m_engine->dispatcher(); }
  NetworkResolver* GetResolver() override { return m_engine->resolver(); }
  TimerService* GetTimerService() override { return m_engine->timerService(); }
  void Shutdown() override { m_engine->Shutdown(); }
  void ShutdownAndWait() override { m_engine->ShutdownAndWait(); }

 private:
  hvz::intrusive_ptr<StandardNetworkImpl> m_engine;
};

}  // namespace

NetworkResult StandardNetwork::Create(std::shared_ptr<Network>* out, const StandardNetworkParams& params) {
  hvz::intrusive_ptr<StandardNetworkImpl> engine(new StandardNetworkImpl(params));
  if (engine->creationResult() != NET_OK) {
    NetworkResult r = engine->creationResult();
    // Shutdown stops the resolver, and Detach gives up the references held by the dispatcher and
    // timer objects. Without the second step the cycle would keep the failed engine in memory.
    engine->Shutdown();
    engine->Detach();
    return r;
  }
  *out = std::make_shared<StandardNetworkFacade>(engine.get());
  return NET_OK;
}

}  // namespace tzl
