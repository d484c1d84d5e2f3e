// The product driver's engine side: Download (the "cdns" servers, the product configuration,
// the installation info, the engine run polled until it ends) and what the engine reports.
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/file/file.h"
#include "base/strings/string_util.h"
#include "net/base/file_functions.h"
#include "setup/products/quarn_product.h"
#include "setup/products/quarn_product_internal.h"

namespace Wickstart {

using product_internal::Log;

namespace {

// The separator goes in only once the result holds text, so a single word or an empty list gets
// none: "Windows" and "enUS" with " " give "Windows enUS".
std::string Join(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

}  // namespace

// Download calls this after the engine has succeeded. A file that cannot be changed is logged and
// does not fail the download.
void QuarnProduct::MakeProgramsExecutable(const std::string& folder) {
  // The programs a product brings are its ".exe" files, as on the system the products are made
  // for; here a program also needs its execute bits, which the engine's plain files lack.
  namespace fs = std::filesystem;
  // The walk's constructor and each increment share this error, so a folder that cannot be opened
  // or a failing step ends the loop without an exception.
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Only this copy is lower-cased, so "Agent.EXE" matches as well; the permissions are set
    // through the path with its real spelling.
    std::string name = it->path().filename().string();
    Halvorn::String::ToLower(name.data());
    // An entry that cannot be looked at is left as it is; the walk goes on.
    std::error_code entry_error;
    // Links are ruled out first because is_regular_file follows them, and the change would then
    // land on the target, which may lie outside the folder.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".exe") != 0 || it->is_symlink(entry_error) ||
        !it->is_regular_file(entry_error)) {
      continue;
    }
    const fs::perms perms = it->status(entry_error).permissions();
    if (entry_error) continue;
    // Execute for whoever may read it.
    fs::perms add = fs::perms::none;
    // Each execute bit follows its read bit: a file with mode 0640 becomes 0750, and others still
    // get nothing.
    if ((perms & fs::perms::owner_read) != fs::perms::none) add |= fs::perms::owner_exec;
    if ((perms & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
    if ((perms & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
    std::error_code chmod_error;
    fs::permissions(it->path(), add, fs::perm_options::add, chmod_error);
    if (chmod_error) Log(3, "Cannot make " + it->path().string() + " executable: " + chmod_error.message());
  }
}

int QuarnProduct::PrepareInstallDir(const std::string& folder) {
  // This comes before any attempt to create the folder, so nothing is made on a refused path;
  // "//server/share/Agent" ends here.
  if (folder.empty() || tzl_get_drive_type(folder.c_str()) == 2) {
    Log(4, "Installation to network folders is not supported: " + folder);
    return kUnsupportedDir;
  }
  // The last check runs only after creation has failed and accepts whatever is already at the
  // path. A plain file therefore passes, while a folder below a plain file can neither be made nor
  // found and is refused.
  if (Halvorn::File::Exists(folder.c_str()) == 2 || Halvorn::File::CreateDirectory(folder.c_str(), true) ||
      Halvorn::File::Exists(folder.c_str()) != 0) {
    return kOk;
  }
  Log(4, "Failed to create download directory: " + folder);
  return kCannotCreateDir;
}

// The predicate is tested before the first wait and after each wake-up, so an earlier cancel is
// not missed and a spurious wake-up does not shorten the interval.
void QuarnProduct::WaitPollInterval() {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_.wait_for(lock, options_.poll_interval, [this] { return cancelled(); });
}

// Needs a Sync that has set remote_build_. The result is true only if the engine says it succeeded
// and no error code was recorded.
bool QuarnProduct::Download(const ProgressFunction& progress) {
  if (remote_build_ == 0) {
    Log(4, "Attempt to download without syncing with remote service first");
    ReportError(kGeneric, std::string());
    return false;
  }
  progress(0.0f);
  if (record_.needs_product_config && !parser_) {
    // The owner always gives the agent's driver its parser: this is a programming error.
    Log(5, "No product config parser found!");
    std::abort();
  }
  const quarn::VersionInfoEntry* version = SelectBranch();
  if (version == nullptr) {
    ReportError(kFailed, std::string());
    return false;
  }
  // The folder is settled before anything is fetched, and its path is the text of the error
  // report.
  int result = PrepareInstallDir(record_.install_folder);
  if (result != kOk) {
    ReportError(result, record_.install_folder);
    return false;
  }
  result = AddCdnServers(&cdns_);
  if (result != kOk) {
    Log(4, "Failed to download cdns file");
    ReportError(result, std::string());
    return false;
  }
  if (cancelled()) return false;
  const quarn::CDNInfoEntry* cdn = SelectCdnRow(cdns_, false);
  if (cdn == nullptr) return false;
  // The previous run's engine goes before its status and table do.
  engine_.reset();
  // A new status for each run keeps an error code of an earlier run away from the check after the
  // loop.
  status_ = std::make_unique<UpdateStatus>();

  std::string tags;
  if (record_.needs_product_config) {
    std::vector<std::string> tag_list;
    std::string method;
    result = FetchProductConfig(version->ProductConfig, cdn->ConfigPath, &tag_list, &method);
    if (result != kOk) {
      Log(4, "Failed to obtain product config blob file");
      ReportError(result, std::string());
      return false;
    }
    if (cancelled()) return false;
    // The comparison is exact and comes before the engine is made, so a configuration for another
    // method never reaches the engine.
    if (method != "containerless_qdpn") {
      Log(4, "Unsupported update method, " + method);
      ReportError(kFailed, std::string());
      return false;
    }
    tags = Join(tag_list, " ");
  } else {
    Log(1, "No remote product config needed for " + record_.product_code);
    tags = "Windows";
  }
  // The locale is one more word at the end: "Windows enUS" with the locale "deDE" becomes "Windows
  // enUS deDE".
  if (!record_.locale.empty()) tags += " " + record_.locale;

  installation_info_ = std::make_unique<quarn::InstallationInfo>();
  quarn::InstallInfoEntry entry;
  // The row carries the record's own branch even when SelectBranch settled on the fallback's row,
  // and SetActiveBranch below must name the same one.
  entry.Branch = record_.branch;
  entry.BuildKey = version->BuildConfig;
  entry.CDNKey = version->CDNConfig;
  entry.CDNPath = cdn->Path;
  entry.CDNServers = cdn->GetServerUrls();
  entry.Tags = tags;
  installation_info_->AddOrReplace(entry);
  installation_info_->SetActiveBranch(record_.branch);

  quarn::ContainerlessUpdateParams params;
  params.sourceDirectory = record_.install_folder;
  params.installDirectory = record_.install_folder;
  params.branch = record_.branch;
  // The engine gets plain pointers to the table and the reporter, so both stay members of the
  // driver and must outlive it.
  params.installationInfo = installation_info_.get();
  params.RollbackOnFailure = 1;
  params.reporter = event_handler_.get();
  engine_ = options_.make_engine(params);
  if (!engine_) {
    ReportError(kGeneric, std::string());
    return false;
  }
  Log(1, "Beginning Download:  productCode=" + record_.product_code + " locale=" + record_.locale +
             " downloadRegion=" + record_.region + " installLocation=" + record_.install_folder +
             " buildConfig=" + version->BuildConfig.ToHex() + " cdnConfig=" + version->CDNConfig.ToHex());
  if (!engine_->Start()) {
    Log(4, "Failed to start update");
    ReportError(kGeneric, std::string());
    return false;
  }

  bool succeeded = false;
  while (engine_->IsRunning(&succeeded)) {
    // There is no break here: the loop keeps cancelling until IsRunning says the engine has ended,
    // so Download never returns with the engine still at work.
    if (cancelled()) {
      Log(2, "Canceling update");
      engine_->Cancel();
      if (tzl::Downloader* downloader = engine_->GetDownloader()) downloader->Shutdown();
    }
    WaitPollInterval();
    progress(status_->fraction());
  }
  // A recorded error decides the result even if the engine claims success. Without one, an
  // unsuccessful run, such as a cancelled one, returns false and reports nothing.
  const int code = status_->code();
  if (code == kOk) {
    if (succeeded) MakeProgramsExecutable(record_.install_folder);
    if (!cancelled()) progress(1.0f);
    return succeeded;
  }
  Log(4, "Error occurred during update: " + std::to_string(code));
  ReportError(code, status_->message());
  return false;
}

// This only logs and records the code. Download makes the one error report after the engine has
// ended, with the status message as its text.
void QuarnProduct::OnUpdateError(quarn::clupdater::ErrorCode code, const char* text) {
  Log(4, "QDPN Error: code=" + std::to_string(code) + " message=" + (text ? text : ""));
  int mapped = kGeneric;
  switch (static_cast<int>(code)) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
      mapped = kContentError;
      break;
    case 8:
      mapped = kInstallIoError;
      break;
    case 13:
    case 14:
      mapped = kKeyError;
      break;
    case 15:
    case 16:
      mapped = kNoSpace;
      break;
    default:
      Log(4, "Unhandled QDPN error=" + std::to_string(code));
      break;
  }
  if (status_) status_->set_code(mapped);
}

// A code that Apply does not take is only logged; the answer depends on cancellation alone, and
// false asks the engine to stop.
bool QuarnProduct::OnUpdateProgress(int code, const char* name, uint64_t done, uint64_t total) {
  if (status_ && !status_->Apply(code, name, done, total)) {
    Log(4, "Unhandled QDPN progress code=" + std::to_string(code));
  }
  return !cancelled();
}

}  // namespace Wickstart
