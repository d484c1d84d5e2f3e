// The product driver's patch-service side: its own network and downloader, the fetches of the
// "versions", "cdns" and "blobs" tables and of the product configuration, and Sync. The update
// engine's side (Download and the reporter) is in quarn_product_download.cc.
#include "setup/products/quarn_product.h"

#include <utility>

#include "base/log/log.h"
#include "base/strings/string_util.h"
#include "content/download/download_sink.h"
#include "net/base/md5.h"
#include "net/downloader/standard_downloader.h"
#include "setup/products/quarn_product_internal.h"
#include "setup/service_settings.h"

namespace Wickstart {

namespace product_internal {

// The source is made on first use, and the language makes that initialisation thread-safe, which
// matters because the worker, the engine's threads and a cancelling thread may all log.
const tsln::log::Source& LogSource() {
  static const tsln::log::Source source("QuarnProduct");
  return source;
}

void Log(int level, const std::string& message) { TSLN_LOG(LogSource(), level) << message; }

}  // namespace product_internal

using product_internal::Log;

namespace {

std::string Lower(std::string text) {
  Halvorn::String::ToLower(text.data());
  return text;
}

// Every byte the server announced arrived (an unannounced size counts as whole).
bool ReceivedWhole(const quarn::DownloadBufferSink& sink) {
  return sink.info().size == tzl::kDownloadSizeUnknown || sink.buffer().size() == sink.info().size;
}

}  // namespace

// One fetch in flight; its completion runs on the driver's dispatcher (the calling thread).
struct QuarnProduct::Fetch {
  // A plain bool is enough, as the thread that pumps the dispatcher both sets and reads it.
  bool done = false;
};

// Nothing is fetched here; the network is made by the first fetch. The codes are lower-cased
// before anything uses them, because the fallback test in SelectCdnRow compares with "us" exactly:
// a record for "US" is kept as "us". The event handler's callbacks hold this object's address, so
// the driver cannot be copied.
QuarnProduct::QuarnProduct(const ProductRecord& record, std::unique_ptr<ProductConfigParser> parser,
                           ErrorCallback on_error, Options options)
    : record_(record), on_error_(std::move(on_error)), options_(std::move(options)), parser_(std::move(parser)) {
  record_.product_code = Lower(record_.product_code);
  record_.region = Lower(record_.region);
  record_.branch = Lower(record_.branch);
  record_.fallback_branch = Lower(record_.fallback_branch);
  for (char& c : record_.install_folder) {
    if (c == '\\') c = '/';
  }
  if (!options_.make_engine) options_.make_engine = ContentLibraryEngineFactory();
  event_handler_ = std::make_unique<UpdateEventHandler>(
      [this](quarn::clupdater::ErrorCode code, const char* text) { OnUpdateError(code, text); },
      [this](int code, const char* name, uint64_t done, uint64_t total) {
        return OnUpdateProgress(code, name, done, total);
      });
  // The locator's URL carries a given "patchurl"; without one the service's own address.
  std::string base = record_.base_url;
  // The address is built from the lower-cased record: region "EU", port 1119 and product "wks"
  // give a host that starts with "eu.", then ":1119/wks".
  if (base.empty()) {
    const ServiceSettings services = GetServiceSettings();
    base = "http://" + record_.region + "." + services.patch_service_domain + ":" +
           std::to_string(services.patch_service_port) + "/" + record_.product_code;
  }
  base_url_.Parse(base);
}

QuarnProduct::~QuarnProduct() {
  // The engine first: it may still call its reporter (and so the status) until it is gone.
  engine_.reset();
  status_.reset();
  installation_info_.reset();
  event_handler_.reset();
  parser_.reset();
  ShutdownNetwork();
}

// The network is taken out under the lock, so a CancelAll on another thread either posts to it
// before the swap or finds none. The slow part then runs without the lock, and a second call
// returns at once.
void QuarnProduct::ShutdownNetwork() {
  std::shared_ptr<tzl::Network> network;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    network.swap(network_);
  }
  if (!network) return;
  // Only the thread that pumped the network may pump it again (the fetchers hold to their
  // thread): there the downloader ends what is in flight and closes its connections; anywhere
  // else the network's shutdown drops what is left.
  if (std::this_thread::get_id() == pump_thread_) {
    // The completion shares ownership of the flag, so one that runs late does not write into a
    // finished stack frame. The loop also ends when the dispatcher can run no more, since the flag
    // might then stay unset.
    auto done = std::make_shared<bool>(false);
    if (downloader_->Shutdown(tzl::MakeAction([done] { *done = true; }))) {
      while (!*done && network->GetDispatcher()->RunOnce()) {
      }
    }
  }
  // The downloader works on this network, so it is released before the network is shut down.
  downloader_.reset();
  network->Shutdown();
}

int QuarnProduct::MapDownloadError(tzl::DownloadResult result, bool cancelled) {
  if (result == tzl::DOWNLOAD_OK) return kOk;
  Log(4, std::string("Download error - ") + tzl::DownloadResultName(result));
  switch (result) {
    case tzl::DOWNLOAD_CANCELED:
      // Only the driver's own cancel is no error: a download the library ended by itself
      // brought no table.
      return cancelled ? kOk : kFailed;
    case tzl::DOWNLOAD_ERR_NAME_RESOLUTION_FAILED:
    case tzl::DOWNLOAD_ERR_NOT_AVAILABLE:
      return kUnavailable;
    case tzl::DOWNLOAD_ERR_FAILURE:
    case tzl::DOWNLOAD_ERR_INVALID_ARGUMENT:
    case tzl::DOWNLOAD_ERR_REJECTED:  // the sink refused it: too large, or not ours
    case tzl::DOWNLOAD_ERR_BAD_URL:
    case tzl::DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED:
      return kFailed;
    default:
      Log(4, "Unhandled download error!");
      return kFailed;
  }
}

// The result is a download result and not a driver error code, so callers compare it with
// DOWNLOAD_OK. The set name is what a request's setName later picks its servers by.
int QuarnProduct::AddServer(const char* set_name, const std::string& url) {
  tzl::DownloadServerInfo info;
  info.url = tzl::URL(url);
  tzl::ReadServerUrlOptions(&info);
  if (!info.url.IsValid()) return tzl::DOWNLOAD_ERR_BAD_URL;
  return downloader_->GetServerSet(set_name)->AddServer(info);
}

// Each fetch calls this first; once there is a downloader it returns at once. The calling thread
// becomes the one that has to pump the network.
int QuarnProduct::CreateNetwork() {
  if (downloader_) return kOk;
  std::shared_ptr<tzl::Network> network;
  if (tzl::StandardNetwork::Create(&network) != tzl::NET_OK || !network) {
    Log(4, "Failed to create network service");
    return kGeneric;
  }
  tzl::DownloaderParams params;
  params.network = network;
  params.protocols = 3;  // http and https
  if (options_.start_hard_timeout != 0) params.startHardTimeout = options_.start_hard_timeout;
  if (options_.data_hard_timeout != 0) params.dataHardTimeout = options_.data_hard_timeout;
  std::shared_ptr<tzl::Downloader> downloader;
  if (tzl::StandardDownloader::Create(&downloader, params) != tzl::DOWNLOAD_OK || !downloader) {
    Log(4, "Failed to create standard downloader instance");
    // The network is not yet stored in the driver, so ShutdownNetwork would not find it and it has
    // to be ended here.
    network->Shutdown();
    return kGeneric;
  }
  downloader_ = std::move(downloader);
  pump_thread_ = std::this_thread::get_id();
  {
    // Only network_ needs the lock, because CancelAll reads it from other threads.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    network_ = std::move(network);
  }
  // The server is the base URL's scheme, host and port; its query carries the server options.
  const std::string server =
      tzl::URL(base_url_, tzl::URL::kScheme | tzl::URL::kHost | tzl::URL::kPort | tzl::URL::kQuery).ToString();
  // This set holds the server without the base URL's path. FetchPatchFile puts the path, such as
  // "/wks/versions", into each request instead.
  if (AddServer("patch-service", server) != tzl::DOWNLOAD_OK) {
    Log(4, "Failed to add patching url to server set " + server);
    return kGeneric;
  }
  return kOk;
}

// The completion shares the Fetch, so the flag lives as long as either side needs it. The sink is
// passed as a plain pointer and the caller keeps a reference to it. The returned id is what Cancel
// takes.
uint64_t QuarnProduct::PostDownload(const tzl::DownloadRequest& request, tzl::DownloadSink* sink,
                                    const std::shared_ptr<Fetch>& fetch) {
  return downloader_->Download(request, sink, tzl::MakeAction([fetch] { fetch->done = true; }));
}

// Pumps the network on the calling thread until the download is done, then checks the result and
// copies the bytes out. A cancelled fetch also returns kOk but leaves the output unwritten, so
// callers must test cancelled() before they use the text.
int QuarnProduct::FetchFile(const tzl::URL& url, const char* set_name, std::string* out) {
  int result = CreateNetwork();
  if (result != kOk || cancelled()) return result;
  tzl::DownloadRequest request;
  request.type = tzl::DOWNLOAD_REQ_GET;
  request.setName = set_name;
  // The request names just path and query; scheme, host and port come from the server set.
  request.url = tzl::URL(url, tzl::URL::kPath | tzl::URL::kQuery);
  // The default limit is 16u << 20, or 16,777,216 bytes. A larger file is refused by the sink,
  // which MapDownloadError turns into kFailed.
  const hvz::intrusive_ptr<quarn::DownloadBufferSink> sink(new quarn::DownloadBufferSink(options_.max_file_size));
  const auto fetch = std::make_shared<Fetch>();
  const uint64_t id = PostDownload(request, sink.get(), fetch);

  tzl::Dispatcher* dispatcher = network_->GetDispatcher();
  while (!fetch->done && !cancelled()) {
    // A false answer means that the network has stopped, and waiting on would never end.
    if (!dispatcher->RunOnce()) break;
  }
  if (!fetch->done) {
    // Cancelled, or the network stopped: the download is ended here, so that nothing of it is
    // left to run later.
    downloader_->Cancel(id);
    while (!fetch->done && dispatcher->RunOnce()) {
    }
    if (!cancelled()) {
      Log(4, "The fetch of " + request.url.ToString() + " ended before its download completed");
      return kFailed;
    }
  }
  // CancelAll may also arrive just after the download completed, so the flag is tested again even
  // when the result is good.
  result = MapDownloadError(sink->result(), cancelled());
  if (result != kOk || cancelled()) return result;
  // If 1000 bytes were announced and 600 arrived, the fetch fails here; a table cut off between
  // two rows could otherwise be read as a shorter one.
  if (!ReceivedWhole(*sink)) {
    Log(4, "Sync retrieved an incomplete file (" + std::to_string(sink->buffer().size()) + " of " +
               std::to_string(sink->info().size) + " bytes)");
    return kFailed;
  }
  out->assign(sink->buffer().begin(), sink->buffer().end());
  if (out->empty()) {
    Log(4, "Sync retrieved an empty file");
    return kEmptyFile;
  }
  return kOk;
}

int QuarnProduct::FetchPatchFile(const char* name, std::string* out) {
  return FetchFile(base_url_.WithAppendedPath(name), "patch-service", out);
}

// The branch is matched against the region column of the table. An agent record for "EU" looks for
// "eu" and then "us"; the setup's record has no fallback, so a missing branch gives null. The row
// belongs to versions_ and must not be used after that table is read again.
const quarn::VersionInfoEntry* QuarnProduct::SelectBranch() {
  const quarn::VersionInfoEntry* row = versions_.FindByRegion(record_.branch);
  if (row != nullptr) return row;
  Log(4, "Branch not found in build config, " + record_.branch);
  if (record_.fallback_branch.empty()) return nullptr;
  row = versions_.FindByRegion(record_.fallback_branch);
  if (row == nullptr) Log(4, "Fallback branch not found in build config, " + record_.fallback_branch);
  return row;
}

int QuarnProduct::FetchVersions() {
  std::string text;
  const int result = FetchPatchFile("versions", &text);
  if (result != kOk || cancelled()) return result;
  versions_.ReadAll(text);
  const quarn::VersionInfoEntry* row = SelectBranch();
  if (row == nullptr) return kFailed;
  remote_build_ = static_cast<int32_t>(row->BuildId);
  return kOk;
}

// A remote build of 0 means not synchronised, so a later call after a success reports progress
// without fetching again. A cancelled Sync returns true and reports no error; the caller can tell
// it by the remote build, which stays 0.
bool QuarnProduct::Sync(const ProgressFunction& progress) {
  progress(0.0f);
  if (remote_build_ == 0) {
    Log(2, "Fetching remote version info for " + record_.product_code);
    const int result = FetchVersions();
    if (result != kOk) {
      Log(4, "Failed to download versions file");
      ReportError(result, std::string());
      return false;
    }
    if (cancelled()) remote_build_ = 0;
  }
  progress(1.0f);
  return true;
}

const quarn::CDNInfoEntry* QuarnProduct::SelectCdnRow(const quarn::CDNInfo& cdns, bool log) {
  const quarn::CDNInfoEntry* row = cdns.FindByName(record_.region);
  if (row != nullptr) return row;
  if (log) Log(4, "Region not found in config, " + record_.region);
  // The region just searched for was already the fallback, so a second search could find nothing
  // new.
  if (record_.region == "us") return nullptr;
  row = cdns.FindByName("us");
  if (row == nullptr && log) Log(4, "Fallback region not found in config, us");
  return row;
}

// The row points into the caller's table, which is filled here. After a cancel the result is kOk
// though the table was not read.
int QuarnProduct::AddCdnServers(quarn::CDNInfo* cdns) {
  std::string text;
  const int result = FetchPatchFile("cdns", &text);
  if (result != kOk || cancelled()) return result;
  cdns->ReadAll(text);
  const quarn::CDNInfoEntry* row = SelectCdnRow(*cdns, true);
  if (row == nullptr) return kFailed;
  for (const std::string& url : row->GetServerUrls()) {
    // A URL that cannot be added is logged and passed over, so one bad entry does not take the
    // other servers away.
    if (AddServer("cdns", url) != tzl::DOWNLOAD_OK) Log(3, "Failed to add cdn url to server set " + url);
  }
  return kOk;
}

// Reads the expected digest from "blobs" first and then fetches the configuration itself. Failing
// to get a digest is logged but does not stop the fetch; the comparison is made only when one was
// found. On failure the output is left empty.
int QuarnProduct::FetchConfigBlob(std::string* out) {
  out->clear();
  std::string blobs;
  std::string expected;
  bool have_expected = false;
  if (FetchPatchFile("blobs", &blobs) != kOk) {
    Log(4, "Failed to obtain product config metadata for validation");
  } else if (!cancelled()) {
    // The expected digest is the token two places after the first "all".
    std::vector<std::string> tokens(1);
    // The list starts with one empty token, so there is always a last one to append to. A text
    // "all|x|0123" splits into "all", "x" and "0123", and the digest is the third. A line break
    // separates like a bar, so "\r\n" adds an empty token.
    for (char c : blobs) {
      if (c == '\r' || c == '\n' || c == '|') {
        tokens.emplace_back();
      } else {
        tokens.back() += c;
      }
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] != "all") continue;
      // A text that ends too soon after "all" has no digest to read.
      if (i + 2 < tokens.size()) {
        expected = tokens[i + 2];
        have_expected = true;
      }
      break;
    }
    if (!have_expected) {
      Log(4, "Failed to parse blobs file for " + record_.product_code + ". Content: \"" + blobs + "\"");
    }
  }
  const int result = FetchPatchFile("blob/game", out);
  if (result != kOk) {
    out->clear();
    return result;
  }
  if (!have_expected || cancelled()) return kOk;
  uint8_t digest[16];
  tzl::MD5(digest, out->data(), out->size());
  const quarn::Key actual(digest, sizeof digest);
  quarn::Key want;
  // The hex text is turned into a key, so the comparison is between the 16 digest bytes and not
  // between spellings.
  want.FromHex(expected.data(), expected.size());
  if (actual == want) return kOk;
  Log(4, "Blob md5 mismatch, got=" + actual.ToHex() + " expected=" + expected);
  out->clear();
  return kFailed;
}

// Tries the content network first and the patch service's own blob second. The "cdns" server set
// must have been filled by AddCdnServers for the first way to work. After a cancel it returns kOk,
// possibly without tags or method, so the caller has to test cancelled().
int QuarnProduct::FetchProductConfig(const quarn::Key& key, const std::string& config_path,
                                     std::vector<std::string>* tags, std::string* update_method) {
  std::string text;
  bool fetched = false;
  if (!key.empty() && !config_path.empty()) {
    char key_path[128];
    key.ToCdnPath(key_path, sizeof key_path);
    tzl::URL url;
    url.AssignPath(config_path.c_str());
    // The reason for a failure is dropped here, because the blob is still to be tried and its
    // result is the one that counts.
    fetched = FetchFile(url.WithAppendedPath(key_path), "cdns", &text) == kOk && !text.empty();
  }
  // A cancelled fetch leaves no text, and without this test it would be taken for a failure and
  // start the second fetch.
  if (cancelled()) return kOk;
  if (!fetched) {
    const int result = FetchConfigBlob(&text);
    if (result != kOk || cancelled()) return result;
  }
  // The text cannot be empty here: FetchFile reports an empty file as an error. The parser would
  // keep its earlier values for one.
  parser_->Parse(text);
  *tags = parser_->GetTags();
  if (tags->empty()) {
    Log(4, "Missing tags in product config");
    return kFailed;
  }
  *update_method = parser_->GetUpdateMethod();
  if (update_method->empty()) {
    Log(4, "Missing update method in product config");
    return kFailed;
  }
  return kOk;
}

void QuarnProduct::ReportError(int code, const std::string& text) {
  if (on_error_) on_error_(code, text);
}

// The order matters: the flag is set before anyone is woken, so a woken loop finds it set. Holding
// the lock while posting keeps ShutdownNetwork from taking the network away in between.
void QuarnProduct::CancelAll() {
  Log(1, "CancelAll received");
  cancelled_.exchange(true);
  {
    // A fetch waiting for its network wakes to see the flag.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // The empty action does nothing itself; it gives the dispatcher something to run, so that
    // RunOnce returns to the loop in FetchFile.
    if (network_) network_->GetDispatcher()->Post(tzl::MakeAction([] {}));
  }
  wake_.notify_all();
}

// The options are copied into the factory and again into each driver, so one factory can make
// several drivers that share no settings object.
ProductDriverFactory QuarnProductFactory(QuarnProduct::Options options) {
  return [options](const ProductRecord& record, std::unique_ptr<ProductConfigParser> parser,
                   ProductDriver::ErrorCallback on_error) -> std::unique_ptr<ProductDriver> {
    return std::make_unique<QuarnProduct>(record, std::move(parser), std::move(on_error), options);
  };
}

}  // namespace Wickstart
