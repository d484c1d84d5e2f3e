// The records the agent protocol fills and sends: a game's status as the agent reports it, the
// install settings the setup wants sent, an operation's install progress, the install form the
// agent asks to be answered, and the sessions of a launched game.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/thread/ref_counted.h"

namespace Agent {

// Progress state codes of an install, update or background download.
enum ProgressState : int {
  PROGRESS_RESET = 1000,             // after an install/update operation finished
  PROGRESS_RUNNING = 1001,           // also 1003 and 1005
  PROGRESS_PLAYABLE = 1002,          // running and playable
  PROGRESS_RUNNING_NEW_GAME = 1003,  // running; a game not yet installed refreshes its status
  PROGRESS_COMPLETE = 1004,
  PROGRESS_RUNNING_OTHER = 1005,
  PROGRESS_REGISTER_PENDING = 1008,
  PROGRESS_BACKGROUND_DONE = 1009,  // also: registration done
  PROGRESS_BACKGROUND_STOPPED = 1100,
  PROGRESS_FINISHED = 1200,  // complete; also ends a background download
};

// One program of a game: its path within the install folder (32- and 64-bit) and its
// launch arguments.
struct GameBinary {
  std::string relative_path;
  std::string relative_path_64;
  std::vector<std::string> launch_arguments;
  bool operator==(const GameBinary&) const = default;
};

struct SharedContainer {
  std::string subpath;
  std::vector<std::string> uids;
  bool operator==(const SharedContainer&) const = default;
};

// Update methods of a game's status.
enum UpdateMethod : int {
  UPDATE_PATCH_ON_DEMAND = 0,  // "patch on demand"
  UPDATE_CLIENT = 1,           // "client update"
  UPDATE_UNKNOWN = 2,
};

// The last status the agent reported for a game.
struct GameStatus {
  bool installed = false;  // set by the status poll, not read from a key
  bool playable = false;
  bool download_complete = false;
  bool patch_application_complete = false;
  bool background_download_complete = false;
  bool background_download_available = false;
  bool needs_rebase = false;
  int update_method = UPDATE_UNKNOWN;
  double update_progress = 0;
  std::string install_folder;
  std::string local_version = "0.0.0.0";
  std::string current_version = "0.0.0.0";
  bool supports_multibox = false;
  std::string selected_locale;
  std::vector<std::string> display_locales;
  std::vector<std::string> installed_locales;
  // By name; the entry "" comes from the top-level "binary_launch_path", "binary_launch_path64"
  // and "launch_arguments".
  std::map<std::string, GameBinary> binaries;
  std::string branch;
  int64_t last_played = 0;
  SharedContainer shared_container;
  bool has_data = false;  // a status was stored

  // Every field but the shared container and has-data.
  bool SameReport(const GameStatus& other) const;
};

// Tome kinds (also the install context's dataset kind).
enum TomeKind : int {
  TOME_TORRENT = 0,
  TOME_PATH = 1,
};

// The install settings the client sends when the agent asks for install options.
struct LocalRequestInfo {
  std::string install_folder;  // "game_dir"
  int expansion_level = 0;     // recorded, not sent
  std::string primary_language;
  std::string selected_locale_audio;
  std::string selected_locale;
  std::string shortcut;
  std::vector<std::string> languages;
  std::string authentication_key;
  bool eula_accepted = false;
  bool finalized = false;
  int tome_kind = TOME_TORRENT;  // TomeKind
  std::string tome;
};

// The values of an install progress report.
struct InstallProgressValues {
  int state = 0;  // ProgressState
  int error = 0;
  std::map<std::string, std::string> error_details;
  double progress = 0;
  double playable_progress = 0;
  int time_playable = 0;
  int time_complete = 0;
  int download_rate = 0;
  int64_t download_remaining = 0;
  std::string error_message;
  std::vector<double> thresholds;
  bool paused = false;
  bool update_applied = false;
  bool critical_update = false;
  int64_t size = 0;
  std::vector<int64_t> download_total;
  std::vector<int64_t> download_current;
  std::vector<int64_t> update_total;
  std::vector<int64_t> update_current;
  int previous_error = 0;  // the error ahead of the last read
};

// Shared between an operation and the progress events it raises.
class InstallProgressInfo : public Halvorn::Lock::RefCounted, public InstallProgressValues {
 public:
  InstallProgressInfo() = default;
  explicit InstallProgressInfo(const InstallProgressValues& values) : InstallProgressValues(values) {}

 protected:
  ~InstallProgressInfo() override = default;
};

using InstallProgressRef = Halvorn::Lock::RefCountedPtr<InstallProgressInfo>;

struct InstallFormValues {
  struct GameDir {  // "game_dir"
    int error = 0;
    int warning = 0;
    std::string default_folder;  // "default"
    std::string folder_name;     // "dirname"
    int64_t required_size = 0;   // "required_space_info" "size"
    int required_state = 0;      // "required_space_info" "state"
    bool replace_install = false;
    std::string folder;  // "game_dir"
  } game_dir;
  struct Authentication {  // "authentication_key"
    std::vector<std::string> urls;
    std::string key;
    int error = 0;
  } authentication;
  struct Tome {  // "tome_path"
    std::string tome_path;
    std::string tome_folder;  // "tome_dir"
    std::string tome_torrent;
    int error = 0;
  } tome;
  struct Language {                     // "language"
    std::vector<std::string> defaults;  // "default"
    std::vector<std::string> choices;   // "list"
    std::vector<std::string> selected;  // "language"
    int error = 0;
  } language;
  struct Eula {  // "eula"
    std::string url;
    bool accepted = false;  // "eula"
    int error = 0;
  } eula;
  bool finalized = false;
};

// The install options the agent asks for; handed to the install context.
class InstallForm : public Halvorn::Lock::RefCounted, public InstallFormValues {
 protected:
  ~InstallForm() override = default;
};

using InstallFormRef = Halvorn::Lock::RefCountedPtr<InstallForm>;

// A launch of a game: asked for (arguments), or running (process id, path and argument).
class GameSession : public Halvorn::Lock::RefCounted {
 public:
  int process_id = 0;
  bool launch_64 = false;
  std::string launch_path;
  std::vector<std::string> arguments;

 protected:
  ~GameSession() override = default;
};

using GameSessionRef = Halvorn::Lock::RefCountedPtr<GameSession>;

}  // namespace Agent
