#pragma once

// Questions the setup core asks about the machine before it installs anything: administrator
// rights and whether elevation is possible, the secondary logon service, the update agent's
// debugger redirection, identifiers (UUID texts, the security identifier of a process's user),
// the maker's values in the current user's registry, folder creation, free space and other
// running copies of the program. All of them are small and synchronous and never raise, except
// MakeDirectory on a full disk when asked to.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Wickstart {

// The machine's registry keys the checks read (HKEY_LOCAL_MACHINE). The system these stand for
// keeps the service and elevation configuration there; here they are values of the registry
// store that an installation (or a test) may set.
inline constexpr char kSecondaryLogonServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\seclogon";
inline constexpr char kServiceStartValue[] = "Start";
inline constexpr uint32_t kServiceDisabled = 4;
inline constexpr char kElevationPolicyKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr char kElevationEnabledValue[] = "EnableLUA";
inline constexpr char kAgentDebuggerKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";
inline constexpr char kAgentDebuggerValue[] = "Debugger";

// The current user's subkey of the maker's key ("Software\Halvorn\Launcher") that keeps the
// chosen locale ("Locale").
inline constexpr char kLauncherSubkey[] = "Launcher";
inline constexpr char kLocaleValue[] = "Locale";

// Below this many free bytes on the data folder's volume every error becomes "disk full".
inline constexpr uint64_t kMinimumFreeSpace = 100000000;

// The administrator test (platform::IsAdministrator: effective uid 0, simulated under the sandbox).
bool IsUserAdmin();

// The secondary logon service counts as enabled unless its configured start type is "disabled"
// (the "Start" value 4 of its service key). There is no such service here; the value lets an
// installation or a test switch it off.
bool IsSecondaryLogonEnabled();

// False when neither administrator rights nor the secondary logon service are there; otherwise
// whether the system's elevation mechanism is switched on: "EnableLUA" 0 switches it off; else
// under the sandbox (where elevation is simulated) it is on, outside it when pkexec is installed.
bool CanElevate();

// Removes the debugger redirection registered for the update agent's executable. True when there
// is none (the key cannot be opened, or holds no "Debugger" value) or it was deleted; false when
// the value could not be deleted (typically for lack of rights).
bool RemoveAgentDebuggerValue();

// A new UUID as its 36-character upper-case text and a terminator; nothing is written when the
// size is below 37 (or no UUID can be made).
void CreateUuidString(char* buffer, size_t size);

// The security identifier text of the user a process runs as: "S-1-22-1-" and the user id, the
// form such systems use for a local account. A process running as uid 0 that was elevated from
// a user (PKEXEC_UID, else SUDO_UID in its environment) counts as that user, as an elevated
// process keeps its user's identity on the system this stands for. False when the process
// cannot be read.
bool GetProcessUserSid(uint32_t process_id, std::string* out);
// GetProcessUserSid of this process; empty on failure.
std::string GetCurrentUserSid();

// Whether an agent reporting this user id must be refused as another user's: an empty id counts
// as a mismatch (an agent that does not say whom it runs for is not trusted with the run), and
// so does an id other than this process's user.
bool IsAgentOfAnotherUser(const std::string& agent_user_id);

// "Software\Halvorn\" + subkey of the current user: writes a string value (created with the key
// when missing; failures are ignored), reads one (at most 511 bytes; true only when the key and
// the value could be read).
void WriteUserRegistryString(const std::string& subkey, const std::string& value_name, const std::string& text);
bool ReadUserRegistryString(const std::string& subkey, const std::string& value_name, std::string* out);

// Creates the folder with its parents. True when it was created or already is a folder, false
// when it could not be made. With `raise_on_full_disk`, a failure because the disk is full
// raises setup error 12.
bool MakeDirectory(const std::string& path, bool raise_on_full_disk);

// Free bytes for the calling user on the volume that holds the folder; none when the volume
// cannot be asked.
std::optional<uint64_t> GetVolumeFreeSpace(const std::string& folder);
// True only for a reading below kMinimumFreeSpace: a volume that cannot be asked is not called
// full.
bool IsVolumeSpaceLow(const std::string& folder);

// Counts the other running processes whose executable has the file name (case-insensitive).
// False when the processes cannot be listed.
bool CountOtherProgramInstances(const std::string& file_name, uint32_t* count);

}  // namespace Wickstart
