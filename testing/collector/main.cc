// collector: the loopback collector as a program, for tests and demos that run it as a process.
//
//   collector [--tls DIR] [--reply PATH=SPEC]... [--default SPEC] [--misbehave MODE]
//             [--log FILE] [--lifetime SECONDS]
//
//   --tls DIR        serve HTTPS with a fresh test CA and certificate written into DIR
//                    (DIR/collector-ca.pem is what a client must trust)
//   --reply PATH=SPEC, --default SPEC
//                    SPEC is STATUS[,delay=MS][,stall][,close][,header=NAME:VALUE]...[,body=TEXT]
//                    (body= takes the rest of SPEC, commas included)
//   --misbehave MODE refuse | unanswered | close | stall (for every connection)
//   --log FILE       append one JSON object per request: line, headers in order, body
//   --lifetime S     exit after S seconds (default 600); also exits on SIGTERM, SIGINT or when
//                    the parent process ends
//
// On start it prints "port N" (and "ca FILE" with --tls) on standard output, one per line.
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "testing/collector/collector.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "collector: %s\n", why.c_str());
  std::exit(2);
}

collector::Reply ParseSpec(const std::string& spec) {
  collector::Reply reply;
  size_t pos = 0;
  bool first = true;
  while (pos <= spec.size()) {
    if (!first && spec.compare(pos, 5, "body=") == 0) {
      reply.body = spec.substr(pos + 5);
      break;
    }
    size_t comma = spec.find(',', pos);
    std::string item = spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (first) {
      reply.status = std::atoi(item.c_str());
      if (reply.status < 100 || reply.status > 999) Usage("bad status in " + spec);
    } else if (item.compare(0, 6, "delay=") == 0) {
      reply.delay = std::chrono::milliseconds(std::atol(item.c_str() + 6));
    } else if (item == "stall") {
      reply.action = collector::Reply::Action::kStall;
    } else if (item == "close") {
      reply.action = collector::Reply::Action::kClose;
    } else if (item.compare(0, 7, "header=") == 0) {
      size_t colon = item.find(':', 7);
      if (colon == std::string::npos) Usage("bad header in " + spec);
      reply.headers.emplace_back(item.substr(7, colon - 7), item.substr(colon + 1));
    } else {
      Usage("unknown reply item " + item);
    }
    first = false;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tls_dir, log_file;
  long lifetime = 600;
  collector::Misbehaviour misbehaviour = collector::Misbehaviour::kNone;
  std::vector<std::pair<std::string, collector::Reply>> replies;
  std::unique_ptr<collector::Reply> default_reply;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--tls") {
      tls_dir = value();
    } else if (a == "--reply") {
      std::string v = value();
      size_t eq = v.find('=');
      if (eq == std::string::npos) Usage("--reply needs PATH=SPEC");
      replies.emplace_back(v.substr(0, eq), ParseSpec(v.substr(eq + 1)));
    } else if (a == "--default") {
      default_reply = std::make_unique<collector::Reply>(ParseSpec(value()));
    } else if (a == "--misbehave") {
      std::string m = value();
      if (m == "refuse")
        misbehaviour = collector::Misbehaviour::kRefuse;
      else if (m == "close")
        misbehaviour = collector::Misbehaviour::kCloseAfterAccept;
      else if (m == "stall")
        misbehaviour = collector::Misbehaviour::kStallAfterAccept;
      else if (m == "unanswered")
        misbehaviour = collector::Misbehaviour::kUnanswered;
      else
        Usage("unknown misbehaviour " + m);
    } else if (a == "--log") {
      log_file = value();
    } else if (a == "--lifetime") {
      lifetime = std::atol(value().c_str());
    } else {
      Usage("unknown option " + a);
    }
  }

  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  std::unique_ptr<collector::Collector> server;
  std::string ca_file;
  if (!tls_dir.empty()) {
    collector::TestPki pki = collector::MakeTestPki(tls_dir, "collector");
    ca_file = pki.ca_file;
    server = std::make_unique<collector::Collector>(collector::TlsFiles{pki.cert_file, pki.key_file});
  } else {
    server = std::make_unique<collector::Collector>();
  }
  for (auto& [path, reply] : replies) server->SetReply(path, reply);
  if (default_reply) server->SetDefaultReply(*default_reply);
  server->SetMisbehaviour(misbehaviour);

  std::printf("port %u\n", server->port());
  if (!ca_file.empty()) std::printf("ca %s\n", ca_file.c_str());
  std::fflush(stdout);

  std::ofstream log;
  if (!log_file.empty()) log.open(log_file, std::ios::app);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  size_t logged = 0;
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    if (!server->WaitForRequests(logged + 1, std::chrono::milliseconds(100))) continue;
    std::vector<collector::Request> all = server->Requests();
    for (; logged < all.size(); ++logged) {
      if (log.is_open()) log << collector::JsonLine(all[logged]) << std::endl;
    }
  }
  return 0;
}
