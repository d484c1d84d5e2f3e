/*
 * Runs the ppoll-based set against real sockets and a second thread: interest bits taken off step
 * by step, a notification sent before or during a poll, and the readiness bits for a closed peer
 * and a refused connect. Each test builds its own set, so no state passes between them. The
 * systemPolls counter tells a poll answered by a pending notification from one that reached the
 * system.
 */
#include "net/net/poll_set.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace tzl {
namespace {

TEST(PollSetTest, RemoveBitsAndNotFound) {
  hvz::intrusive_ptr<PpollSocketPollSet> set(new PpollSocketPollSet());
  ASSERT_TRUE(set->valid());
  // 6 is bits 2 and 4: taking off 2 leaves 4, and taking off 4 leaves nothing, so the third Remove
  // finds no entry. Removing no bits is still NET_OK.
  set->Add(5, 6);
  EXPECT_EQ(set->Remove(5, 2), NET_OK);  // errors only now
  EXPECT_EQ(set->Remove(5, 4), NET_OK);  // gone
  EXPECT_EQ(set->Remove(5, 4), NET_ERR_NOT_FOUND);
  EXPECT_EQ(set->Remove(5, 0), NET_OK);
}

TEST(PollSetTest, NotifyBeforePollReturnsAtOnceWithoutAskingTheSystem) {
  hvz::intrusive_ptr<PpollSocketPollSet> set(new PpollSocketPollSet());
  set->Notify();
  const SocketPollSet::Event* events;
  // Starts at 1 so that the check for 0 proves Poll wrote it.
  uint32_t count = 1;
  EXPECT_EQ(set->Poll(&events, &count, -1), NET_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(set->systemPolls(), 0u);
  // The next poll waits normally (here: its short timeout).
  EXPECT_EQ(set->Poll(&events, &count, 1500000), NET_OK);
  EXPECT_EQ(set->systemPolls(), 1u);
  EXPECT_EQ(set->Poll(&events, &count, 500), NET_OK);  // under a microsecond: returns at once
}

TEST(PollSetTest, NotifyDuringUnlimitedPollWakesIt) {
  hvz::intrusive_ptr<PpollSocketPollSet> set(new PpollSocketPollSet());
  std::thread t([&] {
    const SocketPollSet::Event* events;
    uint32_t count;
    set->Poll(&events, &count, -1);
  });
  // Gives the thread time to enter the poll; if Notify comes first all the same, the pending
  // notification still ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  set->Notify();
  t.join();  // hangs if the wake-up is lost
}

TEST(PollSetTest, PeerClosedIsReadableAndFailedConnectIsWritable) {
  hvz::intrusive_ptr<PpollSocketPollSet> set(new PpollSocketPollSet());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  set->Add(pair[0], SocketPollSet::kReadable);

  // A refused non-blocking connect: Linux reports it writable with an error.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port. Closing the probe leaves nobody listening there, so
  // the connect is refused.
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  set->Add(s, SocketPollSet::kWritable | SocketPollSet::kError);

  uint32_t readable = 0, writable = 0;
  // The two events may arrive in different polls; 50 rounds of 100 ms bound the wait to about 5
  // seconds.
  for (int i = 0; i < 50 && !(readable && writable); ++i) {
    const SocketPollSet::Event* events;
    uint32_t count;
    ASSERT_EQ(set->Poll(&events, &count, 100000000), NET_OK);
    for (uint32_t k = 0; k < count; ++k) {
      if (events[k].socket == pair[0]) readable = events[k].events;
      if (events[k].socket == s) writable = events[k].events;
    }
  }
  EXPECT_EQ(readable, SocketPollSet::kReadable);
  EXPECT_TRUE(writable & SocketPollSet::kWritable);
  close(pair[0]);
  close(s);
}

}  // namespace
}  // namespace tzl
