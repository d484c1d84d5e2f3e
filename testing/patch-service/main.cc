// patch-service: the patch-service stand-in as a program, for demos and tests that run it as a
// process.
//
//   patch-service --tree DIR [--stall PATH]... [--cut PATH]... [--status PATH=CODE]...
//                 [--corrupt-blob PRODUCT]... [--without-row PRODUCT/TABLE=NAME]...
//                 [--lifetime SECONDS]
//
// Serves DIR's product folders (a tree of testing/content-network) at "/<product>/<name>" on
// 127.0.0.1, on a free port; prints "port N" once it listens. Clients use
// "http://<region>.localhost:N". Exits on SIGTERM, SIGINT, its parent's exit or after the
// lifetime (default 600 s).
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "testing/patch-service/patch_service.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "patch-service: %s\nusage: patch-service --tree DIR [--stall PATH] [--cut PATH] "
               "[--status PATH=CODE] [--corrupt-blob PRODUCT] [--without-row PRODUCT/TABLE=NAME] "
               "[--lifetime S]\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  long lifetime = 600;
  std::vector<std::pair<std::string, std::string>> actions;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--tree") {
      tree = value();
    } else if (a == "--lifetime") {
      lifetime = std::atol(value().c_str());
    } else if (a == "--stall" || a == "--cut" || a == "--status" || a == "--corrupt-blob" || a == "--without-row") {
      actions.emplace_back(a, value());
    } else {
      Usage("unknown option " + a);
    }
  }
  if (tree.empty()) Usage("--tree is required");
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  try {
    patchservice::PatchService service(tree);
    for (const auto& [option, v] : actions) {
      const size_t eq = v.find('=');
      if (option == "--stall") {
        service.Stall(v);
      } else if (option == "--cut") {
        service.CutShort(v);
      } else if (option == "--corrupt-blob") {
        service.CorruptBlob(v);
      } else if (eq == std::string::npos) {
        Usage(option + " needs a value with '='");
      } else if (option == "--status") {
        service.Status(v.substr(0, eq), std::atoi(v.c_str() + eq + 1));
      } else {
        const std::string target = v.substr(0, eq);
        const size_t slash = target.find('/');
        if (slash == std::string::npos) Usage("--without-row needs PRODUCT/TABLE=NAME");
        service.WithoutRow(target.substr(0, slash), target.substr(slash + 1), v.substr(eq + 1));
      }
    }
    std::printf("port %u\n", service.port());
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    while (!g_stop && std::chrono::steady_clock::now() < deadline) {
      service.WaitForRequests(service.Requests().size() + 1, std::chrono::milliseconds(200));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
