// Echo throughput over loopback: 256 MiB sent, echoed and read back through the network
// engine (both ends on its one pumping thread), beside a plain blocking send/recv pair
// (an echo thread and a writer and reader thread) in the same run. Target: at least 0.8.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "net/net/network.h"

namespace {

using namespace tzl;

const size_t kTotal = size_t{256} << 20;
const size_t kChunk = 64 * 1024;
// Raised by the benchmark functions and read by main once the runs are over; 0 means that side has
// not run.
double g_engine = 0, g_plain = 0;  // bytes per second, best run

// Echo through the engine: every read is written back; the client counts what returns.
double EngineEcho() {
  std::shared_ptr<Network> network;
  StandardNetwork::Create(&network);
  Dispatcher* d = network->GetDispatcher();
  std::shared_ptr<NetworkAcceptor> acceptor;
  // Port 0 lets the system choose a free port.
  network->CreateAcceptor(&acceptor, NetworkAddress::Loopback4(0));
  std::shared_ptr<NetworkConnection> served, client;
  NetworkResult ar, cr;
  int ready = 0;
  // Accept has to come before CreateConnection: its first call binds and listens, and only then
  // does localAddress() hold the port to connect to.
  acceptor->Accept(&served, &ar, MakeAction([&] { ++ready; }));
  network->CreateConnection(&client, acceptor->localAddress(), "");
  client->Connect(&cr, MakeAction([&] { ++ready; }));
  while (ready < 2) d->RunOnce();

  // Server: one buffer, read then write it back whole, then read again.
  std::vector<uint8_t> sbuf(kChunk);
  // sSize carries the buffer's capacity into Recv and the count received out of it, so it is set
  // again before each read. These slots are captured by reference and must outlive the pending
  // operations.
  uint32_t sSize = 0, sSent = 0, sLen = 0;
  NetworkResult sr;
  // Declared before they are assigned because the two lambdas call each other.
  std::function<void()> serverRead, serverWrite;
  serverRead = [&] {
    sSize = kChunk;
    served->Recv(sbuf.data(), &sSize, &sr, MakeAction([&] {
                   if (sr != NET_OK || sSize == 0) return;
                   sLen = sSize;
                   sSent = 0;
                   serverWrite();
                 }));
  };
  uint32_t sChunk = 0;
  serverWrite = [&] {
    // Asks for all that is left of the block. If 65536 bytes were read and a send takes 40000, the
    // next one starts at offset 40000 with 25536 to go.
    sChunk = sLen - sSent;
    served->Send(sbuf.data() + sSent, &sChunk, &sr, MakeAction([&] {
                   if (sr != NET_OK) return;
                   sSent += sChunk;
                   if (sSent < sLen) {
                     serverWrite();
                   } else {
                     // The next read waits until the block is fully written, since both directions
                     // use sbuf and the result slot sr.
                     serverRead();
                   }
                 }));
  };

  std::vector<uint8_t> out(kChunk, 0x5a), in(kChunk);
  size_t sent = 0, received = 0;
  uint32_t cSize = 0, rSize = 0;
  NetworkResult csr, crr;
  std::function<void()> clientWrite, clientRead;
  clientWrite = [&] {
    if (sent >= kTotal) return;
    // Cut to what is left, so that exactly kTotal bytes are sent and the reader's count can end on
    // it.
    cSize = static_cast<uint32_t>(std::min(kChunk, kTotal - sent));
    client->Send(out.data(), &cSize, &csr, MakeAction([&] {
                   if (csr != NET_OK) return;
                   sent += cSize;
                   clientWrite();
                 }));
  };
  clientRead = [&] {
    rSize = kChunk;
    client->Recv(in.data(), &rSize, &crr, MakeAction([&] {
                   if (crr != NET_OK || rSize == 0) return;
                   received += rSize;
                   // No further read is posted once everything is back, which is also the
                   // condition that ends the pumping loop.
                   if (received < kTotal) clientRead();
                 }));
  };
  // The clock starts with both ends connected, so set-up is not measured.
  auto start = std::chrono::steady_clock::now();
  // These three calls only start the chains; from here each completion posts the next operation
  // while RunOnce is pumped.
  serverRead();
  clientRead();
  clientWrite();
  while (received < kTotal) d->RunOnce();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->Close();
  served->Close();
  network->Shutdown();
  return kTotal / s;
}

// The same exchange with blocking sockets and three threads.
double PlainEcho() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Reads back the port that bind chose for port 0, so that connect below can use the same
  // address.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen(listener, 1);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connecting before accept works on one thread because the kernel completes the handshake into
  // the listen backlog.
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = accept(listener, nullptr, nullptr);
  close(listener);

  auto start = std::chrono::steady_clock::now();
  std::thread echo([s] {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      ssize_t n = recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // A blocking send may still take only part of the data, so the block is sent on from off
      // until all n bytes are out.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = send(s, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  });
  // Writing needs its own thread: if one thread sent everything before reading, the socket buffers
  // would fill in both directions and all sides would block.
  std::thread writer([c] {
    std::vector<uint8_t> buf(kChunk, 0x5a);
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t w = send(c, buf.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  });
  std::vector<uint8_t> buf(kChunk);
  for (size_t received = 0; received < kTotal;) {
    ssize_t n = recv(c, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  // Taken before the joins, so thread shutdown stays out of the measured time.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  // Ends the stream once the writer is done, which makes the echo thread's recv return 0 and leave
  // its loop. Without it echo.join() would wait forever.
  shutdown(c, SHUT_WR);
  echo.join();
  close(c);
  close(s);
  return kTotal / secs;
}

void BM_PlainBlockingEcho(benchmark::State& state) {
  for (auto _ : state) {
    double rate = PlainEcho();
    // Turns the rate back into seconds, so the reported time covers the transfer alone and not the
    // connection set-up.
    state.SetIterationTime(kTotal / rate);
    g_plain = std::max(g_plain, rate);
  }
  // Counts the payload once per iteration although it crosses the loopback twice, the same way for
  // both benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_EngineEcho(benchmark::State& state) {
  for (auto _ : state) {
    double rate = EngineEcho();
    state.SetIterationTime(kTotal / rate);
    g_engine = std::max(g_engine, rate);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// UseManualTime makes the library use the values given to SetIterationTime instead of its own
// clock.
BENCHMARK(BM_PlainBlockingEcho)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineEcho)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio is printed as 0 when the plain pair did not run, for example because a filter left
  // it out, which avoids dividing by zero.
  std::printf(
      "echo over loopback, 256 MiB: engine %.0f MB/s, plain blocking pair %.0f MB/s, ratio %.2f (target >= 0.8)\n",
      g_engine / 1e6, g_plain / 1e6, g_plain > 0 ? g_engine / g_plain : 0.0);
  return 0;
}
