// tzl-download: downloads files through the network library's downloader from a set of servers
// and prints, per file, the result, the sizes and the MD5 digest of the bytes delivered, then
// the downloader's statistics.
//
//   tzl-download --server URL [--server URL...] FILE... [--range A-B | --range A-] [--size]
//                [--retry] [--limit BYTES_PER_S] [--cacert FILE] [-o DIR] [-v]
//
//   --server URL   a server of the set: a URL prefix (http or https) that the files' paths are
//                  joined to; "?fallback=1" makes it a fallback server, "?maxhosts=N" uses only
//                  its N newest addresses
//   FILE           a resource path, such as /data/ab/cd
//   --range A-B    bytes A to B (inclusive) of each file; "A-" from A to the end
//   --size         learn the sizes only
//   --retry        download as a retry (cache-busting requests, one host per file)
//   --limit N      a throughput limit of N bytes per second for the set
//   --cacert FILE  trust the certificate authorities in FILE (PEM) for https
//   -o DIR         write each file into DIR under its last path segment
//   -v             print the library's diagnostics lines (info and above) on stderr
//
// All files are downloaded at once, on one network pumped on the main thread. The output is
// one line per file, in the order given, then the statistics:
//   /data/ab/cd: DOWNLOAD_OK, offset 0, size 1048576, total 1048576, received 1048576, md5 <hex>
//   statistics: average 1234.5 kB/s, current 1100.2 kB/s, total 1048576 bytes
// (an unknown size prints "unknown"). DL2_STAT_FILE and DL2_HTTP_STAT_FILE name the downloader's
// and the fetcher's statistics files. Exit status: 0 when every download ended DOWNLOAD_OK, 1
// when one did not, 2 for a usage error.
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
#include "net/downloader/standard_downloader.h"
#include "net/tls/tls_filter.h"
#include "testing/net-tools/tool_cli.h"

namespace {

using namespace tzl;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "tzl-download: %s\nusage: tzl-download --server URL [--server URL...] FILE... [--range A-B] "
               "[--size] [--retry] [--limit BYTES_PER_S] [--cacert FILE] [-o DIR] [-v]\n",
               why.c_str());
  std::exit(2);
}

std::string SizeText(uint64_t v) { return v == kDownloadSizeUnknown ? std::string("unknown") : std::to_string(v); }

// Receives one download: the digest of everything delivered, and the file written if asked.
class ToolSink : public DownloadSink {
 public:
  explicit ToolSink(int fd) : m_fd(fd) { MD5Init(&m_md5); }
  ~ToolSink() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  void OnStart(uint64_t, const DownloadRequest& request) override { m_offset = request.offset; }
  bool OnInfo(uint64_t, const DownloadResourceInfo& info) override {
    m_info = info;
    return true;
  }
  bool OnContent(uint64_t, const DownloadContent& c) override {
    MD5Update(&m_md5, c.data, c.size);
    m_received += c.size;
    if (m_fd < 0) return true;
    // The file holds the download from its first byte on.
    const off_t at = static_cast<off_t>(c.offset - m_offset);
    for (uint32_t done = 0; done < c.size;) {
      const ssize_t w = ::pwrite(m_fd, c.data + done, c.size - done, at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        m_writeFailed = true;
        return false;
      }
      done += static_cast<uint32_t>(w);
    }
    return true;
  }
  void OnComplete(uint64_t, DownloadResult result) override {
    m_result = result;
    m_complete = true;
  }

  std::string Line(const std::string& file) {
    const std::string hex = nettools::Md5Text(&m_md5);
    std::string line = file + ": " + DownloadResultName(m_result);
    if (m_writeFailed) line += " (writing the file failed)";
    line += ", offset " + std::to_string(m_offset) + ", size " + SizeText(m_info.size) + ", total " +
            SizeText(m_info.totalSize) + ", received " + std::to_string(m_received) + ", md5 " + hex;
    return line;
  }
  bool ok() const { return m_complete && m_result == DOWNLOAD_OK && !m_writeFailed; }

 private:
  int m_fd;
  MD5Context m_md5;
  uint64_t m_offset = 0;
  DownloadResourceInfo m_info;
  uint64_t m_received = 0;
  DownloadResult m_result = DOWNLOAD_ERR_FAILURE;
  bool m_complete = false;
  bool m_writeFailed = false;
};

// The last segment of a resource path, as the name of its output file.
std::string OutputName(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> servers, files;
  std::string outDir, caFile;
  uint64_t offset = 0, size = kDownloadSizeUnknown, limit = 0;
  bool sizeOnly = false, retry = false, verbose = false, limited = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (++i >= argc) Usage(a + " needs " + what);
      return argv[i];
    };
    if (a == "--server") {
      servers.push_back(value("a URL"));
    } else if (a == "--range") {
      const std::string r = value("A-B");
      if (!nettools::ParseRange(r, &offset, &size)) Usage("bad range " + r);
    } else if (a == "--size") {
      sizeOnly = true;
    } else if (a == "--retry") {
      retry = true;
    } else if (a == "--limit") {
      if (!nettools::ParseNumber(value("bytes per second"), &limit)) Usage("bad limit");
      limited = true;
    } else if (a == "--cacert") {
      caFile = value("a file");
    } else if (a == "-o") {
      outDir = value("a folder");
    } else if (a == "-v") {
      verbose = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (servers.empty()) Usage("no --server");
  if (files.empty()) Usage("no FILE");
  if (verbose) DiagAddSink(nullptr, nullptr, nettools::PrintDiagLine);
  if (!caFile.empty()) TLSSetTrustStore(caFile);

  std::shared_ptr<Network> network;
  if (StandardNetwork::Create(&network) != NET_OK) {
    std::fprintf(stderr, "tzl-download: cannot create the network\n");
    return 1;
  }
  DownloaderParams params;
  params.network = network;
  params.protocols = 3;
  std::shared_ptr<Downloader> downloader;
  const DownloadResult created = StandardDownloader::Create(&downloader, params);
  if (created != DOWNLOAD_OK) {
    std::fprintf(stderr, "tzl-download: cannot create the downloader: %s\n", DownloadResultName(created));
    return 1;
  }
  std::shared_ptr<DownloadServerSet> set = downloader->GetServerSet(nullptr);
  for (const std::string& s : servers) {
    DownloadServerInfo info;
    info.url = URL(s);
    if (!info.url.IsValid()) Usage("not a URL: " + s);
    ReadServerUrlOptions(&info);
    const DownloadResult r = set->AddServer(info);
    if (r != DOWNLOAD_OK) std::fprintf(stderr, "tzl-download: server %s: %s\n", s.c_str(), DownloadResultName(r));
  }
  if (limited) set->SetThroughputLimit(static_cast<double>(limit));

  std::vector<hvz::intrusive_ptr<ToolSink>> sinks;
  size_t ended = 0;
  for (const std::string& file : files) {
    int fd = -1;
    if (!outDir.empty() && !sizeOnly) {
      const std::string path = outDir + "/" + OutputName(file);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::fprintf(stderr, "tzl-download: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
    }
    DownloadRequest request;
    request.type = sizeOnly ? DOWNLOAD_REQ_SIZE : DOWNLOAD_REQ_GET;
    request.url.AssignPath(file.c_str());
    request.offset = offset;
    request.size = size;
    request.flags = retry ? uint32_t{DOWNLOAD_FLAG_RETRY} : 0u;
    sinks.emplace_back(new ToolSink(fd));
    downloader->Download(request, sinks.back().get(), MakeAction([&ended] { ++ended; }));
  }
  Dispatcher* dispatcher = network->GetDispatcher();
  while (ended < sinks.size() && dispatcher->RunOnce()) {
  }
  DownloaderStatistics stats;
  downloader->GetStatistics(&stats);
  bool down = false;
  if (downloader->Shutdown(MakeAction([&down] { down = true; }))) {
    while (!down && dispatcher->RunOnce()) {
    }
  }
  set.reset();
  downloader.reset();
  network->Shutdown();

  int status = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::printf("%s\n", sinks[i]->Line(files[i]).c_str());
    if (!sinks[i]->ok()) status = 1;
  }
  std::printf("statistics: average %.1f kB/s, current %.1f kB/s, total %llu bytes\n", stats.averageThroughput / 1000,
              stats.currentThroughput / 1000, static_cast<unsigned long long>(stats.totalBytes));
  sinks.clear();
  if (verbose) DiagRemoveSink(nullptr, nettools::PrintDiagLine);
  return status;
}
