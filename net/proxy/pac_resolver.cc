#include "net/proxy/pac_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/base/diag_log.h"
#include "net/fetcher/http_fetcher.h"
#include "net/tls/tls_network.h"

namespace tzl {

namespace {

constexpr const char* kChannel = "Downloader";

// Collects a script's bytes, refusing a script longer than the limit.
class ScriptSink : public FetchSink {
 public:
  explicit ScriptSink(size_t limit) : m_limit(limit) {}
  void Init(uint64_t, const FetchRequest*) override {}
  void Issue(uint64_t, const FetchResource*) override { m_text.clear(); }
  bool Begin(uint64_t, const FetchResource* r) override {
    return r->totalSize == kFetchSizeUnknown || r->totalSize <= m_limit;
  }
  bool Content(uint64_t, const uint8_t* data, uint64_t, uint32_t size) override {
    if (m_text.size() + size > m_limit) {
      m_tooLong = true;
      return false;
    }
    m_text.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  void End(uint64_t, FetchResult) override {}

  std::string m_text;
  bool m_tooLong = false;

 private:
  size_t m_limit;
};

bool ReadScriptFile(const std::string& path, size_t limit, std::string* script, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "not a file";
    return false;
  }
  script->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (script->size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      *why = "script too long";
      return false;
    }
    script->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

class PacAutoProxyResolver : public AutoProxyResolver {
 public:
  explicit PacAutoProxyResolver(const PacResolverParams& params) : m_params(params) {}

  uint32_t GetProxyForUrl(const std::string& url, const AutoProxyOptions& options, AutoProxyAnswer* answer) override {
    *answer = AutoProxyAnswer();
    const std::string scriptUrl = options.autoDetect ? m_params.detectionUrl : options.configUrl;
    std::string script, why;
    if (!FetchPacScript(scriptUrl, m_params, &script, &why)) {
      TZL_LOG(DIAG_WARNING, kChannel, "proxy configuration script %s could not be fetched: %s", URL(scriptUrl), why);
      return options.autoDetect ? AUTOPROXY_ERR_DETECTION_FAILED : AUTOPROXY_ERR_SCRIPT_DOWNLOAD_FAILED;
    }
    URL target(url);
    std::string result, error;
    PacStatus status = RunPacScript(script, url, target.host() ? target.host() : "", m_params.limits,
                                    m_params.environment, &result, &error);
    if (status != PacStatus::kOk) {
      TZL_LOG(DIAG_WARNING, kChannel, "proxy configuration script %s found no proxy (%s): %s", URL(scriptUrl),
              PacStatusName(status), error);
      return AUTOPROXY_ERR_SCRIPT_FAILED;
    }
    bool direct = false;
    std::string list = PacResultToProxyList(result, &direct);
    if (direct || list.empty()) {
      answer->access = AutoProxyAnswer::kNoProxy;
    } else {
      answer->access = AutoProxyAnswer::kNamedProxy;
      answer->proxy = list;
    }
    return AUTOPROXY_OK;
  }

 private:
  PacResolverParams m_params;
};

}  // namespace

bool FetchPacScript(const std::string& url, const PacResolverParams& params, std::string* script, std::string* why) {
  script->clear();
  if (url.compare(0, 7, "file://") == 0) {
    const std::string path = url.substr(7);
    if (path.empty() || path[0] != '/') {
      *why = "not a local file";
      return false;
    }
    return ReadScriptFile(path, params.maxScriptSize, script, why);
  }
  URL u(url);
  const std::string scheme = u.IsValid() && u.scheme() ? u.scheme() : "";
  if (scheme != "http" && scheme != "https") {
    *why = "not an http, https or file URL";
    return false;
  }
  StandardNetworkParams np;
  np.resolve = params.fetchResolve;
  std::shared_ptr<Network> plain;
  if (StandardNetwork::Create(&plain, np) != NET_OK) {
    *why = "no network";
    return false;
  }
  std::shared_ptr<Network> network = plain;
  if (scheme == "https" && TLSNetwork::Create(&network, plain) != NET_OK) {
    *why = "no TLS network";
    return false;
  }
  HTTPFetcherParams fp;
  fp.network = network;
  fp.statFile.clear();
  fp.transferTimeout = params.fetchTimeout;
  std::shared_ptr<Fetcher> fetcher;
  HTTPFetcher::Create(fp, &fetcher);
  FetchRequest request;
  request.resource.url = u;
  hvz::intrusive_ptr<ScriptSink> sink(new ScriptSink(params.maxScriptSize));
  FetchResult result = FETCH_OK;
  bool done = false, timedOut = false;
  const uint64_t id = fetcher->Fetch(request, sink.get(), &result, MakeAction([&done] { done = true; }));
  std::weak_ptr<Fetcher> weak = fetcher;
  plain->GetTimerService()->Schedule(MonotonicNow() + params.fetchTimeout, MakeAction([weak, id, &timedOut] {
                                       timedOut = true;
                                       if (auto f = weak.lock()) f->Abort(id, FETCH_ERR_TIMED_OUT);
                                     }));
  Dispatcher* dispatcher = plain->GetDispatcher();
  while (!done && dispatcher->RunOnce()) {
  }
  bool shut = false;
  fetcher->Shutdown(MakeAction([&shut] { shut = true; }));
  while (!shut && dispatcher->RunOnce()) {
  }
  fetcher.reset();
  network.reset();
  // Drops the time-out Action unrun: it refers to this frame.
  plain->Shutdown();
  plain.reset();
  if (!done || result != FETCH_OK) {
    *why = timedOut ? "timed out" : sink->m_tooLong ? "script too long" : FetchResultName(result);
    return false;
  }
  *script = std::move(sink->m_text);
  return true;
}

std::shared_ptr<AutoProxyResolver> CreatePacAutoProxyResolver(const PacResolverParams& params) {
  return std::make_shared<PacAutoProxyResolver>(params);
}

}  // namespace tzl
