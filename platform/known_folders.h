// Known folders, the sandbox switch and the administrator test.
//
// TESSALINE_SANDBOX=DIR puts every known folder under DIR (created on first query):
//   DIR/ProgramData  DIR/Programs  DIR/UserData  DIR/Temp  DIR/Run
//   DIR/Registry/CurrentUser  DIR/Registry/LocalMachine
// Without it the XDG base directories and the usual system places are used (see KnownFolderPath).
// Tests and the demo always set it, so that nothing touches the real home, /var, /opt or /etc.
#pragma once

#include <string>

namespace platform {

inline constexpr const char kSandboxVariable[] = "TESSALINE_SANDBOX";
// Under the sandbox the administrator test answers true only when this variable is "1". An
// elevated child is started with it set; tests set it either way (CI runs as root).
inline constexpr const char kAdministratorVariable[] = "TESSALINE_ADMINISTRATOR";

enum class KnownFolder {
  kProgramData,           // data shared by all users (the common application-data folder)
  kPrograms,              // where programs are installed
  kUserData,              // the user's own application data
  kTemp,                  // temporary files
  kRuntime,               // sockets and other per-session runtime files (mode 0700)
  kRegistryCurrentUser,   // root of the current user's registry store
  kRegistryLocalMachine,  // root of the machine-wide registry store
};

// Absolute path of the folder, without a trailing '/'. Outside the sandbox:
//   ProgramData /var/lib, Programs /opt, UserData $XDG_DATA_HOME (~/.local/share),
//   Temp $TMPDIR (/tmp), Runtime $XDG_RUNTIME_DIR (else Temp),
//   RegistryCurrentUser $XDG_CONFIG_HOME/tessaline-registry (~/.config/...),
//   RegistryLocalMachine /var/lib/tessaline-registry.
std::string KnownFolderPath(KnownFolder folder);

// Whether TESSALINE_SANDBOX is set (non-empty), and its absolute path ("" when not).
bool InSandbox();
std::string SandboxRoot();

// The administrator ("elevated") test. Order: the in-process override, then under the sandbox
// TESSALINE_ADMINISTRATOR == "1", else effective uid 0.
bool IsAdministrator();
// In-process override for tests: 1 administrator, 0 not, -1 back to the rules above.
void SetAdministratorOverride(int value);

// Creates a folder and its missing parents (mode 0755, or `mode`). True when it exists after.
bool CreateDirectories(const std::string& path, unsigned mode = 0755);

}  // namespace platform
