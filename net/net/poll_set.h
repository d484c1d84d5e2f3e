// Socket readiness over ppoll, woken by an eventfd.
#pragma once

#include <mutex>
#include <vector>

#include "net/net/network.h"

struct pollfd;

namespace tzl {

class PpollSocketPollSet : public SocketPollSet {
 public:
  PpollSocketPollSet();
  ~PpollSocketPollSet() override;

  bool valid() const { return m_wakeFd >= 0; }

  void Add(Socket socket, uint32_t events) override;
  NetworkResult Remove(Socket socket, uint32_t events) override;
  NetworkResult Poll(const Event** events, uint32_t* count, int64_t timeout) override;
  void Notify() override;

  // For tests: how often the system was asked.
  uint64_t systemPolls() const { return m_systemPolls; }

 private:
  struct Interest {
    uint32_t events;
    Socket socket;
  };

  int m_wakeFd = -1;
  std::mutex m_mutex;
  std::vector<Interest> m_interest;
  std::vector<Event> m_results;
  std::vector<::pollfd> m_fds;
  bool m_pendingNotification = false;
  bool m_polling = false;
  uint64_t m_systemPolls = 0;
};

}  // namespace tzl
