#pragma once

// Every "where" and "which" of a run: this program and who started it, the platform's data
// folder, the update agent's and the setup programs' folders, the log-relevant product folder,
// the locale, region and product uid, and the patch service's address. Made once by the
// bootstrap (shared with the agent manager and the GUI); the derived values are computed on
// first use and cached. Safe to use from several threads.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "setup/locator/region_lookup.h"

namespace Wickstart {

class InstallerCommandLine;
class Settings;

// A folder for the permission repair, with the depth to walk (-1: everything).
using LeftoverFolder = std::pair<std::string, int32_t>;

inline constexpr char kLauncherDbFileName[] = "Launcher.db";
inline constexpr char kPlatformFolderName[] = "Tessaline";
inline constexpr char kAgentExecutableName[] = "Agent.exe";

// Four ASCII letters, such as "enUS".
bool IsValidLocaleName(const std::string& locale);

// folder + "/" + name without a doubled separator; the name alone for an empty folder, the
// folder alone for an empty name.
std::string JoinPath(const std::string& folder, const std::string& name);
// The path without its trailing separators (the root stays "/").
std::string WithoutTrailingSlash(std::string path);

class Locator {
 public:
  // What the locator reads; the defaults are the process's own.
  struct Sources {
    const InstallerCommandLine* options = nullptr;  // null: the process-wide option set
    Settings* settings = nullptr;                   // null: the process-wide embedded settings
    std::string program_path;                       // empty: this program's own path
    bool configure_crash_reporting = true;          // SetCrashReportIdentity for the agent folder
    std::function<RegionAnswer()> region_lookup;    // null: the lookup at the redirect service
  };

  Locator();
  explicit Locator(const Sources& sources);
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  const std::string& program_path() const { return program_path_; }
  const std::string& program_folder() const { return program_folder_; }
  const std::string& program_file_name() const { return program_file_name_; }
  const std::string& data_folder() const { return data_folder_; }
  const std::string& agent_folder() const { return agent_folder_; }
  const std::string& setup_folder() const { return setup_folder_; }
  const std::string& agent_executable() const { return agent_executable_; }
  const std::string& tome_path() const { return tome_path_; }
  const std::string& media_folder() const { return media_folder_; }
  const std::string& process_path() const { return process_path_; }
  const std::string& process_file_name() const { return process_file_name_; }
  // With its trailing separator.
  const std::string& process_folder() const { return process_folder_; }
  bool has_process_path() const { return has_process_path_; }
  // The data folder was given ("tslndir") or found beside the program.
  bool in_platform_folder() const { return in_platform_folder_; }
  // The determined locale as the string table knows it; empty when no locale was found.
  const std::string& string_table_locale() const { return string_table_locale_; }
  // The region from the option, the setting or the locale; empty when none.
  const std::string& configured_region() const { return configured_region_; }
  // The "patchurl" option: when given, the patch service's base URL for the whole run.
  const std::string& patch_url_option() const { return patch_url_option_; }
  // The embedded settings the locator reads, and the option set it was made from.
  Settings& settings() const { return settings_; }
  const InstallerCommandLine& options() const { return options_; }

  // The active locale: empty until the bootstrap sets it. Setting another (valid) one clears the
  // product uid and the patch-service URL built from the region, to be built again.
  std::string locale() const;
  void SetLocale(const std::string& locale);

  // The download data text (Base64) the worker found, for relaunches and the desktop application.
  std::string embedded_data() const;
  void SetEmbeddedData(const std::string& text);

  // Setup folder + lower case of (ProductCode + "_" + this program's command-line version).
  std::string GetSetupProductFolder() const;
  // The setup product folder + BaseSetupName + ".exe".
  std::string GetDownloadedSetupPath() const;
  // The fourth number of the downloaded setup's file version, 0 when it cannot be read; read once.
  int32_t GetDownloadedSetupBuild();

  // The effective region: the configured one, else the region lookup's answer (asked on first use).
  std::string GetRegion();
  // The region lookup's answer (the detected region and country), cached for the process.
  RegionAnswer DetectRegion() const { return region_lookup_(); }
  // ProductUid (+ "_" + the locale when the uid is locale-specific), in lower case.
  std::string GetProductUid();
  // The patch service's base URL ("http://" + region + "." + the patch-service domain + ":" + its
  // port, 1119 unless set, or the "patchurl" option) + "/" + product.
  std::string GetPatchUrl(const std::string& product);

  // -1 when the agent executable does not exist; otherwise the highest build of the agent's
  // versioned folders of the kinds (0 when there is none).
  int32_t GetInstalledAgentVersion(int32_t kind_mask);

  // The folders whose permissions the environment check repairs, in order: the data folder's
  // "Setup" (depth -1), its "Agent" (1), each "Agent.<n>" inside that (1), and the common
  // application-data folder's "Halvorn" (2); those that exist.
  std::vector<LeftoverFolder> FindLeftoverFolders() const;

  // (The process folder when a process path was given, else the program folder) + "Launcher.db".
  std::string GetLauncherDbPath() const;

 private:
  void FindDataFolder(const InstallerCommandLine& options);
  bool FindPlatformFolder(std::string* folder) const;
  std::string DetermineLocale(const InstallerCommandLine& options, Settings& settings) const;
  std::string DetermineRegion(const InstallerCommandLine& options, Settings& settings) const;

  Settings& settings_;
  const InstallerCommandLine& options_;
  std::function<RegionAnswer()> region_lookup_;

  std::string program_path_;
  std::string program_folder_;
  std::string program_file_name_;
  std::string data_folder_;
  std::string agent_folder_;
  std::string setup_folder_;
  std::string agent_executable_;
  std::string string_table_locale_;
  std::string configured_region_;
  std::string tome_path_;
  std::string media_folder_;
  std::string process_path_;
  std::string process_file_name_;
  std::string process_folder_;
  std::string patch_url_option_;
  bool has_process_path_ = false;
  bool in_platform_folder_ = true;

  mutable std::mutex mutex_;  // guards the fields below
  std::string locale_;
  std::string region_;
  std::string product_uid_;
  std::string patch_base_url_;
  int32_t downloaded_setup_build_ = -1;
  std::string embedded_data_;
};

}  // namespace Wickstart
