/*
 * Keeps a list of sockets with the events asked for, turns it into a pollfd array for ppoll and
 * translates the answer back into event bits. Other threads may call Add, Remove and Notify while
 * Poll waits, so m_mutex guards the list and the flags but is released during the system call. An
 * eventfd, last in the array, ends a running wait; a notification that comes outside a wait is
 * kept as a flag.
 */
#include "net/net/poll_set.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tzl {

PpollSocketPollSet::PpollSocketPollSet() {
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) {
    TZL_LOG(DIAG_ERROR, "Network", "failed to create socket: %s", DiagSystemError{errno});
  }
}

PpollSocketPollSet::~PpollSocketPollSet() {
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void PpollSocketPollSet::Add(Socket socket, uint32_t events) {
  if (events == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Interest& i : m_interest) {
    if (i.socket == socket) {
      i.events |= events;
      return;
    }
  }
  m_interest.push_back({events, socket});
}

NetworkResult PpollSocketPollSet::Remove(Socket socket, uint32_t events) {
  if (events == 0) return NET_OK;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_interest.begin(); it != m_interest.end(); ++it) {
    if (it->socket != socket) continue;
    // Only the given bits are cleared, and the entry goes once none are left: taking readable (1)
    // from 3 leaves writable (2).
    it->events &= ~events;
    if (it->events == 0) m_interest.erase(it);
    return NET_OK;
  }
  return NET_ERR_NOT_FOUND;
}

void PpollSocketPollSet::Notify() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // With no wait in progress a flag is enough: the next Poll returns on it without a system call
  // and reports no events. Several calls collapse into one.
  if (!m_polling) {
    m_pendingNotification = true;
    return;
  }
  const uint64_t one = 1;
  // EAGAIN means the eventfd counter is full, so it is readable already and the wait ends anyway.
  if (write(m_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
    TZL_LOG(DIAG_ERROR, "Network", "error sending poll notification: %s", DiagSystemError{errno});
  }
}

NetworkResult PpollSocketPollSet::Poll(const Event** events, uint32_t* count, int64_t timeout) {
  *count = 0;
  *events = nullptr;
  size_t requested[3] = {0, 0, 0};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    TZL_CHECK(!m_polling);
    if (m_pendingNotification) {
      m_pendingNotification = false;
      return NET_OK;
    }
    // Built afresh for each wait; an Add made during the wait takes effect in the next Poll.
    m_fds.clear();
    for (const Interest& i : m_interest) {
      short want = 0;
      if (i.events & kReadable) want |= POLLIN, ++requested[0];
      if (i.events & kWritable) want |= POLLOUT, ++requested[1];
      if (i.events & kError) want |= POLLPRI, ++requested[2];
      m_fds.push_back({i.socket, want, 0});
    }
    m_fds.push_back({m_wakeFd, POLLIN, 0});
    ++requested[0];
    m_polling = true;
  }

  timespec ts;
  timespec* tsp = nullptr;
  if (timeout < 0) {
    TZL_LOG(DIAG_DEBUG, "Network", "select(): #rd=%d #wr=%d #ex=%d", static_cast<int>(requested[0]),
            static_cast<int>(requested[1]), static_cast<int>(requested[2]));
  } else {
    ts.tv_sec = timeout / 1000000000;
    ts.tv_nsec = timeout % 1000000000;
    tsp = &ts;
    TZL_LOG(DIAG_DEBUG, "Network", "select(): #rd=%d #wr=%d #ex=%d tv=%s", static_cast<int>(requested[0]),
            static_cast<int>(requested[1]), static_cast<int>(requested[2]),
            DiagDuration{static_cast<uint64_t>(timeout)});
  }
  // Only the pumping thread touches m_fds between here and the next Poll.
  int r = ppoll(m_fds.data(), m_fds.size(), tsp, nullptr);
  // Saved at once, since the logging and locking that follow may change errno.
  const int err = errno;
  TZL_LOG(DIAG_DEBUG, "Network", "select() -> %d", r);

  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_systemPolls;
  TZL_CHECK(m_polling);
  m_polling = false;
  m_pendingNotification = false;
  if (r < 0) {
    // A signal ends the wait as a notification does: success with no events.
    if (err == EINTR) return NET_OK;
    TZL_LOG(DIAG_ERROR, "Network", "error in select() call: %s", DiagSystemError{err});
    return NET_ERR_FAILURE;
  }
  m_results.clear();
  // Interest may have changed during the wait: report what is still asked for, in order.
  for (const Interest& i : m_interest) {
    for (const pollfd& p : m_fds) {
      if (p.fd != i.socket || p.revents == 0) continue;
      uint32_t got = 0;
      if (p.revents & POLLIN) got |= kReadable;
      if (p.revents & POLLOUT) got |= kWritable;
      if (p.revents & POLLPRI) got |= kError;
      if (p.revents & POLLNVAL) {
        TZL_LOG(DIAG_ERROR, "Network", "poll reported an invalid socket descriptor %d", i.socket);
      }
      // A failed connect, a reset or a closed descriptor: every asked condition is due, so the
      // waiting operation finds out.
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) got |= kAll;
      // Drops conditions that were not asked for or were removed during the wait. A hang-up on a
      // socket that waits only to read gives 7 & 1 = 1.
      got &= i.events;
      if (got) m_results.push_back({i.socket, got});
      break;
    }
  }
  *events = m_results.empty() ? nullptr : m_results.data();
  *count = static_cast<uint32_t>(m_results.size());
  const pollfd& wake = m_fds.back();
  if (wake.revents & POLLIN) {
    uint64_t value;
    // One read sets the counter back to zero however many Notify calls added to it, so the next
    // wait does not wake for them again.
    if (read(m_wakeFd, &value, sizeof value) < 0 && errno != EAGAIN) {
      TZL_LOG(DIAG_ERROR, "Network", "error reading from notification pipe: %s", DiagSystemError{errno});
      return NET_ERR_FAILURE;
    }
  }
  return NET_OK;
}

}  // namespace tzl
