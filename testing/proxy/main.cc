// test-proxy: the forward proxy stand-in as a program. Prints "port N", then serves until
// SIGTERM or SIGINT, or --lifetime seconds (default 600).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/proxy/forward_proxy.h"

int main(int argc, char** argv) {
  long lifetime = 600;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lifetime") == 0 && i + 1 < argc) {
      lifetime = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: test-proxy [--lifetime SECONDS]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  testproxy::ForwardProxy proxy;
  std::printf("port %u\n", proxy.port());
  std::fflush(stdout);
  alarm(static_cast<unsigned>(lifetime));
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
