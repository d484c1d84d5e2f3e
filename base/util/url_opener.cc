/*
 * Accepts an http or https address, starts the opener program with it as a single argument, and
 * then watches the child through a pidfd for about two seconds. A child that ends in that time is
 * judged by its exit status; one still running counts as success and is left to a detached thread.
 * The opener name is the shared state here: it is guarded by a mutex and copied out, so the lock
 * is not held during the spawn or the wait.
 */
#include "base/util/url_opener.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace Halvorn::URL {
namespace {

std::mutex g_mu;
std::string g_opener;

// The prefix has to be lower case, since s alone is folded. A shorter s is harmless: its
// terminator differs from the prefix character and ends the loop.
bool StartsWithNoCase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    char c = *s;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

bool IsWebAddress(const char* url) {
  const char* rest = nullptr;
  if (StartsWithNoCase(url, "https://")) {
    rest = url + 8;
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url + 7;
  } else {
    return false;
  }
  if (!*rest) return false;
  for (const char* p = url; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void SetOpenerCommand(const std::string& command) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_opener = command;
}

bool OpenInBrowser(const char* url) {
  if (!url || !IsWebAddress(url)) return false;
  std::string opener;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    opener = g_opener.empty() ? "xdg-open" : g_opener;
  }
  std::string arg(url);
  char* argv[] = {opener.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // With no pidfd, or if poll fails, control falls through to the blocking wait below, which has
  // no time limit.
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, 2000);
    } while (r < 0 && errno == EINTR);
    close(pidfd);
    if (r == 0) {
      // Still running: it has taken the request. Reap it when it ends.
      std::thread([pid] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return true;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Halvorn::URL
