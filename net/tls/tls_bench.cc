// HTTPS from nginx on loopback through the fetcher over the TLS network, beside curl trusting
// the same test authority, one client at a time in the same run: a 1 GiB file (throughput and
// CPU time per GiB; target at least 0.9 of curl's throughput), and 1,000 fresh connections,
// each a full handshake and a 1-byte file (nginx keeps no connection alive; curl keeps no
// session for resumption, which the fetcher has none of either; one connection at a time for
// both). Files live in /dev/shm while the benchmark runs. Best of three rounds each.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "net/fetcher/bench_util.h"
#include "net/tls/tls_filter.h"
#include "net/tls/tls_network.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

using namespace tzl;
using namespace tzl::bench;

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kHandshakes = 1000;
constexpr int kRounds = 3;

struct Networks {
  std::shared_ptr<Network> plain, tls;
  Networks() {
    StandardNetwork::Create(&plain);
    TLSNetwork::Create(&tls, plain);
  }
  ~Networks() {
    tls.reset();
    plain->Shutdown();
  }
};

Measure Ours(const std::vector<std::string>& urls, bool oneConnection) {
  Networks n;
  return RunFetcher(n.tls, n.plain->GetDispatcher(), urls, [oneConnection](HTTPFetcherParams& p) {
    if (oneConnection) {
      p.maxConnectionsPerHost = 1;
      p.keepAlive = false;
    }
  });
}

}  // namespace

int main() {
  if (!netbench::Nginx::Available()) {
    std::printf("tls benchmark: nginx is not installed, skipped\n");
    return 0;
  }
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    std::printf("tls benchmark: curl is not installed, skipped\n");
    return 0;
  }
  netbench::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  collector::TlsTestCertificates certs = collector::MakeTlsTestCertificates(dir.path(), "bench");
  TLSSetTrustStore(certs.ca_file);
  netbench::WriteRandomFile(dir / "www/big.bin", kBigSize, 1);
  netbench::WriteFile(dir / "www/one", "1");
  netbench::NginxOptions o{.root = dir / "www", .access_log = false};
  o.tls_cert = certs.good.cert_file;
  o.tls_key = certs.good.key_file;
  o.http_config = "  ssl_session_cache off;\n  ssl_session_tickets off;\n";
  o.server_config = "    location = /one { keepalive_timeout 0; }\n";
  netbench::Nginx nginx(o);
  const std::string base = "https://localhost:" + std::to_string(nginx.port());
  const std::string big = base + "/big.bin";
  std::vector<std::string> ones(kHandshakes, base + "/one");
  std::ofstream config(dir / "one.cfg");
  for (int i = 0; i < kHandshakes; ++i) config << "url = \"" << base << "/one\"\noutput = \"/dev/null\"\n";
  config.close();
  const std::vector<std::string> curlTls = {"-s", "--http1.1", "--cacert", certs.ca_file, "--no-sessionid"};
  auto curl = [&](std::vector<std::string> more, uint64_t bytes) {
    std::vector<std::string> args = curlTls;
    args.insert(args.end(), more.begin(), more.end());
    return Curl(args, bytes);
  };

  // Warm-up: both clients once, so that the file is in the page cache and nginx is awake.
  Ours({big}, false);
  curl({"-o", "/dev/null", big}, kBigSize);

  std::vector<Measure> oursBig, curlBig, oursShake, curlShake;
  for (int round = 0; round < kRounds; ++round) {
    oursBig.push_back(Ours({big}, false));
    curlBig.push_back(curl({"-o", "/dev/null", big}, kBigSize));
  }
  for (int round = 0; round < kRounds; ++round) {
    oursShake.push_back(Ours(ones, true));
    curlShake.push_back(curl({"-K", dir / "one.cfg"}, kHandshakes));
  }
  const Measure ob = Best(oursBig), cb = Best(curlBig), os = Best(oursShake), cs = Best(curlShake);
  const double bigRatio = cb.ok && ob.ok ? MBs(ob) / MBs(cb) : 0;
  auto rate = [](const Measure& m) { return m.seconds > 0 ? kHandshakes / m.seconds : 0.0; };
  std::printf(
      "1 GiB over HTTPS from nginx: fetcher %.0f MB/s (%.2f s CPU/GiB), curl %.0f MB/s (%.2f s CPU/GiB), "
      "ratio %.2f (target >= 0.9)\n",
      MBs(ob), CpuPerGiB(ob), MBs(cb), CpuPerGiB(cb), bigRatio);
  std::printf(
      "%d fresh TLS connections, one at a time: fetcher %.0f handshakes/s (%.2f s CPU), curl %.0f handshakes/s "
      "(%.2f s CPU), ratio %.2f\n",
      kHandshakes, rate(os), os.cpu, rate(cs), cs.cpu, cs.ok && os.ok ? rate(os) / rate(cs) : 0.0);
  if (!ob.ok || !os.ok || !cb.ok || !cs.ok || ob.bytes != kBigSize || os.bytes != kHandshakes) {
    std::printf("tls benchmark: a run failed\n");
    return 1;
  }
  return 0;
}
