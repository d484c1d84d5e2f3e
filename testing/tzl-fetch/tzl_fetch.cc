// tzl-fetch: fetches URLs through the network library's HTTP fetcher and prints, per URL, the
// result, the sizes the server gave and the MD5 digest of the bytes received.
//
//   tzl-fetch URL... [--range A-B | --range A-] [--head] [--cacert FILE] [-o FILE] [-v]
//
//   --range A-B  bytes A to B (inclusive) of each URL; "A-" from A to the end
//   --head       ask for the size only (HEAD)
//   --cacert FILE  trust the certificate authorities in FILE (PEM) for https, instead of the
//                system's (which SSL_CERT_FILE also overrides)
//   -o FILE      write the body to FILE (one URL only)
//   -v           print the network library's diagnostics lines (info and above) on stderr
//
// All URLs are fetched at once, http ones over a fetcher on the TCP network and https ones over
// a fetcher on the TLS network above it, both pumped on the main thread. The output is one
// line per URL, in the order given:
//   URL: FETCH_OK, offset 0, size 1048576, total 1048576, received 1048576, md5 <32 hex digits>
// (an unknown size prints "unknown"). Exit status: 0 when every fetch ended FETCH_OK, 1 when one
// did not, 2 for a usage error, 3 when a URL's scheme is not served.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/base/md5.h"
#include "net/base/util.h"
#include "net/fetcher/http_fetcher.h"
#include "net/tls/tls_filter.h"
#include "net/tls/tls_network.h"
#include "testing/net-tools/tool_cli.h"

namespace {

using namespace tzl;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "tzl-fetch: %s\nusage: tzl-fetch URL... [--range A-B] [--head] [--cacert FILE] [-o FILE] [-v]\n",
               why.c_str());
  std::exit(2);
}

// Receives one fetch: digest of everything delivered, and the body written to a file if asked.
class ToolSink : public FetchSink {
 public:
  explicit ToolSink(int fd) : m_fd(fd) { MD5Init(&m_md5); }
  void Init(uint64_t, const FetchRequest* request) override { m_requestOffset = request->resource.offset; }
  void Issue(uint64_t, const FetchResource*) override {}
  bool Begin(uint64_t, const FetchResource* r) override {
    m_begun = *r;
    m_hasBegun = true;
    return true;
  }
  bool Content(uint64_t, const uint8_t* data, uint64_t offset, uint32_t size) override {
    MD5Update(&m_md5, data, size);
    m_received += size;
    if (m_fd >= 0) {
      // The file holds the body from its first byte on, whatever offset was asked for.
      off_t at = static_cast<off_t>(offset - m_begun.offset);
      for (uint32_t done = 0; done < size;) {
        ssize_t w = ::pwrite(m_fd, data + done, size - done, at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          m_writeFailed = true;
          return false;
        }
        done += static_cast<uint32_t>(w);
      }
    }
    return true;
  }
  void End(uint64_t, FetchResult result) override { m_result = result; }

  std::string Line(const std::string& url) {
    const std::string hex = nettools::Md5Text(&m_md5);
    auto size = [](uint64_t v) { return v == kFetchSizeUnknown ? std::string("unknown") : std::to_string(v); };
    std::string line = url + ": " + FetchResultName(m_result);
    if (m_writeFailed) line += " (writing the file failed)";
    line += ", offset " + std::to_string(m_hasBegun ? m_begun.offset : m_requestOffset);
    line += ", size " + (m_hasBegun ? size(m_begun.size) : std::string("unknown"));
    line += ", total " + (m_hasBegun ? size(m_begun.totalSize) : std::string("unknown"));
    line += ", received " + std::to_string(m_received) + ", md5 " + hex;
    return line;
  }

  FetchResult m_result = FETCH_OK;
  bool m_writeFailed = false;

 private:
  int m_fd;
  MD5Context m_md5;
  uint64_t m_requestOffset = 0;
  FetchResource m_begun;
  bool m_hasBegun = false;
  uint64_t m_received = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> urls;
  std::string outFile;
  std::string caFile;
  uint64_t offset = 0, size = kFetchSizeUnknown;
  bool head = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--range") {
      if (++i >= argc) Usage("--range needs A-B");
      if (!nettools::ParseRange(argv[i], &offset, &size)) Usage(std::string("bad range ") + argv[i]);
    } else if (a == "--head") {
      head = true;
    } else if (a == "--cacert") {
      if (++i >= argc) Usage("--cacert needs a file");
      caFile = argv[i];
    } else if (a == "-o") {
      if (++i >= argc) Usage("-o needs a file");
      outFile = argv[i];
    } else if (a == "-v") {
      verbose = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage("unknown option " + a);
    } else {
      urls.push_back(a);
    }
  }
  if (urls.empty()) Usage("no URL");
  if (!outFile.empty() && urls.size() != 1) Usage("-o takes one URL");
  if (verbose) DiagAddSink(nullptr, nullptr, nettools::PrintDiagLine);

  std::vector<bool> secure;
  for (const std::string& u : urls) {
    URL url(u);
    if (!url.IsValid()) Usage("not a URL: " + u);
    const char* scheme = url.scheme() ? url.scheme() : "";
    if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
      std::fprintf(stderr, "tzl-fetch: %s: the scheme \"%s\" is not served (only http and https)\n", u.c_str(), scheme);
      return 3;
    }
    secure.push_back(std::strcmp(scheme, "https") == 0);
  }
  if (!caFile.empty()) TLSSetTrustStore(caFile);

  int fd = -1;
  if (!outFile.empty()) {
    fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "tzl-fetch: cannot write %s: %s\n", outFile.c_str(), std::strerror(errno));
      return 1;
    }
  }

  std::shared_ptr<Network> network;
  if (StandardNetwork::Create(&network) != NET_OK) {
    std::fprintf(stderr, "tzl-fetch: cannot create the network\n");
    return 1;
  }
  std::shared_ptr<Network> tlsNetwork;
  if (TLSNetwork::Create(&tlsNetwork, network) != NET_OK) {
    std::fprintf(stderr, "tzl-fetch: cannot create the TLS network\n");
    return 1;
  }
  // The fetcher's network speaks one protocol: one fetcher per scheme.
  std::shared_ptr<Fetcher> fetchers[2];
  for (int tls = 0; tls < 2; ++tls) {
    HTTPFetcherParams params;
    params.network = tls ? tlsNetwork : network;
    HTTPFetcher::Create(params, &fetchers[tls]);
  }

  struct Fetch {
    hvz::intrusive_ptr<ToolSink> sink;
    FetchResult result = FETCH_OK;
  };
  std::vector<Fetch> fetches(urls.size());
  size_t ended = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    FetchRequest request;
    request.type = head ? FETCH_REQ_SIZE : FETCH_REQ_GET;
    request.resource.url = URL(urls[i]);
    request.resource.offset = offset;
    request.resource.size = size;
    fetches[i].sink = new ToolSink(fd);
    fetchers[secure[i] ? 1 : 0]->Fetch(request, fetches[i].sink.get(), &fetches[i].result,
                                       MakeAction([&ended] { ++ended; }));
  }
  Dispatcher* dispatcher = network->GetDispatcher();
  while (ended < fetches.size() && dispatcher->RunOnce()) {
  }
  int shutDown = 0;
  for (auto& f : fetchers) f->Shutdown(MakeAction([&shutDown] { ++shutDown; }));
  while (shutDown < 2 && dispatcher->RunOnce()) {
  }
  for (auto& f : fetchers) f.reset();
  tlsNetwork.reset();
  network->Shutdown();

  int status = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::printf("%s\n", fetches[i].sink->Line(urls[i]).c_str());
    if (fetches[i].result != FETCH_OK || fetches[i].sink->m_writeFailed) status = 1;
  }
  if (fd >= 0 && ::close(fd) != 0) status = 1;
  if (verbose) DiagRemoveSink(nullptr, nettools::PrintDiagLine);
  return status;
}
