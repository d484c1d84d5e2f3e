/*
 * Runs the standard network over real loopback sockets and checks what each asynchronous operation
 * reports, above all when it ends by error, close or shutdown. A test hands an operation pointers
 * to its own locals plus an action that sets a flag, then pumps the dispatcher until that flag is
 * set, so those locals must outlive the operation. Most tests pump on the test thread; a few pump
 * on a second one to check wake-ups and shutdown across threads. Two variations replace a piece of
 * the network through its parameters: name lookup with a function that can be held back, and
 * polling with a set that fails each time.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net/network.h"

namespace tzl {
namespace {

// A network pumped on the test thread, with a watchdog timer so that no wait is endless.
class NetworkTest : public ::testing::Test {
 protected:
  // Calls params() from here rather than from a constructor, so a derived fixture's override takes
  // effect before the network is built.
  void SetUp() override {
    checksAtStart = CheckFailureCount();
    ASSERT_EQ(StandardNetwork::Create(&network, params()), NET_OK);
  }
  void TearDown() override {
    // The pointer is null when Create failed. Tests that already shut the network down come
    // through here too, so a repeated Shutdown has to be harmless. The check count is compared
    // last, so failures raised during shutdown and release also fail the test.
    if (network) network->Shutdown();
    network.reset();
    EXPECT_EQ(CheckFailureCount(), checksAtStart);
  }
  virtual StandardNetworkParams params() { return {}; }

  // Pumps until done() holds; false when the bound of time ran out first.
  bool PumpUntil(const std::function<bool()>& done, int seconds = 20) {
    // The flag is shared with the timer because the timer is not cancelled when done() holds
    // early: it can fire during a later PumpUntil, when a local of this call would be gone.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    // The deadline is absolute and in nanoseconds: 20 seconds adds 20,000,000,000 to the clock,
    // which needs 64 bits. The timer also wakes a RunOnce that would otherwise block with nothing
    // to do.
    network->GetTimerService()->Schedule(MonotonicNow() + uint64_t(seconds) * 1000000000ull,
                                         MakeAction([timedOut] { *timedOut = true; }));
    // done() is tested before pumping, so a condition that already holds does not block. RunOnce
    // returns false once the network has shut down, and waiting longer would be pointless.
    while (!done() && !*timedOut) {
      if (!network->GetDispatcher()->RunOnce()) break;
    }
    // Asks again instead of returning the timeout flag, so a condition met in the same turn as the
    // timeout still counts as success.
    return done();
  }

  // A listening acceptor on 127.0.0.1 with a free port.
  std::shared_ptr<NetworkAcceptor> Listen() {
    std::shared_ptr<NetworkAcceptor> acceptor;
    // Port 0 lets the system choose, and callers read the choice from localAddress(). EXPECT is
    // used because ASSERT macros need a function that returns void.
    EXPECT_EQ(network->CreateAcceptor(&acceptor, NetworkAddress::Loopback4(0)), NET_OK);
    return acceptor;
  }

  std::shared_ptr<Network> network;
  uint64_t checksAtStart = 0;
};

// Reads into `sink` until the peer closes or `want` bytes arrived.
struct Reader {
  // The pending receive writes into this object and its action captures `this`, so a Reader must
  // neither move nor be destroyed while a receive is outstanding.
  std::shared_ptr<NetworkConnection> conn;
  std::vector<uint8_t> data;
  // Reused by each receive, so the bytes passed to onData are good just for that call;
  // Writer::Queue copies them for this reason.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
  uint32_t size = 0;
  NetworkResult result = NET_OK;
  bool closed = false;
  // Compared with data.size() alone. With onData set, data stays empty and reading goes on until
  // the connection ends, whatever number of bytes went by.
  size_t want = SIZE_MAX;
  std::function<void(const uint8_t*, uint32_t)> onData;

  void Start() {
    // size carries the capacity in and the byte count out, so it must be set again before each
    // receive.
    size = static_cast<uint32_t>(buffer.size());
    conn->Recv(buffer.data(), &size, &result, MakeAction([this] {
                 // Success with 0 bytes is the end of the stream. An error sets closed as well, so
                 // a caller tells the two apart by result.
                 if (result != NET_OK || size == 0) {
                   closed = true;
                   return;
                 }
                 if (onData) {
                   onData(buffer.data(), size);
                 } else {
                   data.insert(data.end(), buffer.data(), buffer.data() + size);
                 }
                 // The next receive starts after the bytes have been consumed, which keeps one
                 // receive outstanding at a time and stops the buffer from being overwritten too
                 // early.
                 if (data.size() < want) Start();
               }));
  }
};

// Writes queued chunks in order, and optionally ends the write side afterwards.
struct Writer {
  // conn and closeWhenDone must stay the first two members, since the echo test fills them by
  // position. As with Reader, the object must stay in place while a send is pending.
  std::shared_ptr<NetworkConnection> conn;
  bool closeWhenDone = false;
  std::deque<std::vector<uint8_t>> pending = {};
  size_t offset = 0;
  uint32_t size = 0;
  NetworkResult result = NET_OK;
  bool busy = false;
  bool failed = false;

  // Copies the bytes in pieces of at most 256 KiB, so the caller may reuse its memory at once: 600
  // KiB becomes 256, 256 and 88. All pieces are queued before Next runs, so closeWhenDone cannot
  // end the stream between them. With n of 0 nothing is queued, but an idle writer with
  // closeWhenDone still ends its side.
  void Queue(const uint8_t* p, size_t n) {
    for (size_t done = 0; done < n;) {
      const size_t chunk = std::min<size_t>(n - done, 256 * 1024);
      pending.emplace_back(p + done, p + done + chunk);
      done += chunk;
    }
    Next();
  }
  void Next() {
    // busy limits the writer to one send at a time, which keeps the chunks in order; the
    // completion calls Next again. After a failure the remaining chunks stay queued and unsent.
    if (busy || failed) return;
    if (pending.empty()) {
      if (closeWhenDone) conn->ShutdownWrite();
      return;
    }
    busy = true;
    size = static_cast<uint32_t>(pending.front().size() - offset);
    // Send gets a pointer into the front chunk, so that chunk stays in the deque until the
    // completion. Queue may append meanwhile, because adding at the end of a deque does not move
    // its elements.
    conn->Send(pending.front().data() + offset, &size, &result, MakeAction([this] {
                 // Must be cleared before the call to Next below, which would otherwise return at
                 // once and stall the queue.
                 busy = false;
                 if (result != NET_OK) {
                   failed = true;
                   return;
                 }
                 // A send may take fewer bytes than offered. If 100,000 of 262,144 are taken,
                 // offset becomes 100,000 and the next send offers the remaining 162,144.
                 offset += size;
                 if (offset == pending.front().size()) {
                   pending.pop_front();
                   offset = 0;
                 }
                 Next();
               }));
  }
};

TEST_F(NetworkTest, LoopbackEcho64MiBBothWays) {
  auto acceptor = Listen();
  std::shared_ptr<NetworkConnection> served;
  // Starts as a failure, so the later check for NET_OK proves that the accept wrote its result.
  NetworkResult acceptResult = NET_ERR_FAILURE;
  bool accepted = false;
  acceptor->Accept(&served, &acceptResult, MakeAction([&] { accepted = true; }));
  ASSERT_NE(acceptor->localAddress().port, 0);

  std::shared_ptr<NetworkConnection> client;
  ASSERT_EQ(network->CreateConnection(&client, acceptor->localAddress(), "localhost"), NET_OK);
  NetworkResult connectResult = NET_ERR_FAILURE;
  bool connected = false;
  client->Connect(&connectResult, MakeAction([&] { connected = true; }));
  ASSERT_TRUE(PumpUntil([&] { return accepted && connected; }));
  ASSERT_EQ(acceptResult, NET_OK);
  ASSERT_EQ(connectResult, NET_OK);

  // The server echoes what it reads and ends its side when the client has ended its own.
  Writer serverOut{served, false};
  Reader serverIn;
  serverIn.conn = served;
  serverIn.onData = [&](const uint8_t* p, uint32_t n) { serverOut.Queue(p, n); };
  serverIn.Start();

  // 64 MiB is 67,108,864 bytes, which the client's Writer splits into 256 chunks.
  const size_t total = size_t{64} << 20;
  std::vector<uint8_t> data(total);
  // A fixed seed gives the same varied bytes in each run, so lost, repeated or swapped pieces show
  // up in the comparison. The multiplication wraps at 32 bits and the top byte is kept: the first
  // x is 3,554,416,254, which gives 211.
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  Writer clientOut{client, true};
  Reader clientIn;
  clientIn.conn = client;
  clientIn.want = total;
  clientIn.data.reserve(total);
  // Reading starts before writing, so echoed bytes are drained while the upload is still under
  // way.
  clientIn.Start();
  clientOut.Queue(data.data(), data.size());

  // An early close also ends the wait, so a broken transfer fails in the comparison below instead
  // of using up the 60 seconds.
  ASSERT_TRUE(PumpUntil([&] { return clientIn.data.size() >= total || clientIn.closed; }, 60));
  EXPECT_TRUE(clientIn.data == data);
  EXPECT_FALSE(clientOut.failed);
  // The server saw the client's end of stream.
  ASSERT_TRUE(PumpUntil([&] { return serverIn.closed; }));
  // closed is set on errors too; the OK result is what shows an orderly end.
  EXPECT_EQ(serverIn.result, NET_OK);
  uint32_t size = 16;
  NetworkResult r = NET_OK;
  bool ran = false;
  uint8_t byte[16];
  served->Recv(byte, &size, &r, MakeAction([&] { ran = true; }));
  ASSERT_TRUE(PumpUntil([&] { return ran; }));
  EXPECT_EQ(r, NET_ERR_NOT_CONNECTED);  // the read side has ended
  served->Close();
  client->Close();
}

TEST_F(NetworkTest, TimersFireInDeadlineOrderThenSchedulingOrder) {
  std::vector<int> order;
  // One base time for all timers makes the deadlines exact: 10, 20, 20 and 30 ms. The labels 2 and
  // 22 share a deadline, so their order rests on which was scheduled first.
  const uint64_t now = MonotonicNow();
  TimerService* timers = network->GetTimerService();
  timers->Schedule(now + 30000000, MakeAction([&] { order.push_back(3); }));
  timers->Schedule(now + 10000000, MakeAction([&] { order.push_back(1); }));
  timers->Schedule(now + 20000000, MakeAction([&] { order.push_back(2); }));
  timers->Schedule(now + 20000000, MakeAction([&] { order.push_back(22); }));
  network->GetDispatcher()->Post(MakeAction([&] { order.push_back(0); }));
  timers->Schedule(now, MakeAction([&] { order.push_back(10); }));  // already due: runs as a post
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<int>{0, 10, 1, 2, 22, 3}));
}

TEST_F(NetworkTest, PostFromAnotherThreadWakesABlockedPoll) {
  std::atomic<bool> ran{false};
  std::atomic<bool> polling{false};
  std::thread pump([&] {
    polling = true;
    // Nothing to do: this blocks in the poll set until the post wakes it.
    network->GetDispatcher()->RunOnce();  // the wake-up
    network->GetDispatcher()->RunOnce();  // the posted Action
  });
  while (!polling) std::this_thread::yield();
  // The flag is set just before RunOnce, so it cannot show that the poll has begun; the pause
  // gives the pump thread time to block in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(network->GetDispatcher()->Post(MakeAction([&] { ran = true; })));
  pump.join();  // would hang if the post did not wake the poll
  EXPECT_TRUE(ran);
}

TEST_F(NetworkTest, TimerFromAnotherThreadWakesAPollWithoutDeadline) {
  std::atomic<bool> ran{false};
  std::thread pump([&] {
    while (!ran) network->GetDispatcher()->RunOnce();
  });
  // Gives the pump time to block with no timer set. The 1 ms timer scheduled next must then
  // interrupt a wait that has no deadline of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  network->GetTimerService()->Schedule(MonotonicNow() + 1000000, MakeAction([&] { ran = true; }));
  pump.join();
  EXPECT_TRUE(ran);
}

TEST_F(NetworkTest, RefusedConnectIsMapped) {
  // A port that was bound and is closed again refuses.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the system picks a free one and getsockname reads it back.
  // Closing the socket then leaves that port with no listener.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);

  std::shared_ptr<NetworkConnection> conn;
  // The socket address holds the port in network byte order, while Loopback4 takes it in host
  // order.
  ASSERT_EQ(network->CreateConnection(&conn, NetworkAddress::Loopback4(ntohs(a.sin_port)), ""), NET_OK);
  NetworkResult r = NET_OK;
  bool done = false;
  conn->Connect(&r, MakeAction([&] { done = true; }));
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(r, NET_ERR_CONNECTION_REFUSED);
  uint8_t b[4];
  uint32_t size = sizeof b;
  bool recvDone = false;
  // After the failed connect, a receive must still complete, with an error, rather than wait for
  // data that cannot come.
  conn->Recv(b, &size, &r, MakeAction([&] { recvDone = true; }));
  ASSERT_TRUE(PumpUntil([&] { return recvDone; }));
  EXPECT_EQ(r, NET_ERR_NOT_CONNECTED);
  EXPECT_EQ(conn->Close(), NET_OK);  // the failed socket is already gone
}

TEST_F(NetworkTest, BlackHoledConnectWaitsUntilClosedOrShutDown) {
  // A listener with a full backlog that never accepts: further connects stay unanswered.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // On Linux a backlog of 0 still admits one completed connection, so the fillers below are needed
  // to use it up.
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so that connect returns at once; a blocking one could hang the test thread
    // when the queue is full.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::shared_ptr<NetworkConnection> conn;
  ASSERT_EQ(network->CreateConnection(&conn, NetworkAddress::Loopback4(ntohs(a.sin_port)), ""), NET_OK);
  NetworkResult r = NET_OK;
  bool done = false;
  conn->Connect(&r, MakeAction([&] { done = true; }));
  // False is the wanted outcome here: the one-second watchdog ran out with the connect still
  // pending.
  EXPECT_FALSE(PumpUntil([&] { return done; }, 1));
  // Closing the connection cancels the waiting connect.
  EXPECT_EQ(conn->Close(), NET_OK);
  // The cancelled connect still runs its action, through the dispatcher, which is why more pumping
  // is needed after Close.
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(r, NET_CANCELED);

  // Shutdown with a connect waiting: the socket is closed and the completion dropped unrun.
  std::shared_ptr<NetworkConnection> second;
  ASSERT_EQ(network->CreateConnection(&second, NetworkAddress::Loopback4(ntohs(a.sin_port)), ""), NET_OK);
  bool secondDone = false;
  NetworkResult r2 = NET_OK;
  second->Connect(&r2, MakeAction([&] { secondDone = true; }));
  EXPECT_FALSE(PumpUntil([&] { return secondDone; }, 1));
  network->Shutdown();
  EXPECT_FALSE(network->GetDispatcher()->RunOnce());
  EXPECT_FALSE(secondDone);
  // Shutdown writes the result even though the action is dropped, so the memory behind a result
  // pointer must stay valid until Shutdown has returned.
  EXPECT_EQ(r2, NET_CANCELED);
  bool third = false;
  second->Connect(&r2, MakeAction([&] { third = true; }));
  EXPECT_EQ(r2, NET_CANCELED);
  second.reset();
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(NetworkTest, ResetPeerGivesConnectionResetWithoutSignal) {
  auto acceptor = Listen();
  std::shared_ptr<NetworkConnection> served, client;
  NetworkResult ar = NET_ERR_FAILURE, cr = NET_ERR_FAILURE;
  bool accepted = false, connected = false;
  acceptor->Accept(&served, &ar, MakeAction([&] { accepted = true; }));
  ASSERT_EQ(network->CreateConnection(&client, acceptor->localAddress(), ""), NET_OK);
  client->Connect(&cr, MakeAction([&] { connected = true; }));
  ASSERT_TRUE(PumpUntil([&] { return accepted && connected; }));
  ASSERT_EQ(ar, NET_OK);

  // The server side resets: linger 0, then close.
  served->Close();
  served.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<uint8_t> data(1 << 20, 7);
  NetworkResult r = NET_OK;
  int sends = 0;
  // The first sends can succeed because the system accepts the bytes before the peer's reset is
  // noticed. The loop repeats until one fails, with 50 as a bound.
  for (int i = 0; i < 50 && r == NET_OK; ++i) {
    // Send overwrites size with the count it took, so each pass begins with the full length again.
    uint32_t size = static_cast<uint32_t>(data.size());
    bool done = false;
    client->Send(data.data(), &size, &r, MakeAction([&] { done = true; }));
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    ++sends;
  }
  // The process is still here (no SIGPIPE) and the failure is named.
  EXPECT_EQ(r, NET_ERR_CONNECTION_RESET);
  // The loop goes on only after a success, so a count above 1 means that at least one send
  // succeeded before the failing one.
  EXPECT_GT(sends, 1);
}

TEST_F(NetworkTest, ShutdownAndWaitReturnsOnceThePumpSawIt) {
  std::atomic<bool> stopped{false};
  std::thread pump([&] {
    while (network->GetDispatcher()->RunOnce()) {
    }
    stopped = true;
  });
  // Called while another thread pumps: that thread has to notice the shutdown, and its loop ends
  // when RunOnce returns false.
  network->ShutdownAndWait();
  pump.join();
  EXPECT_TRUE(stopped);
  // Once stopped, the dispatcher refuses new work, and the network refuses a new connection at
  // creation, before any connect.
  EXPECT_FALSE(network->GetDispatcher()->Post(MakeAction([] {})));
  std::shared_ptr<NetworkConnection> c;
  EXPECT_EQ(network->CreateConnection(&c, NetworkAddress::Loopback4(1), ""), NET_CANCELED);
}

TEST_F(NetworkTest, DescriptorReusedAfterShutdownIsNotClosedAgain) {
  auto acceptor = Listen();
  std::shared_ptr<NetworkConnection> served, client;
  NetworkResult ar, cr;
  bool accepted = false, connected = false;
  acceptor->Accept(&served, &ar, MakeAction([&] { accepted = true; }));
  ASSERT_EQ(network->CreateConnection(&client, acceptor->localAddress(), ""), NET_OK);
  client->Connect(&cr, MakeAction([&] { connected = true; }));
  ASSERT_TRUE(PumpUntil([&] { return accepted && connected; }));

  // A receive waits on the client; Shutdown closes its socket.
  uint8_t b[16];
  uint32_t size = sizeof b;
  NetworkResult rr = NET_OK;
  // The action can be empty because no pumping follows. The test reads rr straight after Shutdown,
  // so the cancellation must be written before that call returns.
  client->Recv(b, &size, &rr, MakeAction([] {}));
  network->Shutdown();
  EXPECT_EQ(rr, NET_CANCELED);

  // The freed number goes to the next file opened: destroying the connection must leave it open.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // POSIX gives a newly opened file the lowest free descriptor number, which makes it likely to
  // reuse one that Shutdown just released.
  ASSERT_GE(fd, 0);
  client.reset();
  served.reset();
  acceptor.reset();
  // F_GETFD fails with -1 on a closed descriptor, so this shows whether destroying the three
  // objects closed a number they no longer owned.
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "an unrelated descriptor was closed";
  close(fd);
}

TEST_F(NetworkTest, DirectionsEndIndependently) {
  auto acceptor = Listen();
  std::shared_ptr<NetworkConnection> served, client;
  NetworkResult ar = NET_ERR_FAILURE, cr = NET_ERR_FAILURE;
  bool accepted = false, connected = false;
  acceptor->Accept(&served, &ar, MakeAction([&] { accepted = true; }));
  ASSERT_EQ(network->CreateConnection(&client, acceptor->localAddress(), ""), NET_OK);
  client->Connect(&cr, MakeAction([&] { connected = true; }));
  ASSERT_TRUE(PumpUntil([&] { return accepted && connected; }));

  // A receive of size 0 completes without touching the result.
  uint8_t b[8];
  uint32_t size = 0;
  // A marker value that a successful receive would not leave behind, so finding it unchanged
  // afterwards shows that the result was not written.
  NetworkResult r = NET_ERR_PROTOCOL;
  bool done = false;
  client->Recv(b, &size, &r, MakeAction([&] { done = true; }));
  EXPECT_TRUE(network->GetDispatcher()->PollOnce());
  EXPECT_TRUE(done);
  EXPECT_EQ(r, NET_ERR_PROTOCOL);
  EXPECT_FALSE(network->GetDispatcher()->PollOnce());  // nothing waits

  // The server ends its write side: the client reads 0 bytes, then no more, but still sends.
  EXPECT_EQ(served->ShutdownWrite(), NET_OK);
  // Ending the same direction twice is reported as an error, not silently accepted.
  EXPECT_EQ(served->ShutdownWrite(), NET_ERR_NOT_CONNECTED);
  // Must be set again: the receive above left 0 here, and another receive of size 0 would complete
  // without reading the end of the stream.
  size = sizeof b;
  done = false;
  client->Recv(b, &size, &r, MakeAction([&] { done = true; }));
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(r, NET_OK);
  EXPECT_EQ(size, 0u);
  size = sizeof b;
  done = false;
  // The end of the stream is delivered once as success with 0 bytes. A further receive gets an
  // error, so a loop that ignores the 0 does not spin on successes.
  client->Recv(b, &size, &r, MakeAction([&] { done = true; }));
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(r, NET_ERR_NOT_CONNECTED);
  size = 3;
  done = false;
  // The client's read side is finished at this point, but its write side is independent and must
  // still deliver.
  client->Send("abc", &size, &r, MakeAction([&] { done = true; }));
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(r, NET_OK);
  EXPECT_EQ(size, 3u);
  size = sizeof b;
  done = false;
  served->Recv(b, &size, &r, MakeAction([&] { done = true; }));
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), size), "abc");

  // Both directions ended: Shutdown has nothing left to end.
  EXPECT_EQ(client->ShutdownWrite(), NET_OK);
  EXPECT_EQ(client->Shutdown(), NET_ERR_NOT_CONNECTED);
}

TEST_F(NetworkTest, ConnectionEdgeCases) {
  std::shared_ptr<NetworkConnection> conn;
  ASSERT_EQ(network->CreateConnection(&conn, NetworkAddress::Loopback4(9), ""), NET_OK);
  uint8_t b[4];
  // Even with size 0 the missing connection is reported. On a connected one, a receive of size 0
  // leaves the result alone.
  uint32_t size = 0;
  NetworkResult r = NET_OK;
  bool done = false;
  conn->Recv(b, &size, &r, MakeAction([&] { done = true; }));  // never connected
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(r, NET_ERR_NOT_CONNECTED);
  EXPECT_EQ(conn->Shutdown(), NET_ERR_NOT_CONNECTED);

  std::shared_ptr<NetworkConnection> none;
  // An address without a family is refused at creation, so the caller learns of it without a
  // connect or any pumping.
  EXPECT_EQ(network->CreateConnection(&none, NetworkAddress(), ""), NET_ERR_INVALID_ARGUMENT);
}

TEST_F(NetworkTest, ResolverAnswersLocalhostNamesWithLoopback) {
  std::vector<ResolvedAddress> list;
  NetworkResult r = NET_ERR_FAILURE;
  bool done = false;
  // No family is asked for, yet one IPv4 answer is expected. The service text "1119" must come
  // back as the numeric port 1119.
  ResolveRequest req{NET_ADDR_NONE, "us.localhost", "1119"};
  network->GetResolver()->Resolve(req, &list, &r, MakeAction([&] { done = true; }));
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  ASSERT_EQ(r, NET_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, NetworkAddress::Loopback4(1119));

  // Two requests complete in order, on the pumping thread.
  std::vector<int> order;
  std::vector<ResolvedAddress> l1, l2;
  NetworkResult r1, r2;
  // PumpUntil runs on this thread, so completions must run here too, wherever the lookup itself
  // was done.
  const auto pumpThread = std::this_thread::get_id();
  bool onPump = true;
  network->GetResolver()->Resolve({NET_ADDR_INET4, "localhost", "80"}, &l1, &r1, MakeAction([&] {
                                    order.push_back(1);
                                    onPump = onPump && std::this_thread::get_id() == pumpThread;
                                  }));
  // The top-level name "invalid" is reserved and does not resolve, so this request must fail. It
  // still may not overtake the one before it.
  network->GetResolver()->Resolve({NET_ADDR_NONE, "name.invalid", "80"}, &l2, &r2,
                                  MakeAction([&] { order.push_back(2); }));
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 2; }, 30));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(onPump);
  EXPECT_EQ(r1, NET_OK);
  EXPECT_EQ(r2, NET_ERR_FAILURE);
}

// Replaces the name lookup with a local function that can be held back, so a test decides when a
// running request finishes.
class InjectedResolverTest : public NetworkTest {
 protected:
  StandardNetworkParams params() override {
    StandardNetworkParams p;
    // The function uses members of the fixture through `this`, so no lookup may still be running
    // when the fixture is destroyed.
    p.resolve = [this](const ResolveRequest& req, std::vector<ResolvedAddress>* list) {
      if (req.hostName == "slow.test") {
        std::unique_lock<std::mutex> lock(mutex);
        // Holds this lookup until the test sets release. The predicate covers spurious wake-ups
        // and a notification that came before the wait began.
        cv.wait(lock, [this] { return release; });
      }
      ResolvedAddress a;
      a.address = NetworkAddress::IPv4(127, 0, 0, 3, 80);
      list->push_back(a);
      return NET_OK;
    };
    return p;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
};

TEST_F(InjectedResolverTest, ShutdownAnswersQueuedRequestsCanceled) {
  std::vector<ResolvedAddress> l1, l2, l3;
  NetworkResult r1 = NET_OK, r2 = NET_OK, r3 = NET_OK;
  int answered = 0;
  NetworkResolver* resolver = network->GetResolver();
  resolver->Resolve({NET_ADDR_NONE, "slow.test", "80"}, &l1, &r1, MakeAction([&] { ++answered; }));
  resolver->Resolve({NET_ADDR_NONE, "cdn.test", "80"}, &l2, &r2, MakeAction([&] { ++answered; }));
  // Time for the first lookup to start. If it were still queued at the shutdown, it would be
  // cancelled as well and the expectations for r1 would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first lookup is still blocked here, and this same thread releases it further down, so
  // Shutdown must return without waiting for it.
  resolver->Shutdown();  // the second request is dropped and answered
  {
    // Setting release under the mutex keeps the waiter from missing the notification between
    // testing the predicate and going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(PumpUntil([&] { return answered == 2; }));
  // A lookup already running at the shutdown keeps its real answer; the one still in the queue is
  // cancelled.
  EXPECT_EQ(r1, NET_OK);
  EXPECT_EQ(l1.size(), 1u);
  EXPECT_EQ(r2, NET_CANCELED);
  // A request made after the shutdown is still answered through the dispatcher, so a caller
  // waiting for its action does not hang.
  resolver->Resolve({NET_ADDR_NONE, "cdn.test", "80"}, &l3, &r3, MakeAction([&] { ++answered; }));
  ASSERT_TRUE(PumpUntil([&] { return answered == 3; }));
  EXPECT_EQ(r3, NET_CANCELED);
}

}  // namespace
}  // namespace tzl

namespace tzl {
namespace {

// A poll set whose every poll fails, behind the standard sockets.
class FailingPollSet : public SocketPollSet {
 public:
  void Add(Socket, uint32_t) override {}
  NetworkResult Remove(Socket, uint32_t) override { return NET_OK; }
  // Fails at once without waiting and reports an empty event list. The count in polls lets the
  // test see how many failures the engine puts up with.
  NetworkResult Poll(const Event** events, uint32_t* count, int64_t) override {
    *events = nullptr;
    *count = 0;
    ++polls;
    return NET_ERR_FAILURE;
  }
  // Nothing to wake, since Poll does not block.
  void Notify() override {}
  std::atomic<int> polls{0};
};

// Forwards the socket calls to the standard implementation and replaces just the poll set, so
// sockets are created and bound for real while events cannot arrive.
class FailingPollNetwork : public SocketNetwork {
 public:
  explicit FailingPollNetwork(FailingPollSet* set) : m_set(set) {}
  NetworkResult CreateSocket(Socket* out, NetworkAddressFamily f) override { return m_real->CreateSocket(out, f); }
  NetworkResult CloseSocket(Socket s) override { return m_real->CloseSocket(s); }
  NetworkResult ShutdownSocket(Socket s, int how) override { return m_real->ShutdownSocket(s, how); }
  NetworkResult Connect(Socket s, const NetworkAddress& a, const std::string& h) override {
    return m_real->Connect(s, a, h);
  }
  NetworkResult Bind(Socket s, const NetworkAddress& a) override { return m_real->Bind(s, a); }
  NetworkResult Listen(Socket s) override { return m_real->Listen(s); }
  NetworkResult GetSocketAddress(Socket s, NetworkAddress* a) override { return m_real->GetSocketAddress(s, a); }
  NetworkResult Accept(Socket l, Socket* s, NetworkAddress* a) override { return m_real->Accept(l, s, a); }
  NetworkResult Recv(Socket s, void* b, uint32_t* n) override { return m_real->Recv(s, b, n); }
  NetworkResult Send(Socket s, const void* b, uint32_t* n) override { return m_real->Send(s, b, n); }
  NetworkResult SetBlocking(Socket s, bool b) override { return m_real->SetBlocking(s, b); }
  NetworkResult GetPendingError(Socket s) override { return m_real->GetPendingError(s); }
  // Hands out the set given to the constructor rather than a new one, so the test reads the
  // counter of the set the engine polls.
  NetworkResult CreatePollSet(hvz::intrusive_ptr<SocketPollSet>* out) override {
    *out = m_set;
    return NET_OK;
  }

 private:
  std::shared_ptr<SocketNetwork> m_real = CreateStandardSocketNetwork();
  hvz::intrusive_ptr<FailingPollSet> m_set;
};

TEST(NetworkPollFailureTest, EngineThatGivesUpShutsDown) {
  auto* set = new FailingPollSet();
  // Holds the set until the end of the test, where its counter is read through the raw pointer.
  hvz::intrusive_ptr<FailingPollSet> keep(set);
  StandardNetworkParams params;
  params.socketNetwork = std::make_shared<FailingPollNetwork>(set);
  std::shared_ptr<Network> network;
  ASSERT_EQ(StandardNetwork::Create(&network, params), NET_OK);

  // A waiting receive: when the engine gives up, it is cancelled rather than left waiting.
  std::shared_ptr<NetworkAcceptor> acceptor;
  ASSERT_EQ(network->CreateAcceptor(&acceptor, NetworkAddress::Loopback4(0)), NET_OK);
  std::shared_ptr<NetworkConnection> served;
  NetworkResult acceptResult = NET_OK;
  // The operation left pending is this accept. Its result starts as NET_OK, so the NET_CANCELED
  // checked below must have been written by the engine.
  acceptor->Accept(&served, &acceptResult, MakeAction([] {}));

  // Bounds the loop at 5000 turns, so an engine that does not give up fails the checks instead of
  // hanging the test.
  int iterations = 0;
  while (network->GetDispatcher()->RunOnce() && iterations < 5000) ++iterations;
  // Fixes the exact tolerance: the engine stops after 1001 failed polls. Nothing in the test calls
  // Shutdown, so the cancelled accept and the refused post come from the engine stopping itself.
  EXPECT_EQ(set->polls.load(), 1001);
  EXPECT_EQ(acceptResult, NET_CANCELED);
  EXPECT_FALSE(network->GetDispatcher()->Post(MakeAction([] {})));
  EXPECT_FALSE(network->GetDispatcher()->RunOnce());
}

}  // namespace
}  // namespace tzl
