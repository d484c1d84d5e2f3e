#pragma once

// The product driver: one product of the content network ("wks", the setup itself, or "agent",
// the update agent). Sync reads the product's "versions" table from the patch service and keeps
// the row of the product's branch; Download fetches the "cdns" table (and for the agent its
// remote configuration), records an installation-info row and runs the update engine until it
// ends, reporting progress and errors.
//
// The small files come through the network library's downloader on a network of the driver's
// own, which the calling thread pumps itself; the engine runs on threads of its own. Every call
// comes from the worker thread, except CancelAll (any thread) and the reporter's callbacks (the
// engine's threads).
//
// Only a complete response is a table: a fetch that was cancelled, refused, abandoned or cut
// short yields nothing, and only a cancelled one is not an error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/formats/product_tables.h"
#include "net/downloader/downloader.h"
#include "net/net/network.h"
#include "net/net/url.h"
#include "setup/products/product_driver.h"
#include "setup/products/product_records.h"
#include "setup/products/update_engine.h"
#include "setup/products/update_event_handler.h"

namespace Wickstart {

// How a product driver is made: its engine, limits and waits.
struct QuarnProductOptions {
  // Makes the update engine of a download; unset: the content library's.
  UpdateEngineFactory make_engine;
  // The largest table or configuration the driver takes from the patch service.
  uint32_t max_file_size = 16u << 20;
  // How often the engine is asked whether it is still running (and the progress read).
  std::chrono::milliseconds poll_interval{100};
  // The downloader's time-outs, in nanoseconds (the library's defaults when 0).
  uint64_t start_hard_timeout = 0;
  uint64_t data_hard_timeout = 0;
};

class QuarnProduct final : public ProductDriver {
 public:
  // What the driver reports through the error callback (the state machine maps it to a setup
  // error).
  enum ErrorCode : int {
    kOk = 0,               // no error (ended well, or cancelled)
    kGeneric = 1,          // not synchronised; network, downloader or engine not made or started
    kFailed = 2,           // a download failed; no row; bad configuration; digest mismatch
    kEmptyFile = 3,        // a fetched file is empty
    kUnavailable = 4,      // name resolution failed, or no server was available
    kContentError = 5,     // engine errors 2 to 7 and 9
    kKeyError = 6,         // engine errors 13 and 14
    kInstallIoError = 7,   // engine error 8
    kCannotCreateDir = 8,  // the install folder cannot be created
    kUnsupportedDir = 9,   // the install folder is empty or on a network drive
    kNoSpace = 10,         // engine errors 15 and 16
  };

  using Options = QuarnProductOptions;

  QuarnProduct(const ProductRecord& record, std::unique_ptr<ProductConfigParser> parser, ErrorCallback on_error,
               Options options = {});
  ~QuarnProduct() override;
  QuarnProduct(const QuarnProduct&) = delete;
  QuarnProduct& operator=(const QuarnProduct&) = delete;

  bool Sync(const ProgressFunction& progress) override;
  bool Download(const ProgressFunction& progress) override;
  void CancelAll() override;
  int32_t remote_build() const override { return remote_build_; }
  int32_t installed_build() const override { return record_.build; }

  // The record as the driver keeps it (codes lower-cased, slashes in the folder).
  const ProductRecord& record() const { return record_; }
  // "http://<region>.<domain>:<port>/<product>", or the record's given base URL.
  std::string base_url() const { return base_url_.ToString(); }

  // A download's result as a driver error: cancelled (when the driver cancelled it) and OK
  // are 0; name resolution and no server 4; everything else 2.
  static int MapDownloadError(tzl::DownloadResult result, bool cancelled);
  // 9 for an empty folder or one on a network drive, 8 when it cannot be made, else 0 (a plain
  // file in its place counts as prepared: the engine then fails on it).
  static int PrepareInstallDir(const std::string& folder);
  // Gives the ".exe" files below the folder their execute bits (where they may be read).
  static void MakeProgramsExecutable(const std::string& folder);

 private:
  struct Fetch;

  int CreateNetwork();
  int FetchFile(const tzl::URL& url, const char* set_name, std::string* out);
  int FetchPatchFile(const char* name, std::string* out);
  int FetchVersions();
  int AddCdnServers(quarn::CDNInfo* cdns);
  int FetchProductConfig(const quarn::Key& key, const std::string& config_path, std::vector<std::string>* tags,
                         std::string* update_method);
  int FetchConfigBlob(std::string* out);
  const quarn::VersionInfoEntry* SelectBranch();
  const quarn::CDNInfoEntry* SelectCdnRow(const quarn::CDNInfo& cdns, bool log);
  uint64_t PostDownload(const tzl::DownloadRequest& request, tzl::DownloadSink* sink,
                        const std::shared_ptr<Fetch>& fetch);
  int AddServer(const char* set_name, const std::string& url);
  void OnUpdateError(quarn::clupdater::ErrorCode code, const char* text);
  bool OnUpdateProgress(int code, const char* name, uint64_t done, uint64_t total);
  void ReportError(int code, const std::string& text);
  bool cancelled() const { return cancelled_.load(); }
  // Waits up to the poll interval, or until CancelAll.
  void WaitPollInterval();
  void ShutdownNetwork();

  ProductRecord record_;
  tzl::URL base_url_;
  ErrorCallback on_error_;
  Options options_;
  std::atomic<bool> cancelled_{false};
  int32_t remote_build_ = 0;
  quarn::VersionInfo versions_;
  quarn::CDNInfo cdns_;
  std::shared_ptr<tzl::Downloader> downloader_;
  std::shared_ptr<tzl::Network> network_;  // written on the worker, read by CancelAll (lock)
  std::thread::id pump_thread_;            // the thread that pumps the network
  std::unique_ptr<UpdateEventHandler> event_handler_;
  std::unique_ptr<quarn::InstallationInfo> installation_info_;  // the engine's table
  std::unique_ptr<quarn::IContainerLessClientUpdate> engine_;
  std::unique_ptr<UpdateStatus> status_;
  std::unique_ptr<ProductConfigParser> parser_;

  std::mutex wake_mutex_;  // guards network_ for CancelAll and the poll wait
  std::condition_variable wake_;
};

// Makes real drivers for the state machine.
ProductDriverFactory QuarnProductFactory(QuarnProduct::Options options = {});

}  // namespace Wickstart
