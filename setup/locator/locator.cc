/*
 * Works out the paths, locale and region of a run from the options, the embedded settings, the
 * file system and the registry. The Locator constructor does this in a fixed order: the program's
 * and the starting process's folders, then the data folder, then the agent and setup folders below
 * it, and last the locale and region. Those results stay unchanged afterwards, except that the
 * effective region may be filled in later. Region, product uid, patch address and setup build are
 * cached under one mutex, which is released before a slow lookup or file read and taken again to
 * store the answer.
 */
#include "setup/locator/locator.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "archive/module_options.h"
#include "base/file/file.h"
#include "base/process/process.h"
#include "base/strings/path.h"
#include "base/util/small_utils.h"
#include "corvale/version.h"
#include "setup/environment/environment_checks.h"
#include "setup/installer_command_line.h"
#include "setup/locator/versioned_folders.h"
#include "setup/logging/crash_report_identity.h"
#include "setup/main_log.h"
#include "setup/service_settings.h"
#include "setup/settings.h"
#include "setup/string_table.h"

namespace Wickstart {
namespace {

constexpr size_t kModulePathSize = 260;
constexpr size_t kProcessPathPartSize = 520;
constexpr size_t kMaxSearchedFolderLength = 519;
constexpr char kAppsFolder[] = "/Apps/Tessaline";
constexpr char kAgentDatabase[] = ".agent.db";

// Trailing slashes are dropped first, so "C:/Data//" and "Agent" give "C:/Data/Agent". Only
// forward slashes count here.
std::string Join(std::string base, const std::string& name) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

// Changes ASCII letters only and ignores the C locale, so folder names, uids and host names come
// out the same on every system.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsFolder(const std::string& path) { return Halvorn::File::Exists(path.c_str()) == 2; }
bool IsFile(const std::string& path) { return Halvorn::File::Exists(path.c_str()) == 1; }

std::string ReadSmallFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  // One byte more than the limit is requested so that a longer file shows itself by its length.
  // With a limit of 4, a five-byte file yields five characters and fails the four-letter locale
  // test, instead of passing as its first four.
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// "Agent.<digits>".
bool IsAgentBuildFolder(const std::string& name) {
  constexpr char kPrefix[] = "Agent.";
  const size_t prefix = sizeof kPrefix - 1;
  // The length test rejects a bare "Agent.", for which all_of would be true because there are no
  // characters left to check. "Agent.8000" passes and "Agent.80b" does not.
  if (name.size() <= prefix || name.compare(0, prefix, kPrefix) != 0) return false;
  return std::all_of(name.begin() + prefix, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string OwnProgramPath() {
  char buffer[kModulePathSize];
  return Halvorn::System::GetModulePath(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string CommonAppDataFolder() {
  char buffer[kModulePathSize];
  return Halvorn::System::GetCommonAppDataFolder(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace

bool IsValidLocaleName(const std::string& locale) {
  return locale.size() == 4 && std::all_of(locale.begin(), locale.end(),
                                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Locator::Locator() : Locator(Sources()) {}

// Null sources fall back to the process-wide objects. Settings and options are held by reference,
// so they must outlive the locator, and the options must already be filled in because most of them
// are read here once.
Locator::Locator(const Sources& sources)
    : settings_(sources.settings ? *sources.settings : Settings::Instance()),
      options_(sources.options ? *sources.options : GetInstallerCommandLine()),
      region_lookup_(sources.region_lookup ? sources.region_lookup : [] { return LookupRegion(); }) {
  const InstallerCommandLine& command_line = options_;
  const InstallerCommandLine::Values& options = command_line.values();

  program_path_ = sources.program_path.empty() ? OwnProgramPath() : sources.program_path;
  // Either separator may end the folder part. "C:\App\setup.exe" splits into "C:\App\" and
  // "setup.exe", and the loop below then trims the folder to "C:\App". A path without a separator
  // leaves the folder empty and is taken whole as the file name.
  const size_t slash = program_path_.find_last_of("/\\");
  program_folder_ = slash == std::string::npos ? std::string() : program_path_.substr(0, slash + 1);
  program_file_name_ = slash == std::string::npos ? program_path_ : program_path_.substr(slash + 1);
  while (program_folder_.size() > 1 && std::strchr(" \t\\/", program_folder_.back()) != nullptr) {
    program_folder_.pop_back();
  }

  tome_path_ = options.tomepath;
  media_folder_ = options.mediadir;
  patch_url_option_ = options.patchurl;
  process_path_ = options.processpath;
  if (!process_path_.empty()) {
    char folder[kProcessPathPartSize];
    char name[kProcessPathPartSize];
    if (Halvorn::String::SplitPath(process_path_.c_str(), folder, sizeof folder, name, sizeof name)) {
      process_folder_ = folder;
      process_file_name_ = name;
    }
    has_process_path_ = true;
  }

  // Needs the program and process folders set above, because the search starts from them. The
  // agent and setup folders come next, since their defaults lie inside the data folder; each has
  // an option that replaces it separately.
  FindDataFolder(command_line);
  agent_folder_ = options.agentdir.empty() ? Join(data_folder_, "Agent") : options.agentdir;
  setup_folder_ = options.setupdir.empty() ? Join(data_folder_, "Setup") : options.setupdir;
  if (sources.configure_crash_reporting) SetCrashReportIdentity(agent_folder_, corvale::kBuildNumber);
  agent_executable_ = Join(agent_folder_, kAgentExecutableName);

  {
    // This program never repairs archives on demand.
    platform::CriticalSectionGuard guard(Zendra::GetModuleLock());
    Zendra::GetOptions().noRepair = 1;
  }

  // The result only selects the string table's record here. The active locale_ stays empty until
  // SetLocale is called.
  const std::string locale = DetermineLocale(command_line, settings_);
  if (!locale.empty()) {
    if (const StringTableLocale* record = FindStringTableLocale(locale)) string_table_locale_ = record->name;
  }
  configured_region_ = DetermineRegion(command_line, settings_);
  // An empty value is what later makes GetRegion ask the lookup; a configured region prevents that
  // question.
  region_ = configured_region_;
}

// An explicit "tslndir" wins without any check that it exists, and leaves in_platform_folder_ at
// its initial true. Otherwise the search decides the flag, and a failed search falls back to the
// common application-data folder.
void Locator::FindDataFolder(const InstallerCommandLine& command_line) {
  data_folder_ = command_line.values().tslndir;
  if (!data_folder_.empty()) return;
  in_platform_folder_ = FindPlatformFolder(&data_folder_);
  if (!in_platform_folder_) data_folder_ = Join(CommonAppDataFolder(), kPlatformFolderName);
}

// Looks for the platform around the program that started this one, or around this program when no
// process path was given. The output folder is written only when the result is true.
bool Locator::FindPlatformFolder(std::string* folder) const {
  std::string base = has_process_path_ ? process_folder_ : program_folder_;
  std::replace(base.begin(), base.end(), '\\', '/');
  if (base.size() > kMaxSearchedFolderLength) return false;
  std::string candidate = base;
  if (const char* hit = Halvorn::String::FindLastAppsFolder(base.c_str())) {
    const size_t at = static_cast<size_t>(hit - base.c_str());
    // Cuts the path right after the apps folder. For "C:/Games/Apps/Tessaline/Foo" the hit is at 8
    // and the name is 15 characters long, so the candidate is the first 23,
    // "C:/Games/Apps/Tessaline", and the database is looked for in "C:/Games".
    candidate = base.substr(0, at + sizeof kAppsFolder - 1);
    // The folder that holds "Apps" keeps the agent's database when the platform is installed there.
    if (IsFile(base.substr(0, at) + "/" + kAgentDatabase)) {
      *folder = candidate;
      return true;
    }
  }
  // Reached when there was no hit or no database beside it: the candidate may itself contain
  // "Apps/Tessaline". The + 1 skips the leading slash, which Join adds.
  const std::string nested = Join(candidate, kAppsFolder + 1);
  if (IsFolder(nested)) {
    *folder = nested;
    return true;
  }
  return false;
}

// The first valid name wins, in the order option, launcher database file, embedded setting, user
// registry. An invalid value at one step does not end the search, and the result is empty when
// none of the four is usable.
std::string Locator::DetermineLocale(const InstallerCommandLine& command_line, Settings& settings) const {
  const std::string& option = command_line.values().locale;
  if (IsValidLocaleName(option)) return option;
  if (!option.empty()) MainLog(3, "Ignoring a locale option that is not four letters");
  const std::string database = ReadSmallFile(GetLauncherDbPath(), 4);
  if (IsValidLocaleName(database)) return database;
  const std::string& setting = settings.Get().default_locale;
  if (IsValidLocaleName(setting)) return setting;
  std::string stored;
  if (ReadUserRegistryString(kLauncherSubkey, kLocaleValue, &stored) && IsValidLocaleName(stored)) return stored;
  return std::string();
}

std::string Locator::DetermineRegion(const InstallerCommandLine& command_line, Settings& settings) const {
  const InstallerCommandLine::Values& options = command_line.values();
  if (!options.region.empty()) return options.region;
  const std::string& setting = settings.Get().default_region;
  if (!setting.empty()) return setting;
  // The locale implies a region only if it came from the option, a process path was given and
  // "cmdver" is below 1, which includes its default of 0. A locale found in the database, setting
  // or registry is not used for this.
  if (IsValidLocaleName(options.locale) && has_process_path_ && options.cmdver < 1) {
    if (const StringTableLocale* record = FindStringTableLocale(options.locale)) return record->region;
  }
  return std::string();
}

std::string Locator::locale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locale_;
}

void Locator::SetLocale(const std::string& locale) {
  if (!IsValidLocaleName(locale)) {
    MainLog(3, "Ignoring a locale that is not four letters");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting the same locale again keeps the cached values. A real change replaces the locale and
  // clears what was cached under the same lock, so no reader sees the new locale with the old uid.
  if (locale == locale_) return;
  locale_ = locale;
  product_uid_.clear();
  patch_base_url_.clear();
}

std::string Locator::embedded_data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return embedded_data_;
}

void Locator::SetEmbeddedData(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  embedded_data_ = text;
}

std::string Locator::GetSetupProductFolder() const {
  // With product code "ABC" and command-line version 2 the last folder is "abc_2".
  return Join(setup_folder_,
              Lower(settings_.GetProductCode() + "_" + std::to_string(InstallerCommandLine::kCommandLineVersion)));
}

std::string Locator::GetDownloadedSetupPath() const {
  return Join(GetSetupProductFolder(), settings_.Get().base_setup_name + ".exe");
}

int32_t Locator::GetDownloadedSetupBuild() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (downloaded_setup_build_ >= 0) return downloaded_setup_build_;
  }
  DottedVersion version;
  // The file is read without the lock, so two threads may both read it, and the first to store its
  // result wins. Failures and negative numbers become 0, because -1 marks a build not read yet.
  // The 0 is cached too, so a call made before the file is in place fixes the answer.
  const int32_t build = ReadFileVersion(GetDownloadedSetupPath(), &version) ? std::max(version.revision, 0) : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (downloaded_setup_build_ < 0) downloaded_setup_build_ = build;
  return downloaded_setup_build_;
}

std::string Locator::GetRegion() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!region_.empty()) return region_;
  }
  // The lookup may take its whole time-out; it has a lock of its own.
  const RegionAnswer answer = region_lookup_();
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have stored a region during the lookup; the check keeps that one, so
  // callers agree. An empty answer is not remembered here, and the next call asks again.
  if (region_.empty()) region_ = answer.region;
  return region_;
}

std::string Locator::GetProductUid() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (product_uid_.empty()) {
    const SettingsRecord& record = settings_.Get();
    std::string uid = record.product_uid;
    // Reads locale_ directly, because locale() would lock the mutex this method already holds. Uid
    // "Game" with locale "enUS" becomes "game_enus".
    if (record.has_locale_specific_uid) uid += "_" + locale_;
    product_uid_ = Lower(uid);
  }
  return product_uid_;
}

std::string Locator::GetPatchUrl(const std::string& product) {
  if (!patch_url_option_.empty()) return patch_url_option_ + "/" + product;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!patch_base_url_.empty()) return patch_base_url_ + "/" + product;
  }
  const ServiceSettings services = GetServiceSettings();
  // Built with the mutex released, since GetRegion locks it itself and may wait for the lookup.
  // The region is lowered to serve as the first part of the host name: "EU" gives "eu.".
  const std::string base = "http://" + Lower(GetRegion()) + "." + services.patch_service_domain + ":" +
                           std::to_string(services.patch_service_port);
  std::lock_guard<std::mutex> lock(mutex_);
  if (patch_base_url_.empty()) patch_base_url_ = base;
  return patch_base_url_ + "/" + product;
}

int32_t Locator::GetInstalledAgentVersion(int32_t kind_mask) {
  if (!IsFile(agent_executable_)) return -1;
  // The lower bound of 0 keeps -1 free for the case where the executable is missing.
  return std::max(FindVersionedAppFolder(agent_executable_, kind_mask).build, 0);
}

// Uses the error-code forms of the file-system calls, so a folder that is missing or cannot be
// read is left out of the list instead of raising an exception.
std::vector<LeftoverFolder> Locator::FindLeftoverFolders() const {
  namespace fs = std::filesystem;
  std::vector<LeftoverFolder> folders;
  std::error_code error;
  const fs::path data = fs::absolute(fs::path(data_folder_), error);
  if (error) {
    MainLog(4, "Path error: " + error.message());
  } else if (fs::is_directory(data, error)) {
    const fs::path setup = data / "Setup";
    if (fs::is_directory(setup, error)) folders.emplace_back(setup.generic_string(), -1);
    const fs::path agent = data / "Agent";
    if (fs::is_directory(agent, error)) {
      folders.emplace_back(agent.generic_string(), 1);
      std::vector<std::string> builds;
      // The iterator is advanced with increment(error) because ++ could throw. An error ends the
      // walk and is logged, but the build folders found until then are still added.
      for (fs::directory_iterator it(agent, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && IsAgentBuildFolder(it->path().filename().string())) {
          builds.push_back(it->path().generic_string());
        }
      }
      if (error) MainLog(4, "Path error: " + error.message());
      // Directory order is unspecified, so sorting makes the list repeatable. The order is by
      // text, which puts "Agent.10" before "Agent.9".
      std::sort(builds.begin(), builds.end());
      for (const std::string& build : builds) folders.emplace_back(build, 1);
    }
  }
  // Checked even when the data folder is missing or its path failed, as it lies outside that
  // folder.
  const std::string common = Join(CommonAppDataFolder(), "Halvorn");
  if (IsFolder(common)) folders.emplace_back(common, 2);
  return folders;
}

// Also called during construction by DetermineLocale, so it may depend only on the folders set
// before that.
std::string Locator::GetLauncherDbPath() const {
  return Join(has_process_path_ ? process_folder_ : program_folder_, kLauncherDbFileName);
}

}  // namespace Wickstart
